#include "server.h"

#include <errno.h>          // errno, EAGAIN
#include <linux/sockios.h>  // SIOCOUTQ
#include <sys/ioctl.h>      // ioctl
#include <sys/socket.h>     // recv, MSG_PEEK

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "cache.h"
#include "clients.h"
#include "content.h"
#include "html.h"
#include "listener.h"
#include "route.h"
#include "text.h"

namespace gateway {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Pages may use the style sheet and the gateway's own images, submit forms
// to the gateway, and nothing else: no script of any origin runs.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
// A server's own files run nothing and reach nothing.
constexpr std::string_view kFilePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox";
// A PDF viewer is a plugin, which a sandbox would refuse to load; the
// viewer runs a document's script, if at all, apart from the page.
constexpr std::string_view kPdfPolicy =
    "default-src 'none'; object-src 'self'; img-src 'self'; "
    "style-src 'unsafe-inline'";
constexpr std::string_view kHtmlPolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'";

template <bool isRequest, class Body, class Fields>
void appendHeader(std::string& out,
                  bhttp::message<isRequest, Body, Fields>& m) {
  bhttp::serializer<isRequest, Body, Fields> sr{m};
  sr.split(true);
  beast::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](beast::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (const auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

template <class Buffers>
void appendBuffers(std::string& out, const Buffers& buffers) {
  for (const auto b : beast::buffers_range_ref(buffers))
    out.append(static_cast<const char*>(b.data()), b.size());
}

class ServerImpl;

class Session final : public std::enable_shared_from_this<Session>,
                      public Idler {
 public:
  Session(ServerImpl& server, tcp::socket socket, std::string client,
          std::string key, bool proxy);
  ~Session();
  void start() { readRequest(); }
  // `reset`: a browser that took nothing for the write time-out; what
  // waits for it in the socket's queue is thrown away.
  void close(bool reset = false);
  void closeIdle() override { close(); }

 private:
  using Response = bhttp::response<bhttp::empty_body>;

  void readRequest();
  void onRead(beast::error_code ec);
  void handle();
  Response header(int status, std::string_view contentType,
                  std::string_view policy);
  // A whole response known at once; `close` ends the connection after it.
  void respond(Response res, std::string_view body, bool close = false);
  void respondPage(int status, std::string_view reason,
                   std::string_view message, bool close = false);
  void startFetch();
  void fromCacheOrFetch();
  std::string cacheKey() const;
  void serveCached(const ReplyCache::Reply& reply);
  void endLead(bool keep);
  void keep(std::string_view body);
  void onItem(const gopher::ItemView& item);
  void onRefused(std::string_view line);
  void beginReply(bool text);
  void onData(std::string_view bytes);
  void onDone(gopher::Result<FetchDone> outcome);
  void held();  // after adding to out_: pause when too much waits
  void scheduleFlush();
  void flush();
  void write();
  void onWritten(beast::error_code ec, std::size_t n);
  void finishResponse();
  void watchClient();
  void endFetch();
  void settle(gopher::Result<FetchDone> outcome);
  void arrived(std::size_t bytes);  // of the fetch, for its least rate
  void armRate();
  void forgetClient();

  // A reply's log line, kept while its last bytes leave.
  struct Line {
    std::string client, method, target, referer, userAgent;
    unsigned version = 11;
    int status = 0;
    std::uint64_t written = 0, head = 0, body = 0;
    Clock::time_point began;
  };
  Line line() const;
  // Logs it with what of it has left by now; `gone`: the status to log
  // when none of it has.
  void log(const Line& l, int gone = 0);
  std::uint64_t unsent() const;
  void awaitDrain();

  ServerImpl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> parser_;
  std::string peer_;  // the connection's, for the log
  std::string key_;   // the connection's, for the per-client limits
  bool proxy_;        // from a trusted proxy
  bool closed_ = false, counted_ = false;
  Clients::Place idle_;
  // Whom the request in progress is for: the peer, or the client that a
  // trusted proxy names.
  std::string client_, fetchKey_;

  // The request in progress, logged once its reply is over.
  bool inRequest_ = false;
  std::string method_, target_, referer_, userAgent_;
  bool wantsHtml_ = false, raw_ = false, search_ = false;
  std::uint64_t request_ = 0;  // which one, for those that call back later
  // The cache's key of the fetch that this request leads, and the reply
  // kept for it as it goes out (while it is small enough).
  std::string leadKey_;
  std::optional<ReplyCache::Reply> keeping_;
  bool endedByDot_ = false;
  unsigned version_ = 11;
  bool keepAlive_ = true, head_ = false;
  Clock::time_point began_;

  // Its response.
  int status_ = 0;
  std::uint64_t sent_ = 0;  // of the body, into inflight_
  // Of the whole reply, taken by the socket, and of that its head.
  std::uint64_t written_ = 0, headBytes_ = 0;
  // A reply over whose last bytes are still in the socket's queue.
  std::optional<Line> leaving_;
  net::steady_timer drain_, writeTimer_;
  std::uint64_t writeGeneration_ = 0;
  std::chrono::milliseconds drainStep_{1};
  Clock::time_point drainSince_;
  bool closeAfterDrain_ = false;
  std::string out_, inflight_;
  bool writing_ = false, flushScheduled_ = false, headSent_ = false;
  bool chunked_ = false, complete_ = false, abort_ = false;

  // Its fetch.
  Fetcher::Id fetch_ = 0;
  bool fetching_ = false, paused_ = false, done_ = false, fetchTaken_ = false;
  // The least rate: bytes in this window, and which arming is current.
  net::steady_timer rate_;
  std::uint64_t windowBytes_ = 0, rateGeneration_ = 0;
  bool rateStarted_ = false;
  bool anything_ = false;  // an item or a byte came
  bool asText_ = false;    // a menu that is none, shown as text
  // How the reply goes out: a page of the gateway's (a menu, or a text file
  // for a browser that asks for HTML), or the bytes, transcoded for text.
  enum class Shape { Menu, RawMenu, Text, TextPage, Html, Binary };
  Shape shape_ = Shape::Menu;
  bool page() const {
    return shape_ == Shape::Menu || shape_ == Shape::TextPage;
  }
  ItemLinks links() const;
  gopher::Item item_;
  bool tls_ = false;
  std::string uri_;
  TextDecoder decoder_;
  std::optional<gopher::Error> failure_;
};

class ServerImpl final : public Server {
 public:
  ServerImpl(net::io_context& loop, Config config, Fetcher& fetcher,
             AccessLog& log)
      : loop_(loop),
        acceptor_(loop),
        retry_(loop),
        config_(std::move(config)),
        fetcher_(fetcher),
        log_(log),
        clients_(Clients::Limits{
            config_.limits.connections, config_.limits.connectionsPerClient,
            config_.limits.idlePerClient, config_.limits.fetches,
            config_.limits.fetchesPerClient}),
        cache_(config_.cache) {
    metrics_.fetchesInFlight = [this] { return clients_.fetches(); };
    metrics_.connections = [this] { return sessions_.size(); };
  }

  gopher::Result<void> listen(const std::string& address) {
    if (auto ok = openListener(acceptor_, address); !ok) return ok;
    accept();
    return {};
  }

  unsigned short port() const override {
    beast::error_code ec;
    return acceptor_.local_endpoint(ec).port();
  }
  void close() override {
    beast::error_code ec;
    acceptor_.close(ec);
    retry_.cancel();
    // Held while they close: a close can let go of a session's last owner.
    std::vector<std::shared_ptr<Session>> open;
    for (Session* s : sessions_) open.push_back(s->shared_from_this());
    for (auto& s : open) s->close();
  }

  const Config& config() const { return config_; }
  Fetcher& fetcher() { return fetcher_; }
  Metrics& metrics() override { return metrics_; }
  // Every reply's line, in the log and the counts.
  void logReply(const LogEntry& e) {
    log_.add(e);
    metrics_.replied(e.status, e.bytes);
  }
  Clients& clients() { return clients_; }
  ReplyCache& cache() { return cache_; }

  void sessionBegan(Session* s, const std::string& key) {
    sessions_.insert(s);
    clients_.opened(key);
  }
  void sessionEnded(Session* s, const std::string& key) {
    sessions_.erase(s);
    clients_.closed(key);
  }

 private:
  void accept() {
    acceptor_.async_accept(loop_, [this](beast::error_code ec, tcp::socket s) {
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) return;
      if (ec) {
        // Out of descriptors: wait for some to be given back.
        retry_.expires_after(std::chrono::milliseconds(50));
        retry_.async_wait([this](beast::error_code e) {
          if (!e) accept();
        });
        return;
      }
      admit(std::move(s));
      // A burst of connections is taken at once, not one a turn of the
      // loop, which would keep the last of a thousand waiting for seconds.
      for (int more = 0; more < 256; ++more) {
        tcp::socket next(loop_);
        acceptor_.accept(next, ec);
        if (ec) break;
        admit(std::move(next));
      }
      accept();
    });
  }

  void admit(tcp::socket s) {
    beast::error_code ec;
    s.set_option(tcp::no_delay(true), ec);
    const auto peer = s.remote_endpoint(ec);
    std::string client = ec ? "-" : peer.address().to_string();
    if (!ec && peer.address().is_v6() && peer.address().to_v6().is_v4_mapped())
      client =
          net::ip::make_address_v4(net::ip::v4_mapped, peer.address().to_v6())
              .to_string();
    // One host with a /64 has more addresses than any limit: it is counted
    // once.
    const auto address =
        ec ? std::nullopt
           : fromSockaddr(peer.data(), static_cast<socklen_t>(peer.size()));
    std::string key = address ? clientKey(*address) : client;
    bool proxy = false;
    for (const Cidr& range : config_.trustedProxies)
      proxy = proxy || (address && range.contains(*address));
    if (!clients_.admit(key, proxy)) {
      // Best effort, without waiting: the socket's buffer takes it. It goes
      // out with the headers of every other reply.
      static const std::string kBusy =
          "HTTP/1.1 503 Service Unavailable\r\n"
          "Content-Type: text/plain; charset=utf-8\r\n"
          "Content-Security-Policy: " +
          std::string(kPagePolicy) +
          "\r\nX-Content-Type-Options: nosniff\r\n"
          "Referrer-Policy: no-referrer\r\nX-Frame-Options: DENY\r\n"
          "Content-Length: 20\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
          "too many connections";
      LogEntry e;
      e.client = client;
      e.status = 503;
      e.bytes = 20;
      logReply(e);
      s.non_blocking(true, ec);
      s.send(net::buffer(kBusy), 0, ec);
      s.shutdown(tcp::socket::shutdown_send, ec);
      s.close(ec);
      return;
    }
    std::make_shared<Session>(*this, std::move(s), std::move(client),
                              std::move(key), proxy)
        ->start();
  }

  net::io_context& loop_;
  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  Config config_;
  Fetcher& fetcher_;
  AccessLog& log_;
  std::unordered_set<Session*> sessions_;
  Clients clients_;
  ReplyCache cache_;
  Metrics metrics_;
};

Session::Session(ServerImpl& server, tcp::socket socket, std::string peer,
                 std::string key, bool proxy)
    : server_(server),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      key_(std::move(key)),
      proxy_(proxy),
      client_(peer_),
      fetchKey_(key_),
      drain_(stream_.get_executor()),
      writeTimer_(stream_.get_executor()),
      rate_(stream_.get_executor()) {
  server_.sessionBegan(this, key_);
  counted_ = true;
}

Session::~Session() {
  endFetch();
  forgetClient();
}

// Its slot and its idle place go at once, not when its handlers have run:
// the connection it makes room for comes in this turn.
void Session::forgetClient() {
  if (idle_) server_.clients().busy(idle_);
  if (counted_) {
    counted_ = false;
    server_.sessionEnded(this, key_);
  }
}

void Session::readRequest() {
  const Limits& limits = server_.config().limits;
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(limits.requestHead));
  buffer_.max_size(limits.requestHead);
  stream_.expires_after(limits.headTimeout);
  server_.clients().idle(idle_, *this, key_, proxy_);
  if (closed_) return;  // closed to keep its client to its share
  bhttp::async_read(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, std::size_t) {
        self->onRead(ec);
      });
}

