// gopher: a Gopher (RFC 1436) client library.
//
// The whole interface is in this header:
//
//   Errors     Error, Result<T> and Result<void> (in gopher/result.h): every
//              operation that can fail returns its value or an error
//              carrying a kind (ErrorKind) and one message, never both,
//              and never throws, not even when memory runs out (one form
//              of Quote(), and MaskPassword(), aside). Out of memory, the
//              kind is OutOfMemory and the message, made without
//              allocating, says what the operation was doing ("out of
//              memory writing menu text").
//   Items      ItemType and its named constants, Item, ItemView, Directory,
//              String(), and the lookup tables FileExtensions and MimeTypes.
//   Menu text  ParseItem(), MarshalText(), ToText().
//   JSON       MarshalJSON(), ToJSON().
//   Streaming  MenuWriter (items to text or JSON as they come), Source (in
//              gopher/source.h), MenuReader and OpenDirectory (items one at
//              a time, in constant memory), MenuLines (every line of a
//              menu as it came).
//   Fetching   Get(), FetchFile(), FetchDirectory(), Response, Stream, and
//              FetchOptions for TLS (gophers://), time-outs and a deadline,
//              cancellation, SOCKS5 proxies, address checks and refused
//              menu lines; Context, the resolver and TLS sessions that
//              fetches share.
//   URIs       ParseURI() (what Get would fetch) and ToURI(), its inverse;
//              PercentEncode() and PercentDecode(), their codec.
//   Engine     Engine (in gopher/engine.h, which includes this header): any
//              number of fetches at once on one thread, driven by its own
//              loop or by the caller's.
//   Diagnostics Log(), Quote() and MaskPassword(), the library's log line,
//              its quoted form, and a URI with its password hidden;
//              UTF8Length(), the rule by which the quoted form and JSON
//              tell UTF-8.
//
// Example:
//
//   auto item = gopher::ParseItem("1Docs\t/docs\texample.org\t70\r\n");
//   if (!item) return fail(item.error().message());
//   gopher::Directory menu;
//   menu.Items.push_back(std::move(*item));
//   std::string json = gopher::ToJSON(menu).value();
//
// Names follow two habits. What belongs to the Gopher model is capitalised
// (ParseItem, Item::Description, FILE). The vocabulary types Result and Error
// speak like the standard library's (ok(), value(), error(), message()), so
// they read naturally beside it.
//
// Byte strings are std::string: they hold whatever bytes a server sent, NUL
// included, with no character set imposed. Parameters that only read a text
// take std::string_view.
#pragma once

#include <sys/socket.h>  // sockaddr, socklen_t: FetchOptions::ApproveAddress

#include <chrono>       // std::chrono::milliseconds, the time-outs
#include <cstddef>      // std::size_t
#include <cstdint>      // std::uint8_t, std::int64_t
#include <functional>   // std::function, FetchOptions::OnRefused
#include <memory>       // std::unique_ptr, the stream's source
#include <optional>     // std::optional, Response::Body and table look-ups
#include <span>         // std::span, ItemView::Extras
#include <stop_token>   // std::stop_token, FetchOptions::Stop
#include <string>       // std::string, every byte string
#include <string_view>  // std::string_view, read-only parameters
#include <vector>       // std::vector, Extras and Items

#include "gopher/result.h"  // Error, Result<T>, Result<void>
#include "gopher/source.h"  // Source, what menus are read from

