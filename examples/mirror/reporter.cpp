/*
 * Writes a run's messages, its live status line and its closing summary. On a terminal, a thread
 * redraws the status on standard error five times a second, while log() wipes it, prints a message
 * and draws it again; mu_ keeps those writes from mixing. Failures worth repeating are also
 * collected as they are logged, up to a limit, for finish() to list after the thread has been
 * stopped. The counts come from a Tally that this code only reads. Since mu_ is not recursive,
 * methods that take it must not be called with it held.
 */
#include "reporter.h"

#include <sys/ioctl.h>  // ioctl, TIOCGWINSZ

#include <condition_variable>  // std::condition_variable_any
#include <cstdio>              // std::snprintf

#include "../common/write.h"

namespace mirror {

using Clock = std::chrono::steady_clock;

std::string describe(const gopher::Item& item) {
  // An item that has no URI is shown as host:port, then its type and quoted selector, so every
  // item can still be named in a message.
  if (auto uri = gopher::ToURI(item)) return *uri;
  return item.Host + ":" + std::to_string(item.Port) + " " +
         static_cast<char>(item.Type) + gopher::Quote(item.Selector);
}

std::string showBytes(double n) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  std::size_t u = 0;
  // Stops at the last unit, so larger amounts just show more TiB. 1536 becomes "1.5 KiB", while
  // 1000 stays "1000 B", without a decimal.
  while (n >= 1024 && u + 1 < std::size(kUnits)) {
    n /= 1024;
    ++u;
  }
  char out[32];
  std::snprintf(out, sizeof out, u == 0 ? "%.0f %s" : "%.1f %s", n, kUnits[u]);
  return out;
}

// Whole seconds, rounded down; the smaller parts are padded to two digits: 125 s gives "2m05s",
// 3725 s gives "1h02m05s".
std::string showElapsed(Clock::duration d) {
  const long long s =
      std::chrono::duration_cast<std::chrono::seconds>(d).count();
  char out[48];
  if (s < 60)
    std::snprintf(out, sizeof out, "%llds", s);
  else if (s < 3600)
    std::snprintf(out, sizeof out, "%lldm%02llds", s / 60, s % 60);
  else
    std::snprintf(out, sizeof out, "%lldh%02lldm%02llds", s / 3600, s / 60 % 60,
                  s % 60);
  return out;
}

Reporter::Reporter(const Tally& tally, bool terminal)
    : tally_(tally), terminal_(terminal), start_(Clock::now()) {
  // Without a terminal no thread is started, and redraw_ stays unjoinable, which is how close()
  // knows there is nothing to stop.
  if (terminal_)
    redraw_ = std::jthread([this](std::stop_token stop) { redraw(stop); });
}

Reporter::~Reporter() { close(); }

void Reporter::failed(const gopher::Item& item, const gopher::Error& why) {
  log(describe(item) + ": " + why.message());
}

void Reporter::refused(std::string_view menu, std::string_view line,
                       const gopher::Error& why) {
  log("menu " + gopher::Quote(menu) + ": error parsing " + gopher::Quote(line) +
      ": " + gopher::Quote(why.message()) + "; kept as it was");
}

// Goes to standard output, apart from the messages and the status line on standard error, so a
// listing can be piped on its own.
void Reporter::listed(const gopher::Item& item) {
  std::lock_guard<std::mutex> lock(mu_);
  (void)common::writeAll(1, describe(item) + "\n");
}

void Reporter::note(const std::string& line) { log(line); }

// The summary lists this many unservable items, and counts the rest.
constexpr std::size_t kListed = 100;

void Reporter::unservable(const gopher::Item& item, const std::string& why) {
  std::string line = describe(item) + ": " + why;
  // Logged before the lock below is taken, since log() locks mu_ itself.
  log(line + "; its line points at the original");
  std::lock_guard<std::mutex> lock(mu_);
  if (unservable_.size() < kListed)
    unservable_.push_back(std::move(line));
  else
    ++moreUnservable_;
}

void Reporter::serverFailed(const std::string& server, const std::string& why) {
  log(server + ": " + why + "; nothing there is fetched");
  std::lock_guard<std::mutex> lock(mu_);
  if (serversFailed_.size() < kListed)
    serversFailed_.push_back(server + ": " + why);
}

// May be called more than once: after the join the thread is no longer joinable, so the destructor
// does nothing after finish().
void Reporter::close() {
  if (redraw_.joinable()) {
    redraw_.request_stop();
    // Joined before mu_ is taken, as the thread needs mu_ to finish its last draw; holding it here
    // could block both for good.
    redraw_.join();
    std::lock_guard<std::mutex> lock(mu_);
    (void)common::writeAll(2, "\r\x1b[K");
  }
}

