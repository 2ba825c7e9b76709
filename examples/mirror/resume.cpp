/*
 * Weighs each task against what an earlier run recorded and either lets it be fetched or records
 * the old entry again. For a known file under update, turnOf may first have the server probed, and
 * plus_ holds the answer for each host. The file's attributes then come back through attrsCame,
 * whose stamp settles whether it is fetched. At the end, finish prunes the manifest and the store
 * together.
 */
#include "resume.h"

#include <chrono>  // std::chrono::seconds
#include <ctime>   // std::time

#include "attributes.h"

namespace mirror {

std::optional<Entry> Resume::earlier(const Task& task) {
  if (manifest_ == nullptr) return std::nullopt;
  return manifest_->find(keyOf(task));
}

void Resume::note(const Task& task, bool ok, std::uint64_t size,
                  std::string digest, std::string message) {
  if (manifest_ == nullptr) return;
  Entry e;
  e.menu = task.menu;
  e.host = task.item.Host;
  e.port = task.item.Port;
  e.selector = task.item.Selector;
  e.path = task.path;
  e.type = static_cast<char>(task.item.Type);
  e.size = size;
  e.digest = std::move(digest);
  e.when = Manifest::now();
  e.checked = e.when;
  e.stamp = task.stamp;
  e.ok = ok;
  e.message = std::move(message);
  // A failed write costs only a log line, except on a full disk, which goes to the hook instead.
  if (auto r = manifest_->record(std::move(e)); !r) {
    if (full(r.error())) return hooks_.diskFull(r.error());
    events_.note(r.error().message());
  }
}

Turn Resume::turnOf(Task& task) {
  const std::optional<Entry> before = earlier(task);
  // Without a manifest earlier() finds nothing, so the code below, keep() included, may use
  // manifest_ unchecked.
  if (!before || !before->ok) return Turn::fetch;
  if (!task.menu) {
    if (settings_.recheck) return Turn::fetch;
    if (settings_.update) {
      // A new host starts as Plus::unknown, the enum's zero value. askPlus changes this same map
      // element, so the reference reads Plus::asking right after it and the task waits.
      Plus& plus = plus_[hostKey(task.item)];
      if (plus == Plus::unknown) askPlus(task.item);
      if (plus == Plus::asking) return Turn::wait;
      // Its attributes say whether it changed.
      if (plus == Plus::yes) {
        task.attrs = true;
        return Turn::fetch;
      }
      if (settings_.recheckOlder && checkedBefore(*before)) {
        task.decided = true;
        return Turn::fetch;
      }
    }
    keep(*before, false);
    return Turn::keep;
  }
  if (settings_.update) return Turn::fetch;
  MenuCopy again(scope_, events_, settings_, task, {}, std::nullopt);
  again.quiet = true;  // its lines were logged when it came
  if (!menus_.replay(task, again)) return Turn::fetch;
  tally_.menusKept++;
  menus_.copied(task);
  if (auto r = manifest_->record(*before); !r)
    events_.note(r.error().message());
  return Turn::keep;
}

bool Resume::probing(const Task& task) {
  return plus_[hostKey(task.item)] == Plus::asking;
}

void Resume::keep(const Entry& before, bool checked) {
  tally_.filesKept++;
  Entry e = before;
  if (checked) e.checked = Manifest::now();
  if (auto r = manifest_->record(std::move(e)); !r) {
    if (full(r.error())) return hooks_.diskFull(r.error());
    events_.note(r.error().message());
  }
}

bool Resume::checkedBefore(const Entry& e) const {
  // An unreadable time counts as old. The limit itself is included: with one of 3600 seconds, an
  // age of 3600 is due and 3599 is not.
  const auto when = Manifest::seconds(e.checked.empty() ? e.when : e.checked);
  if (!when) return true;
  const auto age = std::chrono::seconds(std::time(nullptr) - *when);
  return age >= *settings_.recheckOlder;
}

void Resume::askPlus(const gopher::Item& item) {
  plus_[hostKey(item)] = Plus::asking;
  Task task;
  task.item = gopher::Item{gopher::FILE, "", "", item.Host, item.Port, {}};
  task.robots = true;
  task.probe = true;
  hooks_.ask(std::move(task));
}

void Resume::plusCame(const gopher::Item& host, std::string_view reply) {
  const bool yes = isAttributes(reply);
  plus_[hostKey(host)] = yes ? Plus::yes : Plus::no;
  if (yes)
    events_.note(host.Host + ":" + std::to_string(host.Port) +
                 " answers gopher+ attribute requests: a known file is "
                 "fetched again when its date or size has changed");
}

std::optional<Task> Resume::attrsCame(Task task, std::string_view reply) {
  const std::optional<Entry> before = earlier(task);
  // With attrs cleared the next launch asks for the file itself. An empty stamp proves nothing, so
  // the file is then fetched.
  task.attrs = false;
  task.decided = true;
  task.stamp = attributeStamp(reply);
  if (before && !task.stamp.empty() && before->stamp == task.stamp) {
    keep(*before, true);
    return std::nullopt;
  }
  return task;
}

bool Resume::pointedAway(std::string_view message) {
  return message.substr(0, kRefused.size()) == kRefused ||
         message.substr(0, kOverBudget.size()) == kOverBudget;
}

void Resume::finish() {
  // A failed menu may have listed items that still exist, so a single failure means nothing is
  // removed. In the callback true keeps an entry, also when its file could not be removed.
  const bool whole = tally_.menusFailed == 0;
  std::uint64_t removed = 0;
  auto done = manifest_->compact([&](const Entry& e) {
    if (!whole || settings_.keepRemoved) return true;
    Path path = e.path;
    if (e.menu) path.emplace_back(kMenuFile);
    if (auto r = store_->remove(path); !r) {
      events_.note(r.error().message());
      return true;
    }
    if (e.menu) (void)store_->remove(Manifest::menuBytes(e.key()));
    ++removed;
    return false;
  });
  if (!done) events_.note(done.error().message());
  tally_.removed = removed;
}

}  // namespace mirror
