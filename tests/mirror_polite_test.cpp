// gopher-mirror's manners and outcomes: robots.txt, the pace of its
// requests, retries, what a failed start leaves behind, and its log lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "examples/mirror/rate.h"
#include "examples/mirror/reporter.h"
#include "examples/mirror/robots.h"
#include "support/mirror_site.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using Reply = MirrorSite::Reply;
using Then = MirrorSite::Then;

const std::string kMirror = GOPHER_MIRROR_PATH;

// A directory of its own under /tmp, removed with all it holds.
struct TempDir {
  testing_support::MirrorTempDir made;
  fs::path path = made.path;
};

Outcome runMirror(const std::vector<std::string>& args) {
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t at = 0, lf; (lf = text.find('\n', at)) != std::string::npos;
       at = lf + 1)
    out.push_back(text.substr(at, lf - at));
  return out;
}

// Every line a run logs is stamped "YYYY/MM/DD HH:MM:SS ".
void expectStamped(const std::string& err) {
  static const std::regex stamp(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
  for (const std::string& line : lines(err))
    EXPECT_TRUE(std::regex_match(line, stamp)) << line;
}

TEST(MirrorRobots, RulesForTheMirrorOrForAnyone) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, bool>> selectors;
    std::optional<long long> delayMs;
  };
  const Case cases[] = {
      {"", {{"/", true}, {"/x", true}}, std::nullopt},
      // Selectors are read as paths: the root's "" as "/".
      {"User-agent: *\nDisallow: /\n",
       {{"/", false}, {"", false}, {"robots.txt", false}},
       std::nullopt},
      {"User-agent: *\nDisallow: /x\n",
       {{"x", false}, {"", true}},
       std::nullopt},
      {"User-agent: *\r\nDisallow: /private\r\nAllow: /private/ok\r\n",
       {{"/private", false},
        {"/private/x", false},
        {"/private/ok.txt", true},
        {"/privately", false},
        {"/public", true}},
       std::nullopt},
      // The mirror's own group wins over "*", whatever their order.
      {"User-agent: *\nDisallow: /\n\nUser-agent: Gopher-Mirror\n"
       "Disallow: /tmp\nCrawl-delay: 2.5\n",
       {{"/", true}, {"/tmp/x", false}},
       2500},
      // Agents named together share the rules; other agents' do not count.
      {"User-agent: other\nUser-agent: gopher-mirror\nDisallow: /a\n"
       "User-agent: *\nDisallow: /b\n",
       {{"/a", false}, {"/b", true}},
       std::nullopt},
      {"User-agent: other\nDisallow: /\n", {{"/", true}}, std::nullopt},
      // An empty Disallow allows everything; comments are passed over.
      {"User-agent: * # all\nDisallow:\nCrawl-delay: x\n",
       {{"/", true}},
       std::nullopt},
      // Wildcards and the end anchor; Allow wins a tie of lengths.
      {"User-agent: *\nDisallow: /*.bin$\nDisallow: /a*z\nAllow: /a*y\n"
       "Disallow: /same\nAllow: /same\n",
       {{"/x.bin", false},
        {"/x.bin.txt", true},
        {"/abz", false},
        {"/aby", true},
        {"/same/x", true}},
       std::nullopt},
      // What a server says when it has no robots.txt holds no rule.
      {"Error: File or directory not found! (null)\r\n",
       {{"/", true}},
       std::nullopt},
      {"3no such selector\t\terror.host\t1\r\n.\r\n",
       {{"/", true}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const mirror::Robots robots = mirror::Robots::parse(c.text);
    for (const auto& [selector, allowed] : c.selectors)
      EXPECT_EQ(robots.allowed(selector), allowed)
          << testing::PrintToString(c.text) << " for " << selector;
    EXPECT_EQ(robots.delay().has_value(), c.delayMs.has_value()) << c.text;
    if (robots.delay() && c.delayMs) {
      EXPECT_EQ(robots.delay()->count(), *c.delayMs) << c.text;
    }
  }
  EXPECT_FALSE(mirror::Robots::none().allowed("/"));
  EXPECT_EQ(
      mirror::Robots::parse("User-agent: *\nDisallow: /p\n").excludedBy("/p/x"),
      "Disallow: /p");
}

class MirrorPolite : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(site.ok());
    port = std::to_string(site.port());
    uri = "gopher://127.0.0.1:" + port + "/";
  }
  std::string local(const std::string& selector) const {
    return selector + "\t127.0.0.1\t" + port + "\r\n";
  }
  void menu(const std::string& selector, const std::string& lines) {
    site.set(selector, Reply{lines + ".\r\n"});
  }
  void file(const std::string& selector, const std::string& bytes) {
    site.set(selector, Reply{bytes});
  }
  std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  MirrorSite site;
  TempDir tmp;
  fs::path dir = tmp.path / "copy";
  std::string port, uri;
};