namespace gopher {

// ---------------------------------------------------------------------------
// Items

// The item type: the first byte of a menu line. Every byte value is a valid
// ItemType; the 19 below have names. Compare with ==, and take the byte with
// static_cast<char>(type).
enum class ItemType : std::uint8_t {};

inline constexpr ItemType FILE{'0'};
inline constexpr ItemType DIRECTORY{'1'};
inline constexpr ItemType PHONEBOOK{'2'};
inline constexpr ItemType ERROR{'3'};
inline constexpr ItemType BINHEX{'4'};
inline constexpr ItemType DOSARCHIVE{'5'};
inline constexpr ItemType UUENCODED{'6'};
inline constexpr ItemType INDEXSEARCH{'7'};
inline constexpr ItemType TELNET{'8'};
inline constexpr ItemType BINARY{'9'};
inline constexpr ItemType REDUNDANT{'+'};
inline constexpr ItemType TN3270{'T'};
inline constexpr ItemType GIF{'g'};
inline constexpr ItemType IMAGE{'I'};
inline constexpr ItemType INFO{'i'};
inline constexpr ItemType HTML{'h'};
inline constexpr ItemType AUDIO{'s'};
inline constexpr ItemType PNG{'p'};
inline constexpr ItemType DOC{'d'};

// Not used by the library; kept for programs that want a fallback type.
inline constexpr ItemType DEFAULT = BINARY;

inline constexpr char END = '.';   // a menu line of this byte alone ends a menu
inline constexpr char TAB = '\t';  // separates the fields of a menu line

// The three-letter display name of a type: "TXT" for FILE, "DIR" for
// DIRECTORY, ..., and "???" for a byte without a name.
std::string_view String(ItemType type) noexcept;

// One menu entry. Items made by ParseItem always carry an Extras list, empty
// when the line had four fields or fewer.
struct Item {
  ItemType Type{};
  std::string Description;  // the text shown to the user
  std::string Selector;     // what is sent to the server to fetch the item
  std::string Host;         // the server that holds the item
  std::int64_t Port = 0;    // stored unchecked: 0, negative, above 65535
  std::vector<std::string> Extras;  // fields beyond the fourth, in order

  bool operator==(const Item&) const = default;
};

// A menu: its items in the order of the menu's lines. It owns them.
struct Directory {
  std::vector<Item> Items;

  bool operator==(const Directory&) const = default;
};

namespace detail {
struct ViewAccess;
}  // namespace detail

// An item whose bytes live elsewhere, as MenuReader hands them out: views
// into the reader's line buffer, valid until its next line. ToItem() makes
// an Item that owns a copy. Copy a view to change its fields: writers write
// the copy's fields as they are.
struct ItemView {
  ItemType Type{};
  std::string_view Description;
  std::string_view Selector;
  std::string_view Host;
  std::int64_t Port = 0;
  std::span<const std::string_view> Extras;
  // The menu line the reader read this view from, which writers copy
  // whole when writing the fields again would give the same bytes. It
  // serves only the reader's own view, which callers see as const: any
  // copy, changed or not, is written from its fields, so it never brings
  // back bytes that the fields no longer hold. Nothing in it to read or
  // set (assigning {} to it, as older code did, is harmless).
  class LineCache {
    friend struct detail::ViewAccess;
    std::string_view line_;
    const ItemView* owner_ = nullptr;
  } Line;

  // Fails only for want of memory ("out of memory copying an item",
  // ErrorKind::OutOfMemory).
  Result<Item> ToItem() const;
};

// A read-only table from a byte string to an ItemType, built at compile time.
struct TableRow {
  std::string_view Key;
  ItemType Value;
};

template <std::size_t N>
struct Table {
  TableRow Rows[N];

