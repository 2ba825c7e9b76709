/*
 * Turns one upstream fetch into reply body text. start() takes a slot and registers handlers; each
 * handler appends to out_, counts the bytes for the least rate, and ends in held(), which may
 * pause the fetch and then tells the sink. The session empties out_ and calls drained() to let the
 * fetch go on. The fetch ends through onDone(), the rate timer or cancel(); the first two meet in
 * settle(), which closes the page. Clearing fetching_ first in each of them makes later events
 * no-ops.
 */
#include "relay.h"

#include "listener.h"
#include "route.h"

namespace gateway {

// Starts nothing: start() needs shared_from_this(), so a shared_ptr must own the relay by then.
// The listener is held by reference and must outlive the relay; the sink must live until cancel().
Relay::Relay(Listener& server, boost::asio::any_io_executor executor,
             RelaySink& sink, Request request)
    : server_(server),
      sink_(&sink),
      request_(std::move(request)),
      rate_(std::move(executor)) {}

Relay::~Relay() { cancel(); }

gopher::Result<void> Relay::start() {
  if (auto full = server_.clients().takeFetch(request_.key))
    return gopher::Error(*full);
  slot_ = true;
  const Upstream& up = server_.config().upstream;
  gopher::FetchOptions options;
  options.TLS = request_.tls;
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
  auto id = server_.fetcher().start(request_.item, options, std::move(events));
  if (!id) {
    // fetching_ is still false here, so no later event would return the slot.
    giveSlot();
    return std::move(id).error();
  }
  fetch_ = *id;
  // From here on events count: the handlers drop whatever reaches them while this is false.
  fetching_ = true;
  return {};
}

void Relay::cancel() {
  // Cleared first, so that nothing the steps below set off can reach the session. Calling cancel()
  // again, as the destructor does, is harmless: the flags are already down.
  sink_ = nullptr;
  if (fetching_) {
    fetching_ = false;
    server_.fetcher().cancel(fetch_);
  }
  giveSlot();
  ++rateGeneration_;
  rate_.cancel();
}

// settle() and cancel() may both come here for one fetch; slot_ lets only the first give the slot
// back.
void Relay::giveSlot() {
  if (!slot_) return;
  slot_ = false;
  server_.clients().giveFetch(request_.key);
}

// Resumes only below half the mark, so that the fetch does not flip at each write: with a mark of
// 1000 it pauses at 1000 bytes and resumes at 499 or fewer. The rate window starts afresh, since
// the pause was no fault of the upstream.
void Relay::drained() {
  if (paused_ && fetching_ &&
      out_.size() < server_.config().limits.highWater / 2) {
    paused_ = false;
    server_.fetcher().resume(fetch_);
    if (rateStarted_) armRate();
  }
}

ItemLinks Relay::links() const {
  ItemLinks l;
  if (auto up = menuAbove(request_.item))
    if (auto path = gatewayPath(*up, request_.tls)) l.up = std::move(*path);
  if (auto path = gatewayPath(request_.item, request_.tls))
    l.raw = *path + "?raw";
  return l;
}

void Relay::beginReply(bool text) {
  anything_ = true;
  asText_ = text;
  if (text)
    beginTextReply(out_, request_.uri, request_.uri);
  else
    beginMenu(out_, request_.uri, request_.uri, links());
}

void Relay::onRefused(std::string_view line) {
  if (!fetching_) return;
  if (request_.shape == Shape::RawMenu) {
    anything_ = true;
    decoder_.feed(out_, line);
    decoder_.feed(out_, "\r\n");
    arrived(line.size() + 2);
    return held();
  }
  // Reached with nothing shown yet: a reply whose very first line is refused is taken for text,
  // and stays text to its end.
  if (!anything_) beginReply(true);
  // A line the grammar refuses is left out of a menu, but not of text.
  if (asText_) textLine(out_, line);
  arrived(line.size() + 2);
  held();
}

void Relay::onItem(const gopher::ItemView& item) {
  if (!fetching_) return;
  if (request_.shape == Shape::RawMenu) {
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
      MenuContext context{request_.item.Host, request_.item.Port, request_.tls};
      menuItem(out_, item, context);
    }
  }
  // Near enough the line's length: its fields, TABs, port and CR LF.
  arrived(item.Description.size() + item.Selector.size() + item.Host.size() +
          10);
  held();
}