TEST_F(MirrorPolite, RobotsTxtIsReadFirstAndObeyed) {
  file("robots.txt",
       "User-agent: *\nDisallow: /private\nAllow: /private/ok.txt\n");
  menu("", "0Public\t" + local("/public.txt") + "0Private\t" +
               local("/private/secret.txt") + "0Allowed\t" +
               local("/private/ok.txt") + "1Private menu\t" +
               local("/private/"));
  file("/public.txt", "public");
  file("/private/secret.txt", "secret");
  file("/private/ok.txt", "ok");
  menu("/private/", "0More\t" + local("/private/more.txt"));
  file("/private/more.txt", "more");

  const Outcome run = runMirror({"-wait=0", uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> asked = site.selectors();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), "robots.txt");
  EXPECT_EQ(site.count("/private/secret.txt"), 0u);
  EXPECT_EQ(site.count("/private/"), 0u);
  EXPECT_EQ(site.count("/private/ok.txt"), 1u);
  EXPECT_EQ(site.count("/public.txt"), 1u);
  for (const std::string s : {"/0/private/secret.txt", "/1/private/"})
    EXPECT_NE(run.err.find(uri.substr(0, uri.size() - 1) + s +
                           ": excluded by robots.txt (Disallow: /private), "
                           "not fetched\n"),
              std::string::npos)
        << s << " in " << run.err;
  EXPECT_NE(run.err.find("skipped 2: 2 excluded by robots.txt"),
            std::string::npos)
      << run.err;
  expectStamped(run.err);
  // The excluded item stays pointing at the original.
  EXPECT_NE(readFile(dir / "gophermap")
                .find("0Private\t" + local("/private/secret.txt")),
            std::string::npos);

  // Overridden, with a warning.
  site.clear();
  fs::remove_all(dir);
  const Outcome rude =
      runMirror({"-wait=0", "-ignore-robots", uri, dir.string()});
  EXPECT_EQ(rude.status, 0) << rude.err;
  EXPECT_NE(rude.err.find("warning: robots.txt is not read (-ignore-robots)"),
            std::string::npos)
      << rude.err;
  EXPECT_EQ(site.count("robots.txt"), 0u);
  EXPECT_EQ(site.count("/private/secret.txt"), 1u);
  EXPECT_EQ(site.count("/private/more.txt"), 1u);
}

TEST_F(MirrorPolite, RequestsAreSpacedByTheWaitOrTheCrawlDelay) {
  menu("", "0A\t" + local("/a") + "0B\t" + local("/b") + "0C\t" + local("/c"));
  for (const char* s : {"/a", "/b", "/c"}) file(s, "x");
  struct Case {
    std::string robots;
    std::vector<std::string> flags;
    std::chrono::milliseconds least;
  };
  const Case cases[] = {
      {"", {"-wait=150ms"}, std::chrono::milliseconds(150)},
      {"", {"-wait=300ms", "-random-wait"}, std::chrono::milliseconds(150)},
      {"User-agent: *\nCrawl-delay: 0.2\n",
       {"-wait=0"},
       std::chrono::milliseconds(200)},
      // -j does not shorten the gaps between the starts of requests.
      {"User-agent: *\nCrawl-delay: 0.2\n",
       {"-wait=10ms", "-j", "4"},
       std::chrono::milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags[0] + " " + c.robots);
    file("robots.txt", c.robots);
    site.clear();
    fs::remove_all(dir);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {uri, dir.string()});
    const Outcome run = runMirror(args);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto requests = site.requests();
    ASSERT_EQ(requests.size(), 5u);
    // The server sees each request arrive a little after the mirror sends
    // it, later still on a loaded machine, which shortens the gap after a
    // late one: each gap is held to most of the wait, and the whole run to
    // every wait, less one arrival's delay.
    for (std::size_t i = 1; i < requests.size(); ++i)
      EXPECT_GE(requests[i].at - requests[i - 1].at, c.least * 6 / 10)
          << requests[i].selector;
    EXPECT_GE(requests.back().at - requests.front().at,
              c.least * static_cast<int>(requests.size() - 1) -
                  std::chrono::milliseconds(20));
  }
}