  // The value of the row whose key equals `key` exactly, case included.
  constexpr std::optional<ItemType> Find(std::string_view key) const noexcept {
    for (const TableRow& row : Rows)
      if (row.Key == key) return row.Value;
    return std::nullopt;
  }
  constexpr std::size_t size() const noexcept { return N; }
  constexpr const TableRow* begin() const noexcept { return Rows; }
  constexpr const TableRow* end() const noexcept { return Rows + N; }
};

// File name extension (lower case, with its dot) to item type. The library
// itself never looks it up: it is here for programs that serve or sort files.
inline constexpr Table<21> FileExtensions{{
    {".txt", FILE},  {".gif", GIF},   {".jpg", IMAGE}, {".jpeg", IMAGE},
    {".png", IMAGE}, {".html", HTML}, {".ogg", AUDIO}, {".mp3", AUDIO},
    {".wav", AUDIO}, {".mod", AUDIO}, {".it", AUDIO},  {".xm", AUDIO},
    {".mid", AUDIO}, {".vgm", AUDIO}, {".s", FILE},    {".c", FILE},
    {".py", FILE},   {".h", FILE},    {".md", FILE},   {".go", FILE},
    {".fs", FILE},
}};

// MIME type to item type. Three keys end in the wildcard "/*"; how to match
// against them is the caller's choice (Find matches keys exactly).
inline constexpr Table<11> MimeTypes{{
    {"text/html", HTML},
    {"text/*", FILE},
    {"image/gif", GIF},
    {"image/*", IMAGE},
    {"audio/*", AUDIO},
    {"application/x-tar", DOSARCHIVE},
    {"application/x-gtar", DOSARCHIVE},
    {"application/x-xz", DOSARCHIVE},
    {"application/x-zip", DOSARCHIVE},
    {"application/x-gzip", DOSARCHIVE},
    {"application/x-bzip2", DOSARCHIVE},
}};

// ---------------------------------------------------------------------------
// Menu text

// Reads one menu line, with or without its line end:
//
//   type byte + description TAB selector TAB host TAB port [TAB extra]...
//
// CR and LF bytes are trimmed from both ends, nothing else. Missing fields
// default to an empty selector, the placeholder host "x.invalid" and port 0.
// The port is a decimal signed 64-bit number; an INFO ('i') line with a bad
// port gets port 0. Fails (ErrorKind::Invalid) with "no item type: " and
// the line as given when the first field is empty, or with the number
// reader's message, such as
//   number: parsing "7o": invalid syntax
//   number: parsing "99999999999999999999": value out of range
// when the port of any other type does not read.
Result<Item> ParseItem(std::string_view line);

// Writes an item as a menu line ending in CR LF, unescaped: a TAB, CR or LF
// inside a field is written as it stands. Never fails.
Result<std::string> MarshalText(const Item& item);

// The menu text of a directory: one MarshalText line per item, no "." line.
// Empty for an empty directory. Never fails.
Result<std::string> ToText(const Directory& dir);

// ---------------------------------------------------------------------------
// JSON

// The compact JSON object of an item, always valid UTF-8:
//
//   {"type":"1","description":"Docs","selector":"/docs","host":"example.org",
//    "port":70,"extras":["+"]}
//
// "<", ">" and "&" are written as \u003c, \u003e, \u0026; U+2028 and U+2029
// as \u2028 and \u2029; each byte that is not part of well-formed UTF-8 as
// \ufffd. The type byte is read as a Latin-1 code point. Never fails.
Result<std::string> MarshalJSON(const Item& item);

// {"items":[item, ...]}, or {"items":null} for a directory without items.
// No trailing line feed. Never fails.
Result<std::string> ToJSON(const Directory& dir);

// Out of memory, these operations fail (ErrorKind::OutOfMemory) with "out
// of memory" and what they were doing: "out of memory parsing a menu
// line", "writing a menu line", "writing menu text", "writing an item as
// JSON", "writing a menu as JSON"; nothing throws.

// ---------------------------------------------------------------------------
// Writing a menu as it arrives

// Writes items one at a time as menu text or JSON, appending to a text of
// the caller's: the same bytes as ToText or ToJSON of all of them, without
// holding them. Call Finish once after the last item (it closes the JSON;
// menu text needs nothing).
//
//   gopher::MenuWriter writer(gopher::MenuWriter::Form::JSON);
//   std::string out;
//   while (...) { writer.Add(out, item); if (out.size() > 65536) flush(out); }
//   writer.Finish(out);
class MenuWriter {
 public:
  enum class Form { Text, JSON };
  explicit MenuWriter(Form form) noexcept : form_(form) {}

  // Each fails only for want of memory, leaving `out` as it was: "out of
  // memory writing menu text" or "out of memory writing a menu as JSON"
  // (ErrorKind::OutOfMemory).
  Result<void> Add(std::string& out, const Item& item) noexcept;
  Result<void> Add(std::string& out, const ItemView& item) noexcept;
  Result<void> Finish(std::string& out) noexcept;

 private:
  Form form_;
  bool any_ = false;
};

// ---------------------------------------------------------------------------
// Fetching

namespace detail {
struct StreamAccess;
}  // namespace detail

// A readable byte stream that owns its connection: destroying the stream
// closes it. Move-only; FetchFile makes them.
class Stream : public Source {
 public:
  Stream(Stream&&) noexcept;
  Stream& operator=(Stream&&) noexcept;
  ~Stream() override;

  // Reads up to n bytes into buf as they arrive, blocking until at least
  // one is there. 0 means the server has closed the connection. A failed
  // read gives the connection's error, such as
  //   read tcp 127.0.0.1:40000->127.0.0.1:7070: connection reset by peer
  // or, out of memory, "out of memory reading a reply".
  Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  friend struct detail::StreamAccess;
  explicit Stream(std::unique_ptr<Source> source) noexcept;

