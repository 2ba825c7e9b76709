// What the user sees of a run: one log line per failure and per warning,
// each stamped by gopher::Log ("YYYY/MM/DD HH:MM:SS", local time), on a
// terminal one status line redrawn in place, and the summary at the end.
#pragma once

#include <chrono>       // std::chrono::steady_clock
#include <mutex>        // std::mutex
#include <string>       // std::string
#include <string_view>  // std::string_view
#include <thread>       // std::jthread
#include <vector>       // std::vector

#include "crawl.h"

namespace mirror {

// "1.5 KiB"; whole bytes below 1 KiB.
std::string showBytes(double n);
// "0s", "12s", "1m05s", "2h03m10s".
std::string showElapsed(std::chrono::steady_clock::duration d);

class Reporter final : public Events {
 public:
  // Draws the status line every 200 ms on standard error when `terminal`.
  Reporter(const Tally& tally, bool terminal);
  ~Reporter() override;

  void failed(const gopher::Item& item, const gopher::Error& why) override;
  void refused(std::string_view menu, std::string_view line,
               const gopher::Error& why) override;
  void listed(const gopher::Item& item) override;
  void note(const std::string& line) override;
  void unservable(const gopher::Item& item, const std::string& why) override;
  void serverFailed(const std::string& server, const std::string& why) override;

  // The status line as it is drawn now.
  std::string status();
  // Ends the status line, for good.
  void close();
  // Ends the status line and logs what the run did; `ended` says why it
  // ended early ("interrupted"), if it did.
  void finish(bool dryRun, const std::string& ended);

 private:
  void log(const std::string& line);
  void redraw(std::stop_token stop);
  void draw();  // with mu_ held

  const Tally& tally_;
  const bool terminal_;
  const std::chrono::steady_clock::time_point start_;
  std::mutex mu_;
  std::vector<std::string> unservable_;  // the first ones, for the summary
  std::uint64_t moreUnservable_ = 0;
  std::vector<std::string> serversFailed_;  // "HOST:PORT: why"
  std::jthread redraw_;
};

// An item's URI, or where it is when no URI can name it (a host or port a
// URI cannot carry).
std::string describe(const gopher::Item& item);

}  // namespace mirror
