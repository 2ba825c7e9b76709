#include "crawl.h"

#include <condition_variable>  // std::condition_variable_any
#include <deque>               // std::deque, the queue
#include <mutex>               // std::mutex
#include <thread>              // std::jthread
#include <unordered_set>       // std::unordered_set, the selectors seen
#include <vector>              // std::vector

#include "layout.h"

namespace mirror {

namespace {

// A copy goes through this much memory at a time, whatever its size, and
// a menu's copy is written out in pieces of about this size.
constexpr std::size_t kPiece = 64 * 1024;

// Host names compare without regard to case, and an IPv6 literal with
// or without its brackets.
std::string_view bare(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool sameHost(std::string_view a, std::string_view b) {
  a = bare(a);
  b = bare(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Type bytes that a gophermap reads as its own directives, not as items.
bool directive(gopher::ItemType type) {
  const char c = static_cast<char>(type);
  return std::string_view("#!-:~%=*.").find(c) != std::string_view::npos;
}

struct Task {
  gopher::Item item;
  bool menu = false;
  long long depth = 0;
};

class Crawl {
 public:
  Crawl(const Settings& settings, Store* store, Tally& tally, Events& events,
        std::stop_token stop)
      : settings_(settings),
        store_(store),
        tally_(tally),
        events_(events),
        stop_(std::move(stop)) {
    options_.TLS = settings.tls;
    options_.ConnectTimeout = settings.connectTimeout;
    options_.IdleTimeout = settings.idleTimeout;
    options_.Stop = stop_;
    options_.Proxy = settings.proxy;
    options_.OnRefused = [this](std::string_view line,
                                const gopher::Error& why) {
      events_.refused(line, why);
    };
  }

  void run() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      offer(settings_.start, true, 0);
    }
    std::vector<std::jthread> workers;
    for (int i = 0; i < settings_.jobs; ++i)
      workers.emplace_back([this] { work(); });
  }

 private:
  // Takes an item into the crawl unless its selector has been seen as the
  // same kind. Called with mu_ held.
  void offer(const gopher::Item& item, bool menu, long long depth) {
    std::string key(1, menu ? 'm' : 'f');
    key += item.Selector;
    if (!seen_.insert(std::move(key)).second) return;
    (menu ? tally_.menus : tally_.files)++;
    if (settings_.dryRun) {
      events_.listed(item);
      if (!menu) {
        tally_.filesDone++;
        return;
      }
    }
    queue_.push_back({item, menu, depth});
    ready_.notify_one();
  }

  void work() {
    std::vector<char> buffer(kPiece);
    for (;;) {
      Task task;
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (!ready_.wait(lock, stop_,
                         [this] { return !queue_.empty() || busy_ == 0; }))
          return;
        if (queue_.empty()) return;  // nothing queued, nothing in flight
        task = std::move(queue_.front());
        queue_.pop_front();
        ++busy_;
      }
      gopher::Result<void> done =
          task.menu ? copyMenu(task) : copyFile(task.item, buffer);
      if (!done) {
        // Fetches ended by the stop are not failures of the server's.
        if (!stop_.stop_requested()) {
          (task.menu ? tally_.menusFailed : tally_.filesFailed)++;
          events_.failed(task.item, done.error());
        }
      } else {
        (task.menu ? tally_.menusDone : tally_.filesDone)++;
      }
      std::lock_guard<std::mutex> lock(mu_);
      if (--busy_ == 0 && queue_.empty()) ready_.notify_all();
    }
  }

  gopher::Result<void> copyFile(const gopher::Item& item,
                                std::vector<char>& buffer) {
    auto body = gopher::FetchFile(item, options_);
    if (!body) return std::move(body).error();
    auto out = store_->create(filePath(item.Selector));
    if (!out) return std::move(out).error();
    for (;;) {
      auto n = body->Read(buffer.data(), buffer.size());
      if (!n) return std::move(n).error();
      if (*n == 0) break;
      if (auto w = out->write(buffer.data(), *n); !w) return w;
      tally_.bytes += *n;
    }
    return out->commit();
  }

  gopher::Result<void> copyMenu(const Task& task) {
    auto menu = gopher::OpenDirectory(task.item, options_);
    if (!menu) return std::move(menu).error();
    // The start menu is also the directory's own, where browsing begins.
    std::vector<Pending> outs;
    if (!settings_.dryRun) {
      Path path = menuPath(task.item.Selector);
      path.emplace_back(kMenuFile);
      auto out = store_->create(path);
      if (!out) return std::move(out).error();
      outs.push_back(std::move(*out));
      if (task.depth == 0) {
        auto root = store_->create(Path{std::string(kMenuFile)});
        if (!root) return std::move(root).error();
        outs.push_back(std::move(*root));
      }
    }
    const bool deeper = !settings_.depth || task.depth < *settings_.depth;
    gopher::MenuWriter writer(gopher::MenuWriter::Form::Text);
    std::string text;
    text.reserve(kPiece + 1024);
    auto flush = [&]() -> gopher::Result<void> {
      for (Pending& out : outs)
        if (auto w = out.write(text.data(), text.size()); !w) return w;
      text.clear();
      return {};
    };
    for (;;) {
      auto next = menu->Next();
      if (!next) return std::move(next).error();
      if (*next == nullptr) break;
      const gopher::ItemView& view = **next;
      Kind kind = kindOf(view, settings_.start);
      if (kind == Kind::menu && !deeper) kind = Kind::keep;
      if (kind == Kind::menu || kind == Kind::file) {
        auto item = view.ToItem();
        if (!item) return std::move(item).error();
        {
          std::lock_guard<std::mutex> lock(mu_);
          offer(*item, kind == Kind::menu, task.depth + 1);
        }
        // Two fields only: the server that serves the copy fills in its
        // own host and port.
        const bool isMenu = kind == Kind::menu;
        text += static_cast<char>(view.Type);
        text += view.Description;
        text += gopher::TAB;
        text += servedSelector(
            isMenu ? menuPath(view.Selector) : filePath(view.Selector), isMenu);
        text += "\r\n";
      } else if (kind == Kind::info) {
        gopher::ItemView shown = view;
        shown.Type = gopher::INFO;
        shown.Line = {};  // else the writer copies the line as it came
        if (auto w = writer.Add(text, shown); !w) return w;
      } else {
        if (auto w = writer.Add(text, view); !w) return w;
      }
      if (text.size() >= kPiece)
        if (auto w = flush(); !w) return w;
    }
    if (auto w = flush(); !w) return w;
    for (Pending& out : outs)
      if (auto c = out.commit(); !c) return c;
    return {};
  }

  const Settings& settings_;
  Store* store_;
  Tally& tally_;
  Events& events_;
  std::stop_token stop_;
  gopher::FetchOptions options_;

  std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<Task> queue_;
  std::unordered_set<std::string> seen_;
  int busy_ = 0;
};

}  // namespace

Kind kindOf(const gopher::ItemView& item, const gopher::Item& start) {
  if (directive(item.Type)) return Kind::info;
  if (!sameHost(item.Host, start.Host) || item.Port != start.Port ||
      item.Selector.substr(0, 4) == "URL:")
    return Kind::keep;
  const gopher::ItemType t = item.Type;
  if (t == gopher::DIRECTORY) return Kind::menu;
  // Searches, other protocols and lines that are not items stay pointing
  // where they pointed.
  for (gopher::ItemType kept :
       {gopher::INDEXSEARCH, gopher::PHONEBOOK, gopher::ERROR, gopher::TELNET,
        gopher::TN3270, gopher::INFO, gopher::REDUNDANT})
    if (t == kept) return Kind::keep;
  return Kind::file;
}

void crawl(const Settings& settings, Store* store, Tally& tally, Events& events,
           std::stop_token stop) {
  Crawl(settings, store, tally, events, std::move(stop)).run();
}

}  // namespace mirror
