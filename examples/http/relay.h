// The relay to one upstream fetch: it takes the fetch's slot, starts the
// fetch with the gateway's options and policy, renders its items and bytes
// as the reply's body as they come, pauses it while too much of that body
// waits, ends it when it drips below the least rate, and gives the slot
// back. The session that owns it hears of it through RelaySink alone, and
// takes the body as it can.
#pragma once

#include <gopher/gopher.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>   // std::uint64_t
#include <memory>    // std::enable_shared_from_this
#include <optional>  // std::optional
#include <string>    // std::string

#include "fetcher.h"
#include "html.h"
#include "text.h"

namespace gateway {

class Listener;

// How a reply goes out: a page of the gateway's (a menu, or a text file
// for a browser that asks for HTML), or the bytes, transcoded for text.
enum class Shape { Menu, RawMenu, Text, TextPage, Html, Binary };
inline bool isPage(Shape s) { return s == Shape::Menu || s == Shape::TextPage; }

// What a relay tells its session.
class RelaySink {
 public:
  // More of the body, or its end, waits to be taken: called from the
  // fetch's events, never from inside a call of the session's.
  virtual void relayed() = 0;

 protected:
  ~RelaySink() = default;
};

class Relay final : public std::enable_shared_from_this<Relay> {
 public:
  struct Request {
    gopher::Item item;
    bool tls = false;
    Shape shape = Shape::Menu;
    std::string uri;  // the item's, for the page's title and address box
    std::string key;  // the client's, whose fetch slots it takes
  };
  Relay(Listener& server, boost::asio::any_io_executor executor,
        RelaySink& sink, Request request);
  ~Relay();

  // Fails with why, for a 503: no slot is free, or the fetch cannot start.
  gopher::Result<void> start();
  // Ends the fetch, if it still runs, and gives back its slot; the sink
  // hears nothing more.
  void cancel();
  bool running() const { return fetching_; }

  // The body rendered so far and not yet taken: the session moves it out.
  // Past the high-water mark the fetch is paused; `drained` tells the relay
  // that the session took what it could, so that it may resume.
  std::string& body() { return out_; }
  void drained();

  bool done() const { return done_; }          // the fetch has ended
  bool anything() const { return anything_; }  // an item or a byte came
  // Why the fetch ended early, once done; a menu's page says so itself.
  const std::optional<gopher::Error>& failure() const { return failure_; }
  bool endedByDot() const { return endedByDot_; }

 private:
  ItemLinks links() const;
  void beginReply(bool text);
  void onItem(const gopher::ItemView& item);
  void onRefused(std::string_view line);
  void onData(std::string_view bytes);
  void onDone(gopher::Result<FetchDone> outcome);
  void settle(gopher::Result<FetchDone> outcome);
  void held();  // after adding to out_: pause when too much waits
  void arrived(std::size_t bytes);  // for the least rate
  void armRate();
  void giveSlot();

  Listener& server_;
  RelaySink* sink_;  // none once cancelled
  Request request_;
  Fetcher::Id fetch_ = 0;
  bool fetching_ = false, paused_ = false, done_ = false, slot_ = false;
  // The least rate: bytes in this window, and which arming is current.
  boost::asio::steady_timer rate_;
  std::uint64_t windowBytes_ = 0, rateGeneration_ = 0;
  bool rateStarted_ = false;
  bool anything_ = false, asText_ = false;  // a menu that is none, as text
  bool endedByDot_ = false;
  std::string out_;
  TextDecoder decoder_;
  std::optional<gopher::Error> failure_;
};

}  // namespace gateway
