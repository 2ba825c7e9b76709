// gopher-mirror: where selectors land on disk, what a mirrored menu says,
// hostile selectors, failures and signals against scripted sites, and a
// round trip through two gophernicus servers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>

#include "examples/mirror/layout.h"
#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/mirror_site.h"
#include "support/process.h"
#include "support/server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::awaitEvents;
using testing_support::Outcome;
using testing_support::SiteServer;
using Then = testing_support::ScriptedServer::Then;

const std::string kMirror = GOPHER_MIRROR_PATH;
const std::string kGophernicus = "/usr/sbin/gophernicus";
const std::string kSocat = "/usr/bin/socat";
const std::string kUnshare = "/usr/bin/unshare";

std::string joined(const mirror::Path& path) {
  std::string out;
  for (const std::string& name : path) out += (out.empty() ? "" : "/") + name;
  return out;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A directory of its own under /tmp, removed with all it holds.
struct TempDir {
  testing_support::MirrorTempDir made;
  fs::path path = made.path;
};

// Every name under `dir` that is a mirror's temporary.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(".gopher-mirror-", 0) == 0)
      found.push_back(it->path().string());
  return found;
}

// A file below `dir`, reached name by name: its path may be longer than
// the system's limit for one path. "<missing>" when it is not there.
std::string readBelow(const fs::path& dir, const mirror::Path& path) {
  int at = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (std::size_t i = 0; at >= 0 && i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    const int next = openat(
        at, path[i].c_str(),
        (last ? O_RDONLY : O_RDONLY | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    close(at);
    at = next;
  }
  return at < 0 ? "<missing>" : testing_support::drain(at);
}

// Without the polite default wait between requests, which only slows a
// test down.
Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), "-wait=0");
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

std::string local(const std::string& port) {
  return "\t127.0.0.1\t" + port + "\r\n";
}

// ---------------------------------------------------------------------------
// The layout

TEST(MirrorLayout, SelectorsLandWhereTheLayoutSays) {
  struct Place {
    std::string selector;
    bool menu;
    std::string path;  // '/' between names; "!" and the message on failure
  };
  // Placed in order, one layout per row.
  const std::vector<std::vector<Place>> cases = {
      {{"", true, ""},
       {"/", true, "%"},
       {"/docs/", true, "docs"},
       {"/docs", true, "docs%1"},
       {"/docs/", true, "docs"}},
      {{"/DOCS/CATALOG.TXT", false, "DOCS/CATALOG.TXT"},
       {"/DOCS/A.DOC", false, "DOCS/A.DOC"},
       {"/DOCS/a.doc", false, "DOCS/a.doc"},
       {"/DOCS/", true, "DOCS"},
       {"/DOCS/CATALOG.TXT", true, "DOCS/CATALOG%1.TXT"}},
      // A file where a directory must be, and the other way round.
      {{"/a", false, "a"},
       {"/a/b", false, "a%1/b"},
       {"/a/c/", true, "a%1/c"},
       {"/x/", true, "x"},
       {"/x", false, "x%1"},
       {"/x/y", false, "x/y"}},
      // Names a file system or the serving server would take otherwise.
      {{"/.hidden", false, "%2Ehidden"},
       {"/.", false, "%2E"},
       {"/..", false, "%2E."},
       {"/../etc/passwd", false, "%2E%1./etc/passwd"},
       {"//", false, "%/%"},
       {"/a//b", false, "a/%/b"},
       {"/gophermap", false, "%67ophermap"},
       {"/d/gophertag", false, "d/%67ophertag"},
       {"/Gophermap", false, "Gophermap"},
       {"/con.txt", false, "con.txt"},
       {"/%2E", false, "%2E%1"}},
      // Selectors without a leading '/' meet those with one.
      {{"docs/x", false, "docs/x"},
       {"/docs/x", false, "docs/x%1"},
       {"1/old", true, "1/old"}},
      // Bytes beyond ASCII, blanks and marks stay as they are.
      {{"/gr\xc3\xbc\xc3\x9f"
        "e \xff?#%.txt",
        false,
        "gr\xc3\xbc\xc3\x9f"
        "e \xff?#%.txt"}},
      {{std::string("/a\0b", 4), false, "!a NUL byte in the selector"},
       {"/" + std::string(300, 'x'), false,
        "!a part of the selector longer than a file name (300 bytes)"},
       {"/" + std::string(255, 'x'), false, std::string(255, 'x')}},
  };
  for (const auto& row : cases) {
    mirror::Layout layout;
    for (const Place& p : row) {
      auto got = layout.place(p.selector, p.menu);
      const std::string shown =
          got ? joined(*got) : "!" + got.error().message();
      EXPECT_EQ(shown, p.path) << testing::PrintToString(p.selector)
                               << (p.menu ? " as a menu" : " as a file");
    }
  }
  EXPECT_EQ(mirror::servedSelector({}, true), "/");
  EXPECT_EQ(mirror::servedSelector({"docs"}, true), "/docs/");
  EXPECT_EQ(mirror::servedSelector({"a b", "c%d?e#f\r\x7f"}, false),
            "/a b/c%25d%3Fe%23f%0D%7F");
  // A path read back holds; one that is another's, or no path, does not.
  mirror::Layout layout;
  EXPECT_TRUE(layout.claim("/x", false, {"y", "x%1"}));
  EXPECT_EQ(joined(layout.place("/x", false).value()), "y/x%1");
  EXPECT_FALSE(layout.claim("/z", false, {"y", "x%1"}));
  EXPECT_FALSE(layout.claim("/z", false, {"y"}));
  EXPECT_FALSE(layout.claim("/z", false, {".."}));
  EXPECT_FALSE(layout.claim("/z", false, {"a/b"}));
}

