/*
 * Turns a host name into a list of socket addresses, ready to connect to, without blocking inside
 * the lookup itself. Lookup::start hands the name to c-ares, whose callbacks record in a shared
 * State which descriptors to watch and, in the end, the result; numeric hosts skip the resolver.
 * The owner waits on those descriptors and the timeout, calls process or expire until done, and
 * then take. lookupHost is that loop written with poll, with a deadline and a cancel descriptor
 * added. Addresses found by name are sorted by probing which source address the kernel would use
 * for each.
 */
#include "gopher/detail/resolve.h"

#include <ares.h>        // the resolver
#include <arpa/inet.h>   // inet_aton, inet_pton, htons
#include <errno.h>       // errno
#include <ifaddrs.h>     // getifaddrs, for the sort's subnets
#include <net/if.h>      // if_nametoindex
#include <netinet/in.h>  // sockaddr_in, sockaddr_in6
#include <poll.h>        // poll
#include <stdio.h>       // fopen, getline
#include <stdlib.h>      // getenv, free
#include <sys/socket.h>  // socket, connect, getsockname
#include <sys/time.h>    // timeval
#include <unistd.h>      // close

#include <algorithm>         // std::min, std::find_if, std::stable_sort
#include <bit>               // std::bit_width, std::popcount
#include <cstring>           // std::memcpy
#include <initializer_list>  // std::initializer_list
#include <new>               // std::bad_alloc
#include <string>            // std::string
#include <utility>           // std::move

#include "gopher/detail/concat.h"
#include "gopher/detail/messages.h"

namespace gopher::detail {

namespace {

Error outOfMemory() {
  return detail::outOfMemory(messages::outOfMemoryLookingUpAName);
}

// c-ares needs its library set up once, before the first channel.
bool libraryReady() noexcept {
  // A local static runs the set-up once even when threads race here, and a failure is remembered
  // for every later call.
  static const bool ready =
      ::ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
  return ready;
}

struct ChannelFree {
  void operator()(ares_channeldata* channel) const noexcept {
    ::ares_destroy(channel);
  }
};
using Channel = std::unique_ptr<ares_channeldata, ChannelFree>;

struct ListFree {
  void operator()(ares_addrinfo* list) const noexcept {
    ::ares_freeaddrinfo(list);
  }
};
using AddressList = std::unique_ptr<ares_addrinfo, ListFree>;

struct LineFree {
  void operator()(char* line) const noexcept { ::free(line); }
};

// The file is read first and the environment second, so RES_OPTIONS overrides resolv.conf field by
// field. With neither present, Retry keeps its defaults.
Retry systemRetry() noexcept {
  Retry retry;
  if (FILE* f = ::fopen("/etc/resolv.conf", "re")) {
    char* raw = nullptr;
    std::size_t size = 0;
    // getline reuses and grows the one buffer in raw, so it is freed once, after the loop.
    while (::getline(&raw, &size, f) >= 0) {
      const std::string_view line = raw;
      // The size test guards line[7], and the blank keeps out longer words that merely begin with
      // "options".
      if (line.starts_with("options") && line.size() > 7 &&
          (line[7] == ' ' || line[7] == '\t'))
        readOptions(line.substr(7), retry);
    }
    std::unique_ptr<char, LineFree> owned(raw);
    ::fclose(f);
  }
  if (const char* env = ::getenv("RES_OPTIONS")) readOptions(env, retry);
  return retry;
}

// The system resolver's words for how a lookup failed, and their kind.
struct Failure {
  ErrorKind kind;
  std::string_view reason;
};

// The kind decides whether a caller may try again: Error::retryable is true for Lookup and false
// for NotFound. ARES_ENOMEM does not get here, as finish handles it first.
Failure failureOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return {ErrorKind::NotFound, "name or service not known"};
    case ARES_ENODATA:
      return {ErrorKind::NotFound, "no address associated with hostname"};
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
    case ARES_ETIMEOUT:
      return {ErrorKind::Lookup, "temporary failure in name resolution"};
    default:
      return {ErrorKind::Lookup, "non-recoverable failure in name resolution"};
  }
}