void Session::onRead(beast::error_code ec) {
  if (closed_) return;
  server_.clients().busy(idle_);
  began_ = Clock::now();
  if (ec) {
    const bool started = parser_ && parser_->got_some();
    method_ = "-";
    target_ = "-";
    referer_.clear();
    userAgent_.clear();
    if (ec == bhttp::error::end_of_stream || ec == net::error::eof ||
        ec == beast::error::timeout || !started) {
      // Gone, idle too long, or a slow sender cut off: nothing to answer.
      if (ec == beast::error::timeout && started) {
        LogEntry e;
        e.client = peer_;
        e.status = 408;
        server_.logReply(e);
      }
      return close();
    }
    inRequest_ = true;
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return respondPage(431, "Request Header Fields Too Large",
                         "the request's head is too long", true);
    if (ec == bhttp::error::unexpected_body || ec == bhttp::error::body_limit)
      return respondPage(413, "Content Too Large",
                         "this gateway takes no request bodies", true);
    inRequest_ = true;
    return respondPage(400, "Bad Request", "the request does not read as HTTP",
                       true);
  }
  auto& req = parser_->get();
  method_ = std::string(req.method_string());
  target_ = std::string(req.target());
  version_ = req.version();
  keepAlive_ = req.keep_alive();
  head_ = req.method() == bhttp::verb::head;
  referer_ = std::string(req[bhttp::field::referer]);
  wantsHtml_ = std::string_view(req[bhttp::field::accept]).find("text/html") !=
               std::string_view::npos;
  userAgent_ = std::string(req[bhttp::field::user_agent]);
  inRequest_ = true;
  ++request_;
  client_ = peer_;
  fetchKey_ = key_;
  if (proxy_) {
    std::string hops;
    for (auto [it, end] = req.equal_range("X-Forwarded-For"); it != end; ++it) {
      if (!hops.empty()) hops += ',';
      hops += it->value();
    }
    if (auto named = forwardedClient(hops, server_.config().trustedProxies)) {
      client_ = addressText(*named);
      fetchKey_ = clientKey(*named);
    }
  }
  handle();
}