  std::unique_ptr<Source> source_;
};

// What Get fetched: a menu in Dir for DIRECTORY and INDEXSEARCH, otherwise
// the reply's bytes in Body (and Dir left empty).
struct Response {
  ItemType Type{};
  Directory Dir;
  std::optional<Stream> Body;
};

namespace detail {
struct Shared;
struct ContextAccess;
}  // namespace detail

// What many fetches share, so that each one need not learn again what the
// last one learnt. A context holds:
//
//   - one resolver: resolv.conf, nsswitch.conf and /etc/hosts read once,
//     and again when they change (each lookup compares their times of
//     change); the answers of the name servers kept for as long as their
//     TTL says, for at most 1,024 names, the oldest dropped first (an
//     answer with a TTL of 0 is never kept, nor is a failure); and the
//     lookups of one name at the same time sent as one query, whose answer
//     each of them gets.
//   - one TLS client context per trust store (SSL_CERT_FILE and
//     SSL_CERT_DIR as they are at the fetch, and the file's time of
//     change): the store read once; and the last TLS session with each
//     server, keyed by the host as the fetch names it and the port, for
//     at most 256 servers, so that the next handshake with that server
//     resumes it at a fraction of the cost. A session serves only the name
//     it was verified for; a server that no longer takes it (a new
//     certificate, a restart) gets a full handshake and is verified again,
//     exactly as strictly.
//
// The blocking calls (Get, FetchFile, FetchDirectory, OpenDirectory) share
// the process's own unless FetchOptions::Context names another; an Engine
// has one of its own. A Context is a handle: copies share one, which lives
// as long as the last copy or fetch that uses it. Every member, and every
// use by fetches on any number of threads, is thread-safe.
//
//   auto context = gopher::Context::Create();   // apart from the others
//   if (!context) return fail(context.error().message());
//   gopher::FetchOptions options;
//   options.Context = *context;
class Context {
 public:
  // An empty handle: fetches given it use the process's own context.
  Context() noexcept = default;
  // A context of its own, shared with nothing yet. Fails only for want of
  // memory ("out of memory making a context").
  static Result<Context> Create();