// The order getaddrinfo gives: RFC 3484 with the C library's own tables,
// which rank unique-local and Teredo IPv6 above IPv4, where c-ares's RFC
// 6724 tables put them below it. Rules 3, 4 and 7 (deprecated, home and
// temporary source addresses) need the kernel's address flags and are left
// out, as /etc/gai.conf is.
struct Ranked {
  Address dst;
  sockaddr_storage src{};
  // Set by findSource once the kernel has named a source; src means something only then.
  bool usable = false;
  int prefix = -1;  // of the source's IPv4 subnet; -1 when not yet known
};

in6_addr mapped(const sockaddr* sa) {
  in6_addr a{};
  if (sa->sa_family == AF_INET6)
    return reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  a.s6_addr[10] = a.s6_addr[11] = 0xff;
  std::memcpy(&a.s6_addr[12],
              &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
  return a;
}

// Compares the first bits of the address with head, padded with zeros to 16 bytes, so an empty
// head with 96 asks for 96 zero bits. With {0xfc} and 7, fd00::1 matches, because 0xfd and 0xfc
// differ only in the eighth bit. bits must not exceed 128, nor head 16 bytes.
bool inPrefix(const in6_addr& a, std::initializer_list<unsigned char> head,
              int bits) {
  unsigned char want[16] = {};
  std::copy(head.begin(), head.end(), want);
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a.s6_addr[i / 8] & mask) != (want[i / 8] & mask)) return false;
  }
  return true;
}

// Labels are only tested for equality between a destination and its source; their size means
// nothing. The loopback test must come first, since ::1 also begins with 96 zero bits and would
// get 3.
int labelOf(const sockaddr* sa) {
  const in6_addr a = mapped(sa);
  if (IN6_IS_ADDR_LOOPBACK(&a)) return 0;
  if (inPrefix(a, {}, 96)) return 3;
  if (inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return 4;
  if (inPrefix(a, {0x20, 0x01, 0, 0}, 32)) return 7;
  if (inPrefix(a, {0x20, 0x02}, 16)) return 2;
  if (inPrefix(a, {0xfe, 0xc0}, 10)) return 5;
  if (inPrefix(a, {0xfc}, 7)) return 6;
  return 1;
}

int precedenceOf(const sockaddr* sa) {
  const in6_addr a = mapped(sa);
  if (IN6_IS_ADDR_LOOPBACK(&a)) return 50;
  if (inPrefix(a, {}, 96)) return 20;
  if (inPrefix(a, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96)) return 10;
  if (inPrefix(a, {0x20, 0x02}, 16)) return 30;
  return 40;
}

int scopeOf(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    const std::uint32_t a =
        ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
    if ((a >> 16) == 0xa9fe || (a >> 24) == 127) return 2;
    return 14;
  }
  const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
  // A multicast address carries its scope in the low four bits of its second byte: ff02::1 gives
  // 2.
  if (IN6_IS_ADDR_MULTICAST(&a)) return a.s6_addr[1] & 0xf;
  if (IN6_IS_ADDR_LINKLOCAL(&a) || IN6_IS_ADDR_LOOPBACK(&a)) return 2;
  if (IN6_IS_ADDR_SITELOCAL(&a)) return 5;
  return 14;
}

const sockaddr* asAddress(const sockaddr_storage& s) {
  return reinterpret_cast<const sockaddr*>(&s);
}