Session::Response Session::header(int status, std::string_view contentType,
                                  std::string_view policy) {
  status_ = status;
  Response res{static_cast<bhttp::status>(status), version_ == 10 ? 10u : 11u};
  res.set(bhttp::field::content_type, contentType);
  res.set("Content-Security-Policy", policy);
  res.set("X-Content-Type-Options", "nosniff");
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Frame-Options", "DENY");
  res.keep_alive(keepAlive_);
  return res;
}

void Session::respond(Response res, std::string_view body, bool close) {
  if (close) keepAlive_ = false;
  res.keep_alive(keepAlive_);
  res.content_length(body.size());
  inflight_.clear();
  appendHeader(inflight_, res);
  headBytes_ = inflight_.size();
  if (!head_) inflight_ += body;
  sent_ = head_ ? 0 : body.size();
  headSent_ = complete_ = true;
  write();
}

void Session::respondPage(int status, std::string_view reason,
                          std::string_view message, bool close) {
  auto res = header(status, "text/html; charset=utf-8", kPagePolicy);
  if (status == 405) res.set(bhttp::field::allow, "GET, HEAD");
  if (status == 503) res.set(bhttp::field::retry_after, "1");
  respond(std::move(res), errorPage(status, reason, message, uri_), close);
}

void Session::handle() {
  const Limits& limits = server_.config().limits;
  if (method_ != "GET" && method_ != "HEAD")
    return respondPage(405, "Method Not Allowed",
                       "this gateway answers GET and HEAD only");
  if (target_.size() > limits.requestTarget)
    return respondPage(414, "URI Too Long", "the request's path is too long");
  const Route r = route(target_);
  switch (r.kind) {
    case Route::Kind::Start: {
      static const std::string page = startPage();
      return respond(header(200, "text/html; charset=utf-8", kPagePolicy),
                     page);
    }
    case Route::Kind::Style: {
      auto res = header(200, "text/css; charset=utf-8", kPagePolicy);
      res.set(bhttp::field::cache_control, "max-age=3600");
      return respond(std::move(res), styleSheet());
    }
    case Route::Kind::Icon: {
      auto res = header(404, "text/plain; charset=utf-8", kPagePolicy);
      res.set(bhttp::field::cache_control, "max-age=86400");
      return respond(std::move(res), {});
    }
    case Route::Kind::Go: {
      if (!safeHeaderValue(r.redirect))
        return respondPage(400, "Bad Request", "no gateway path names it");
      auto res = header(303, "text/html; charset=utf-8", kPagePolicy);
      res.set(bhttp::field::location, r.redirect);
      return respond(std::move(res), {});
    }
    case Route::Kind::Bad:
      return respondPage(400, "Bad Request", r.why);
    case Route::Kind::Item:
      break;
  }
  uri_.clear();
  if (auto uri = gopher::ToURI(r.item))
    uri_ = r.tls ? "gophers" + uri->substr(6) : *uri;
  const Policy& policy = server_.config().policy;
  if (!policy.portAllowed(r.item.Port))
    return respondPage(403, "Forbidden",
                       "port " + std::to_string(r.item.Port) +
                           " is not open through this gateway");
  std::string_view host = r.item.Host;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (auto literal = parseAddress(host);
      literal && !policy.addressAllowed(*literal))
    return respondPage(403, "Forbidden",
                       std::string(name(classify(*literal))) +
                           " addresses are not open through this gateway");
  // The library refuses these too; a request that cannot be sent is the
  // browser's fault whatever the fetch would say.
  if (r.item.Selector.find_first_of("\r\n") != std::string::npos)
    return respondPage(400, "Bad Request", "selector holds CR or LF");
  if (r.item.Type == gopher::INDEXSEARCH && !r.search) {
    auto path = gatewayPath(r.item, r.tls);
    return respond(header(200, "text/html; charset=utf-8", kPagePolicy),
                   searchPage(path.value_or("/"), uri_));
  }
  item_ = r.item;
  tls_ = r.tls;
  raw_ = r.raw;
  search_ = r.search;
  switch (bodyOf(item_.Type)) {
    case Body::Menu:
      shape_ = r.raw ? Shape::RawMenu : Shape::Menu;
      break;
    case Body::Text:
      shape_ = wantsHtml_ && !r.raw ? Shape::TextPage : Shape::Text;
      break;
    case Body::Html:
      shape_ = Shape::Html;
      break;
    case Body::Binary:
      shape_ = Shape::Binary;
      break;
  }
  fromCacheOrFetch();
}

