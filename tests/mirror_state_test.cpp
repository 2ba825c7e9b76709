// gopher-mirror run again into the same directory: resumed after a signal
// without fetching twice what was done, updated after the server changed,
// a foreign directory refused, failures tried again; and its memory,
// bounded whatever the menus hold.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "examples/mirror/queue.h"
#include "support/fixtures.h"
#include "support/mirror_site.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using Reply = MirrorSite::Reply;
using Then = MirrorSite::Then;

const std::string kMirror = GOPHER_MIRROR_PATH;

Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), "-wait=0");
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

std::string readFile(const fs::path& p) {
  if (!fs::exists(p)) return "<missing>";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Stamp {
  ino_t inode = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const {
    return inode == o.inode && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

Stamp stamp(const fs::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, st.st_mtim};
}

class MirrorState : public testing_support::MirrorSiteTest {
 protected:
  // A root menu of three menus of `files` files each: /m1/f1 ... /m3/f5.
  void tree(int files) {
    std::string root;
    for (int m = 1; m <= 3; ++m) {
      const std::string dir = "/m" + std::to_string(m) + "/";
      root += "1Menu " + std::to_string(m) + "\t" + local(dir);
      std::string lines;
      for (int f = 1; f <= files; ++f) {
        const std::string s = dir + "f" + std::to_string(f);
        lines += "0File\t" + local(s);
        site.set(s, Reply{"bytes of " + s});
      }
      menu(dir, lines);
    }
    menu("", root);
  }
  // How many times each selector but robots.txt was asked for.
  std::map<std::string, std::size_t> counts() {
    std::map<std::string, std::size_t> out;
    for (const std::string& s : site.selectors())
      if (s != "robots.txt") ++out[s];
    return out;
  }
};

// The selectors that the manifest records as mirrored.
std::set<std::string> recorded(const fs::path& manifest) {
  std::set<std::string> out;
  std::ifstream in(manifest);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    for (std::size_t at = 0;;) {
      const std::size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (f.size() > 9 && (f[0] == "m" || f[0] == "f") && f[9] == "ok")
      out.insert(f[3]);
  }
  return out;
}

TEST_F(MirrorState, AResumedRunFetchesNothingTwice) {
  const fs::path state = dir / ".gopher-mirror" / "state";
  // Stopped by a signal it handles, and killed outright: what the
  // manifest says was done is not fetched again.
  for (const int sig : {SIGINT, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir);
    site.clear();
    tree(5);
    // The run is stopped while this one is in flight.
    site.set("/m2/f3",
             std::vector<Reply>{{"", Then::hold}, {"bytes of /m2/f3"}});
    const std::string log = (tmp / "first.log").string();
    const int pid = testing_support::startProgram(
        {kMirror, "-wait=0", uri, dir.string()}, log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(site.awaitRequest("/m2/f3"));
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    site.release();
    if (sig == SIGINT) {
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130)
          << status << readFile(log);
      EXPECT_EQ(readFile(dir / "m2" / "f2"), "bytes of /m2/f2");
    } else {
      ASSERT_TRUE(WIFSIGNALED(status)) << status << readFile(log);
      // The killed run's database stays behind, for the next to remove.
      EXPECT_TRUE(fs::exists(state));
    }
    EXPECT_EQ(readFile(dir / "m2" / "f3"), "<missing>");
    const std::set<std::string> done =
        recorded(dir / ".gopher-mirror" / "manifest");
    // The four menus and the files before the one in flight (but for
    // files still being written when the kill came, which are not
    // recorded).
    EXPECT_EQ(done.count("/m2/f3"), 0u);
    EXPECT_GE(done.size(), sig == SIGINT ? 4u + 7u : 4u);

    auto first = counts();
    const Outcome again = runMirror({uri, dir.string()});
    EXPECT_EQ(again.status, 0) << again.err;
    // What was recorded is not fetched again; the rest is, once.
    for (const auto& [selector, n] : counts())
      EXPECT_EQ(n, first[selector] + (done.count(selector) ? 0u : 1u))
          << selector;
    EXPECT_EQ(counts().size(), 4u + 15u);
    for (int m = 1; m <= 3; ++m)
      for (int f = 1; f <= 5; ++f) {
        const std::string s =
            "/m" + std::to_string(m) + "/f" + std::to_string(f);
        EXPECT_EQ(readFile(dir / s.substr(1)), "bytes of " + s);
      }
    EXPECT_NE(again.err.find("4 menus and " + std::to_string(done.size() - 4) +
                             " files kept from an earlier run"),
              std::string::npos)
        << again.err;
    EXPECT_FALSE(fs::exists(state));

    // Once whole, a run again fetches nothing at all but robots.txt.
    site.clear();
    const Outcome third = runMirror({uri, dir.string()});
    EXPECT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(counts().size(), 0u);
  }
}

TEST_F(MirrorState, AnUpdateFollowsTheServer) {
  tree(3);
  ASSERT_EQ(runMirror({uri, dir.string()}).status, 0);
  const Stamp same = stamp(dir / "m3" / "f1");
  // The server changes a file, adds one and stops listing another.
  site.set("/m1/f1", Reply{"changed bytes"});
  site.set("/m1/new", Reply{"new bytes"});
  menu("/m1/", "0File\t" + local("/m1/f1") + "0File\t" + local("/m1/f2") +
                   "0File\t" + local("/m1/f3") + "0New\t" + local("/m1/new"));
  menu("/m2/", "0File\t" + local("/m2/f1") + "0File\t" + local("/m2/f3"));
  site.clear();

  Outcome run = runMirror({"-update", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // Every menu again, the new file, and no known file; once, whether the
  // server answers gopher+ attribute requests (this one does not).
  EXPECT_EQ(counts(), (std::map<std::string, std::size_t>{{"", 1},
                                                          {"\t!", 1},
                                                          {"/m1/", 1},
                                                          {"/m2/", 1},
                                                          {"/m3/", 1},
                                                          {"/m1/new", 1}}));
  EXPECT_EQ(readFile(dir / "m1" / "new"), "new bytes");
  EXPECT_EQ(readFile(dir / "m2" / "f2"), "<missing>");
  EXPECT_EQ(readFile(dir / "m1" / "f1"), "bytes of /m1/f1");
  EXPECT_NE(run.err.find("removed 1 the server no longer lists"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(dir / "m2" / "gophermap"),
            "0File\t/m2/f1\r\n0File\t/m2/f3\r\n");

  // -recheck fetches every file again and replaces only what changed.
  site.clear();
  run = runMirror({"-recheck", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(site.count("/m3/f1"), 1u);
  EXPECT_EQ(readFile(dir / "m1" / "f1"), "changed bytes");
  EXPECT_EQ(stamp(dir / "m3" / "f1"), same);
  EXPECT_NE(run.err.find("fetched again: 8 the same, 1 changed"),
            std::string::npos)
      << run.err;

  // -keep-removed keeps what is no longer listed.
  menu("/m3/", "0File\t" + local("/m3/f1"));
  run = runMirror({"-update", "-keep-removed", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "m3" / "f2"), "bytes of /m3/f2");
  run = runMirror({"-update", uri, dir.string()});
  EXPECT_EQ(readFile(dir / "m3" / "f2"), "<missing>");
  EXPECT_NE(run.err.find("removed 2 the server no longer lists"),
            std::string::npos)
      << run.err;
}

TEST_F(MirrorState, ARollingRecheckFetchesWhatWasCheckedLongAgo) {
  tree(2);
  ASSERT_EQ(runMirror({uri, dir.string()}).status, 0);
  // The files of /m1/ were last checked in 2020: the manifest says when.
  const fs::path manifest = dir / ".gopher-mirror" / "manifest";
  std::string text = readFile(manifest), aged;
  int old = 0;
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos;
       at = lf + 1) {
    std::string line = text.substr(at, lf - at);
    std::vector<std::string> f;
    for (std::size_t b = 0, t;; b = t + 1) {
      t = line.find('\t', b);
      f.push_back(line.substr(b, t == std::string::npos ? t : t - b));
      if (t == std::string::npos) break;
    }
    if (f.size() == 13 && f[0] == "f" && f[3].rfind("/m1/", 0) == 0) {
      EXPECT_EQ(f[11], f[8]) << line;  // checked when fetched
      f[8] = f[11] = "2020-01-01T00:00:00Z";
      ++old;
      line.clear();
      for (const std::string& x : f) line += (line.empty() ? "" : "\t") + x;
    }
    aged += line + "\n";
  }
  ASSERT_EQ(old, 2);
  std::ofstream(manifest, std::ios::binary) << aged;
  site.clear();
  const Outcome run = runMirror({"-recheck-older", "168h", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(counts(), (std::map<std::string, std::size_t>{{"", 1},
                                                          {"\t!", 1},
                                                          {"/m1/", 1},
                                                          {"/m1/f1", 1},
                                                          {"/m1/f2", 1},
                                                          {"/m2/", 1},
                                                          {"/m3/", 1}}));
  EXPECT_NE(run.err.find("fetched again: 2 the same, 0 changed"),
            std::string::npos)
      << run.err;
  // Checked now: the next run fetches none of them.
  site.clear();
  ASSERT_EQ(runMirror({"-recheck-older", "168h", uri, dir.string()}).status, 0);
  EXPECT_EQ(site.count("/m1/f1"), 0u);
}

TEST(MirrorRealServers, AnUpdateAsksPygopherdWhatChanged) {
  using testing_support::RealServer;
  if (!RealServer::installed(RealServer::Kind::pygopherd))
    GTEST_SKIP() << "pygopherd is not installed";
  testing_support::MirrorTempDir made;
  const fs::path tmp = made.path, root = tmp / "original", copy = tmp / "copy";
  fs::create_directories(root / "sub");
  const auto write = [](const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  };
  write(root / "a.txt", "a\n");
  write(root / "b.txt", "b\n");
  write(root / "sub" / "c.txt", "c\n");
  RealServer server(RealServer::Kind::pygopherd, root.string(), tmp.string());
  ASSERT_GT(server.port(), 0);
  const std::string start =
      "gopher://127.0.0.1:" + std::to_string(server.port()) + "/";
  // A first mirror records no gopher+ dates; the first -update learns
  // them, fetching each file once more.
  ASSERT_EQ(runMirror({start, copy.string()}).status, 0);
  Outcome run = runMirror({"-update", start, copy.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(" answers gopher+ attribute requests"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("fetched again: 3 the same, 0 changed"),
            std::string::npos)
      << run.err;
  const Stamp a = stamp(copy / "a.txt");
  // The server's b.txt changes, as an edit does, a minute later.
  write(root / "b.txt", "b, edited\n");
  const auto later =
      fs::last_write_time(root / "b.txt") + std::chrono::minutes(1);
  fs::last_write_time(root / "b.txt", later);
  run = runMirror({"-update", start, copy.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("fetched again: 0 the same, 1 changed"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("2 files kept from an earlier run"), std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(copy / "b.txt"), "b, edited\n");
  EXPECT_EQ(stamp(copy / "a.txt"), a);
  // And nothing more, the next time.
  run = runMirror({"-update", start, copy.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("; fetched again"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("3 files kept from an earlier run"), std::string::npos)
      << run.err;
}

TEST_F(MirrorState, FailedItemsAreTriedAgainNextRun) {
  tree(2);
  site.set("/m1/f2", std::vector<Reply>{{"cut", Then::reset},
                                        {"cut", Then::reset},
                                        {"bytes of /m1/f2"}});
  Outcome run = runMirror({"-retries=1", uri, dir.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(readFile(dir / "m1" / "f2"), "<missing>");
  site.clear();
  run = runMirror({"-retries=1", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(counts(), (std::map<std::string, std::size_t>{{"/m1/f2", 1}}));
  EXPECT_EQ(readFile(dir / "m1" / "f2"), "bytes of /m1/f2");
}

TEST_F(MirrorState, ADirectoryThatHoldsSomethingElseIsRefused) {
  tree(1);
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string message;  // after the directory's name
  };
  const std::string other = "gopher://127.0.0.1:1/1/x";
  const Case cases[] = {
      {"a gophermap of its own",
       [&] {
         fs::create_directories(dir);
         std::ofstream(dir / "gophermap") << "iMine\r\n";
       },
       " holds files that are not a mirror's (it has no "
       ".gopher-mirror/manifest); -force mirrors into it all the same"},
      {"a mirror of another start",
       [&] {
         ASSERT_EQ(runMirror({uri + "1/m1/", dir.string()}).status, 0);
         std::ofstream(dir / "gophermap", std::ios::app) << "";
       },
       " is a mirror of " + uri + "1/m1/, not of " +
           uri.substr(0, uri.size() - 1) +
           "/1 (-force mirrors into it all the same)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    c.make();
    const std::string before = readFile(dir / "gophermap");
    site.clear();
    const Outcome run = runMirror({uri, dir.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find(dir.string() + c.message), std::string::npos)
        << run.err;
    EXPECT_EQ(readFile(dir / "gophermap"), before);
    EXPECT_TRUE(site.selectors().empty());
    const Outcome forced = runMirror({"-force", uri, dir.string()});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(readFile(dir / "m1" / "f1"), "bytes of /m1/f1");
  }
}

TEST(MirrorQueue, ItemsPastTheBoundWaitOnDiskInTheirTurn) {
  testing_support::MirrorTempDir made;
  mirror::Queue queue(4096, made.path);
  for (int i = 0; i < 2000; ++i) {
    mirror::Task t;
    t.item =
        gopher::Item{gopher::FILE, "", "/s" + std::to_string(i), "h", i, {}};
    t.path = {"p", std::to_string(i)};
    t.menu = i % 3 == 0;
    t.depth = i;
    ASSERT_TRUE(queue.push(std::move(t)));
    EXPECT_LE(queue.held(), 4096u);
    // Some go out while others come in.
    if (i % 5 == 4) {
      auto got = queue.pop();
      ASSERT_TRUE(got && *got);
    }
  }
  EXPECT_GT(queue.spilled(), 1000u);
  int next = 400;  // 2000 / 5 were taken on the way
  for (;;) {
    auto got = queue.pop();
    ASSERT_TRUE(got);
    if (!*got) break;
    const mirror::Task& t = **got;
    EXPECT_EQ(t.item.Selector, "/s" + std::to_string(next));
    EXPECT_EQ(t.item.Port, next);
    EXPECT_EQ(t.path, (mirror::Path{"p", std::to_string(next)}));
    EXPECT_EQ(t.menu, next % 3 == 0);
    EXPECT_EQ(t.depth, next);
    ++next;
  }
  EXPECT_EQ(next, 2000);
  EXPECT_TRUE(queue.empty());
}

TEST_F(MirrorState, MemoryStaysBoundedWhateverTheMenusHold) {
#ifdef GOPHER_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes the peak meaningless";
#endif
  // 10,000 items with descriptions of 60,000 bytes, in ten menus that
  // arrive slowly, so that items queue up while the menus come.
  const std::string description(60000, 'd');
  std::string root;
  for (int m = 0; m < 10; ++m) {
    const std::string dirSel = "/m" + std::to_string(m) + "/";
    root += "1Menu\t" + local(dirSel);
    std::string lines;
    for (int f = 0; f < 1000; ++f) {
      const std::string s = dirSel + std::to_string(f);
      lines += "0" + description + "\t" + local(s);
    }
    site.set(dirSel, Reply{lines + ".\r\n", Then::close, 256 * 1024,
                           std::chrono::microseconds(2000)});
  }
  menu("", root);
  site.otherwise(Reply{"x"});
  // GNU time measures the mirror alone: a child spawned from this process
  // would count this process's memory, the replies above, before its exec.
  const std::string time = "/usr/bin/time";
  if (access(time.c_str(), X_OK) != 0)
    GTEST_SKIP() << "GNU time is not installed";
  const std::string log = (tmp / "run.log").string();
  const std::string peak = (tmp / "peak").string();
  const int pid =
      testing_support::startProgram({time, "-f", "%M", "-o", peak, kMirror,
                                     "-wait=0", "-j", "8", uri, dir.string()},
                                    log);
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  const std::string said = readFile(log);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << said.substr(0, 2000);
  EXPECT_NE(said.find("mirrored 11 menus and 10000 files"), std::string::npos)
      << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
  EXPECT_LT(std::stol(readFile(peak)), 64L * 1024) << "KiB at the peak";
}

TEST_F(MirrorState, MemoryDoesNotFollowTheItemCount) {
#ifdef GOPHER_UNDER_ASAN
  GTEST_SKIP() << "AddressSanitizer's shadow memory makes the peak meaningless";
#endif
  const std::string time = "/usr/bin/time";
  if (access(time.c_str(), X_OK) != 0)
    GTEST_SKIP() << "GNU time is not installed";
  // Menus of 100 files, each file a few bytes: the peak resident memory of
  // a mirror of 2,000 items and of one of 20,000.
  const auto peakOf = [&](int menus) -> long {
    site.clear();
    std::string root;
    for (int m = 0; m < menus; ++m) {
      const std::string sel = "/menu-" + std::to_string(m) + "/";
      root += "1Menu " + std::to_string(m) + "\t" + local(sel);
      std::string lines;
      for (int f = 0; f < 100; ++f)
        lines += "0File " + std::to_string(f) + "\t" +
                 local(sel + "file-" + std::to_string(f) + ".txt");
      menu(sel, lines);
    }
    menu("", root);
    site.otherwise(Reply{"a small file\r\n"});
    const fs::path copy = tmp / ("copy-" + std::to_string(menus));
    const std::string log = (tmp / "run.log").string();
    const std::string peak = (tmp / "peak").string();
    const int pid = testing_support::startProgram(
        {time, "-f", "%M", "-o", peak, kMirror, "-wait=0", "-j", "2", uri,
         copy.string()},
        log);
    if (pid <= 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const std::string said = readFile(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << said.substr(0, 2000);
    EXPECT_NE(said.find("mirrored " + std::to_string(menus + 1) +
                        " menus and " + std::to_string(menus * 100) + " files"),
              std::string::npos)
        << said.substr(said.size() > 2000 ? said.size() - 2000 : 0);
    return std::stol(readFile(peak));
  };
  const long small = peakOf(20), large = peakOf(200);
  ASSERT_GT(small, 0);
  // Ten times the items, and the memory of a few hundred: the state's
  // pages are held in a cache of a fixed size, the rest on disk. Held in
  // memory, 18,000 items more took 13.6 MiB more. Two connections, so that
  // the store threads' queue of small files, which a fast fetch over a
  // loaded disk lets fill, stays near empty.
  EXPECT_LT(large - small, 8L * 1024)
      << "KiB at the peak: " << small << " for 2,000 items, " << large
      << " for 20,000";
}

}  // namespace