 private:
  friend struct detail::ContextAccess;
  std::shared_ptr<detail::Shared> shared_;
};

// Settings for a fetch. The defaults are those of the calls without them:
// plain TCP, no time-outs and no deadline, no proxy, every address
// approved, refused menu lines logged.
//
//   gopher::FetchOptions options;
//   options.ConnectTimeout = std::chrono::seconds(5);
//   options.IdleTimeout = std::chrono::seconds(30);
//   auto r = gopher::Get("gophers://gopher.example/1/", options);
//   // a silent server: "read tcp 10.0.0.1:40000->10.0.0.2:70: i/o timeout"
struct FetchOptions {
  // Speak TLS (1.2 or later) to the server, as gophers:// does. The
  // server's certificate must verify against the system's trust store
  // (SSL_CERT_FILE and SSL_CERT_DIR override it) and name the item's host;
  // there is never a fall-back to plain text. A failure reads, e.g.,
  //   tls handshake with 127.0.0.1:7443: certificate verify failed: <why>
  // Get ignores this field: the URI's scheme decides.
  bool TLS = false;
  // Longest wait to connect and, with TLS, to finish the handshake
  // ("dial tcp 127.0.0.1:7070: i/o timeout", ErrorKind::TimedOut, as for
  // every time-out, and Error::timeout() says which wait: Wait::Connect
  // here, Wait::Handshake for TLS and SOCKS5). It bounds the name lookup
  // too ("dial tcp: lookup gopher.example: i/o timeout", Wait::Lookup).
  // Without it a lookup ends when the resolver gives up after resolv.conf's
  // tries, as TimedOut and Wait::Lookup when no name server answered
  // ("dial tcp: lookup gopher.example: temporary failure in name
  // resolution").
  std::optional<std::chrono::milliseconds> ConnectTimeout;
  // Longest wait for the connection to take or give a byte, while a request
  // is written and a reply read, a Body's reads included
  // ("read tcp 127.0.0.1:40000->127.0.0.1:7070: i/o timeout", Wait::Idle),
  // and during the SOCKS5 and TLS handshakes ("tls handshake with
  // 127.0.0.1:7443: i/o timeout", Wait::Handshake).
  std::optional<std::chrono::milliseconds> IdleTimeout;
  // Receives each menu line that ParseItem refuses (the line without its
  // line ends, and the refusal), in place of the diagnostic log line
  //   YYYY/MM/DD HH:MM:SS Error parsing "<line>": "<message>"
  // The line is valid only during the call.
  std::function<void(std::string_view line, const Error& refusal)> OnRefused;
  // A stop request ends the fetch in progress, and any later read of its
  // Body, with "operation canceled" (ErrorKind::Canceled), closing the
  // connection; a fetch whose token is already stopped opens nothing. It
  // is noticed at once wherever the fetch waits, from whatever thread it
  // comes: the name lookup, the connect, the TLS handshake, the request's
  // write, the reply's reads. No thread is started for it; a default token
  // costs nothing.
  std::stop_token Stop;
  // A SOCKS5 proxy to connect through: "socks5h://host:port" (the proxy
  // resolves the server's name, as onion services need) or
  // "socks5://host:port" (the library resolves it, and tries its addresses
  // in turn while the proxy reports a failure). The port defaults to 1080.
  // "socks5h://user:password@host:port" authenticates with that user name
  // and password (RFC 1929; percent-encoded bytes are decoded, and each
  // must be 1 to 255 bytes), which onion-routing proxies use to keep the
  // streams of different credentials apart; without them no authentication is
  // offered. The password runs to the last '@', so it may hold '/', '?',
  // '#' and '@' unescaped, and it never appears in a message: messages that
  // quote the URI write it as "xxxxx" (see MaskPassword). Empty: connect
  // directly. The connect time-out bounds the proxy's handshake too, and
  // the idle time-out each wait for the proxy's bytes. Failures on the way
  // name the proxy: the proxy's own (ErrorKind::Proxy), or its refusal of the
  // request (ErrorKind::ProxyReply, the code in Error::proxyReply()) with the
  // reply code's meaning from RFC 1928 in lower case:
  //   socks5 proxy 127.0.0.1:1080: connect: connection refused
  //   socks5 proxy 127.0.0.1:1080: host unreachable
  //   socks5 proxy 127.0.0.1:1080: authentication failed
  // and a proxy URI that does not read, e.g.
  //   proxy "http://127.0.0.1:8080": scheme is not socks5 or socks5h
  // TLS runs end to end and checks the server's name, not the proxy's.
  // Later messages give the proxy's address as the connection's far end,
  // since the TCP connection goes there:
  //   read tcp 127.0.0.1:40000->127.0.0.1:1080: i/o timeout
  //   tls handshake with 127.0.0.1:1080: certificate verify failed: ...
  std::string Proxy;
  // The longest the whole fetch may take, from name lookup to the last byte
  // of a menu or of a Body's reads, whatever the other time-outs say. Its
  // expiry is ErrorKind::TimedOut and Wait::Deadline, with a message that
  // names it, as in
  //   read tcp 127.0.0.1:40000->127.0.0.1:7070: deadline exceeded
  //   dial tcp 127.0.0.1:7070: deadline exceeded
  std::optional<std::chrono::milliseconds> Deadline;
  // Asked about each address the fetch is about to connect to, after name
  // lookup (the proxy's address when there is one); false skips it. The
  // connect goes to exactly the address approved, so a name that resolves
  // differently the next time gains nothing. When every address is refused
  // the fetch fails with ErrorKind::Denied:
  //   dial tcp 127.0.0.1:7070: address not approved
  // Called on the fetching thread, during the fetch.
  std::function<bool(const sockaddr* address, socklen_t length)> ApproveAddress;
  // The context whose resolver and TLS sessions the fetch shares (see
  // Context); empty, the process's own. An Engine's fetches use the
  // engine's own context and ignore this one.
  gopher::Context Context;
};

// Whether this build speaks TLS; without it, gophers:// is refused as an
// invalid scheme and FetchOptions::TLS with "tls is not supported by this
// build". OpenSSL's libssl is loaded by the first TLS fetch of the
// process, not at its start; where it cannot be loaded, each TLS fetch
// fails with ErrorKind::TLS, "tls handshake with <address>: " and the
// dynamic loader's reason.
bool SupportsTLS() noexcept;

// What a gopher URI names, worked out without fetching: the item Get would
// fetch (Type, Selector, Host and Port; no Description or Extras), and
// whether the scheme is gophers://.
struct Request {
  Item Target;
  bool TLS = false;
};

// Reads a gopher URI the way Get does:
//
//   gopher://host[:port][/<type><selector>][?query]
//
// The port defaults to 70, also when the host part does not split into one
// host and one port. After the path's '/', the first byte is the type and
// the rest, percent-decoded and of any length, the selector, with a TAB and
// the query appended as written when there is one: "/0x" is type 0 and
// selector "x", "/7?q" type 7 and selector "\tq". An empty path (or "/"
// alone) is the root menu, and a query then is ignored.
// An IPv6 literal goes in brackets: gopher://[::1]:7070/. gophers:// (where
// SupportsTLS()) takes the same form.
//
// Errors, all ErrorKind::Invalid: the URI parser's ("parse <uri>:
// <reason>"), "invalid scheme for uri", and the port's number reading
// ("number: parsing \"x\": invalid syntax"). Out of memory: "out of
// memory reading a uri".
Result<Request> ParseURI(std::string_view uri);

// The URI that names an item, the inverse of ParseURI:
//
//   gopher://host[:port]/<type><selector>
//
//   gopher::Item item{gopher::DIRECTORY, "", "/a b\tc", "::1", 7070, {}};
//   gopher::ToURI(item).value()  // "gopher://[::1]:7070/1/a%20b%09c"
//
// The type byte and the selector are percent-encoded (upper-case hex), all
// but letters, digits and "-._~!$&'()*+,;=:@/", so a TAB is %09; the dots
// of a path segment that is "." or ".." are %2E too, since readers of
// RFC 3986 drop such segments, and would send another
// selector ("/a/../b" is "gopher://h/0/a/%2E%2E/b"). A host
// with a ':' goes in brackets, unless it is in brackets already; a '%' in
// it is %25 ("fe80::1%eth0" is "[fe80::1%25eth0]"), and a byte from 0x80 an
// escape, except in an IPv6 zone, where such bytes stand as they are. The
// port is left out when it is 70. ParseURI reads the URI back as the item's
// Type, Selector, Host (less the brackets of one already in them) and Port,
// and Get of it sends exactly the Selector, unless that holds a CR or LF,
// which Get refuses to send.
//
// Items that point outside Gopher give their own URI: a selector
// "URL:<address>" gives the address as it stands, unchecked, whatever the
// type; a TELNET item "telnet://host:port" and a TN3270 item
// "tn3270://host:port", the port always written and the selector left out.
//
// Fails (ErrorKind::Invalid) for an item that no URI can name:
//   cannot write a uri for host "a b"
//       a control byte, a blank (but in an IPv6 zone), / ? # @ \ ^ ` { | }
//   cannot write a uri for port 65536
//       a port outside 0 to 65535
// Out of memory: "out of memory writing a uri".
Result<std::string> ToURI(const Item& item);
// The same for a view, as ToURI of its ToItem() but without the copy: the
// link of an item straight from MenuReader.
Result<std::string> ToURI(const ItemView& item);

// Percent-encoding (RFC 3986), the codec of ParseURI and ToURI, for a
// program that writes or reads a part of a URI itself: a query's value, a
// password for a proxy URI. Every byte but ASCII letters, digits and the
// bytes of `keep` becomes %HH in upper-case hex; by default those left are
// RFC 3986's unreserved characters:
//   gopher::PercentEncode("a b/\xC3\xBC")  // "a%20b%2F%C3%BC"
//   gopher::PercentEncode("a b/c", "/")    // "a%20b/c"
// Fails only for want of memory ("out of memory writing a uri").
Result<std::string> PercentEncode(std::string_view text,
                                  std::string_view keep = "-._~");
// The inverse: each %HH (hex in either case) is its byte, and every other
// byte stands, '+' too. A '%' without two hex digits after it is refused
// (ErrorKind::Invalid), as in
//   invalid URL escape "%zz"
// Out of memory: "out of memory reading a uri".
Result<std::string> PercentDecode(std::string_view text);

// Fetches a gopher URI (see ParseURI):
//
//   auto r = gopher::Get("gopher://127.0.0.1:7070/1/docs");
//   if (!r) return fail(r.error().message());
//   if (r->Body) { /* read r->Body->Read(...) to the end */ }
//   else { std::string text = gopher::ToText(r->Dir).value(); }
//
// Errors: those of ParseURI, the TCP client's ("dial tcp ..."), and those
// of FetchFile and FetchDirectory. Without options there is no time-out: a
// server that accepts and never answers blocks the call.
Result<Response> Get(std::string_view uri);
Result<Response> Get(std::string_view uri, const FetchOptions& options);

// Connects to the item's Host and Port, sends its Selector and CR LF, and
// hands back the connection as a stream of the reply, unread. Refuses a
// DIRECTORY item ("cannot fetch a directory as a file") and a selector
// that holds a CR or an LF ("selector holds CR or LF") before connecting,
// as ErrorKind::Invalid.
// A Host in brackets ("[::1]") is an IPv6 literal, as is one with a ':'.
Result<Stream> FetchFile(const Item& item);
Result<Stream> FetchFile(const Item& item, const FetchOptions& options);

// Sends the same request and reads the reply as a menu: lines end at LF,
// empty lines are skipped, a line "." ends the menu, and a line ParseItem
// refuses is logged on standard error as
//   YYYY/MM/DD HH:MM:SS Error parsing "<line>": "<message>"
// (or handed to FetchOptions::OnRefused) and skipped. Refuses any type but
// DIRECTORY and INDEXSEARCH ("cannot fetch a file as a directory") and a
// selector with CR or LF before connecting. A read that fails is an
// error, not a shorter menu: the connection's read error, or "menu line
// too long" (ErrorKind::Protocol) for a line of 65536 bytes or more. A
// connection that simply closes before the "." line gives the items read
// so far; OpenDirectory's reader tells the two ends apart (EndedByDot).
Result<Directory> FetchDirectory(const Item& item);
Result<Directory> FetchDirectory(const Item& item, const FetchOptions& options);

// ---------------------------------------------------------------------------
// Reading a menu as it arrives

// What to do with a menu line that ParseItem refuses: it gets the line
// without its line ends and the refusal. Unset, the line is logged as
//   YYYY/MM/DD HH:MM:SS Error parsing "<line>": "<message>"
using RefusedLine = std::function<void(std::string_view line, const Error&)>;

// Reads a menu one item at a time, with the rules of FetchDirectory (lines
// end at LF, empty lines are skipped, "." ends the menu, refused lines are
// reported and skipped), from a connection it owns (OpenDirectory) or from
// any Source the caller keeps alive for as long as the reader: a gophermap
// on disk, a buffer. It holds one line at a time, in a buffer of the read
// size (4096 bytes unless SetReadSize says otherwise) that grows for a
// long line to at most 65536 bytes, and in the steady state allocates
// nothing.
//
//   auto menu = gopher::OpenDirectory(item, options);
//   if (!menu) return fail(menu.error().message());
//   menu->SetReadSize(256 * 1024);              // fewer, larger reads
//   for (;;) {
//     auto next = menu->Next();
//     if (!next) return fail(next.error().message());
//     if (*next == nullptr) break;              // the end of the menu
//     const gopher::ItemView& view = **next;   // valid until Next()
//   }
//   if (!menu->EndedByDot()) warn("the menu was cut short");
class MenuReader {
 public:
  // Neither constructor throws or fails: a reader that could not get its
  // memory says so at its first Next(), with "out of memory reading a
  // menu" (ErrorKind::OutOfMemory). The line buffer is allocated by the
  // first read.
  explicit MenuReader(Source& source, RefusedLine onRefused = {}) noexcept;
  explicit MenuReader(Stream stream, RefusedLine onRefused = {}) noexcept;
  MenuReader(MenuReader&&) noexcept;
  MenuReader& operator=(MenuReader&&) noexcept;
  ~MenuReader();