TEST(MirrorLayout, NoTwoSelectorsMeetAndEveryNameIsSafe) {
  // Random selectors over a small alphabet full of special bytes, placed
  // in a random order as menus and files.
  std::mt19937 rng(1436);
  const std::string alphabet = std::string("aA/._=%-~\xff ", 11);
  mirror::Layout layout;
  std::map<std::string, std::string> seen;  // path -> what it came from
  std::set<std::string> files, dirs;
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int n = static_cast<int>(rng() % 9);
    for (int j = 0; j < n; ++j) s += alphabet[rng() % alphabet.size()];
    const bool menu = rng() % 2 == 0;
    auto placed = layout.place(s, menu);
    ASSERT_TRUE(placed) << testing::PrintToString(s);
    const mirror::Path& path = *placed;
    // A manifest that holds it reads it back.
    ASSERT_EQ(mirror::unfit(path, menu), std::nullopt)
        << testing::PrintToString(s);
    std::string prefix;
    for (std::size_t k = 0; k < path.size(); ++k) {
      const std::string& name = path[k];
      ASSERT_FALSE(name.empty() || name[0] == '.' || name.size() > 255 ||
                   name == "gophermap" || name == "gophertag" ||
                   name.find('/') != std::string::npos)
          << testing::PrintToString(s) << " gives "
          << testing::PrintToString(name);
      prefix += "/" + name;
      if (k + 1 < path.size() || menu) dirs.insert(prefix);
    }
    if (!menu) files.insert(prefix);
    const std::string key = (menu ? "menu " : "file ") + prefix;
    const std::string from = (menu ? "menu " : "file ") + s;
    auto [it, fresh] = seen.emplace(key, from);
    ASSERT_TRUE(fresh || it->second == from)
        << testing::PrintToString(from) << " and "
        << testing::PrintToString(it->second) << " both map to " << key;
  }
  // No name is both a file and a directory.
  for (const std::string& f : files) ASSERT_EQ(dirs.count(f), 0u) << f;
}

// ---------------------------------------------------------------------------
// Scripted sites

