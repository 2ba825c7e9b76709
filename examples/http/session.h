// The browser's side of one connection: reads requests under the limits,
// answers each (a page of the gateway's, a kept reply, or the body its
// Relay brings from upstream), frames and writes the reply with
// back-pressure, watches for a browser that leaves while a fetch runs,
// leads the cache's fetch of a page that others wait for, and logs each
// reply as it happened. The Listener that admits it is listener.h.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>       // std::chrono::steady_clock
#include <cstdint>      // std::uint64_t
#include <memory>       // std::enable_shared_from_this
#include <optional>     // std::optional
#include <string>       // std::string
#include <string_view>  // std::string_view

#include "cache.h"
#include "clients.h"
#include "content.h"
#include "relay.h"

namespace gateway {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Pages may use the style sheet and the gateway's own images, submit forms
// to the gateway, and nothing else: no script of any origin runs.
inline constexpr std::string_view kPagePolicy =
    "default-src 'none'; style-src 'self'; img-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";
// A server's own files run nothing and reach nothing.
inline constexpr std::string_view kFilePolicy =
    "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; sandbox";
// A PDF viewer is a plugin, which a sandbox would refuse to load; the
// viewer runs a document's script, if at all, apart from the page.
inline constexpr std::string_view kPdfPolicy =
    "default-src 'none'; object-src 'self'; img-src 'self'; "
    "style-src 'unsafe-inline'";
inline constexpr std::string_view kHtmlPolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'";

class Listener;

class Session final : public std::enable_shared_from_this<Session>,
                      public Idler,
                      private RelaySink {
 public:
  Session(Listener& server, tcp::socket socket, std::string client,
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
  void serveCached(const ReplyCache::Reply& reply);
  void relayed() override { scheduleFlush(); }
  void scheduleFlush();
  void flush();
  void write();
  void onWritten(beast::error_code ec, std::size_t n);
  void finishResponse();
  void forgetClient();

  // The cache's lead, or a wait for another's fetch, then the relay.
  void fromCacheOrFetch();
  std::string cacheKey() const;
  void endLead(bool keep);
  void keep(std::string_view body);
  void startFetch();
  void watchClient();
  void endFetch();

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

  Listener& server_;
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
  std::string inflight_;
  bool writing_ = false, flushScheduled_ = false, headSent_ = false;
  bool chunked_ = false, complete_ = false, abort_ = false;

  // Its fetch, and what it fetches.
  std::shared_ptr<Relay> relay_;
  Shape shape_ = Shape::Menu;
  gopher::Item item_;
  bool tls_ = false;
  std::string uri_;
};

}  // namespace gateway