std::string Session::cacheKey() const {
  std::string key;
  key += tls_ ? 's' : 'p';
  key += static_cast<char>('0' + static_cast<int>(shape_));
  key += item_.Host;
  key += '\t';
  key += std::to_string(item_.Port);
  key += '\t';
  key += static_cast<char>(item_.Type);
  key += item_.Selector;
  return key;
}

void Session::serveCached(const ReplyCache::Reply& reply) {
  auto res = header(200, reply.type, reply.policy);
  if (!reply.disposition.empty())
    res.set(bhttp::field::content_disposition, reply.disposition);
  if (reply.vary) res.set(bhttp::field::vary, "Accept");
  respond(std::move(res), reply.body);
}

void Session::fromCacheOrFetch() {
  ReplyCache& cache = server_.cache();
  // A search's answer is the asker's.
  if (!cache.enabled() || search_) return startFetch();
  const std::string key = cacheKey();
  if (const auto* hit = cache.find(key, Clock::now())) return serveCached(*hit);
  // A HEAD has no body to keep.
  if (head_) return startFetch();
  // The wait holds the session: nothing else of it is pending meanwhile.
  auto again = [self = shared_from_this(), request = request_] {
    if (self->closed_ || self->request_ != request) return;
    // After the leader's turn, not inside it.
    net::post(self->stream_.get_executor(), [self, request] {
      if (!self->closed_ && self->request_ == request) self->fromCacheOrFetch();
    });
  };
  switch (cache.lead(key, std::move(again), Clock::now())) {
    case ReplyCache::Turn::Wait:
      return;  // another fetches it
    case ReplyCache::Turn::Lead:
      leadKey_ = key;
      break;
    case ReplyCache::Turn::Alone:
      break;
  }
  startFetch();
}

