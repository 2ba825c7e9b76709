/*
 * Finds replies through a map and keeps their keys in a list from least to most recently used;
 * each entry holds its place in that list, and drop removes it from both. On a miss in find, the
 * caller asks lead, which makes the first one for a key its leader. The leader's done stores the
 * reply or marks the key, then wakes the waiters. Nothing locks, so calls must not overlap.
 */
#include "cache.h"

#include <iterator>  // std::next

namespace gateway {
namespace {

std::size_t sizeOf(const std::string& key, const ReplyCache::Reply& r) {
  // The strings and what holds them, near enough.
  return key.size() + r.type.size() + r.policy.size() + r.disposition.size() +
         r.body.size() + 256;
}

}  // namespace

const ReplyCache::Reply* ReplyCache::find(const std::string& key,
                                          Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  if (now >= it->second.until) {
    drop(it);
    return nullptr;
  }
  // Moves the key to the recent end without invalidating the iterator the entry holds.
  uses_.splice(uses_.end(), uses_, it->second.use);
  return &it->second.reply;
}

ReplyCache::Turn ReplyCache::lead(const std::string& key,
                                  std::function<void()> ready,
                                  Clock::time_point now) {
  if (auto alone = alone_.find(key); alone != alone_.end()) {
    if (now < alone->second) return Turn::Alone;
    alone_.erase(alone);
  }
  auto [it, first] = running_.try_emplace(key);
  if (first) return Turn::Lead;
  it->second.push_back(std::move(ready));
  return Turn::Wait;
}

void ReplyCache::done(const std::string& key, std::optional<Reply> reply,
                      Clock::time_point now) {
  // A disabled cache passes both branches for a small reply: nothing is stored or marked, but the
  // waiters are still called.
  if (!reply || reply->body.size() > limits_.entry) {
    // Bounded as the entries are: a stale mark goes before a new one.
    if (alone_.size() >= 4096) {
      for (auto it = alone_.begin(); it != alone_.end();)
        it = now >= it->second ? alone_.erase(it) : std::next(it);
      if (alone_.size() >= 4096) alone_.clear();
    }
    alone_[key] = now + limits_.fresh;
  } else if (enabled()) {
    if (auto old = entries_.find(key); old != entries_.end()) drop(old);
    const std::size_t size = sizeOf(key, *reply);
    // With a limit of 1000, 900 in use and 300 to add, the oldest go until at most 700 remain.
    while (!uses_.empty() && bytes_ + size > limits_.bytes)
      drop(entries_.find(uses_.front()));
    if (size <= limits_.bytes) {
      uses_.push_back(key);
      entries_.emplace(
          key, Entry{std::move(*reply), now + limits_.fresh, --uses_.end()});
      bytes_ += size;
    }
  }
  auto it = running_.find(key);
  if (it == running_.end()) return;
  auto waiters = std::move(it->second);
  // Erased before the calls, as a waiter may ask lead for this key again and must be able to
  // become its leader.
  running_.erase(it);
  for (auto& ready : waiters) ready();
}

void ReplyCache::drop(std::unordered_map<std::string, Entry>::iterator it) {
  bytes_ -= sizeOf(it->first, it->second.reply);
  uses_.erase(it->second.use);
  entries_.erase(it);
}

}  // namespace gateway
