// gopher-mirror's scope: below the start, patterns, types, caps, other
// names of the same server; the summary counts what was left out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "support/fixtures.h"
#include "support/mirror_site.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using Reply = MirrorSite::Reply;

const std::string kMirror = GOPHER_MIRROR_PATH;

// Puts the shared flags ahead of the test's own in its by-value copy of the arguments. One
// connection makes the order of fetches predictable, which cases such as "-max-files 2" need to
// name the exact two files fetched. A test that varies -j calls runProgram itself.
Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), {"-wait=0", "-j", "1"});
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

// A missing file yields the text "<missing>", so a comparison can tell it from an empty one and
// the failure message shows it. Binary mode keeps the "\r\n" line ends that the expected
// gophermaps spell out.
std::string readFile(const fs::path& p) {
  if (!fs::exists(p)) return "<missing>";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets a fresh loopback site and temporary directory. The site plays the server being
// mirrored and records what was asked of it, so a test can check both the copy on disk and the
// requests that made it.
class MirrorScope : public testing::Test {
 protected:
  // The empty robots.txt sets no rules, so what a run leaves out comes from its options or from
  // the menus' hosts. A fatal failure here makes gtest skip the test body, so port and uri are
  // filled in whenever a body runs.
  void SetUp() override {
    ASSERT_TRUE(site.ok());
    port = std::to_string(site.port());
    uri = "gopher://127.0.0.1:" + port + "/";
    site.set("robots.txt", Reply{""});
  }
  // Builds the tail of a menu line, after the type, the display text and a tab: at("localhost",
  // "/a") gives "/a", "localhost" and the site's port, separated by tabs and ended by CRLF.
  std::string at(const std::string& host, const std::string& selector) const {
    return selector + "\t" + host + "\t" + port + "\r\n";
  }
  // Serves three menus and six files, nine selectors in all, a total that the alias test relies
  // on. The host is just the name written in the menu lines; the same site answers whatever it
  // says. /about.txt is linked from two menus, so the expected counts also show that an item is
  // counted once.
  void tree(const std::string& host) {
    site.set("",
             Reply{"0About\t" + at(host, "/about.txt") + "9Bin\t" +
                   at(host, "/data.bin") + "IImage\t" + at(host, "/pic.jpg") +
                   "1Phlog\t" + at(host, "/phlog/") + ".\r\n"});
    site.set("/phlog/", Reply{"0Post 1\t" + at(host, "/phlog/1.txt") +
                              "0Post 2\t" + at(host, "/phlog/2.txt") +
                              "1Old\t" + at(host, "/phlog/old/") + "0Up\t" +
                              at(host, "/about.txt") + ".\r\n"});
    site.set("/phlog/old/",
             Reply{"0Ancient\t" + at(host, "/phlog/old/0.txt") + ".\r\n"});
    for (const char* f : {"/about.txt", "/phlog/1.txt", "/phlog/2.txt",
                          "/phlog/old/0.txt", "/pic.jpg"})
      site.set(f, Reply{std::string("bytes of ") + f});
    // Exactly 100 bytes, one more than the "-max-file-size 99" case allows, while the other files
    // are about 20 bytes each.
    site.set("/data.bin", Reply{std::string(100, 'b')});
  }
  // A set drops the order of requests and any repeats, so a test that cares about either has to
  // use the site's selectors() or count().
  std::set<std::string> asked() {
    std::set<std::string> out;
    for (const std::string& s : site.selectors())
      if (s != "robots.txt") out.insert(s);
    return out;
  }

  MirrorSite site;
  testing_support::MirrorTempDir made;
  // Must stay declared after made, because members are initialised in order of declaration and
  // this one reads made.path. It names a folder inside the temporary directory, which lets a test
  // delete the whole copy between runs.
  fs::path dir = fs::path(made.path) / "copy";
  std::string port, uri;
};

TEST_F(MirrorScope, EachOptionLeavesOutWhatItSays) {
  tree("127.0.0.1");
  const std::set<std::string> menus = {"", "/phlog/", "/phlog/old/"};
  struct Case {
    std::vector<std::string> flags;
    std::string start;  // after the URI's "/"; empty: the root
    std::set<std::string> fetched;
    std::string skipped;  // the summary's line, after its stamp
  };
  // The counts are of items seen and refused, not of all that lies beneath them: excluding
  // "/phlog/old*" skips 1, as the menu that lists 0.txt is not read. Menus are fetched under
  // -include and -types 0 although they match neither, or the files below could not be found.
  // "-max-bytes 1" still takes one file, since the budget is unspent when it starts, and skips the
  // other five.
  const Case cases[] = {
      {{"-no-parent"},
       "1/phlog/",
       {"/phlog/", "/phlog/old/", "/phlog/1.txt", "/phlog/2.txt",
        "/phlog/old/0.txt"},
       "skipped 1: 1 out of scope"},
      {{"-include", "*.txt"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/phlog/1.txt",
        "/phlog/2.txt", "/phlog/old/0.txt"},
       "skipped 2: 2 out of scope"},
      {{"-exclude", "/phlog/old*"},
       "",
       {"", "/phlog/", "/about.txt", "/data.bin", "/pic.jpg", "/phlog/1.txt",
        "/phlog/2.txt"},
       "skipped 1: 1 out of scope"},
      // Repeated patterns add up.
      {{"-include", "*.txt", "-include", "/data.bin"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/phlog/1.txt",
        "/phlog/2.txt", "/phlog/old/0.txt", "/data.bin"},
       "skipped 1: 1 out of scope"},
      {{"-exclude", "/phlog/old*", "-exclude", "*.[bj][ip][ng]"},
       "",
       {"", "/phlog/", "/about.txt", "/phlog/1.txt", "/phlog/2.txt"},
       "skipped 3: 3 out of scope"},
      // Combined, each leaves out what it says.
      {{"-no-parent", "-exclude", "*/old/*"},
       "1/phlog/",
       {"/phlog/", "/phlog/1.txt", "/phlog/2.txt"},
       "skipped 2: 2 out of scope"},
      {{"-include", "*.txt", "-exclude", "/phlog/*"},
       "",
       {"", "/about.txt"},
       "skipped 3: 3 out of scope"},
      {{"-types", "0I", "-max-files", "2"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/pic.jpg"},
       "skipped 4: 1 out of scope, 3 over a cap"},
      {{"-types", "0"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/phlog/1.txt",
        "/phlog/2.txt", "/phlog/old/0.txt"},
       "skipped 2: 2 out of scope"},
      {{"-exclude-types", "9I1"},
       "",
       {"", "/about.txt"},
       "skipped 3: 3 out of scope"},
      {{"-max-files", "2"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/data.bin"},
       "skipped 4: 4 over a cap"},
      {{"-max-bytes", "1"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt"},
       "skipped 5: 5 over a cap"},
      {{"-max-file-size", "99"},
       "",
       {"", "/phlog/", "/phlog/old/", "/about.txt", "/data.bin", "/pic.jpg",
        "/phlog/1.txt", "/phlog/2.txt", "/phlog/old/0.txt"},
       "skipped 1: 1 over a cap"},
  };
  // The case with -max-file-size has to stay last: its copy is left on disk, and the check on
  // data.bin after the loop reads it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0]);
    fs::remove_all(dir);
    // Forgets the recorded requests so that asked() covers this run alone. The replies set by
    // tree() stay, as they are set once for all the cases.
    site.clear();
    std::vector<std::string> args = c.flags;
    // A start of "1/phlog/" gives a URI ending in "/1/phlog/", where the 1 is the item type and
    // the selector asked for is "/phlog/".
    args.insert(args.end(), {uri + c.start, dir.string()});
    const Outcome run = runMirror(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(asked(), c.fetched);
    // The newline pins the end of the summary: "skipped 1: 1 out of scope" would not match a line
    // that went on with ", 3 over a cap".
    EXPECT_NE(run.err.find(" " + c.skipped + "\n"), std::string::npos)
        << run.err;
  }
  // What was left out stays pointing at the original; a file over the
  // size cap is not kept.
  EXPECT_EQ(readFile(dir / "data.bin"), "<missing>");
  fs::remove_all(dir);
  ASSERT_EQ(runMirror({"-exclude", "/phlog/old*", uri, dir.string()}).status,
            0);
  // Lines for mirrored items lose their host and port and get a selector from the root of the
  // copy, even "Up", which leaves the folder. The excluded menu keeps its full original line, and
  // the closing "." is not stored.
  EXPECT_EQ(readFile(dir / "phlog" / "gophermap"),
            "0Post 1\t/phlog/1.txt\r\n0Post 2\t/phlog/2.txt\r\n1Old\t" +
                at("127.0.0.1", "/phlog/old/") + "0Up\t/about.txt\r\n");
}

// The budget is checked before a file starts, not while it arrives. After three files 3000 of 3072
// bytes are used, so a fourth begins and one connection ends at exactly 4. With four connections,
// others may be in flight as the budget runs out, so 4 to 7 files pass the bounds below.
TEST_F(MirrorScope, TheByteBudgetHoldsToAFileInFlightPerConnection) {
  // Twenty files of 1,000 bytes, and a budget of 3 KiB.
  std::string menu;
  for (int i = 0; i < 20; ++i) {
    const std::string s = "/f" + std::to_string(i);
    menu += "9File\t" + at("127.0.0.1", s);
    site.set(s, Reply{std::string(1000, 'x')});
  }
  site.set("", Reply{menu + ".\r\n"});
  for (const int jobs : {1, 4}) {
    SCOPED_TRACE(jobs);
    fs::remove_all(dir);
    site.clear();
    const Outcome run =
        testing_support::runProgram(kMirror, "gopher-mirror",
                                    {"-wait=0", "-j", std::to_string(jobs),
                                     "-max-bytes", "3k", uri, dir.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    std::size_t stored = 0;
    const std::string map = readFile(dir / "gophermap");
    for (int i = 0; i < 20; ++i) {
      const std::string s = "/f" + std::to_string(i);
      // The leading slash has to go: joining a path with an absolute one such as "/f0" discards
      // the left side, and the test would look in the root of the file system.
      if (fs::exists(dir / s.substr(1))) {
        ++stored;
        EXPECT_NE(map.find("9File\t" + s + "\r\n"), std::string::npos) << s;
      } else {
        // Left out: its line points at the original.
        EXPECT_NE(map.find("9File\t" + at("127.0.0.1", s)), std::string::npos)
            << s;
      }
    }
    EXPECT_GE(stored * 1000, 3072u);
    EXPECT_LE(stored * 1000, 3072u + 1000u * jobs);
    // Holds when each stored file was asked for once and no file was fetched only to be thrown
    // away.
    EXPECT_EQ(site.selectors().size(), stored + 2);  // robots.txt, the menu
    EXPECT_NE(run.err.find("skipped " + std::to_string(20 - stored) + ": " +
                           std::to_string(20 - stored) + " over a cap\n"),
              std::string::npos)
        << run.err;
    // The size is compared in whole units of 1024 bytes, rounded down: 4 files give 3 and 7 give
    // 6. The search ends at the point, so the digits after it are left open.
    EXPECT_NE(run.err.find(" and " + std::to_string(stored) + " files, " +
                           std::to_string(stored * 1000 / 1024) + "."),
              std::string::npos)
        << run.err;
  }
}

TEST_F(MirrorScope, ASpannedServerWhoseRobotsTxtFailsIsAFailure) {
  // The test starts no server on this port, so the connection for robots.txt is expected to fail
  // at the dial. The one failure counts once, while both items that depend on it are counted as
  // skipped.
  const std::string dead = std::to_string(testing_support::freeLoopbackPort());
  site.set("", Reply{"0Elsewhere\t/x.txt\t127.0.0.1\t" + dead +
                     "\r\n1There too\t/\t127.0.0.1\t" + dead + "\r\n0Here\t" +
                     at("127.0.0.1", "/here") + ".\r\n"});
  site.set("/here", Reply{"here"});
  const Outcome run =
      runMirror({"-span-hosts", "-retries=0", uri, dir.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  const std::string server = "127.0.0.1:" + dead;
  EXPECT_NE(run.err.find(" " + server +
                         ": its robots.txt could not be fetched: dial tcp "),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("; nothing there is fetched\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(", 1 failed\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("skipped 2: 2 on servers whose robots.txt failed\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find(" 1 server of which nothing was mirrored:\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("   " + server + ": its robots.txt could not be "),
            std::string::npos)
      << run.err;
  // A robots.txt that could not be fetched must not be reported as one that forbids the items.
  EXPECT_EQ(run.err.find("excluded by robots.txt"), std::string::npos)
      << run.err;
  EXPECT_EQ(readFile(dir / "gophermap"), "0Elsewhere\t/x.txt\t127.0.0.1\t" +
                                             dead +
                                             "\r\n1There too\t/\t127.0.0.1\t" +
                                             dead + "\r\n0Here\t/here\r\n");
}

TEST_F(MirrorScope, ServerNamedOtherwiseIsFoundAndAliased) {
  // The menus name the server "localhost"; the mirror starts at its
  // address.
  tree("localhost");
  Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("warning: every item of the start menu (4 lines: "
                         "1, 2, 3, 4) names localhost on port " +
                         port +
                         ", not 127.0.0.1: if that is another name of this "
                         "server, -alias localhost mirrors it\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("skipped 4: 4 on other hosts"), std::string::npos)
      << run.err;
  EXPECT_EQ(asked(), std::set<std::string>{""});

  // The alias is matched without regard to case and may carry a port. It comes second in a
  // comma-separated list, which shows that each name in the list is used.
  for (const std::string& alias :
       std::vector<std::string>{"localhost", "LOCALHOST:" + port}) {
    SCOPED_TRACE(alias);
    fs::remove_all(dir);
    site.clear();
    run = runMirror({"-alias", "other.example," + alias, uri, dir.string()});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
    EXPECT_EQ(asked().size(), 9u);
    EXPECT_EQ(readFile(dir / "phlog" / "old" / "0.txt"),
              "bytes of /phlog/old/0.txt");
    EXPECT_EQ(readFile(dir / "gophermap"),
              "0About\t/about.txt\r\n9Bin\t/data.bin\r\nIImage\t/pic.jpg\r\n"
              "1Phlog\t/phlog/\r\n");
  }
  // With -alias given, whatever it names, the run does not second-guess it.
  fs::remove_all(dir);
  run = runMirror({"-alias", "other.example", uri, dir.string()});
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  // One line naming another host counts as one line, and says which.
  fs::remove_all(dir);
  // The second line has one field too many, so "/x" lands where the host belongs. The "i" line is
  // information and is not counted as an item, yet it keeps its place in the numbering: hence "1
  // line: 2".
  site.set("", Reply{"iWelcome\t\terror.host\t1\r\n0Shifted\t\t/x\t" + port +
                     "\t" + port + "\r\n.\r\n"});
  run = runMirror({uri, dir.string()});
  EXPECT_NE(run.err.find("warning: every item of the start menu (1 line: 2) "
                         "names /x on port "),
            std::string::npos)
      << run.err;
  tree("localhost");
  // Another port is another server.
  fs::remove_all(dir);
  site.clear();
  run = runMirror({"-alias", "localhost:1", uri, dir.string()});
  EXPECT_EQ(asked(), std::set<std::string>{""});
  const Outcome bad = runMirror({"-alias", "localhost:x", uri, dir.string()});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err.substr(0, bad.err.find('\n')),
            "-alias localhost:x: not HOST[:PORT]");
}

TEST_F(MirrorScope, OtherServersAreSpannedOnRequestEachInAFolder) {
  MirrorSite other;
  ASSERT_TRUE(other.ok());
  const std::string b = std::to_string(other.port());
  const auto on = [](const std::string& p, const std::string& s) {
    return s + "\t127.0.0.1\t" + p + "\r\n";
  };
  site.set("", Reply{"0A file\t" + on(port, "/a.txt") + "1Other\t" +
                     on(b, "/") + "0B file\t" + on(b, "/b.txt") +
                     "hWeb\tURL:http://example.org/\th\t70\r\n.\r\n"});
  site.set("/a.txt", Reply{"a"});
  other.set("robots.txt", Reply{"User-agent: *\nDisallow: /private\n"});
  other.set("/", Reply{"0Back home\t" + on(port, "/a.txt") + "0Own\t" +
                       on(b, "/own.txt") + "0Private\t" +
                       on(b, "/private.txt") + ".\r\n"});
  other.set("/b.txt", Reply{"b"});
  other.set("/own.txt", Reply{"own"});

  // Without -span-hosts the second server must not be contacted at all, not even for its
  // robots.txt. The "URL:" line is not among the 2 skipped.
  Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("skipped 2: 2 on other hosts"), std::string::npos)
      << run.err;
  EXPECT_TRUE(other.selectors().empty());

  fs::remove_all(dir);
  site.clear();
  run = runMirror({"-span-hosts", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string folder = "127.0.0.1:" + b;
  EXPECT_EQ(readFile(dir / "gophermap"),
            "0A file\t/a.txt\r\n1Other\t/" + folder + "/\r\n0B file\t/" +
                folder + "/b.txt\r\nhWeb\tURL:http://example.org/\th\t70\r\n");
  // "Disallow: /private" is a prefix rule, so it covers /private.txt, whose line keeps its
  // original host and port. The way back home leads to the copy's root, not into this folder.
  EXPECT_EQ(readFile(dir / folder / "gophermap"),
            "0Back home\t/a.txt\r\n0Own\t/" + folder +
                "/own.txt\r\n0Private\t" + on(b, "/private.txt"));
  EXPECT_EQ(readFile(dir / folder / "own.txt"), "own");
  EXPECT_EQ(readFile(dir / folder / "b.txt"), "b");
  // Each server's robots.txt first, once; what it excludes is left out.
  const auto asked = other.selectors();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "robots.txt");
  EXPECT_EQ(other.count("robots.txt"), 1u);
  EXPECT_EQ(other.count("/private.txt"), 0u);
  // Both servers' menus link to /a.txt, yet it is fetched once.
  EXPECT_EQ(site.count("/a.txt"), 1u);
}

TEST_F(MirrorScope, ASilentRobotsTxtElsewhereHoldsUpOnlyItsOwnServer) {
  MirrorSite other;
  ASSERT_TRUE(other.ok());
  const std::string b = std::to_string(other.port());
  // The other server takes the connection for its robots.txt and answers
  // nothing until released.
  other.set("robots.txt", Reply{"", MirrorSite::Then::hold});
  other.set("/o.txt", Reply{"o"});
  std::string menu = "0Elsewhere\t/o.txt\t127.0.0.1\t" + b + "\r\n";
  for (const std::string f : {"/f1", "/f2", "/f3"}) {
    menu += "0File\t" + at("127.0.0.1", f);
    site.set(f, Reply{"bytes of " + f});
  }
  site.set("", Reply{menu + "1Sub\t" + at("127.0.0.1", "/sub/") + ".\r\n"});
  site.set("/sub/", Reply{"0Deep\t" + at("127.0.0.1", "/deep") + ".\r\n"});
  site.set("/deep", Reply{"deep"});

  // With one connection, and a time-out far beyond the test's waits.
  testing_support::Running mirror(kMirror, "gopher-mirror",
                                  {"-wait=0", "-j", "1", "-idle-timeout=120s",
                                   "-span-hosts", uri, dir.string()},
                                  testing_support::Streams{});
  // /deep is found only through /sub/, so its request shows that the crawl of the start's server
  // went on past the first menu while the single connection allowed had a silent server to deal
  // with.
  const bool deep = site.awaitRequest("/deep");
  const bool asked = other.awaitRequest("robots.txt");
  // The time and the count must be taken before release(), as the other server may be asked for
  // /o.txt at once afterwards. The release and the wait come before the assertions, so a failed
  // one does not return with the mirror still held up.
  const auto released = std::chrono::steady_clock::now();
  const std::size_t early = other.count("/o.txt");
  other.release();
  const Outcome run = mirror.wait();
  ASSERT_TRUE(deep) << "the start's server waited for the other's robots.txt";
  EXPECT_TRUE(asked);
  EXPECT_EQ(run.status, 0) << run.err;
  // Its own item waited for it; every fetch of the start's came before.
  EXPECT_EQ(early, 0u);
  for (const auto& r : site.requests()) EXPECT_LT(r.at, released) << r.selector;
  EXPECT_EQ(other.count("robots.txt"), 1u);
  EXPECT_EQ(other.count("/o.txt"), 1u);
  const std::string folder = "127.0.0.1:" + b;
  EXPECT_EQ(readFile(dir / folder / "o.txt"), "o");
  EXPECT_EQ(readFile(dir / "gophermap"),
            "0Elsewhere\t/" + folder +
                "/o.txt\r\n0File\t/f1\r\n0File\t/f2\r\n0File\t/f3\r\n1Sub\t/"
                "sub/\r\n");
}

TEST_F(MirrorScope, WhatARobotsTxtElsewhereExcludesStaysOnThatServer) {
  MirrorSite other;
  ASSERT_TRUE(other.ok());
  const std::string b = std::to_string(other.port());
  other.set("robots.txt", Reply{"User-agent: *\nDisallow: /no\n"});
  other.set("/yes.txt", Reply{"yes"});
  // Kept as a variable because the same bytes are expected back in the copy: "Disallow: /no"
  // covers /no.txt by prefix, and an excluded line is stored as it was served.
  const std::string no = "0No\t/no.txt\t127.0.0.1\t" + b + "\r\n";
  site.set("", Reply{"0Yes\t/yes.txt\t127.0.0.1\t" + b + "\r\n" + no +
                     "0Here\t" + at("127.0.0.1", "/here") + ".\r\n"});
  site.set("/here", Reply{"here"});
  const Outcome run = runMirror({"-span-hosts", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string folder = "127.0.0.1:" + b;
  // The start menu's copy waited for the other's rules before its lines
  // were written: the excluded one points at the original.
  EXPECT_EQ(readFile(dir / "gophermap"),
            "0Yes\t/" + folder + "/yes.txt\r\n" + no + "0Here\t/here\r\n");
  EXPECT_EQ(other.count("/no.txt"), 0u);
  EXPECT_EQ(readFile(dir / folder / "yes.txt"), "yes");
}

}  // namespace
