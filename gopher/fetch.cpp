/*
 * Blocking fetches on the caller's thread, built on the transport layer: refuse a bad request,
 * dial (through a proxy and over TLS if asked), send the selector, and hand the connection back as
 * a Stream of the reply. Files and directories both go through request(); a file's caller reads
 * the Stream, while a directory's is wrapped in a MenuReader, which FetchDirectory drains into a
 * list. Get sits on top and picks one of the two by the item type in a URI. Failures travel as
 * Results, and std::bad_alloc becomes one too.
 */
#include <memory>       // std::unique_ptr
#include <new>          // std::bad_alloc
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "gopher/detail/cancel.h"
#include "gopher/detail/socks.h"
#include "gopher/detail/tcp.h"
#if GOPHER_WITH_TLS
#include "gopher/detail/tls.h"
#endif
#include "gopher/gopher.h"
#include "gopher/internal.h"

namespace gopher {

namespace detail {

// The one way the library makes a Stream, whose constructor is private so
// that the public interface shows no internal type.
struct StreamAccess {
  static Stream make(std::unique_ptr<Source> source) {
    return Stream(std::move(source));
  }
};

}  // namespace detail

Stream::Stream(std::unique_ptr<Source> source) noexcept
    : source_(std::move(source)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&&) noexcept = default;
Stream::~Stream() = default;

// The transport builds its messages as it fails: without memory for one,
// the failure is that.
Result<std::size_t> Stream::Read(char* buf, std::size_t n) try {
  if (!source_) return Error("read from a moved-from stream");
  return source_->Read(buf, n);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAReply);
}

namespace {

// What is refused before anything is opened.
Result<void> checkRequest(const Item& item, const FetchOptions& options) {
  if (options.TLS && !SupportsTLS())
    return Error("tls is not supported by this build");
  // The request is the selector and one CRLF, so a line break inside the selector would end the
  // request early and send the rest as a second line.
  if (item.Selector.find_first_of("\r\n") != std::string::npos)
    return Error("selector holds CR or LF");
  if (options.Stop.stop_requested()) return Error(detail::kCanceled);
  return {};
}

// Connects to the item's server, through the proxy and over TLS if asked,
// and sends its request in one write.
Result<Stream> request(const Item& item, const FetchOptions& options) {
  // A Result tests true on success, so !refused is the refusal.
  if (auto refused = checkRequest(item, options); !refused)
    return std::move(refused).error();
  std::optional<detail::Proxy> proxy;
  if (!options.Proxy.empty()) {
    auto parsed = detail::parseProxy(options.Proxy);
    if (!parsed) return std::move(parsed).error();
    proxy = std::move(*parsed);
  }
  auto cancel = detail::Cancel::watch(options.Stop);
  if (!cancel) return std::move(cancel).error();
  const detail::DialOptions dialing{
      options.ConnectTimeout, options.IdleTimeout, std::move(*cancel), {}};
  auto conn = proxy ? detail::dialThrough(*proxy, item.Host, item.Port, dialing)
                    : detail::dial(item.Host, item.Port, dialing);
  if (!conn) return std::move(conn).error();
  std::unique_ptr<detail::Transport> transport;
  // checkRequest has refused TLS in a build without it, so transport is set by the time it is used
  // below, whichever branch ran.
  if (options.TLS) {
#if GOPHER_WITH_TLS
    auto tls =
        detail::startTls(std::move(*conn), item.Host, options.ConnectTimeout);
    if (!tls) return std::move(tls).error();
    transport = std::move(*tls);
#endif
  } else {
    transport = std::make_unique<detail::Conn>(std::move(*conn));
  }
  std::string req;
  // Room for the selector and its CRLF: a 5-byte selector makes a 7-byte request, and an empty one
  // sends just the line end.
  req.reserve(item.Selector.size() + 2);
  req += item.Selector;
  req += "\r\n";
  if (auto sent = transport->writeAll(req); !sent)
    return std::move(sent).error();
  return detail::StreamAccess::make(std::move(transport));
}

Error outOfMemoryReadingAMenu() {
  return detail::outOfMemory(detail::messages::outOfMemoryReadingAMenu);
}

}  // namespace

bool SupportsTLS() noexcept { return GOPHER_WITH_TLS != 0; }

Result<Stream> FetchFile(const Item& item) {
  return FetchFile(item, FetchOptions{});
}

// The function-level try covers the dial and the send; reads of the reply happen later and have
// their own handler in Stream::Read.
Result<Stream> FetchFile(const Item& item, const FetchOptions& options) try {
  if (item.Type == DIRECTORY)
    return Error("cannot fetch a directory as a file");
  return request(item, options);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAFile);
}

Result<MenuReader> OpenDirectory(const Item& item,
                                 const FetchOptions& options) try {
  if (!detail::isDirectoryLike(item))
    return Error("cannot fetch a file as a directory");
  auto stream = request(item, options);
  if (!stream) return std::move(stream).error();
  return MenuReader(std::move(*stream), options.OnRefused);
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAMenu);
}

Result<Directory> FetchDirectory(const Item& item) {
  return FetchDirectory(item, FetchOptions{});
}

Result<Directory> FetchDirectory(const Item& item,
                                 const FetchOptions& options) try {
  auto menu = OpenDirectory(item, options);
  if (!menu) return std::move(menu).error();
  Directory dir;
  for (;;) {
    auto next = menu->Next();
    // A failure midway drops the entries gathered so far: the caller gets the error or the
    // complete list, never a part.
    if (!next) return std::move(next).error();
    if (*next == nullptr) return dir;
    auto item = (*next)->ToItem();
    // ToItem's failure is reported as a lack of memory, whatever the entry.
    if (!item) return outOfMemoryReadingAMenu();
    dir.Items.push_back(std::move(*item));
  }
} catch (const std::bad_alloc&) {
  return outOfMemoryReadingAMenu();
}

Result<Response> Get(std::string_view uri) { return Get(uri, FetchOptions{}); }

Result<Response> Get(std::string_view uri, const FetchOptions& options) try {
  auto request = ParseURI(uri);
  if (!request) return std::move(request).error();
  const Item& item = request->Target;
  FetchOptions settings = options;
  // The URI decides on TLS, over whatever the caller's options say; the other options carry over.
  settings.TLS = request->TLS;

  Response response;
  response.Type = item.Type;
  // A directory is read to its end before Get returns, while a file's Body comes back unread, for
  // the caller to stream.
  if (detail::isDirectoryLike(item)) {
    auto dir = FetchDirectory(item, settings);
    if (!dir) return std::move(dir).error();
    response.Dir = std::move(*dir);
  } else {
    auto body = FetchFile(item, settings);
    if (!body) return std::move(body).error();
    response.Body = std::move(*body);
  }
  return response;
} catch (const std::bad_alloc&) {
  return detail::outOfMemory(detail::messages::outOfMemoryFetchingAURI);
}

}  // namespace gopher
