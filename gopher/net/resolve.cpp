#include "gopher/net/resolve.h"

#include <ares.h>         // the resolver
#include <arpa/inet.h>    // inet_aton, inet_pton, htons
#include <errno.h>        // errno
#include <ifaddrs.h>      // getifaddrs, for the sort's subnets
#include <net/if.h>       // if_nametoindex
#include <netinet/in.h>   // sockaddr_in, sockaddr_in6
#include <stdio.h>        // fopen, getline
#include <stdlib.h>       // getenv, free
#include <sys/eventfd.h>  // eventfd, a waiting lookup's wake-up
#include <sys/socket.h>   // socket, connect, getsockname
#include <sys/stat.h>     // stat, the configuration's times of change
#include <sys/time.h>     // timeval
#include <sys/uio.h>      // writev, for c-ares
#include <unistd.h>       // close

#include <algorithm>         // std::min, std::find_if, std::stable_sort
#include <atomic>            // std::atomic, c-ares's failed allocations
#include <bit>               // std::bit_width, std::popcount
#include <cstring>           // std::memcpy
#include <initializer_list>  // std::initializer_list
#include <iterator>          // std::prev
#include <list>              // std::list, the cache's order
#include <mutex>             // std::mutex, the resolver's lock
#include <new>               // std::bad_alloc
#include <string>            // std::string
#include <thread>            // std::this_thread, whose owner runs here
#include <unordered_map>     // the cache, the hosts, the queries
#include <utility>           // std::move

#include "gopher/base/concat.h"
#include "gopher/base/messages.h"
#include "gopher/net/context.h"

