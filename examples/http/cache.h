// Replies kept for a short time, so that a crowd reading one page sends one
// request upstream: whole replies (menus, and files up to a size) that
// ended well, keyed by what was asked and how it is shown, in memory of a
// bounded size, the least recently used going first. While one fetch for a
// key runs, later requests for it wait for its end rather than fetch too;
// once a key's reply is found not to be kept (too large, failed, cut
// short), requests for it fetch on their own for a while, each at once.
#pragma once

#include <chrono>      // std::chrono::milliseconds
#include <cstddef>     // std::size_t
#include <functional>  // std::function, the waiters
#include <list>        // std::list, the order of use
#include <optional>    // std::optional
#include <string>      // std::string
#include <unordered_map>
#include <vector>  // std::vector

namespace gateway {

class ReplyCache {
 public:
  struct Limits {
    std::size_t bytes = 64u << 20;   // all entries together; 0: no cache
    std::size_t entry = 256u << 10;  // one reply's body
    std::chrono::milliseconds fresh{30000};
  };
  // What a cached reply is sent with, and its body.
  struct Reply {
    std::string type, policy, disposition;
    bool vary = false;
    std::string body;
  };
  using Clock = std::chrono::steady_clock;

  explicit ReplyCache(const Limits& limits) : limits_(limits) {}
  bool enabled() const { return limits_.bytes != 0; }
  std::size_t entryLimit() const { return limits_.entry; }

  // The fresh reply for `key`, or nullptr.
  const Reply* find(const std::string& key, Clock::time_point now);
  // Whether the caller is to fetch `key` and then call done() once,
  // whatever happens (Lead); or another fetch of it runs and `ready` is
  // called once that one ends (Wait); or it fetches on its own (Alone).
  enum class Turn { Lead, Wait, Alone };
  Turn lead(const std::string& key, std::function<void()> ready,
            Clock::time_point now);
  // The leader's end: its reply, when there is one to keep, is stored; then
  // every waiter hears, and looks again.
  void done(const std::string& key, std::optional<Reply> reply,
            Clock::time_point now);

  std::size_t bytes() const { return bytes_; }
  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    Reply reply;
    Clock::time_point until;
    std::list<std::string>::iterator use;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it);

  Limits limits_;
  std::size_t bytes_ = 0;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // least recent first
  std::unordered_map<std::string, std::vector<std::function<void()>>> running_;
  // Keys whose replies are not kept, until when they go their own way.
  std::unordered_map<std::string, Clock::time_point> alone_;
};

}  // namespace gateway