void Reporter::finish(bool dryRun, const std::string& ended) {
  // Comes before the lock, which close() takes too, and ends the redrawing so that no status line
  // is drawn over the summary.
  close();
  std::lock_guard<std::mutex> lock(mu_);
  const double seconds =
      std::chrono::duration<double>(Clock::now() - start_).count();
  std::string line;
  if (dryRun) {
    line = "would fetch " + std::to_string(tally_.menus) + " menus and " +
           std::to_string(tally_.files) + " files";
  } else {
    char time[32];
    std::snprintf(time, sizeof time, "%.1f s", seconds);
    line = "mirrored " + std::to_string(tally_.menusDone) + " menus and " +
           std::to_string(tally_.filesDone) + " files, " +
           showBytes(static_cast<double>(tally_.stored)) + " in " + time;
  }
  line += ", " + std::to_string(tally_.failures()) + " failed";
  if (const std::uint64_t kept = tally_.menusKept + tally_.filesKept; kept > 0)
    line += "; " + std::to_string(tally_.menusKept) + " menus and " +
            std::to_string(tally_.filesKept) +
            " files kept from an earlier run";
  if (tally_.unchanged + tally_.changed > 0)
    line += "; fetched again: " + std::to_string(tally_.unchanged) +
            " the same, " + std::to_string(tally_.changed) + " changed";
  if (tally_.removed > 0)
    line += "; removed " + std::to_string(tally_.removed) +
            " the server no longer lists";
  // What came and was not kept: failed, cut short, over a cap, errors.
  if (const std::uint64_t discarded = tally_.bytes - tally_.stored;
      !dryRun && discarded > 0)
    line += "; " + showBytes(static_cast<double>(discarded)) + " discarded";
  if (!ended.empty()) line += "; " + ended;
  // Straight to gopher::Log here and below, because log() would try to lock mu_ again.
  gopher::Log(line);
  // Indexed like tally_.skipped, so the texts must stay in the order of its reasons; a new reason
  // needs its text at the same place.
  static constexpr const char* kWhy[kSkips] = {
      "excluded by robots.txt", "on other hosts", "out of scope", "over a cap",
      "on servers whose robots.txt failed"};
  std::uint64_t total = 0;
  std::string why;
  for (std::size_t i = 0; i < kSkips; ++i) {
    const std::uint64_t n = tally_.skipped[i];
    if (n == 0) continue;
    total += n;
    why += (why.empty() ? "" : ", ") + std::to_string(n) + " " + kWhy[i];
  }
  if (total > 0) gopher::Log("skipped " + std::to_string(total) + ": " + why);
  if (!serversFailed_.empty()) {
    gopher::Log(std::to_string(serversFailed_.size()) +
                (serversFailed_.size() == 1 ? " server" : " servers") +
                " of which nothing was mirrored:");
    for (const std::string& s : serversFailed_) gopher::Log("  " + s);
  }
  if (!unservable_.empty()) {
    // The full count, including those past the limit: with 130 items, 100 are listed and "and 30
    // more" follows.
    gopher::Log(std::to_string(unservable_.size() + moreUnservable_) +
                " items a copy cannot serve: their menu lines point at the "
                "original");
    for (const std::string& u : unservable_) gopher::Log("  " + u);
    if (moreUnservable_ > 0)
      gopher::Log("  and " + std::to_string(moreUnservable_) + " more");
  }
}

void Reporter::log(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  // Back to the first column and erase to the end of the line, so that no tail of the status
  // remains behind a shorter message.
  if (terminal_) (void)common::writeAll(2, "\r\x1b[K");
  gopher::Log(line);
  if (terminal_) draw();
}

// Draws at once, then after each pause until a stop is requested. The mutex m is local and
// protects nothing; it is there because the condition variable needs a lock to wait with.
void Reporter::redraw(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any tick;
  std::unique_lock<std::mutex> wait(m);
  while (!stop.stop_requested()) {
    {
      // Held for the drawing only, in its own block, so that messages can be logged during the
      // pause.
      std::lock_guard<std::mutex> lock(mu_);
      draw();
    }
    // The predicate is never true, so only the timeout or a stop request ends the wait; the stop
    // wakes it immediately, and close() need not sit out the 200 ms.
    tick.wait_for(wait, stop, std::chrono::milliseconds(200),
                  [] { return false; });
  }
}

std::string Reporter::status() {
  const auto elapsed = Clock::now() - start_;
  const double seconds = std::chrono::duration<double>(elapsed).count();
  const auto count = [](std::uint64_t done, std::uint64_t failed,
                        std::uint64_t taken) {
    // What is neither done nor failed counts as queued: 10 taken, 3 done and 1 failed leave 6. The
    // numbers are unsigned, so an item must be counted as taken before it is counted as done or
    // failed.
    return std::to_string(done) + " done " +
           std::to_string(taken - done - failed) + " queued";
  };
  // An average over the whole run so far, not the current speed.
  const double rate =
      seconds > 0 ? static_cast<double>(tally_.bytes) / seconds : 0;
  return showElapsed(elapsed) + ": menus " +
         count(tally_.menusDone + tally_.menusKept, tally_.menusFailed,
               tally_.menus) +
         ", files " +
         count(tally_.filesDone + tally_.filesKept, tally_.filesFailed,
               tally_.files) +
         ", " + showBytes(static_cast<double>(tally_.bytes)) + " at " +
         showBytes(rate) + "/s, " + std::to_string(tally_.failures()) +
         " failed";
}

// The caller must hold mu_.
void Reporter::draw() {
  std::string line = status();
  winsize ws{};
  // On 80 columns the line is cut to 79 characters: if it wrapped, the carriage return would reach
  // only its last row, and the rows above would stay on the screen. When the width cannot be read,
  // the line is written whole.
  if (::ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 &&
      line.size() >= ws.ws_col)
    line.resize(ws.ws_col - 1u);
  (void)common::writeAll(2, "\r\x1b[K" + line);
}

}  // namespace mirror