// The source address the kernel would pick to reach r.dst, if any.
void findSource(Ranked& r) noexcept {
  // Connecting a datagram socket sends nothing: the kernel only picks a route and a source, which
  // getsockname then reads. A failure at any step leaves usable false, and the address sorts
  // behind the reachable ones.
  const int fd = ::socket(r.dst.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  socklen_t len = sizeof r.src;
  r.usable = ::connect(fd, r.dst.get(), r.dst.length) == 0 &&
             ::getsockname(fd, reinterpret_cast<sockaddr*>(&r.src), &len) == 0;
  ::close(fd);
}

std::uint32_t ipv4(const sockaddr* sa) {
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

// The prefix length of each IPv4 source's subnet, from the interfaces; a
// source on loopback counts as 127.0.0.1, as the C library has it.
void findPrefixes(std::vector<Ranked>& all) noexcept {
  ifaddrs* list = nullptr;
  // Without the interface list the loop still runs, and each usable IPv4 entry ends with prefix 0.
  if (::getifaddrs(&list) != 0) list = nullptr;
  for (Ranked& r : all) {
    if (!r.usable || r.dst.family() != AF_INET) continue;
    std::uint32_t src = ipv4(asAddress(r.src));
    // The interface search below needs an exact match, which another 127.x.x.x source would miss.
    if ((src >> 24) == 127) src = 0x7f000001;
    r.prefix = 0;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
          i->ifa_addr->sa_family != AF_INET || ipv4(i->ifa_addr) != src)
        continue;
      r.prefix = std::popcount(ipv4(i->ifa_netmask));
      break;
    }
  }
  if (list != nullptr) ::freeifaddrs(list);
}

// Rule 9: how far the common prefix with the source falls short, as the
// C library counts it (for IPv4 only within the source's subnet).
std::pair<int, int> prefixMiss(const Ranked& a, const Ranked& b) {
  // Both entries must be usable and of one family, which before checks ahead of the call.
  if (a.dst.family() == AF_INET) {
    auto miss = [](const Ranked& r) {
      const std::uint32_t dst = ipv4(r.dst.get()), src = ipv4(asAddress(r.src));
      // Prefixes of 0 and -1 take the full mask, because shifting a 32-bit value by 32 is
      // undefined.
      const std::uint32_t mask =
          r.prefix <= 0 ? 0xffffffffu : 0xffffffffu << (32 - r.prefix);
      return (dst & mask) == (src & mask) ? std::bit_width(dst ^ src) : 0;
    };
    return {miss(a), miss(b)};
  }
  auto words = [](const Ranked& r, int i, bool source) {
    const sockaddr* sa = source ? asAddress(r.src) : r.dst.get();
    std::uint32_t w;
    std::memcpy(
        &w,
        &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr[4 * i],
        4);
    return ntohl(w);
  };
  // The first 32-bit word in which either address differs from its source decides, and a lower bit
  // width means a longer common prefix. Differences of 0x00000001 and 0x00010000 give 1 and 17, so
  // the first address is nearer.
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t x = words(a, i, false) ^ words(a, i, true);
    const std::uint32_t y = words(b, i, false) ^ words(b, i, true);
    if (x != 0 || y != 0) return {std::bit_width(x), std::bit_width(y)};
  }
  return {0, 0};
}

// True when a must be tried ahead of b. The rules run from strongest to weakest, and the first one
// that tells the two apart decides: a usable source, scope equal to the source's, label equal to
// the source's, higher precedence, narrower scope, then the prefix.
bool before(const Ranked& a, const Ranked& b) {
  if (a.usable != b.usable) return a.usable;
  const sockaddr *da = a.dst.get(), *db = b.dst.get();
  // Without a source on both sides there is nothing to compare scopes and labels with, so these
  // rules are passed over.
  if (a.usable && b.usable) {
    const bool sa = scopeOf(da) == scopeOf(asAddress(a.src));
    const bool sb = scopeOf(db) == scopeOf(asAddress(b.src));
    if (sa != sb) return sa;
    const bool la = labelOf(da) == labelOf(asAddress(a.src));
    const bool lb = labelOf(db) == labelOf(asAddress(b.src));
    if (la != lb) return la;
  }
  if (const int pa = precedenceOf(da), pb = precedenceOf(db); pa != pb)
    return pa > pb;
  if (const int sa = scopeOf(da), sb = scopeOf(db); sa != sb) return sa < sb;
  if (a.usable && b.usable && da->sa_family == db->sa_family) {
    const auto [ma, mb] = prefixMiss(a, b);
    if (ma != mb) return ma < mb;
  }
  // No rule tells them apart. Together with the stable sort this keeps the order the resolver
  // gave.
  return false;
}