namespace gopher::detail {

namespace {

Error outOfMemory() {
  return detail::outOfMemory(messages::outOfMemoryLookingUpAName);
}

void* aresMalloc(std::size_t n);
void* aresRealloc(void* p, std::size_t n);

// c-ares needs its library set up once, before the first channel, with
// allocators that count its failures.
bool libraryReady() noexcept {
  static const bool ready =
      ::ares_library_init_mem(ARES_LIB_INIT_ALL, aresMalloc, ::free,
                              aresRealloc) == ARES_SUCCESS;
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

Retry systemRetry() noexcept {
  Retry retry;
  if (::FILE* f = ::fopen("/etc/resolv.conf", "re")) {
    char* raw = nullptr;
    std::size_t size = 0;
    while (::getline(&raw, &size, f) >= 0) {
      const std::string_view line = raw;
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

Failure failureOf(int status) {
  switch (status) {
    case ARES_ENOTFOUND:
    case ARES_EBADNAME:
      return {ErrorKind::NotFound, "name or service not known"};
    case ARES_ENODATA:
      return {ErrorKind::NotFound, "no address associated with hostname"};
    case ARES_ETIMEOUT:  // every try went unanswered
      return {ErrorKind::TimedOut, "temporary failure in name resolution"};
    case ARES_ESERVFAIL:
    case ARES_EREFUSED:
    case ARES_ECONNREFUSED:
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
  if (::getifaddrs(&list) != 0) list = nullptr;
  for (Ranked& r : all) {
    if (!r.usable || r.dst.family() != AF_INET) continue;
    std::uint32_t src = ipv4(asAddress(r.src));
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
  if (a.dst.family() == AF_INET) {
    auto miss = [](const Ranked& r) {
      const std::uint32_t dst = ipv4(r.dst.get()), src = ipv4(asAddress(r.src));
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
  for (int i = 0; i < 4; ++i) {
    const std::uint32_t x = words(a, i, false) ^ words(a, i, true);
    const std::uint32_t y = words(b, i, false) ^ words(b, i, true);
    if (x != 0 || y != 0) return {std::bit_width(x), std::bit_width(y)};
  }
  return {0, 0};
}

bool before(const Ranked& a, const Ranked& b) {
  if (a.usable != b.usable) return a.usable;
  const sockaddr *da = a.dst.get(), *db = b.dst.get();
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
  return false;
}

void sortAddresses(std::vector<Address>& addresses) {
  if (addresses.size() < 2) return;
  std::vector<Ranked> ranked;
  ranked.reserve(addresses.size());
  int v4 = 0;
  for (const Address& a : addresses) {
    ranked.push_back(Ranked{a});
    findSource(ranked.back());
    v4 += ranked.back().usable && a.family() == AF_INET;
  }
  if (v4 > 1) findPrefixes(ranked);
  std::stable_sort(ranked.begin(), ranked.end(), before);
  for (std::size_t i = 0; i < ranked.size(); ++i) addresses[i] = ranked[i].dst;
}

}  // namespace

void readOptions(std::string_view options, Retry& retry) {
  auto number = [](std::string_view text, int low, int high) {
    int n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return -1;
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
  if (char* zone = std::strchr(text, '%')) {
    *zone++ = '\0';
    const std::string_view z = zone;
    if (z.empty()) return std::nullopt;
    if (z.find_first_not_of("0123456789") == std::string_view::npos) {
      unsigned long id = 0;
      for (char c : z) {
        id = id * 10 + static_cast<unsigned long>(c - '0');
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
      if (in6->sin6_scope_id == 0) return std::nullopt;
    }
  }
  if (::inet_pton(AF_INET6, text, &in6->sin6_addr) != 1) return std::nullopt;
  in6->sin6_family = AF_INET6;
  in6->sin6_port = htons(static_cast<std::uint16_t>(port));
  a.length = sizeof(sockaddr_in6);
  return a;
}

// --- The resolver that a context's lookups share

namespace {

// A file's identity and time of change, to notice that it changed.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};

  static Stamp of(const char* path) noexcept {
    Stamp s;
    struct stat st {};
    if (::stat(path, &st) != 0) return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    return s;
  }
  bool operator==(const Stamp& o) const noexcept {
    return exists == o.exists && dev == o.dev && ino == o.ino &&
           size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kNsswitch = "/etc/nsswitch.conf";
constexpr std::size_t kCachedNames = 1024;

std::string lowered(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Where /etc/hosts stands among the sources of nsswitch.conf's "hosts:"
// line: before the name servers (the usual), after them, or not at all.
enum class Files { first, last, never };

Files readNsswitch() {
  Files files = Files::first;  // with no such line, as c-ares has it
  ::FILE* f = ::fopen(kNsswitch, "re");
  if (f == nullptr) return files;
  char* raw = nullptr;
  std::size_t size = 0;
  while (::getline(&raw, &size, f) >= 0) {
    std::string_view line = raw;
    if (!line.starts_with("hosts:")) continue;
    line.remove_prefix(6);
    const std::size_t atFiles = line.find("files"), atDns = line.find("dns");
    files = atFiles == std::string_view::npos                    ? Files::never
            : atDns == std::string_view::npos || atFiles < atDns ? Files::first
                                                                 : Files::last;
  }
  std::unique_ptr<char, LineFree> owned(raw);
  ::fclose(f);
  return files;
}

HostsTable readHosts() {
  HostsTable table;
  ::FILE* f = ::fopen(kHosts, "re");
  if (f == nullptr) return table;
  std::unique_ptr<::FILE, int (*)(::FILE*)> closer(f, ::fclose);
  char* raw = nullptr;
  std::size_t size = 0;
  std::unique_ptr<char, LineFree> owned;
  while (::getline(&raw, &size, f) >= 0) {
    owned.release();
    owned.reset(raw);
    readHostsLine(raw, table);
  }
  return table;
}

void setPort(Address& a, int port) {
  const auto p = htons(static_cast<std::uint16_t>(port));
  if (a.family() == AF_INET)
    reinterpret_cast<sockaddr_in*>(&a.storage)->sin_port = p;
  else
    reinterpret_cast<sockaddr_in6*>(&a.storage)->sin6_port = p;
}

// c-ares's own failures that the statuses do not tell apart from a name
// server's: an allocation or a socket refused. Counted across the process,
// so that a query can tell whether one happened while it was out.
std::atomic<std::uint64_t> aresAllocFailures{0};

void* aresMalloc(std::size_t n) {
  void* p = ::malloc(n);
  if (p == nullptr) aresAllocFailures.fetch_add(1, std::memory_order_relaxed);
  return p;
}
void* aresRealloc(void* p, std::size_t n) {
  void* q = ::realloc(p, n);
  if (q == nullptr && n != 0)
    aresAllocFailures.fetch_add(1, std::memory_order_relaxed);
  return q;
}

}  // namespace

void readHostsLine(std::string_view line, HostsTable& table) {
  line = line.substr(0, line.find('#'));
  auto word = [&line]() -> std::string_view {
    const std::size_t start = line.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return {};
    line.remove_prefix(start);
    const std::size_t end =
        std::min(line.find_first_of(" \t\r\n"), line.size());
    const std::string_view w = line.substr(0, end);
    line.remove_prefix(end);
    return w;
  };
  const std::string_view text = word();
  if (text.empty()) return;
  auto address = numericAddress(text, 0);
  if (!address) return;
  for (std::string_view name = word(); !name.empty(); name = word())
    table[lowered(name)].push_back(*address);
}

struct Resolver::Impl {
  struct Query {
    Impl* impl;
    std::string key;  // the name, lower case, as asked
    std::vector<Lookup::State*> waiters;
    std::uint64_t allocFailures = 0;  // aresAllocFailures when it went out
    int socketError = 0;              // a socket c-ares could not open
    int port = 0;                     // for sorting: any waiter's
  };

  std::mutex mu;
  Channel channel;
  bool configured = false;
  Stamp resolvStamp, hostsStamp, nsswitchStamp;
  Files files = Files::first;
  HostsTable hosts;
  Retry retry;
  // Answers by name, and the names in the order they came.
  struct Cached {
    std::vector<Address> addresses;
    Clock::time_point expires;
    std::list<std::string>::iterator at;
  };
  std::unordered_map<std::string, Cached> cache;
  std::list<std::string> cacheOrder;
  std::unordered_map<std::string, std::unique_ptr<Query>> queries;
  // The channel's descriptors, and the lookups that wait, in order: the
  // first of them is the pilot, whose owner watches the descriptors and
  // runs the channel's timers for all.
  std::vector<Lookup::Interest> sockets;
  std::vector<Lookup::State*> waiting;
  Lookup::State* pilot = nullptr;
  Lookup::State* caller = nullptr;  // whose call into c-ares runs now
  bool rebuilding = false;
  int socketError = 0;  // the last socket c-ares could not open

  ~Impl();
  std::optional<Error> configure(Lookup::State& self);
  void submit(Query& q);
  void complete(Query& q, int status, AddressList list) noexcept;
  void settle(Lookup::State& self) noexcept;
  void leave(Lookup::State& self) noexcept;
  void report(Lookup::State& self, int fd, bool read, bool write) noexcept;
  void reconcile(Lookup::State& self) noexcept;
  void wake(Lookup::State& waiter) noexcept;
  void process(Lookup::State& self, int readFd, int writeFd) noexcept;

  static void onDone(void* arg, int status, int timeouts,
                     ares_addrinfo* raw) noexcept;
  static void onSocket(void* arg, ares_socket_t fd, int read,
                       int write) noexcept;
  static ares_socket_t openSocket(int family, int type, int protocol,
                                  void* arg) noexcept;
};

struct LookupState {
  std::shared_ptr<Resolver> resolver;
  std::string name;  // NUL-terminated, for c-ares
  std::string context;
  int port = 0;
  Lookup::Watch watch;
  Lookup::Wake wake;
  Socket wakeFd;  // for an owner without a Wake: readable on news
  std::thread::id thread = std::this_thread::get_id();
  std::vector<Lookup::Interest> sockets;  // what the owner was told to watch
  Resolver::Impl::Query* query = nullptr;
  std::optional<Result<std::vector<Address>>> result;
  bool taken = false;
  bool waits = false;  // among the resolver's waiting lookups

  ~LookupState() {
    if (resolver) resolver->leave(*this);
  }

  Error failed(ErrorKind kind, std::string_view reason) const {
    try {
      return Error(kind, concat({context, ": lookup ", name, ": ", reason}));
    } catch (const std::bad_alloc&) {
      return outOfMemory();
    }
  }
};

// --- What c-ares calls back

void Resolver::Impl::onDone(void* arg, int status, int /*timeouts*/,
                            ares_addrinfo* raw) noexcept {
  AddressList list(raw);
  auto* q = static_cast<Query*>(arg);
  // A channel made again takes its queries along, asked anew.
  if (q->impl->rebuilding && status == ARES_EDESTRUCTION) return;
  q->impl->complete(*q, status, std::move(list));
}

void Resolver::Impl::onSocket(void* arg, ares_socket_t fd, int read,
                              int write) noexcept {
  auto* impl = static_cast<Impl*>(arg);
  auto at =
      std::find_if(impl->sockets.begin(), impl->sockets.end(),
                   [fd](const Lookup::Interest& i) { return i.fd == fd; });
  if (!read && !write) {
    if (at != impl->sockets.end()) impl->sockets.erase(at);
  } else if (at != impl->sockets.end()) {
    *at = Lookup::Interest{fd, read != 0, write != 0};
  } else {
    try {
      impl->sockets.push_back(Lookup::Interest{fd, read != 0, write != 0});
    } catch (const std::bad_alloc&) {
      // Unwatched, the socket's query ends by c-ares's time-out.
      aresAllocFailures.fetch_add(1, std::memory_order_relaxed);
    }
  }
  Lookup::State* pilot = impl->pilot;
  if (pilot == nullptr) return;
  // The pilot's owner hears of it now if it runs here, before a closed
  // descriptor's number can be taken again; else at its next call.
  if (pilot->thread == std::this_thread::get_id())
    impl->report(*pilot, fd, read != 0, write != 0);
  else
    impl->wake(*pilot);
}

ares_socket_t Resolver::Impl::openSocket(int family, int type, int protocol,
                                         void* arg) noexcept {
  const int fd =
      ::socket(family, type | SOCK_CLOEXEC | SOCK_NONBLOCK, protocol);
  if (fd < 0) {
    static_cast<Impl*>(arg)->socketError = errno;
    return fd;
  }
  // One socket carries the answers of every lookup of the context, which
  // may come in a burst of thousands: room for them, within the system's
  // bound, rather than answers dropped and asked again seconds later.
  if ((type & SOCK_DGRAM) != 0) {
    const int room = 1 << 20;
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  }
  return fd;
}

namespace {

int closeSocket(ares_socket_t fd, void*) { return ::close(fd); }
int connectSocket(ares_socket_t fd, const sockaddr* to, ares_socklen_t len,
                  void*) {
  return ::connect(fd, to, len);
}
ares_ssize_t receive(ares_socket_t fd, void* buf, std::size_t n, int flags,
                     sockaddr* from, ares_socklen_t* len, void*) {
  return ::recvfrom(fd, buf, n, flags, from, len);
}
ares_ssize_t sendVector(ares_socket_t fd, const iovec* v, int n, void*) {
  return ::writev(fd, v, n);
}

const ares_socket_functions kSocketFunctions = {&Resolver::Impl::openSocket,
                                                closeSocket, connectSocket,
                                                receive, sendVector};

}  // namespace

// --- The resolver's work, under its lock

Resolver::Impl::~Impl() {
  rebuilding = false;
  pilot = nullptr;
  channel.reset();  // every query left ends, with no one to tell
}

std::optional<Error> Resolver::Impl::configure(Lookup::State& self) {
  const Stamp hostsNow = Stamp::of(kHosts);
  if (!configured || !(hostsNow == hostsStamp)) {
    hosts = readHosts();
    hostsStamp = hostsNow;
  }
  const Stamp resolvNow = Stamp::of(kResolvConf);
  const Stamp nsswitchNow = Stamp::of(kNsswitch);
  if (configured && channel && resolvNow == resolvStamp &&
      nsswitchNow == nsswitchStamp)
    return std::nullopt;
  // Made (again): the name servers may be others, and what they said goes.
  cache.clear();
  cacheOrder.clear();
  retry = systemRetry();
  files = readNsswitch();
  resolvStamp = resolvNow;
  nsswitchStamp = nsswitchNow;
  if (channel) {
    caller = &self;
    rebuilding = true;
    channel.reset();
    rebuilding = false;
  }
  configured = true;
  if (!libraryReady()) return outOfMemory();
  ares_options options{};
  options.timeout = retry.timeoutMs;
  options.tries = retry.tries;
  options.sock_state_cb = &Impl::onSocket;
  options.sock_state_cb_data = this;
  // /etc/hosts is read here, once, rather than by c-ares at each query.
  char lookups[] = "b";
  options.lookups = lookups;
  ares_channel raw = nullptr;
  const int status =
      ::ares_init_options(&raw, &options,
                          ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES |
                              ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS);
  channel.reset(raw);
  if (status != ARES_SUCCESS) {
    channel.reset();
    configured = false;
    // What was asked on the old channel ends as this one failed.
    std::vector<Query*> left;
    for (auto& [key, q] : queries) left.push_back(q.get());
    for (Query* q : left) complete(*q, status, nullptr);
    if (status == ARES_ENOMEM) return outOfMemory();
    const Failure f = failureOf(status);
    return self.failed(f.kind, f.reason);
  }
  ::ares_set_socket_functions(channel.get(), &kSocketFunctions, this);
  // The queries in flight go out again on the new channel; any of them may
  // end at once.
  std::vector<std::string> keys;
  for (const auto& [key, q] : queries) keys.push_back(key);
  for (const std::string& key : keys)
    if (auto it = queries.find(key); it != queries.end()) submit(*it->second);
  return std::nullopt;
}

void Resolver::Impl::submit(Query& q) {
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = ARES_AI_NOSORT;
  q.allocFailures = aresAllocFailures.load(std::memory_order_relaxed);
  socketError = 0;
  // The query may end, and go, inside the call: complete() takes the
  // socket's failure from here then.
  const std::string key = q.key;
  ::ares_getaddrinfo(channel.get(), q.key.c_str(), nullptr, &hints,
                     &Impl::onDone, &q);
  if (auto it = queries.find(key); it != queries.end() && socketError != 0)
    it->second->socketError = socketError;
}

void Resolver::Impl::complete(Query& q, int status, AddressList list) noexcept {
  std::unique_ptr<Query> owned;
  if (auto it = queries.find(q.key); it != queries.end()) {
    owned = std::move(it->second);
    queries.erase(it);
  }
  if (socketError != 0 && q.socketError == 0) q.socketError = socketError;
  std::optional<Error> failure;
  std::vector<Address> found;
  int ttl = -1;
  if (status != ARES_SUCCESS) {
    if (status == ARES_ENOMEM ||
        aresAllocFailures.load(std::memory_order_relaxed) != q.allocFailures) {
      failure = outOfMemory();
    } else if (q.socketError == EMFILE || q.socketError == ENFILE) {
      failure.emplace(ErrorKind::Limit, std::string(), q.socketError);
    } else if ((status == ARES_ENOTFOUND || status == ARES_ENODATA) &&
               files == Files::last && hosts.count(q.key) != 0) {
      found = hosts[q.key];
      status = ARES_SUCCESS;
    }
  }
  try {
    if (status == ARES_SUCCESS && found.empty()) {
      for (const ares_addrinfo_node* n = list ? list->nodes : nullptr;
           n != nullptr; n = n->ai_next) {
        if (n->ai_family != AF_INET && n->ai_family != AF_INET6) continue;
        if (n->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address a;
        std::memcpy(&a.storage, n->ai_addr, n->ai_addrlen);
        a.length = static_cast<socklen_t>(n->ai_addrlen);
        setPort(a, q.port);
        found.push_back(a);
        ttl = ttl < 0 ? n->ai_ttl : std::min(ttl, n->ai_ttl);
      }
      sortAddresses(found);
      if (ttl > 0) {
        auto at = cache.find(q.key);
        if (at == cache.end()) {
          cacheOrder.push_back(q.key);
          try {
            at =
                cache
                    .emplace(q.key, Cached{{}, {}, std::prev(cacheOrder.end())})
                    .first;
          } catch (...) {
            cacheOrder.pop_back();
            throw;
          }
        }
        at->second.addresses = found;
        at->second.expires = Clock::now() + std::chrono::seconds(ttl);
        while (cache.size() > kCachedNames) {
          cache.erase(cacheOrder.front());
          cacheOrder.pop_front();
        }
      }
    }
  } catch (const std::bad_alloc&) {
    failure = outOfMemory();
  }
  for (Lookup::State* w : q.waiters) {
    w->query = nullptr;
    if (failure) {
      if (failure->kind() == ErrorKind::Limit)
        w->result.emplace(
            w->failed(ErrorKind::Limit,
                      concat({"socket: ", errnoReason(failure->osError())})));
      else
        w->result.emplace(*failure);
    } else if (status != ARES_SUCCESS) {
      const Failure f = failureOf(status);
      Error e = w->failed(f.kind, f.reason);
      if (f.kind == ErrorKind::TimedOut) e.withTimeout(gopher::Wait::Lookup);
      w->result.emplace(std::move(e));
    } else if (found.empty()) {
      w->result.emplace(w->failed(ErrorKind::NotFound, "no such host"));
    } else {
      try {
        std::vector<Address> mine = found;
        for (Address& a : mine) setPort(a, w->port);
        w->result.emplace(std::move(mine));
      } catch (const std::bad_alloc&) {
        w->result.emplace(outOfMemory());
      }
    }
    if (w != caller) wake(*w);
  }
}

void Resolver::Impl::wake(Lookup::State& waiter) noexcept {
  if (waiter.wake)
    waiter.wake();
  else if (waiter.wakeFd.get() >= 0)
    (void)::eventfd_write(waiter.wakeFd.get(), 1);
}

void Resolver::Impl::report(Lookup::State& self, int fd, bool read,
                            bool write) noexcept {
  auto at =
      std::find_if(self.sockets.begin(), self.sockets.end(),
                   [fd](const Lookup::Interest& i) { return i.fd == fd; });
  if (!read && !write) {
    if (at == self.sockets.end()) return;
    self.sockets.erase(at);
  } else if (at != self.sockets.end()) {
    if (at->read == read && at->write == write) return;
    *at = Lookup::Interest{fd, read, write};
  } else {
    // Room was made for the channel's sockets as they came.
    try {
      self.sockets.push_back(Lookup::Interest{fd, read, write});
    } catch (const std::bad_alloc&) {
      return;
    }
  }
  if (!self.watch) return;
  try {
    self.watch(fd, read, write);
  } catch (...) {  // the owner could not keep it: its timer still runs
  }
}

// Tells the owner what to watch now: the channel's descriptors for the
// pilot, its own wake-up for a lookup without a Wake, nothing once done.
void Resolver::Impl::reconcile(Lookup::State& self) noexcept {
  const bool done = self.result.has_value();
  const bool piloting = !done && pilot == &self;
  auto wanted = [&](int fd) -> const Lookup::Interest* {
    if (piloting)
      for (const Lookup::Interest& i : sockets)
        if (i.fd == fd) return &i;
    return nullptr;
  };
  for (std::size_t i = self.sockets.size(); i-- > 0;) {
    const int fd = self.sockets[i].fd;
    if (fd == self.wakeFd.get() && !done) continue;
    if (wanted(fd) == nullptr) report(self, fd, false, false);
  }
  if (piloting)
    for (const Lookup::Interest& i : sockets)
      report(self, i.fd, i.read, i.write);
  if (self.wakeFd.get() >= 0 && !done)
    report(self, self.wakeFd.get(), true, false);
  if (done) self.wakeFd = Socket();
}

void Resolver::Impl::settle(Lookup::State& self) noexcept {
  if (self.result) return leave(self);
  if (pilot == nullptr) pilot = &self;
  reconcile(self);
}

void Resolver::Impl::leave(Lookup::State& self) noexcept {
  if (self.query != nullptr) {
    auto& w = self.query->waiters;
    w.erase(std::remove(w.begin(), w.end(), &self), w.end());
    self.query = nullptr;
  }
  if (self.waits) {
    waiting.erase(std::remove(waiting.begin(), waiting.end(), &self),
                  waiting.end());
    self.waits = false;
  }
  if (pilot == &self) {
    // Another that still waits takes over the channel, at its owner's next
    // call; one whose answer has come is leaving too.
    pilot = nullptr;
    for (Lookup::State* w : waiting)
      if (!w->result) {
        pilot = w;
        wake(*w);
        break;
      }
  }
  if (!self.result) self.result.emplace(std::vector<Address>{});
  reconcile(self);
  // No one waits for what is still asked: it is given up, its sockets
  // closed, rather than left open with no one to read them.
  if (waiting.empty() && !queries.empty() && channel) {
    caller = nullptr;
    ::ares_cancel(channel.get());
  }
}

void Resolver::Impl::process(Lookup::State& self, int readFd,
                             int writeFd) noexcept {
  if (pilot == nullptr) pilot = &self;
  if (pilot == &self && channel) {
    caller = &self;
    socketError = 0;
    ::ares_process_fd(channel.get(), readFd, writeFd);
    caller = nullptr;
  }
  settle(self);
}

Resolver::Resolver() : impl_(std::make_unique<Impl>()) {}
Resolver::~Resolver() = default;

void Resolver::leave(LookupState& state) noexcept {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->leave(state);
}

// --- Lookup

Lookup::Lookup(std::unique_ptr<State> state) noexcept
    : state_(std::move(state)) {}
Lookup::Lookup(Lookup&&) noexcept = default;
Lookup& Lookup::operator=(Lookup&&) noexcept = default;
Lookup::~Lookup() = default;

Result<Lookup> Lookup::start(std::shared_ptr<Resolver> resolver,
                             std::string_view name, int port,
                             std::string_view context, Watch watch,
                             Wake wake) try {
  auto state = std::make_unique<State>();
  state->port = port;
  state->name.assign(name);
  state->context.assign(context);
  if (auto literal = numericAddress(name, port)) {
    state->result.emplace(std::vector<Address>{*literal});
    return Lookup(std::move(state));
  }
  // A name with NUL in it would reach c-ares cut short; it is no host name.
  if (state->name.find('\0') != std::string::npos) {
    const Failure f = failureOf(ARES_ENOTFOUND);
    state->result.emplace(state->failed(f.kind, f.reason));
    return Lookup(std::move(state));
  }
  state->watch = std::move(watch);
  state->wake = std::move(wake);
  state->sockets.reserve(4);
  std::string key = lowered(name);
  Resolver::Impl& impl = *resolver->impl_;
  std::lock_guard<std::mutex> lock(impl.mu);
  if (auto failure = impl.configure(*state)) {
    state->result.emplace(std::move(*failure));
    return Lookup(std::move(state));
  }
  auto answer = [&](const std::vector<Address>& found) {
    std::vector<Address> mine = found;
    for (Address& a : mine) setPort(a, port);
    sortAddresses(mine);
    state->result.emplace(std::move(mine));
    return Lookup(std::move(state));
  };
  if (impl.files == Files::first)
    if (auto it = impl.hosts.find(key); it != impl.hosts.end())
      return answer(it->second);
  if (auto it = impl.cache.find(key); it != impl.cache.end()) {
    if (Clock::now() < it->second.expires) {
      std::vector<Address> mine = it->second.addresses;
      for (Address& a : mine) setPort(a, port);
      state->result.emplace(std::move(mine));
      return Lookup(std::move(state));
    }
    impl.cacheOrder.erase(it->second.at);
    impl.cache.erase(it);
  }
  // It waits: an owner without a Wake hears of news on a descriptor.
  if (!state->wake) {
    state->wakeFd = Socket(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (state->wakeFd.get() < 0) {
      const int err = errno;
      state->result.emplace(
          state->failed(kindOf(err, ErrorKind::Limit),
                        concat({"eventfd: ", errnoReason(err)})));
      return Lookup(std::move(state));
    }
  }
  impl.waiting.reserve(impl.waiting.size() + 1);
  Resolver::Impl::Query* q;
  if (auto it = impl.queries.find(key); it != impl.queries.end()) {
    q = it->second.get();
    q->waiters.push_back(state.get());
  } else {
    auto made = std::make_unique<Resolver::Impl::Query>();
    made->impl = &impl;
    made->key = std::move(key);
    made->port = port;
    made->waiters.push_back(state.get());
    q = made.get();
    impl.queries.emplace(made->key, std::move(made));
    state->query = q;
    impl.waiting.push_back(state.get());
    state->waits = true;
    state->resolver = resolver;
    impl.caller = state.get();
    impl.submit(*q);
    impl.caller = nullptr;
    impl.settle(*state);
    return Lookup(std::move(state));
  }
  state->query = q;
  impl.waiting.push_back(state.get());
  state->waits = true;
  state->resolver = resolver;
  impl.settle(*state);
  return Lookup(std::move(state));
} catch (const std::bad_alloc&) {
  return outOfMemory();
}

Error Lookup::failure(ErrorKind kind, std::string_view reason) const {
  return state_->failed(kind, reason);
}

bool Lookup::done() const noexcept {
  if (!state_->resolver) return state_->result.has_value();
  std::lock_guard<std::mutex> lock(state_->resolver->impl_->mu);
  return state_->result.has_value();
}

Result<std::vector<Address>> Lookup::take() {
  std::optional<std::lock_guard<std::mutex>> lock;
  if (state_->resolver) lock.emplace(state_->resolver->impl_->mu);
  Result<std::vector<Address>> out = std::move(*state_->result);
  state_->result.emplace(std::vector<Address>{});
  return out;
}

const std::vector<Lookup::Interest>& Lookup::sockets() const noexcept {
  return state_->sockets;
}

std::optional<std::chrono::milliseconds> Lookup::timeout() const noexcept {
  if (!state_->resolver) return std::nullopt;
  Resolver::Impl& impl = *state_->resolver->impl_;
  std::lock_guard<std::mutex> lock(impl.mu);
  if (state_->result || impl.pilot != state_.get() || !impl.channel)
    return std::nullopt;
  timeval tv{};
  if (::ares_timeout(impl.channel.get(), nullptr, &tv) == nullptr)
    return std::nullopt;
  // Rounded up, so that a wait of that long finds the timer due.
  return std::chrono::milliseconds(tv.tv_sec * 1000 +
                                   (tv.tv_usec + 999) / 1000);
}

void Lookup::process(int fd, bool readable, bool writable) noexcept {
  if (!state_->resolver) return;
  Resolver::Impl& impl = *state_->resolver->impl_;
  std::lock_guard<std::mutex> lock(impl.mu);
  if (state_->result) return;
  if (fd == state_->wakeFd.get()) {
    eventfd_t count;
    (void)::eventfd_read(fd, &count);
    return impl.process(*state_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  impl.process(*state_, readable ? fd : ARES_SOCKET_BAD,
               writable ? fd : ARES_SOCKET_BAD);
}

void Lookup::expire() noexcept {
  if (!state_->resolver) return;
  Resolver::Impl& impl = *state_->resolver->impl_;
  std::lock_guard<std::mutex> lock(impl.mu);
  if (state_->result) return;
  impl.process(*state_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
}

}  // namespace gopher::detail