void Relay::onData(std::string_view bytes) {
  if (!fetching_ || bytes.empty()) return;
  arrived(bytes.size());
  if (request_.shape == Shape::TextPage) {
    if (!anything_) beginTextPage(out_, request_.uri, links());
    // Decoded into a string of its own, so that appendHtml gets the new text alone and not the
    // markup already in out_.
    std::string text;
    decoder_.feed(text, bytes);
    appendHtml(out_, text);
  } else if (request_.shape == Shape::Text) {
    decoder_.feed(out_, bytes);
  } else {
    out_ += bytes;
  }
  anything_ = true;
  held();
}

void Relay::held() {
  if (!paused_ && out_.size() >= server_.config().limits.highWater) {
    paused_ = true;
    // No bytes come during a pause, so the window must not run on and count as a slow upstream.
    ++rateGeneration_;
    rate_.cancel();
    server_.fetcher().pause(fetch_);
  }
  if (sink_) sink_->relayed();
}

void Relay::arrived(std::size_t bytes) {
  // Armed before the bytes are added, because armRate() zeroes the window; the other way round the
  // first bytes would be lost. Time before the first byte is not measured.
  if (!rateStarted_) {
    rateStarted_ = true;
    armRate();
  }
  windowBytes_ += bytes;
}

// Checks one window and arms the next if it held enough: with a least of 100, 100 bytes pass and
// 99 end the fetch. A least of 0 turns the check off. The generation is needed because a timer's
// handler that is already queued runs without an error even after cancel().
void Relay::armRate() {
  const Upstream& up = server_.config().upstream;
  if (up.leastBytes == 0) return;
  windowBytes_ = 0;
  rate_.expires_after(up.rateWindow);
  rate_.async_wait([self = shared_from_this(),
                    g = ++rateGeneration_](boost::system::error_code ec) {
    if (ec || g != self->rateGeneration_ || !self->fetching_ || self->paused_ ||
        !self->sink_)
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

void Relay::onDone(gopher::Result<FetchDone> outcome) {
  if (!fetching_) return;
  fetching_ = false;
  settle(std::move(outcome));
}

void Relay::settle(gopher::Result<FetchDone> outcome) {
  done_ = true;
  ++rateGeneration_;
  rate_.cancel();
  giveSlot();
  if (!outcome) {
    failure_ = std::move(outcome).error();
    server_.metrics().upstreamError(failure_->kind());
  } else
    endedByDot_ = outcome->endedByDot;
  const Shape shape = request_.shape;
  if (shape == Shape::Text || shape == Shape::RawMenu) decoder_.finish(out_);
  // A line too long for the grammar ends the menu, not its page.
  const bool tooLong = failure_ &&
                       failure_->kind() == gopher::ErrorKind::Protocol &&
                       failure_->message() == "menu line too long";
  // A failure before any item writes no page, which leaves anything_ false and failure_ set for
  // the session to answer with. An empty menu that ended well still gets its page.
  if (shape == Shape::Menu && (anything_ || !failure_ || tooLong)) {
    if (!anything_) beginReply(false);
    endMenu(out_, failure_ ? &*failure_ : nullptr);
  }
  if (shape == Shape::TextPage && (anything_ || !failure_)) {
    if (!anything_) beginTextPage(out_, request_.uri, links());
    std::string text;
    decoder_.finish(text);
    appendHtml(out_, text);
    endTextPage(out_, failure_ ? &*failure_ : nullptr);
    anything_ = true;
  }
  // Told last, when done_, the failure and the closing markup are all in place.
  if (sink_) sink_->relayed();
}

}  // namespace gateway
