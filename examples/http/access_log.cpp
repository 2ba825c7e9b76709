/*
 * Builds log lines in one pending string and writes them in batches. add appends a line and posts
 * a single flush to the loop, which gathers the lines added before it runs; a large backlog is
 * written at once. Nothing here locks, so calls must not overlap.
 */
#include "access_log.h"

#include <time.h>    // gmtime_r, strftime
#include <unistd.h>  // close

#include <boost/asio/post.hpp>

#include "../common/write.h"

namespace gateway {

void appendLogSafe(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char ch : text) {
    // Unsigned first: where char is signed, a byte over 0x7f would be negative and give a wrong
    // index into kHex. A newline, 0x0a, comes out as \x0a.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c > 0x7e) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

void AccessLog::add(const LogEntry& e) {
  if (fd_ < 0) return;
  // The clock's text changes once a second; keep it.
  static thread_local time_t lastSecond = 0;
  static thread_local char stamp[40];
  const time_t now = time(nullptr);
  if (now != lastSecond) {
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(stamp, sizeof stamp, "[%d/%b/%Y:%H:%M:%S +0000]", &tm);
    lastSecond = now;
  }
  std::string& o = pending_;
  appendLogSafe(o, e.client);
  o += " - - ";
  o += stamp;
  o += " \"";
  appendLogSafe(o, e.method);
  o += ' ';
  appendLogSafe(o, e.target);
  o += e.version == 10 ? " HTTP/1.0\" " : " HTTP/1.1\" ";
  o += std::to_string(e.status);
  o += ' ';
  if (e.bytes == 0)
    o += '-';
  else
    o += std::to_string(e.bytes);
  o += " \"";
  appendLogSafe(o, e.referer.empty() ? std::string_view("-") : e.referer);
  o += "\" \"";
  appendLogSafe(o, e.userAgent.empty() ? std::string_view("-") : e.userAgent);
  o += "\" ";
  o += std::to_string(e.took.count());
  o += '\n';
  // Bounds the memory a busy turn can take. A flush already posted then finds only later lines, or
  // none.
  if (pending_.size() > 65536) {
    flush();
  } else if (!scheduled_) {
    scheduled_ = true;
    // The posted call uses this, so the log has to live until the loop has run it.
    boost::asio::post(loop_, [this] {
      scheduled_ = false;
      flush();
    });
  }
}

void AccessLog::flush() {
  // A log that cannot be written is dropped, not fatal.
  if (fd_ >= 0) (void)common::writeAll(fd_, pending_);
  pending_.clear();
}

void AccessLog::reopen(int fd) {
  flush();
  // The constructor's descriptor stays open, since owned_ is false until the first reopen.
  if (owned_ && fd_ >= 0) ::close(fd_);
  fd_ = fd;
  owned_ = true;
}

}  // namespace gateway