// The end of a fetch that others may wait for: its reply, when whole and
// small enough, for the cache; nothing, else.
void Session::endLead(bool keep) {
  if (leadKey_.empty()) return;
  std::optional<ReplyCache::Reply> reply;
  const bool menu = shape_ == Shape::Menu || shape_ == Shape::RawMenu;
  // A menu without its "." line may have been cut short.
  if (keep && !failure_ && (!menu || endedByDot_) && keeping_)
    reply = std::move(keeping_);
  keeping_.reset();
  const std::string key = std::move(leadKey_);
  leadKey_.clear();
  server_.cache().done(key, std::move(reply), Clock::now());
}

void Session::keep(std::string_view body) {
  if (!keeping_) return;
  if (keeping_->body.size() + body.size() <= server_.cache().entryLimit())
    return void(keeping_->body += body);
  // Too large to keep: those who wait for it need not wait for its end.
  endLead(false);
}

void Session::startFetch() {
  if (auto full = server_.clients().takeFetch(fetchKey_))
    return respondPage(503, "Service Unavailable", *full);
  fetchTaken_ = true;
  const Upstream& up = server_.config().upstream;
  gopher::FetchOptions options;
  options.TLS = tls_;
  options.ConnectTimeout = up.connectTimeout;
  options.IdleTimeout = up.idleTimeout;
  options.Deadline = up.deadline;
  options.OnRefused = [self = shared_from_this()](std::string_view line,
                                                  const gopher::Error&) {
    self->onRefused(line);
  };
  // Checked after name lookup, for the very address connected to.
  options.ApproveAddress = [policy = &server_.config().policy](
                               const sockaddr* address, socklen_t length) {
    return policy->addressAllowed(address, length);
  };
  FetchEvents events;
  auto self = shared_from_this();
  events.onItem = [self](const gopher::ItemView& item) { self->onItem(item); };
  events.onData = [self](std::string_view bytes) { self->onData(bytes); };
  events.onDone = [self](gopher::Result<FetchDone> o) {
    self->onDone(std::move(o));
  };
  auto id = server_.fetcher().start(item_, options, std::move(events));
  if (!id) {
    endFetch();
    return respondPage(503, "Service Unavailable", id.error().message());
  }
  fetch_ = *id;
  fetching_ = true;
  watchClient();
}

ItemLinks Session::links() const {
  ItemLinks l;
  if (auto up = menuAbove(item_))
    if (auto path = gatewayPath(*up, tls_)) l.up = std::move(*path);
  if (auto path = gatewayPath(item_, tls_)) l.raw = *path + "?raw";
  return l;
}

void Session::beginReply(bool text) {
  anything_ = true;
  asText_ = text;
  if (text)
    beginTextReply(out_, uri_, uri_);
  else
    beginMenu(out_, uri_, uri_, links());
}