class MirrorSite : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.ok());
    port = std::to_string(site.port());
    uri = "gopher://127.0.0.1:" + port + "/";
  }
  void menu(const std::string& selector, const std::string& lines) {
    site.set(selector, {lines + ".\r\n"});
  }
  void file(const std::string& selector, const std::string& bytes,
            Then then = Then::close) {
    site.set(selector, {bytes, then});
  }

  SiteServer site;
  TempDir tmp;
  fs::path dir = tmp.path / "copy";
  std::string port, uri;
};

TEST_F(MirrorSite, MenusPointAtTheCopiesAndKeepEverythingElse) {
  menu("",
       "iWelcome\t\terror.host\t1\r\n"
       "0Local file\t/notes.txt" +
           local(port) + "1Local menu\t/sub/" + local(port) +
           "1Other host\t/x\tother.example\t70\r\n"
           "1Other port\t/x\t127.0.0.1\t1\r\n"
           "hLink\tURL:http://example.org/" +
           local(port) + "7Search\t/find" + local(port) +
           "8Telnet\t\t127.0.0.1\t" + port +
           "\r\n"
           "#Odd type\t/odd" +
           local(port) + "9Extras\t/b.bin\t127.0.0.1\t" + port +
           "\t+\r\n"
           "0Same file again\t/notes.txt" +
           local(port) + "1Same menu as a file\t/notes.txt" + local(port));
  file("/notes.txt", "Notes.\r\n");
  file("/b.bin", std::string("\0\x01\xff", 3));
  menu("/sub/", "1Home\t" + local(port) + "0Notes\t/notes.txt" + local(port));

  const Outcome run = runMirror({"-j", "2", uri, dir.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::string want =
      "iWelcome\t\terror.host\t1\r\n"
      "0Local file\t/notes.txt\r\n"
      "1Local menu\t/sub/\r\n"
      "1Other host\t/x\tother.example\t70\r\n"
      "1Other port\t/x\t127.0.0.1\t1\r\n"
      "hLink\tURL:http://example.org/" +
      local(port) + "7Search\t/find" + local(port) + "8Telnet\t\t127.0.0.1\t" +
      port +
      "\r\n"
      "iOdd type\t/odd" +
      local(port) +
      "9Extras\t/b.bin\r\n"
      "0Same file again\t/notes.txt\r\n"
      // The file took the name first; the menu's gets "%1", which its
      // selector in the copy writes as "%251".
      "1Same menu as a file\t/notes%251.txt/\r\n";
  EXPECT_EQ(readFile(dir / "gophermap"), want);
  // The file's bytes, as the server answers for the menu: no menu line.
  EXPECT_EQ(readFile(dir / "notes%1.txt" / "gophermap"), "Notes.\r\n");
  EXPECT_EQ(readFile(dir / "sub" / "gophermap"),
            "1Home\t/\r\n0Notes\t/notes.txt\r\n");
  EXPECT_EQ(readFile(dir / "notes.txt"), "Notes.\r\n");
  EXPECT_EQ(readFile(dir / "b.bin"), std::string("\0\x01\xff", 3));
  // Each selector once as a menu and once as a file; nothing else.
  std::vector<std::string> asked = site.requests();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked,
            (std::vector<std::string>{"", "/b.bin", "/notes.txt", "/notes.txt",
                                      "/sub/", "robots.txt"}));
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

TEST_F(MirrorSite, HostileSelectorsStayInsideTheDirectory) {
  const fs::path outside = tmp.path / "outside";
  fs::create_directories(outside);
  writeFile(outside / "target", "untouched");
  fs::create_directories(dir);
  // Links planted where two of the selectors land.
  fs::create_directory_symlink(outside, dir / "evil");
  fs::create_symlink(outside / "target", dir / "link");

  const std::vector<std::string> files = {"/../../escape",
                                          "../up",
                                          "/etc/passwd",
                                          "/dev/null",
                                          std::string("/a\0b", 4),
                                          "/" + std::string(5000, 'x'),
                                          "/" + std::string(100, '\xff') + "/y",
                                          "/CON",
                                          "/con",
                                          "/nul.txt",
                                          "/aux",
                                          "/gophermap",
                                          "/gophermap/x",
                                          "/.",
                                          "/..",
                                          "//",
                                          "/./x",
                                          "/~root",
                                          "/Readme",
                                          "/readme",
                                          "/a",
                                          "/a/b",
                                          "/link"};
  // "/a" is also a menu, below; the server answers both alike.
  std::string root;
  for (std::size_t i = 0; i < files.size(); ++i) {
    root += "9File " + std::to_string(i) + "\t" + files[i] + local(port);
    file(files[i], "content " + std::to_string(i));
  }
  root += "1A menu where a file is\t/a" + local(port);
  root += "0Through a link\t/evil/x" + local(port);
  root += "1A menu through a link\t/evil" + local(port);
  menu("", root);
  file("/evil/x", "must not arrive");
  menu("/evil", "");

  // The directory holds the links, not a mirror: -force.
  const Outcome run = runMirror({"-force", uri, dir.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  for (std::string failed : {"/0/evil/x", "/1/evil"})
    EXPECT_NE(run.err.find(uri.substr(0, uri.size() - 1) + failed + ": "),
              std::string::npos)
        << failed << " in " << run.err;
  EXPECT_NE(run.err.find("is a symbolic link, not followed"), std::string::npos)
      << run.err;

  // Where the mirror put them, placed in the order it met them.
  mirror::Layout layout;
  ASSERT_TRUE(layout.place("", true));
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto path = layout.place(files[i], false);
    if (!path) {
      // No name on disk can hold it: it stays on the original.
      EXPECT_NE(run.err.find(path.error().message() +
                             "; its line points at the original"),
                std::string::npos)
          << path.error().message() << " in " << run.err;
      continue;
    }
    EXPECT_EQ(readBelow(dir, *path), "content " + std::to_string(i))
        << testing::PrintToString(files[i].substr(0, 40)) << " at "
        << joined(*path).substr(0, 80);
  }
  // The menu's one line, "content 20", is no item: kept as it was. The
  // file "/a" had the name first.
  EXPECT_EQ(readFile(dir / "a%1" / "gophermap"), "content 20\r\n");
  // The file link was replaced, not written through; the directory link
  // was not entered.
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(readFile(outside / "target"), "untouched");
  std::vector<fs::path> outsideNow(fs::directory_iterator(outside), {});
  EXPECT_EQ(outsideNow.size(), 1u);
  std::vector<fs::path> top(fs::directory_iterator(tmp.path), {});
  EXPECT_EQ(top.size(), 2u);  // the copy and the outside, nothing else
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

TEST_F(MirrorSite, FailuresAreLoggedAndTheRestIsMirrored) {
  menu("", "0Fine\t/ok.txt" + local(port) + "0Cut\t/cut.txt" + local(port) +
               "1Sub\t/sub/" + local(port));
  file("/ok.txt", "ok");
  file("/cut.txt", std::string(100000, 'c'), Then::reset);
  menu("/sub/",
       "1Deeper\t/sub/deeper/" + local(port) + "0F\t/sub/f.txt" + local(port));
  file("/sub/f.txt", "f");
  menu("/sub/deeper/", "0G\t/sub/deeper/g.txt" + local(port));

  const Outcome run = runMirror({"-depth", "1", uri, dir.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_NE(
      run.err.find(" gopher://127.0.0.1:" + port + "/0/cut.txt: read tcp"),
      std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("mirrored 2 menus and 2 files, "), std::string::npos)
      << run.err;
  // What came of the cut file's three tries is counted apart.
  EXPECT_NE(run.err.find("mirrored 2 menus and 2 files, 3 B in "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" KiB discarded\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find(", 1 failed; "), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(dir / "cut.txt"));
  EXPECT_EQ(readFile(dir / "ok.txt"), "ok");
  // Below the depth, the menu is left where it was.
  EXPECT_EQ(readFile(dir / "sub" / "gophermap"),
            "1Deeper\t/sub/deeper/" + local(port) + "0F\t/sub/f.txt\r\n");
  EXPECT_FALSE(site.awaitRequest("/sub/deeper/", std::chrono::milliseconds(0)));
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
}

TEST_F(MirrorSite, ADryRunListsAndWritesNothing) {
  menu("", "0Fine\t/ok.txt" + local(port) + "1Sub\t/sub/" + local(port));
  menu("/sub/", "0F\t/sub/f.txt" + local(port) + "1Up\t" + local(port));
  // Values of every kind, in both spellings, are taken.
  const Outcome run =
      runMirror({"-n", "-j", "1", "-depth=5", "-connect-timeout=1m30s",
                 "--idle-timeout", "1.5s", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string base = "gopher://127.0.0.1:" + port;
  std::multiset<std::string> listed;
  for (std::size_t at = 0, lf;
       (lf = run.out.find('\n', at)) != std::string::npos; at = lf + 1)
    listed.insert(run.out.substr(at, lf - at));
  EXPECT_EQ(listed, (std::multiset<std::string>{base + "/1", base + "/0/ok.txt",
                                                base + "/1/sub/",
                                                base + "/0/sub/f.txt"}))
      << run.out;
  EXPECT_NE(run.err.find("would fetch 2 menus and 2 files, 0 failed"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir));
  for (const std::string& r : site.requests())
    EXPECT_TRUE(r == "" || r == "/sub/" || r == "robots.txt") << r;
}

TEST_F(MirrorSite, BadCommandLinesPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string d = dir.string();
  const Case cases[] = {
      {{"-j", "0", uri, d}, "-j 0: must be between 1 and 256"},
      {{"-j", "257", uri, d}, "-j 257: must be between 1 and 256"},
      {{"-j=x", uri, d}, "-j x: not a whole number"},
      {{"-j"}, "flag needs an argument: -j"},
      {{"-depth=-1", uri, d}, "-depth -1: must be between 0 and 1000000"},
      {{"-retries=101", uri, d}, "-retries 101: must be between 0 and 100"},
      {{"-connect-timeout", "10", uri, d},
       "-connect-timeout 10: a duration needs a unit: 10s"},
      {{"-wait", "1.5", uri, d}, "-wait 1.5: a duration needs a unit: 1.5s"},
      {{"--idle-timeout=1x", uri, d},
       "-idle-timeout 1x: not a duration (numbers, each with a unit, h, m, s "
       "or ms, such as 1m30s)"},
      // Patterns fnmatch would read as matching nothing.
      {{"-include", "*.txt", "-include", "[", uri, d},
       "-include [: an unclosed \"[\" (a set needs its \"]\"; \\[ matches a "
       "\"[\")"},
      {{"-exclude", "/a[!x", uri, d},
       "-exclude /a[!x: an unclosed \"[\" (a set needs its \"]\"; \\[ matches "
       "a \"[\")"},
      {{"-exclude", "*\\", uri, d},
       "-exclude *\\: ends in a lone \\ (\\\\ matches one)"},
      {{"-include", "[[:digits:]]", uri, d},
       "-include [[:digits:]]: no class [:digits:] (alpha, digit, space, "
       "upper, lower, ...)"},
      {{"-include", "[[:digit:]", uri, d},
       "-include [[:digit:]: an unclosed \"[\" (a set needs its \"]\"; \\[ "
       "matches a \"[\")"},
      {{"-limit-rate=5x", uri, d},
       "-limit-rate 5x: not a size (a number, with k, M or G after it)"},
      {{"-proxy=http://p:1", uri, d},
       "invalid value \"http://p:1\" for flag -proxy: not a socks5 URI"},
      {{"-nope", uri, d}, "flag provided but not defined: -nope"},
      {{"-n=maybe", uri, d},
       "-n maybe: not true or false (true, t, 1, false, f, 0)"},
      {{uri}, "want a URI and a directory"},
      {{uri, d, "x"}, "want a URI and a directory"},
      {{"gopher://127.0.0.1/0/file", d},
       "not a menu: gopher://127.0.0.1/0/file"},
      {{"http://127.0.0.1/", d}, "invalid scheme for uri"},
      {{"127.0.0.1:" + port + "/1/", d},
       "\"127.0.0.1:" + port +
           "/1/\": not a URI: it needs its scheme, gopher:// or gophers://"},
      {{"localhost", d},
       "\"localhost\": not a URI: it needs its scheme, gopher:// or "
       "gophers://"},
  };
  const std::string usage = runMirror({"-h"}).err;
  EXPECT_EQ(usage.rfind("Usage of gopher-mirror:\n"
                        "  gopher-mirror [flags] URI DIR\n"
                        "  -j int\n"
                        "    \tconnections at once (default 1)\n",
                        0),
            0u)
      << usage;
  for (const Case& c : cases) {
    const Outcome run = runMirror(c.args);
    EXPECT_EQ(run.status, 2) << c.message;
    EXPECT_EQ(run.err, c.message + "\n" + usage);
    EXPECT_EQ(run.out, "");
  }
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(site.requests().empty());
}

TEST_F(MirrorSite, TheFirstSignalStopsTheRunAndCleansUp) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
    fs::remove_all(dir);
    fs::create_directories(dir);
    menu("", "0Stalls\t/stall.bin" + local(port) + "0Silent\t/silent.bin" +
                 local(port));
    // One file stops half way, one never starts; both are held open. The
    // first is past what is held in memory, so it has a temporary.
    file("/stall.bin", std::string(100000, 's'), Then::hold);
    file("/silent.bin", "", Then::hold);

    const int inotify = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO),
              0);
    const std::string log = (tmp.path / "mirror.log").string();
    const int pid = testing_support::startProgram(
        {kMirror, "-wait=0", "-j", "2", uri, dir.string()}, log);
    ASSERT_GT(pid, 0);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    ASSERT_GE(pidfd, 0);
    // The start menu is written, and a file's temporary is there beside
    // the one the menu was written under.
    EXPECT_TRUE(awaitEvents(
        inotify,
        [](const std::vector<std::string>& names) {
          int temporaries = 0;
          bool menu = false;
          for (const std::string& n : names) {
            temporaries += n.rfind(".gopher-mirror-", 0) == 0;
            menu = menu || n == "gophermap";
          }
          return menu && temporaries >= 2;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(site.awaitRequest("/silent.bin"));
    close(inotify);

    kill(pid, sig);
    pollfd p{pidfd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 1000), 1) << "still running a second later";
    int status = 0;
    if (p.revents == 0) kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    close(pidfd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
    EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(dir / "stall.bin"));
    EXPECT_EQ(readFile(dir / "gophermap"),
              "0Stalls\t/stall.bin\r\n0Silent\t/silent.bin\r\n");
    const std::string said = readFile(log);
    EXPECT_NE(said.find(", 0 failed; "), std::string::npos) << said;
    EXPECT_NE(said.find("; interrupted\n"), std::string::npos) << said;
    // The fetches in flight ended through the stop, not by a deadline.
    EXPECT_EQ(said.find("gave up waiting"), std::string::npos) << said;
  }
}

// ---------------------------------------------------------------------------
// A round trip: gophernicus serves a tree, the mirror copies it, a second
// gophernicus serves the copy, and the library crawls both.

using testing_support::compareCopy;
using testing_support::Compared;

class MirrorRoundTrip : public testing::Test {
 protected:
  static bool executable(const std::string& p) {
    return access(p.c_str(), X_OK) == 0;
  }

  // gophernicus under socat, one process per connection, as nobody. It
  // counts requests machine-wide, in System V shared memory, and slows
  // every client down after some thousands in half an hour: it gets an
  // IPC namespace of its own, so that no other run's count is its, or,
  // where none can be made, no shared memory at all (which is slower).
  int serve(const fs::path& root, int port, const std::string& extra) {
    const bool rootUser = geteuid() == 0;
    const std::string exec = "EXEC:" + kGophernicus + " -h 127.0.0.1 -p " +
                             std::to_string(port) + " -r " + root.string() +
                             " -nv" + extra +
                             (rootUser ? ",su=nobody" : " -nm");
    std::vector<std::string> argv = {
        kSocat, "-s",  // an error page's exit status is no error of socat's
        "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
        exec};
    if (rootUser) argv.insert(argv.begin(), {kUnshare, "--ipc"});
    const int pid = testing_support::startProgram(
        argv, (tmp.path / "servers.log").string());
    pids.push_back(pid);
    return pid > 0 && testing_support::awaitListener(port) ? port : -1;
  }

  void TearDown() override {
    for (int pid : pids) testing_support::stopProgram(pid);
  }

  static void makeTree(const fs::path& root, int port) {
    const std::string p = std::to_string(port);
    fs::create_directories(root / "docs" / "deeper");
    fs::create_directories(root / "plain" / "sub dir");
    fs::create_directories(root / "\xc3\xbcn\xc3\xaf dir");
    fs::create_directories(root / "DOCS");
    // Line ends a server that takes these for text would rewrite.
    const std::string mixed = "one\ntwo\r\nthree\rfour\n";
    for (const char* name :
         {"CATALOG.TXT", "A.DOC", "a.doc", "Mixed.Txt", "README"})
      writeFile(root / "DOCS" / name, std::string(name) + ": " + mixed);

    writeFile(root / "gophermap",
              "Welcome to the round trip\r\n"
              "1Documents\t/docs/\r\n"
              "1A listing without a map\t/plain/\r\n"
              "1Non-ASCII menu\t/\xc3\xbcn\xc3\xaf dir/\r\n"
              "1The root again\t/\r\n"
              "0Read me\t/readme.txt\r\n"
              "0With a blank\t/with blank.txt\r\n"
              "0Non-ASCII name\t/gr\xc3\xbc\xc3\x9f"
              "e.txt\r\n"
              "0Latin-1 text\t/latin1.txt\r\n"
              "0CR LF text\t/crlf.txt\r\n"
              "0No last line end\t/noeol.txt\r\n"
              "0A dot line\t/dot.txt\r\n"
              "9Binary\t/big.bin\r\n"
              "4BinHex\t/file.hqx\r\n"
              "5Archive\t/file.zip\r\n"
              "6UU\t/file.uue\r\n"
              "gGIF\t/pic.gif\r\n"
              "IImage\t/pic.jpg\r\n"
              "sSound\t/sound.ogg\r\n"
              "pPNG\t/pic.png\r\n"
              "dDocument\t/doc.pdf\r\n"
              "hA page here\t/page.html\r\n"
              "hThe web\tURL:http://example.org/\r\n"
              "7Search\t/find\r\n"
              "2Phone book\t/cso\tother.example\t105\r\n"
              "3An error\t\terror.host\t1\r\n"
              "8Telnet\t\ttelnet.example\t23\r\n"
              "TTN3270\t\tibm.example\t23\r\n"
              "+Redundant\t/readme.txt\tmirror.example\t70\r\n"
              "1Elsewhere\t/\tother.example\t70\r\n"
              "0Same host, other port\t/readme.txt\t127.0.0.1\t1\r\n"
              "0Read me, named in full\t/readme.txt\t127.0.0.1\t" +
                  p +
                  "\r\n"
                  "1Upper case\t/DOCS/\r\n"
                  "0Catalog\t/DOCS/CATALOG.TXT\r\n"
                  "dA document\t/DOCS/A.DOC\r\n"
                  "0Its lower-case twin\t/DOCS/a.doc\r\n"
                  "0Mixed case\t/DOCS/Mixed.Txt\r\n"
                  "9No extension\t/DOCS/README\r\n");
    writeFile(root / "docs" / "gophermap",
              "1Deeper\t/docs/deeper/\r\n"
              "0Notes\t/docs/notes.txt\r\n"
              "1Up\t/\r\n"
              "1Up to the start\t\t127.0.0.1\t" +
                  p + "\r\n");
    writeFile(root / "\xc3\xbcn\xc3\xaf dir" / "gophermap",
              "0\xc3\x9c file\t/\xc3\xbcn\xc3\xaf dir/\xc3\xbc.txt\r\n");
    writeFile(root / "\xc3\xbcn\xc3\xaf dir" / "\xc3\xbc.txt", "\xc3\xbc\n");
    writeFile(root / "readme.txt", "Read me.\nSecond line.\n");
    writeFile(root / "with blank.txt", "blank\n");
    writeFile(root /
                  "gr\xc3\xbc\xc3\x9f"
                  "e.txt",
              "Gr\xc3\xbc\xc3\x9f"
              "e\n");
    writeFile(root / "latin1.txt", "caf\xe9\n");
    writeFile(root / "crlf.txt", "one\r\ntwo\r\n");
    writeFile(root / "noeol.txt", "no line end");
    writeFile(root / "dot.txt", "before\n.\nafter\n");
    std::mt19937 rng(70);
    auto random = [&](std::size_t n) {
      std::string s(n, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      return s;
    };
    writeFile(root / "big.bin", random(1 << 20));
    for (const char* name : {"file.hqx", "file.zip", "file.uue", "pic.gif",
                             "pic.jpg", "sound.ogg", "pic.png", "doc.pdf"})
      writeFile(root / name, random(3000));
    writeFile(root / "page.html", "<p>here</p>\n");
    writeFile(root / "docs" / "notes.txt", "Notes.\n");
    writeFile(root / "docs" / "deeper" / "x.txt", "x\n");
    writeFile(root / "plain" / "a.txt", "a\n");
    writeFile(root / "plain" / "b.bin", random(5000));
    writeFile(root / "plain" / "sub dir" / "c.txt", "c\n");
  }

  static void readableByAll(const fs::path& root) {
    chmod(root.c_str(), 0755);
    for (const auto& e : fs::recursive_directory_iterator(root))
      chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  }

  TempDir tmp;
  std::vector<int> pids;
};

TEST_F(MirrorRoundTrip, TheCopyServedByGophernicusBrowsesLikeTheOriginal) {
  if (!executable(kGophernicus) || !executable(kSocat))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  chmod(tmp.path.c_str(), 0755);
  const fs::path root = tmp.path / "original", copy = tmp.path / "copy";
  // Neither server adds a footer to its menus: the copy would show the
  // original's and its own, and the original's names the platform in
  // words that change while a new server fills its shared memory.
  const int a = serve(root, testing_support::freeLoopbackPort(), " -nf");
  makeTree(root, a);
  readableByAll(root);
  ASSERT_GT(a, 0);

  const Outcome run =
      runMirror({"-j", "8", "gopher://127.0.0.1:" + std::to_string(a) + "/",
                 copy.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(temporaries(copy), std::vector<std::string>{});
  readableByAll(copy);
  const int b = serve(copy, testing_support::freeLoopbackPort(), " -nf");
  ASSERT_GT(b, 0);

  const Compared compared = compareCopy(a, b);
  EXPECT_EQ(compared.problems, "");
  // The tree's every kind of item, nested menu and file was reached.
  EXPECT_EQ(compared.menus, 8);
  EXPECT_EQ(compared.files, 28);
}

}  // namespace