  // The next item, valid until the next call, or nullptr at the end of the
  // menu (its "." line or the end of the stream, which EndedByDot tells
  // apart), then again on every call. A failed read is an error: the
  // source's read error, or "menu line too long" (ErrorKind::Protocol) for
  // a line of 65536 bytes or more.
  // Out of memory: "out of memory reading a menu" (ErrorKind::OutOfMemory).
  Result<const ItemView*> Next();

  // The most bytes that each read of the source asks for, from the next
  // read on: 4096 unless set (0 sets it back), at most 16 MiB. Larger
  // reads mean fewer calls on a fast connection; the longest line stays
  // 65536 bytes whatever the size.
  void SetReadSize(std::size_t bytes) noexcept;

  // Whether the menu's "." line ended it. False while the menu is read,
  // after an error, and when the stream simply ended: a connection closed
  // before the "." line (a menu that may be cut short), or a gophermap on
  // disk, which has none.
  bool EndedByDot() const noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Sends a menu item's request as FetchDirectory does, with its refusals
// and errors, and hands back a reader of the reply that owns the
// connection.
Result<MenuReader> OpenDirectory(const Item& item,
                                 const FetchOptions& options = {});

// A menu's lines as they arrive, for a program that keeps each line as it
// came (a mirror's copy, a proxy that passes menus on): fed the reply's
// bytes in pieces of any size, it hands out every line, the empty ones,
// the refused ones, the "." line and what follows it included, found as
// MenuReader finds them (lines end at LF, none longer than Longest), in
// a buffer that grows for a long line only. MenuReader reads its lines
// this way, then skips, parses and ends on them as it says.
//
//   gopher::MenuLines lines;
//   const gopher::MenuLines::Each each =
//       [&](std::string_view line) -> gopher::Result<void> {
//     copy += line;  // the bytes as they came, its LF included
//     return {};
//   };
//   // as the reply arrives:    if (auto r = lines.Feed(bytes, each); !r) ...
//   // once it has ended:       if (auto r = lines.Finish(each); !r) ...
class MenuLines {
 public:
  // The most bytes of one line without its LF (a CR before it counts):
  // MenuReader, FetchDirectory and the engine fail a longer line with
  // "menu line too long", and so does Feed.
  static constexpr std::size_t Longest = 65535;