void Session::onRefused(std::string_view line) {
  if (!fetching_) return;
  if (shape_ == Shape::RawMenu) {
    anything_ = true;
    decoder_.feed(out_, line);
    decoder_.feed(out_, "\r\n");
    arrived(line.size() + 2);
    return held();
  }
  if (!anything_) beginReply(true);
  // A line the grammar refuses is left out of a menu, but not of text.
  if (asText_) textLine(out_, line);
  arrived(line.size() + 2);
  held();
}

void Session::onItem(const gopher::ItemView& item) {
  if (!fetching_) return;
  if (shape_ == Shape::RawMenu) {
    anything_ = true;
    // The line as the grammar reads it, written again: the same bytes.
    gopher::MenuWriter writer(gopher::MenuWriter::Form::Text);
    std::string line;
    if (writer.Add(line, item)) decoder_.feed(out_, line);
  } else {
    if (!anything_) beginReply(looksLikeText(item));
    if (asText_) {
      textLine(out_, item);
    } else {
      MenuContext context{item_.Host, item_.Port, tls_};
      menuItem(out_, item, context);
    }
  }
  // Near enough the line's length: its fields, TABs, port and CR LF.
  arrived(item.Description.size() + item.Selector.size() + item.Host.size() +
          10);
  held();
}

void Session::onData(std::string_view bytes) {
  if (!fetching_ || bytes.empty()) return;
  arrived(bytes.size());
  if (shape_ == Shape::TextPage) {
    if (!anything_) beginTextPage(out_, uri_, links());
    std::string text;
    decoder_.feed(text, bytes);
    appendHtml(out_, text);
  } else if (shape_ == Shape::Text) {
    decoder_.feed(out_, bytes);
  } else {
    out_ += bytes;
  }
  anything_ = true;
  held();
}

void Session::held() {
  if (!paused_ && out_.size() >= server_.config().limits.highWater) {
    paused_ = true;
    ++rateGeneration_;
    rate_.cancel();
    server_.fetcher().pause(fetch_);
  }
  scheduleFlush();
}

void Session::arrived(std::size_t bytes) {
  if (!rateStarted_) {
    rateStarted_ = true;
    armRate();
  }
  windowBytes_ += bytes;
}

void Session::armRate() {
  const Upstream& up = server_.config().upstream;
  if (up.leastBytes == 0) return;
  windowBytes_ = 0;
  rate_.expires_after(up.rateWindow);
  rate_.async_wait(
      [self = shared_from_this(), g = ++rateGeneration_](beast::error_code ec) {
        if (ec || g != self->rateGeneration_ || !self->fetching_ ||
            self->paused_ || self->closed_)
          return;
        const Upstream& up = self->server_.config().upstream;
        if (self->windowBytes_ >= up.leastBytes) return self->armRate();
        self->fetching_ = false;
        self->server_.fetcher().cancel(self->fetch_);
        self->settle(gopher::Error(
            gopher::ErrorKind::TimedOut,
            "read: i/o timeout: fewer than " + std::to_string(up.leastBytes) +
                " bytes in " + std::to_string(up.rateWindow.count()) + "ms"));
      });
}

void Session::onDone(gopher::Result<FetchDone> outcome) {
  if (!fetching_) return;
  fetching_ = false;
  settle(std::move(outcome));
}

void Session::settle(gopher::Result<FetchDone> outcome) {
  done_ = true;
  ++rateGeneration_;
  rate_.cancel();
  if (fetchTaken_) {
    fetchTaken_ = false;
    server_.clients().giveFetch(fetchKey_);
  }
  if (!outcome) {
    failure_ = std::move(outcome).error();
    server_.metrics().upstreamError(failure_->kind());
  } else
    endedByDot_ = outcome->endedByDot;
  if (shape_ == Shape::Text || shape_ == Shape::RawMenu) decoder_.finish(out_);
  // A line too long for the grammar ends the menu, not its page.
  const bool tooLong = failure_ &&
                       failure_->kind() == gopher::ErrorKind::Protocol &&
                       failure_->message() == "menu line too long";
  if (shape_ == Shape::Menu && (anything_ || !failure_ || tooLong)) {
    if (!anything_) beginReply(false);
    endMenu(out_, failure_ ? &*failure_ : nullptr);
  }
  if (shape_ == Shape::TextPage && (anything_ || !failure_)) {
    if (!anything_) beginTextPage(out_, uri_, links());
    std::string text;
    decoder_.finish(text);
    appendHtml(out_, text);
    endTextPage(out_, failure_ ? &*failure_ : nullptr);
    anything_ = true;
  }
  scheduleFlush();
}

void Session::scheduleFlush() {
  if (flushScheduled_ || writing_ || closed_) return;
  flushScheduled_ = true;
  // After the current turn, so that every item of one read goes in one write.
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    self->flushScheduled_ = false;
    self->flush();
  });
}

