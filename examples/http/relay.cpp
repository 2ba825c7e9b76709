// The session's relay to its upstream fetch: the cache's lead (or a wait
// for another's fetch), the fetch with its options and policy, its items
// and bytes rendered as the reply's body as they come, back-pressure on
// it, its least rate, and a browser that leaves while it runs.
#include <errno.h>       // errno, EAGAIN
#include <sys/socket.h>  // recv

#include <boost/asio/post.hpp>

#include "route.h"
#include "server_impl.h"
#include "session.h"

namespace gateway {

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

}  // namespace gateway