  // The bytes of one line, valid during the call; an error stops the
  // lines and is handed back by the call that made it.
  using Each = std::function<Result<void>(std::string_view line)>;

  // Allocates nothing: a buffer comes with the first Feed.
  MenuLines() noexcept;
  MenuLines(MenuLines&&) noexcept;
  MenuLines& operator=(MenuLines&&) noexcept;
  ~MenuLines();

  // Hands `each` every line the bytes so far complete, in order, each with
  // its LF. Fails with what `each` returned, with "menu line too long"
  // (ErrorKind::Protocol) or with "out of memory reading a menu"
  // (ErrorKind::OutOfMemory); after a failure the lines are over, and
  // every later call gives it again.
  Result<void> Feed(std::string_view bytes, const Each& each);
  // The bytes have ended: hands `each` the last line, if it had no LF, as
  // it came (without one). Feed takes nothing after it.
  Result<void> Finish(const Each& each);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Diagnostics

// The length, 1 to 4, of the well-formed UTF-8 sequence that begins `text`
// (RFC 3629: no overlong form, surrogate or code point past U+10FFFF), or
// 0 when none does, an empty text included: the rule by which Quote and
// the JSON writers tell UTF-8 from other bytes, for a program that must
// agree with them.
//   gopher::UTF8Length("\xC3\xBC!")  // 2
//   gopher::UTF8Length("\xC0\x80")   // 0: an overlong NUL
std::size_t UTF8Length(std::string_view text) noexcept;

// The quoted form the library's messages use for outside text: between
// double quotes, with \" and \\, the C escapes (\a \b \f \n \r \t \v), \xHH
// for other control bytes and bytes that are not UTF-8, and \uHHHH or
// \UHHHHHHHH for other characters that are not printable. The one call
// that, giving a plain string, throws std::bad_alloc when memory runs out.
std::string Quote(std::string_view text);
// The same quoted form appended to `out`, without throwing: out of memory,
// `out` is left as it was and the error is "out of memory quoting a text"
// (ErrorKind::OutOfMemory).
Result<void> Quote(std::string& out, std::string_view text) noexcept;

// A URI as a message may show it: the password of its user information
// written as "xxxxx", as the library's own messages write a proxy's:
//   gopher::MaskPassword("SOCKS5h://tor:s3cret@127.0.0.1:9050")
//       // "SOCKS5h://tor:xxxxx@127.0.0.1:9050"
// The user information begins after the scheme's "//" (at the start of a
// text without one) and runs to the last '@', so that a password holding
// '/', '?', '#' or '@' unescaped is hidden too; the password is what
// follows its first ':'. A text with no ':' there comes back as it was. In
// a URI with a path holding '@' it may hide more than the password, never
// less. Throws std::bad_alloc when memory runs out, as Quote does.
std::string MaskPassword(std::string_view uri);

// Writes one line of the diagnostic log to standard error, the one place
// the library writes to: "YYYY/MM/DD HH:MM:SS <message>" in local time, a
// line feed added unless the message ends in one, each line in one write,
// never interleaved with another thread's.
void Log(std::string_view message) noexcept;

}  // namespace gopher