void sortAddresses(std::vector<Address>& addresses) {
  // A single address needs no order, which saves opening a probe socket.
  if (addresses.size() < 2) return;
  std::vector<Ranked> ranked;
  ranked.reserve(addresses.size());
  int v4 = 0;
  for (const Address& a : addresses) {
    ranked.push_back(Ranked{a});
    findSource(ranked.back());
    v4 += ranked.back().usable && a.family() == AF_INET;
  }
  // Prefix lengths matter only between two usable IPv4 addresses, so the interfaces are not listed
  // for fewer.
  if (v4 > 1) findPrefixes(ranked);
  std::stable_sort(ranked.begin(), ranked.end(), before);
  for (std::size_t i = 0; i < ranked.size(); ++i) addresses[i] = ranked[i].dst;
}

}  // namespace

// Reads blank-separated words and changes only the fields it recognizes, so a later word or a
// later call overrides an earlier one. "timeout:60" is clamped to 30 and stored as 30000 ms,
// "attempts:0" becomes 1, and "timeout:x" leaves the field as it was.
void readOptions(std::string_view options, Retry& retry) {
  auto number = [](std::string_view text, int low, int high) {
    int n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return -1;
      // The cap keeps a long run of digits from overflowing: n never exceeds 1000 before the next
      // step, which then makes at most 10009.
      n = std::min(n * 10 + (c - '0'), 1000);
    }
    return text.empty() ? -1 : std::clamp(n, low, high);
  };
  while (!options.empty()) {
    const std::size_t start = options.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    options.remove_prefix(start);
    const std::size_t end =
        std::min(options.find_first_of(" \t\r\n"), options.size());
    const std::string_view word = options.substr(0, end);
    options.remove_prefix(end);
    if (word.starts_with("timeout:")) {
      if (int n = number(word.substr(8), 1, 30); n > 0)
        retry.timeoutMs = n * 1000;
    } else if (word.starts_with("attempts:")) {
      if (int n = number(word.substr(9), 1, 5); n > 0) retry.tries = n;
    }
  }
}

// Reads a host that is already an address; nullopt means it has to be looked up as a name. Without
// a colon it is tried as IPv4 in the forms inet_aton takes, so "127.1" is 127.0.0.1. With a colon
// it is IPv6, with an optional zone after '%'.
std::optional<Address> numericAddress(std::string_view host,
                                      int port) noexcept {
  char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2];
  // The parsers below read to a NUL: one inside would end the text early.
  if (host.empty() || host.size() >= sizeof text ||
      host.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::memcpy(text, host.data(), host.size());
  text[host.size()] = '\0';
  Address a;
  if (host.find(':') == std::string_view::npos) {
    // inet_aton stops at white space and takes what follows for a comment.
    if (host.find_first_not_of("0123456789abcdefABCDEFxX.") !=
        std::string_view::npos)
      return std::nullopt;
    auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
    if (::inet_aton(text, &in->sin_addr) == 0) return std::nullopt;
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<std::uint16_t>(port));
    a.length = sizeof(sockaddr_in);
    return a;
  }
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  // Cutting the text at the '%' leaves only the address for inet_pton, which takes no zone.
  if (char* zone = std::strchr(text, '%')) {
    *zone++ = '\0';
    const std::string_view z = zone;
    if (z.empty()) return std::nullopt;
    if (z.find_first_not_of("0123456789") == std::string_view::npos) {
      unsigned long id = 0;
      for (char c : z) {
        id = id * 10 + static_cast<unsigned long>(c - '0');
        // Scope ids have 32 bits: with a 64-bit unsigned long, 4294967296 is refused here, before
        // id itself can overflow.
        if (id > 0xffffffffUL) return std::nullopt;
      }
      in6->sin6_scope_id = static_cast<std::uint32_t>(id);
    } else {
      // The kernel reads a name only to a ':' (an alias's), and names hold
      // no '/' and no blank: such a zone would be read in part.
      if (z.size() >= IF_NAMESIZE ||
          z.find_first_of(":/ \t\n\v\f\r%") != std::string_view::npos)
        return std::nullopt;
      in6->sin6_scope_id = ::if_nametoindex(zone);
      // Index 0 means that no interface has this name.
      if (in6->sin6_scope_id == 0) return std::nullopt;
    }
  }
  if (::inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) return std::nullopt;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  a.length = sizeof(sockaddr_in6);
  return a;
}