void Session::flush() {
  if (writing_ || closed_ || complete_) return;
  inflight_.clear();
  if (!headSent_) {
    if (failure_ && (!anything_ || !page())) {
      const Status s = statusOf(failure_->kind());
      out_.clear();
      return respondPage(s.code, s.reason, failure_->message());
    }
    // A binary's type waits for its first bytes.
    if (!done_ && (out_.empty() ||
                   (shape_ == Shape::Binary && out_.size() < kSniffBytes)))
      return;
    Response res;
    switch (shape_) {
      case Shape::Menu:
      case Shape::TextPage:
        res = header(200, "text/html; charset=utf-8", kPagePolicy);
        break;
      case Shape::RawMenu:
      case Shape::Text:
        res = header(200, "text/plain; charset=utf-8", kFilePolicy);
        break;
      case Shape::Html:
        res = header(200, "text/html", kHtmlPolicy);
        break;
      case Shape::Binary: {
        const FileType type = fileType(item_.Type, out_, item_.Selector);
        res = header(200, type.mime,
                     type.mime == "application/pdf" ? kPdfPolicy : kFilePolicy);
        res.set(bhttp::field::content_disposition,
                contentDisposition(type.inlined, item_.Selector));
        break;
      }
    }
    // A text file is a page or its bytes, as the browser asks.
    if (bodyOf(item_.Type) == Body::Text && !raw_)
      res.set(bhttp::field::vary, "Accept");
    if (!leadKey_.empty()) {
      keeping_.emplace();
      keeping_->type = std::string(res[bhttp::field::content_type]);
      keeping_->policy = std::string(res["Content-Security-Policy"]);
      keeping_->disposition =
          std::string(res[bhttp::field::content_disposition]);
      keeping_->vary = res.count(bhttp::field::vary) != 0;
    }
    headSent_ = true;
    if (done_ || head_) {
      res.content_length(head_ ? 0 : out_.size());
      if (head_) res.erase(bhttp::field::content_length);
      appendHeader(inflight_, res);
      headBytes_ = inflight_.size();
      if (!head_) {
        sent_ += out_.size();
        inflight_ += out_;
        keep(out_);
      }
      out_.clear();
      complete_ = true;
      endFetch();
      return write();
    }
    chunked_ = version_ != 10;
    if (chunked_)
      res.chunked(true);
    else
      keepAlive_ = false, res.keep_alive(false);
    appendHeader(inflight_, res);
    headBytes_ = inflight_.size();
  }
  if (!out_.empty()) {
    keep(out_);
    sent_ += out_.size();
    if (chunked_)
      appendBuffers(inflight_, bhttp::make_chunk(net::buffer(out_)));
    else
      inflight_ += out_;
    out_.clear();
  }
  if (done_) {
    complete_ = true;
    if (failure_ && !page()) {
      // A file cut short: the connection ends without the last chunk, so
      // that the browser knows it is not whole. (A menu says so itself.)
      abort_ = true;
    } else if (chunked_) {
      appendBuffers(inflight_, bhttp::make_chunk_last());
    }
  }
  if (inflight_.empty()) {
    // Nothing left to write for a response that is over (its bytes went out
    // before its fetch ended): it ends now, not when the browser gives up.
    if (complete_) finishResponse();
    return;
  }
  write();
}

void Session::write() {
  // The reply before has left as far as it will before this one's bytes
  // join it in the queue.
  if (leaving_) {
    log(*leaving_);
    leaving_.reset();
  }
  writing_ = true;
  // The time-out is the gateway's own, so that the close it makes can
  // throw away what the browser left in the queue.
  stream_.expires_never();
  writeTimer_.expires_after(server_.config().limits.writeTimeout);
  writeTimer_.async_wait([self = shared_from_this(),
                          g = ++writeGeneration_](beast::error_code ec) {
    if (!ec && g == self->writeGeneration_ && self->writing_) self->close(true);
  });
  net::async_write(
      stream_, net::buffer(inflight_),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) {
        self->onWritten(ec, n);
      });
}

void Session::onWritten(beast::error_code ec, std::size_t n) {
  writing_ = false;
  written_ += n;
  ++writeGeneration_;
  writeTimer_.cancel();
  if (ec) return close();
  if (paused_ && fetching_ &&
      out_.size() < server_.config().limits.highWater / 2) {
    paused_ = false;
    server_.fetcher().resume(fetch_);
    if (rateStarted_) armRate();
  }
  if (complete_) return finishResponse();
  flush();
}

Session::Line Session::line() const {
  return Line{client_, method_,  target_,    referer_, userAgent_, version_,
              status_, written_, headBytes_, sent_,    began_};
}

std::uint64_t Session::unsent() const {
  int queued = 0;
  if (::ioctl(const_cast<beast::tcp_stream&>(stream_).socket().native_handle(),
              SIOCOUTQ, &queued) < 0 ||
      queued < 0)
    return 0;
  return static_cast<std::uint64_t>(queued);
}

