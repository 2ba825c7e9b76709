// Requests read under the limits, routed and answered, replies framed
// (whole, chunked or to the close) and written with a time-out of the
// gateway's own, and each logged once its bytes have left.
#include "session.h"

#include <errno.h>          // errno, EAGAIN
#include <linux/sockios.h>  // SIOCOUTQ
#include <sys/ioctl.h>      // ioctl
#include <sys/socket.h>     // recv

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>

#include "html.h"
#include "listener.h"
#include "route.h"

namespace gateway {
namespace {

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

}  // namespace

Session::Session(Listener& server, tcp::socket socket, std::string peer,
                 std::string key, bool proxy)
    : server_(server),
      stream_(std::move(socket)),
      peer_(std::move(peer)),
      key_(std::move(key)),
      proxy_(proxy),
      client_(peer_),
      fetchKey_(key_),
      drain_(stream_.get_executor()),
      writeTimer_(stream_.get_executor()) {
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
    // A typed URI names no description: its selector stands for it.
    return respond(
        header(200, "text/html; charset=utf-8", kPagePolicy),
        searchPage(path.value_or("/"), uri_,
                   r.description && !r.description->empty() ? *r.description
                                                            : r.item.Selector));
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

void Session::serveCached(const ReplyCache::Reply& reply) {
  auto res = header(200, reply.type, reply.policy);
  if (!reply.disposition.empty())
    res.set(bhttp::field::content_disposition, reply.disposition);
  if (reply.vary) res.set(bhttp::field::vary, "Accept");
  respond(std::move(res), reply.body);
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
  if (!relay_) return;
  std::string& out = relay_->body();
  const bool done = relay_->done();
  const auto& failure = relay_->failure();
  if (!headSent_) {
    if (failure && (!relay_->anything() || !isPage(shape_))) {
      const Status s = statusOf(failure->kind());
      out.clear();
      return respondPage(s.code, s.reason, failure->message());
    }
    // A binary's type waits for its first bytes.
    if (!done &&
        (out.empty() || (shape_ == Shape::Binary && out.size() < kSniffBytes)))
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
        const FileType type = fileType(item_.Type, out, item_.Selector);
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
    if (done || head_) {
      res.content_length(head_ ? 0 : out.size());
      if (head_) res.erase(bhttp::field::content_length);
      appendHeader(inflight_, res);
      headBytes_ = inflight_.size();
      if (!head_) {
        sent_ += out.size();
        inflight_ += out;
        keep(out);
      }
      out.clear();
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
  if (!out.empty()) {
    keep(out);
    sent_ += out.size();
    if (chunked_)
      appendBuffers(inflight_, bhttp::make_chunk(net::buffer(out)));
    else
      inflight_ += out;
    out.clear();
  }
  if (done) {
    complete_ = true;
    if (failure && !isPage(shape_)) {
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
  if (relay_) relay_->drained();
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
  relay_.reset();
  inflight_.clear();
  headSent_ = chunked_ = complete_ = abort_ = false;
  uri_.clear();
  readRequest();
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
  if (keep && relay_ && !relay_->failure() && (!menu || relay_->endedByDot()) &&
      keeping_)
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
  Relay::Request request{item_, tls_, shape_, uri_, fetchKey_};
  relay_ = std::make_shared<Relay>(server_, stream_.get_executor(),
                                   static_cast<RelaySink&>(*this),
                                   std::move(request));
  if (auto started = relay_->start(); !started) {
    relay_.reset();
    return respondPage(503, "Service Unavailable", started.error().message());
  }
  watchClient();
}

void Session::watchClient() {
  // While the fetch runs, a browser that goes away (the socket reads as
  // closed) ends it at once. Bytes of a next request are read into the
  // request buffer, where its parse finds them, so that the wait can go on:
  // left in the socket, they would hide the close behind them.
  stream_.socket().async_wait(
      tcp::socket::wait_read,
      [self = shared_from_this(), relay = relay_](beast::error_code ec) {
        if (ec || self->relay_ != relay || !relay->running() || self->closed_)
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

// The fetch ends, if it still runs; its body, if any, stays to be sent.
void Session::endFetch() {
  if (relay_) relay_->cancel();
}

}  // namespace gateway