// What the c-ares callbacks write to. c-ares holds a raw pointer to it, so it lives on the heap,
// where moving a Lookup does not move it.
struct Lookup::State {
  std::string name;  // NUL-terminated, for c-ares
  std::string context;
  int port = 0;
  Watch watch;
  std::vector<Interest> sockets;
  // Holding a value means the lookup has ended; done() tests just this.
  std::optional<Result<std::vector<Address>>> result;
  bool taken = false;
  // A descriptor could not be recorded or reported: the lookup ends for
  // want of memory as soon as c-ares has returned.
  bool broken = false;
  bool destroying = false;
  // Last, so that it goes first: destroying it calls back into the rest.
  Channel channel;

  ~State() {
    // ares_destroy ends a pending query through onDone, which must not build a result now. It can
    // call onSocket too, which still uses sockets and watch.
    destroying = true;
    channel.reset();
  }

  // Gives messages of the form "context: lookup name: reason", and falls back to the preallocated
  // out-of-memory error when the text cannot be built.
  Error failed(ErrorKind kind, std::string_view reason) const {
    try {
      return Error(kind, concat({context, ": lookup ", name, ": ", reason}));
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
  }

  // Sets result on every path, whether success, failure or lack of memory. It must let no
  // exception out, since it runs beneath C code.
  void finish(int status, AddressList list) noexcept {
    if (status == ARES_ENOMEM) {
      result.emplace(outOfMemory());
      return;
    }
    if (status != ARES_SUCCESS) {
      const Failure f = failureOf(status);
      result.emplace(failed(f.kind, f.reason));
      return;
    }
    try {
      std::vector<Address> out;
      for (const ares_addrinfo_node* n = list ? list->nodes : nullptr;
           n != nullptr; n = n->ai_next) {
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        // Guards the copy below against an address larger than its storage.
        if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
        a.length = static_cast<socklen_t>(n->ai_addrlen);
        // The query names no service, so the port has to be written into each address here.
        const auto p = htons(static_cast<std::uint16_t>(port));
        if (n->ai_family == AF_INET)
          reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = p;
        else
          reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = p;
        out.push_back(a);
      }
      if (out.empty()) {
        result.emplace(failed(ErrorKind::NotFound, "no such host"));
        return;
      }
      sortAddresses(out);
      result.emplace(std::move(out));
    } catch (const std::bad_alloc&) {
      result.emplace(outOfMemory());
    }
  }

  static void onDone(void* arg, int status, int /*timeouts*/,
                     ares_addrinfo* raw) noexcept {
    // Takes ownership before the early return, so an ignored answer is freed as well.
    AddressList list(raw);
    auto* self = static_cast<State*>(arg);
    if (self->destroying || self->result) return;
    self->finish(status, std::move(list));
  }

  // Keeps one entry per descriptor. Both flags at zero mean that c-ares is done with the socket,
  // so its entry goes, and the watch is told the same zeros.
  static void onSocket(void* arg, ares_socket_t fd, int read,
                       int write) noexcept {
    auto* self = static_cast<State*>(arg);
    auto at = std::find_if(self->sockets.begin(), self->sockets.end(),
                           [fd](const Interest& i) { return i.fd == fd; });
    if (!read && !write) {
      if (at != self->sockets.end()) self->sockets.erase(at);
    } else if (at != self->sockets.end()) {
      *at = Interest{fd, read != 0, write != 0};
    } else {
      try {
        self->sockets.push_back(Interest{fd, read != 0, write != 0});
      } catch (const std::bad_alloc&) {
        self->broken = true;
        return;
      }
    }
    // Without a watch the owner polls what sockets() lists, as lookupHost does.
    if (!self->watch) return;
    try {
      self->watch(fd, read != 0, write != 0);
    } catch (...) {  // the watch could not keep the descriptor
      self->broken = true;
    }
  }

  // After each call into c-ares: once the lookup has ended, its channel
  // goes, and with it every descriptor and every byte it held.
  void settle() noexcept {
    // The result comes before the reset, so that the onDone calls made by destroying the channel
    // find it and leave it alone. This cannot be done inside a callback, where c-ares is still
    // using the channel.
    if (broken && !result) result.emplace(outOfMemory());
    if (result) channel.reset();
  }
};

Lookup::Lookup(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
Lookup::Lookup(Lookup&&) noexcept = default;
Lookup& Lookup::operator=(Lookup&&) noexcept = default;
Lookup::~Lookup() = default;

// An Error comes back only when the lookup could not be set up, and is then the out-of-memory one.
// Other failures yield a Lookup that is already done and holds the error for take().
Result<Lookup> Lookup::start(std::string_view name, int port,
                             std::string_view context, Watch watch) {
  std::unique_ptr<State> state;
  try {
    state = std::make_unique<State>();
    state->port = port;
    state->name.assign(name);
    state->context.assign(context);
    // A literal is done at once, with no channel; the watch is dropped, as there will be no
    // descriptor to report.
    if (auto literal = numericAddress(name, port)) {
      state->result.emplace(std::vector<Address>{*literal});
      return Lookup(std::move(state));
    }
    state->watch = std::move(watch);
    // Space for the first sockets is claimed here, where running out can be returned directly; in
    // onSocket it would break the lookup.
    state->sockets.reserve(4);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  if (!libraryReady()) return outOfMemory();

  const Retry retry = systemRetry();
  ares_options options{};
  options.timeout = retry.timeoutMs;
  options.tries = retry.tries;
  options.sock_state_cb = &State::onSocket;
  options.sock_state_cb_data = state.get();
  ares_channel raw = nullptr;
  const int status = ::ares_init_options(
      &raw, &options,
      ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_SOCK_STATE_CB);
  // raw starts as null, so owning it before the status is checked is harmless when no channel was
  // made.
  state->channel.reset(raw);
  if (status == ARES_ENOMEM) return outOfMemory();
  if (status != ARES_SUCCESS) {
    state->finish(status, nullptr);
    state->settle();
    return Lookup(std::move(state));
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // Turns off the sorting in c-ares, because finish applies sortAddresses instead.
  hints.ai_flags = ARES_AI_NOSORT;
  // A name with NUL in it reaches c-ares cut short; it is no host name.
  if (state->name.find('\0') != std::string::npos)
    state->finish(ARES_ENOTFOUND, nullptr);
  else
    ::ares_getaddrinfo(state->channel.get(), state->name.c_str(), nullptr,
                       &hints, &State::onDone, state.get());
  // The query can end within the call above, and the channel is then released before the first
  // wait.
  state->settle();
  return Lookup(std::move(state));
}

Error Lookup::failure(ErrorKind kind, std::string_view reason) const {
  return state_->failed(kind, reason);
}

bool Lookup::done() const noexcept { return state_->result.has_value(); }

// Call only when done() is true: an empty optional is dereferenced otherwise. An empty list is
// left behind, so done() stays true and a second call yields no addresses.
Result<std::vector<Address>> Lookup::take() {
  Result<std::vector<Address>> out = std::move(*state_->result);
  state_->result.emplace(std::vector<Address>{});
  return out;
}

// This is the live list, which the callbacks edit during process and expire; copy it before
// calling them in a loop.
const std::vector<Lookup::Interest>& Lookup::sockets() const noexcept {
  return state_->sockets;
}

// Nothing when no timer is pending or the lookup has ended. With 2 s and 1500 us left, (1500 +
// 999) / 1000 is 2, so the answer is 2002 ms.
std::optional<std::chrono::milliseconds> Lookup::timeout() const noexcept {
  if (done() || !state_->channel) return std::nullopt;
  timeval tv{};
  if (::ares_timeout(state_->channel.get(), nullptr, &tv) == nullptr)
    return std::nullopt;
  // Rounded up, so that a wait of that long finds the timer due.
  return std::chrono::milliseconds(tv.tv_sec * 1000 +
                                   (tv.tv_usec + 999) / 1000);
}

// The direction that is not ready is passed as ARES_SOCKET_BAD, so c-ares does not touch the
// socket for it. May end the lookup, after which further calls do nothing.
void Lookup::process(int fd, bool readable, bool writable) noexcept {
  if (done() || !state_->channel) return;
  ::ares_process_fd(state_->channel.get(), readable ? fd : ARES_SOCKET_BAD,
                    writable ? fd : ARES_SOCKET_BAD);
  state_->settle();
}

// With no socket named, c-ares only handles timers that are due, which resends queries or gives
// them up.
void Lookup::expire() noexcept {
  if (done() || !state_->channel) return;
  ::ares_process_fd(state_->channel.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  state_->settle();
}

// Blocks until the lookup ends, the deadline passes or the cancel descriptor turns readable. The
// last two return early, and destroying the local Lookup drops the pending query.
Result<std::vector<Address>> lookupHost(
    std::string_view name, int port, std::string_view context,
    std::optional<Clock::time_point> deadline, const Cancel* cancel,
    std::string_view expired) {
  const Error canceled(ErrorKind::Canceled,
                       Error::Static{&messages::operationCanceled});
  if (cancel != nullptr && cancel->requested()) return canceled;
  auto lookup = Lookup::start(name, port, context);
  if (!lookup) return std::move(lookup).error();
  std::vector<pollfd> fds;
  try {
    fds.reserve(8);
  } catch (const std::bad_alloc&) {
    return outOfMemory();
  }
  while (!lookup->done()) {
    // poll takes -1 as no limit; it stays so only when neither c-ares nor the deadline sets one.
    int wait = -1;
    if (auto t = lookup->timeout())
      wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(
          t->count(), 24 * 3600 * 1000));
    if (deadline) {
      // Rounding up keeps a remainder of 0.4 ms at 1, so the deadline is not reported before it
      // has passed.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - Clock::now());
      if (left.count() <= 0)
        return lookup->failure(ErrorKind::TimedOut, expired);
      if (wait < 0 || left.count() < wait)
        wait = static_cast<int>(left.count());
    }
    // Rebuilt on each round, because processing may have opened or closed sockets.
    fds.clear();
    try {
      for (const Lookup::Interest& i : lookup->sockets())
        fds.push_back(pollfd{
            i.fd,
            static_cast<short>((i.read ? POLLIN : 0) | (i.write ? POLLOUT : 0)),
            0});
      // The cancel descriptor must go in last: the check after poll looks for it at fds.back().
      if (cancel != nullptr) fds.push_back(pollfd{cancel->fd(), POLLIN, 0});
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
    const int ready = ::poll(fds.data(), fds.size(), wait);
    if (ready < 0) {
      // A signal only interrupts the wait; the next round works out the time left afresh.
      if (errno == EINTR) continue;
      try {
        return lookup->failure(ErrorKind::Lookup,
                               concat({"poll: ", errnoReason(errno)}));
      } catch (const std::bad_alloc&) {
        return outOfMemory();
      }
    }
    if (ready == 0) {
      // The wait may have been cut to the deadline instead of a c-ares timer; the deadline test at
      // the top of the loop then ends the lookup.
      lookup->expire();
      continue;
    }
    if (cancel != nullptr && fds.back().revents != 0) return canceled;
    // fds is a copy, so the loop stays valid while process changes the lookup's own list.
    for (const pollfd& p : fds) {
      if (p.revents == 0 || (cancel != nullptr && p.fd == cancel->fd()))
        continue;
      // Errors and hang-ups are passed on as readable, so that c-ares reads the socket and finds
      // the failure itself.
      lookup->process(p.fd, (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0,
                      (p.revents & POLLOUT) != 0);
      if (lookup->done()) break;
    }
  }
  return lookup->take();
}

}  // namespace gopher::detail