void Session::log(const Line& l, int gone) {
  const std::uint64_t left = l.written - std::min(l.written, unsent());
  LogEntry e;
  e.client = l.client;
  e.method = l.method;
  e.target = l.target;
  e.version = l.version;
  e.status = left == 0 && gone != 0 ? gone : l.status;
  // Chunks' framing is not the body's: whole, it is what went into them.
  e.bytes = left == l.written ? l.body
                              : std::min(l.body, left - std::min(left, l.head));
  e.referer = l.referer;
  e.userAgent = l.userAgent;
  e.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                 l.began);
  server_.logReply(e);
}

// The socket took the last bytes, but the browser may not have: a reply is
// over, for its log line, once they leave the queue (or the write time-out
// passes), so that a file read slowly shows the time it took.
void Session::awaitDrain() {
  drain_.expires_after(drainStep_);
  drain_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || !self->leaving_) return;
    const bool left = self->unsent() == 0;
    if (!left && Clock::now() - self->drainSince_ <
                     self->server_.config().limits.writeTimeout) {
      self->drainStep_ =
          std::min(self->drainStep_ * 2, std::chrono::milliseconds(64));
      return self->awaitDrain();
    }
    self->log(*self->leaving_);
    self->leaving_.reset();
    // A browser that takes nothing for the write time-out is gone.
    if (!left || self->closeAfterDrain_) self->close(!left);
  });
}

void Session::finishResponse() {
  inRequest_ = false;
  endFetch();
  endLead(status_ == 200);
  const bool closing = abort_ || !keepAlive_;
  if (unsent() == 0) {
    log(line());
  } else {
    leaving_ = line();
    closeAfterDrain_ = closing;
    drainStep_ = std::chrono::milliseconds(1);
    drainSince_ = Clock::now();
    awaitDrain();
    if (closing) return;
  }
  if (closing) return close();
  // Ready for the next request.
  status_ = 0;
  sent_ = written_ = headBytes_ = 0;
  out_.clear();
  inflight_.clear();
  headSent_ = chunked_ = complete_ = abort_ = false;
  done_ = anything_ = asText_ = paused_ = rateStarted_ = endedByDot_ = false;
  failure_.reset();
  decoder_ = TextDecoder();
  uri_.clear();
  readRequest();
}

void Session::watchClient() {
  // While the fetch runs, a browser that goes away (the socket reads as
  // closed) ends it at once. Bytes of a next request are read into the
  // request buffer, where its parse finds them, so that the wait can go on:
  // left in the socket, they would hide the close behind them.
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), id = fetch_](beast::error_code ec) {
        if (ec || !self->fetching_ || self->fetch_ != id || self->closed_)
          return;
        auto& buffer = self->buffer_;
        const std::size_t room = buffer.max_size() - buffer.size();
        // A head too long for the limit is the next read's to refuse.
        if (room == 0) return;
        const auto space = buffer.prepare(std::min<std::size_t>(room, 4096));
        const ssize_t r = ::recv(self->stream_.socket().native_handle(),
                                 space.data(), space.size(), MSG_DONTWAIT);
        if (r > 0) {
          buffer.commit(static_cast<std::size_t>(r));
          return self->watchClient();
        }
        if (r < 0 &&
            (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
          return self->watchClient();
        self->close();
      });
}

void Session::endFetch() {
  if (fetching_) {
    fetching_ = false;
    server_.fetcher().cancel(fetch_);
  }
  if (fetchTaken_) {
    fetchTaken_ = false;
    server_.clients().giveFetch(fetchKey_);
  }
  ++rateGeneration_;
  rate_.cancel();
}

void Session::close(bool reset) {
  if (closed_) return;
  closed_ = true;
  ++writeGeneration_;
  writeTimer_.cancel();
  // What left before the end is logged, a reply cut off included.
  if (leaving_) log(*leaving_);
  leaving_.reset();
  if (inRequest_) log(line(), 499);
  inRequest_ = false;
  drain_.cancel();
  endFetch();
  endLead(false);
  forgetClient();
  beast::error_code ec;
  if (reset)
    stream_.socket().set_option(net::socket_base::linger(true, 0), ec);
  else
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream_.close();
}

}  // namespace

gopher::Result<std::unique_ptr<Server>> Server::Listen(
    net::io_context& loop, const std::string& address, Config config,
    Fetcher& fetcher, AccessLog& log) {
  auto server =
      std::make_unique<ServerImpl>(loop, std::move(config), fetcher, log);
  if (auto ok = server->listen(address); !ok) return std::move(ok).error();
  return std::unique_ptr<Server>(std::move(server));
}

}  // namespace gateway