// The wait holds at each server: another server's requests are not held
// back by this one's, and each server's own are spaced by it.
TEST_F(MirrorPolite, TheWaitHoldsAtEachServer) {
  MirrorSite other;
  ASSERT_TRUE(other.ok());
  const std::string b = std::to_string(other.port());
  const auto on = [](const std::string& p, const std::string& s) {
    return s + "\t127.0.0.1\t" + p + "\r\n";
  };
  std::string root;
  for (const char* s : {"/a1", "/a2", "/a3"}) {
    root += "0A\t" + on(port, s);
    file(s, "a");
  }
  for (const char* s : {"/b1", "/b2", "/b3"}) {
    root += "0B\t" + on(b, s);
    other.set(s, Reply{"b"});
  }
  menu("", root);
  other.set("robots.txt", Reply{""});
  const Outcome run =
      runMirror({"-span-hosts", "-wait=300ms", "-j", "2", uri, dir.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto mine = site.requests(), theirs = other.requests();
  ASSERT_EQ(mine.size(), 5u);
  ASSERT_EQ(theirs.size(), 4u);
  for (const auto* requests : {&mine, &theirs})
    for (std::size_t i = 1; i < requests->size(); ++i)
      EXPECT_GE((*requests)[i].at - (*requests)[i - 1].at,
                std::chrono::milliseconds(180))
          << (*requests)[i].selector;
  // The other server's robots.txt is asked for as the start menu is read,
  // not a wait after its request.
  EXPECT_EQ(theirs.front().selector, "robots.txt");
  EXPECT_LT(theirs.front().at - mine[1].at, std::chrono::milliseconds(150));
}

TEST_F(MirrorPolite, AnUnreachableRobotsTxtStopsTheMirror) {
  // The server takes the connection and never answers it.
  site.set("robots.txt", Reply{"", Then::hold});
  menu("", "0A\t" + local("/a"));
  file("/a", "a");
  const Outcome run = runMirror(
      {"-wait=0", "-idle-timeout=300ms", "-retries=1", uri, dir.string()});
  site.release();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(site.count("robots.txt"), 2u);  // one more try after a time-out
  EXPECT_EQ(site.count(""), 0u);
  EXPECT_NE(run.err.find(uri.substr(0, uri.size() - 1) +
                         "/1: robots.txt could not be fetched: read tcp "),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(fs::exists(dir));
  expectStamped(run.err);
}

TEST_F(MirrorPolite, TimeOutsAndResetsAreTriedAgainAndTheRestIsNot) {
  file("robots.txt", "");
  menu("", "0Flaky\t" + local("/flaky") + "0Broken\t" + local("/broken") +
               "0Missing\t" + local("/missing"));
  site.set("/flaky", std::vector<Reply>{
                         {"half", Then::reset}, {"", Then::hold}, {"whole"}});
  site.set("/broken", Reply{"cut", Then::reset});
  const Outcome run = runMirror(
      {"-wait=0", "-idle-timeout=300ms", "-retries=2", uri, dir.string()});
  site.release();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(site.count("/flaky"), 3u);
  EXPECT_EQ(site.count("/broken"), 3u);
  // An error reply is no failure to try again.
  EXPECT_EQ(site.count("/missing"), 1u);
  EXPECT_NE(run.err.find("/0/broken: read tcp"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("; trying again\n"), std::string::npos) << run.err;
  expectStamped(run.err);
}

TEST_F(MirrorPolite, AFailedStartExitsOneAndLeavesNoDirectory) {
  struct Case {
    std::string name;
    std::function<void()> script;
    std::string uri;  // empty: the site's root
    std::string message;
  };
  const int closed = [] {
    TempDir unused;
    return testing_support::freeLoopbackPort();
  }();
  const std::string nowhere =
      "gopher://127.0.0.1:" + std::to_string(closed) + "/";
  const Case cases[] = {
      {"refused", [] {}, nowhere,
       "gopher://127.0.0.1:" + std::to_string(closed) +
           "/1: robots.txt could not be fetched: dial tcp 127.0.0.1:" +
           std::to_string(closed) + ": connect: connection refused"},
      {"error menu",
       [&] {
         file("robots.txt", "");
         menu("",
              "3Error: File or directory not found! (null)\tTITLE\tnull."
              "host\t1\r\n");
       },
       "",
       "/1: the server answered with an error: \"Error: File or directory "
       "not found! (null)\""},
      {"error text",
       [&] {
         file("robots.txt", "");
         file("", "Error: File or directory not found! (null)\r\n");
       },
       "",
       "/1: the server answered with an error: \"Error: File or directory "
       "not found! (null)\""},
      {"robots",
       [&] {
         file("robots.txt", "User-agent: *\nDisallow: /\n");
         site.set("/", Reply{".\r\n"});
       },
       uri + "1/x", "/1/x: excluded by robots.txt (Disallow: /)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.script();
    const std::string start = c.uri.empty() ? uri : c.uri;
    const Outcome run = runMirror({"-wait=0", start, dir.string()});
    EXPECT_EQ(run.status, 1) << run.err;
    const std::vector<std::string> said = lines(run.err);
    ASSERT_FALSE(said.empty());
    const std::string want = c.message[0] == '/'
                                 ? uri.substr(0, uri.size() - 1) + c.message
                                 : c.message;
    EXPECT_EQ(said.back().substr(20), want) << run.err;
    EXPECT_EQ(run.err.find("mirrored"), std::string::npos) << run.err;
    expectStamped(run.err);
    EXPECT_FALSE(fs::exists(dir));
  }
  // A directory that was there stays, with what it held.
  fs::create_directories(dir);
  std::ofstream(dir / "keep") << "mine";
  const Outcome run = runMirror({"-wait=0", nowhere, dir.string()});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(readFile(dir / "keep"), "mine");
}

TEST_F(MirrorPolite, TheByteRateBoundsTheRun) {
  file("robots.txt", "");
  menu("", "9Big\t" + local("/big.bin"));
  file("/big.bin", std::string(300 * 1024, 'b'));
  const auto begun = std::chrono::steady_clock::now();
  const Outcome run =
      runMirror({"-wait=0", "-limit-rate", "100k", uri, dir.string()});
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(run.status, 0) << run.err;
  // A second's worth at once, then 200 KiB at 100 KiB a second.
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_EQ(readFile(dir / "big.bin").size(), 300u * 1024);
}

TEST_F(MirrorPolite, ConnectionsAtOnceShareOneThread) {
  file("robots.txt", "");
  std::string root;
  for (int i = 0; i < 12; ++i) {
    const std::string s = "/held" + std::to_string(i);
    root += "0Held\t" + local(s);
    site.set(s, Reply{"", Then::hold});
  }
  menu("", root);
  const std::string log = (tmp.path / "run.log").string();
  const int pid = testing_support::startProgram(
      {kMirror, "-wait=0", "-j", "12", uri, dir.string()}, log);
  ASSERT_GT(pid, 0);
  // All twelve are in flight at once...
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(site.awaitRequest("/held" + std::to_string(i)));
  // ...and the process has a thread for the signals, one for the crawl,
  // its main thread and the store's three, whatever -j says.
  std::size_t threads = 0;
  for (const auto& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)e;
    ++threads;
  }
  EXPECT_LE(threads, 6u);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  site.release();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << readFile(log);
}

TEST(MirrorReporter, TheStatusLineShowsTheTimeSoFar) {
  mirror::Tally tally;
  tally.menus = 3;
  tally.menusDone = 1;
  tally.files = 10;
  tally.filesDone = 4;
  tally.filesFailed = 1;
  tally.bytes = 2048;
  mirror::Reporter reporter(tally, false);
  const std::string status = reporter.status();
  EXPECT_TRUE(std::regex_match(
      status, std::regex(R"(0s: menus 1 done 2 queued, files 4 done 5 queued, )"
                         R"(2\.0 KiB at .*/s, 1 failed)")))
      << status;
  using std::chrono::seconds;
  EXPECT_EQ(mirror::showElapsed(seconds(59)), "59s");
  EXPECT_EQ(mirror::showElapsed(seconds(65)), "1m05s");
  EXPECT_EQ(mirror::showElapsed(seconds(7390)), "2h03m10s");
}

TEST(MirrorRate, TheByteRateHoldsOverASecondsBurst) {
  mirror::Rate rate(100'000);
  const auto begun = std::chrono::steady_clock::now();
  // A second's worth is due at once, what comes after it at the rate.
  EXPECT_LE(rate.due(100'000), begun + std::chrono::milliseconds(50));
  EXPECT_GE(rate.due(50'000), begun + std::chrono::milliseconds(450));
  EXPECT_GE(rate.due(100'000), begun + std::chrono::milliseconds(1450));
  // Without a rate nothing waits.
  mirror::Rate free(0);
  EXPECT_LE(free.due(1'000'000'000), std::chrono::steady_clock::now());
}

}  // namespace
