// A proxy's password in no message: MaskPassword over the forms a proxy URI
// takes, every program given such URIs where its messages would quote
// them, and the mirror's password taken from a file or the environment
// instead of its command line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "gopher/gopher.h"
#include "support/microsocks.h"
#include "support/mirror_site.h"
#include "support/process.h"
#include "support/server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;

const std::string kClient = GOPHER_CLIENT_PATH;
const std::string kMirror = GOPHER_MIRROR_PATH;
const std::string kGateway = GOPHER_HTTP_PATH;
constexpr std::string_view kSecret = "hunter2";

TEST(MaskPassword, HidesThePasswordOfEveryForm) {
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"socks5h://user:hunter2@127.0.0.1:9050",
       "socks5h://user:xxxxx@127.0.0.1:9050"},
      {"SOCKS5://user:hunter2@h:1", "SOCKS5://user:xxxxx@h:1"},
      // The password runs to the last '@', whatever it holds.
      {"socks5://user:hun/ter2@h", "socks5://user:xxxxx@h"},
      {"socks5://user:hun?ter2@h", "socks5://user:xxxxx@h"},
      {"socks5://user:hun#ter2@h", "socks5://user:xxxxx@h"},
      {"socks5://user:hun@ter2@h", "socks5://user:xxxxx@h"},
      {"socks5://user:hun:ter2@h", "socks5://user:xxxxx@h"},
      {"socks5://user:hun%2Fter2@[::1]:1080", "socks5://user:xxxxx@[::1]:1080"},
      {"socks5://user:@h", "socks5://user:xxxxx@h"},
      {"socks5://us%3Aer:hunter2@h", "socks5://us%3Aer:xxxxx@h"},
      // Without the scheme's "//", all before the '@' may be credentials.
      {"socks5:user:hunter2@h", "socks5:xxxxx@h"},
      {"socks5:user:hun//ter2@h", "socks5:xxxxx@h"},
      {"user:hunter2@h", "user:xxxxx@h"},
      {"//user:hunter2@h", "//user:xxxxx@h"},
      // No password: as it was.
      {"socks5://user@127.0.0.1:1080", "socks5://user@127.0.0.1:1080"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5://[::1]:1080", "socks5://[::1]:1080"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(gopher::MaskPassword(c.uri), c.want);
}

// A proxy URI in every place a program's message might quote it: the
// flag parser's refusals in each program, the mirror's own check of
// -proxy, and the library's refusals and failures as the mirror reports
// them. Nowhere does the password show; where a message quotes the URI,
// it does so masked.
TEST(ProxyPassword, AppearsInNoProgramsMessage) {
  testing_support::MirrorTempDir tmp;
  const std::string dir = tmp.path + "/copy";
  // Nothing listens on port 1: the proxy refuses at once.
  const std::string start = "gopher://127.0.0.1:1/1/";
  const std::vector<std::string> forms = {
      "SOCKS5://user:hunter2@127.0.0.1:1",
      "socks5h://user:hunter2/x@127.0.0.1:1",
      "socks5://user:hunter2?x@127.0.0.1:1",
      "socks5://user:hunter2#x@127.0.0.1:1",
      "socks5://user:hunter2@x@127.0.0.1:1",
      "http://user:hunter2@127.0.0.1:1",
      "socks5:user:hunter2@127.0.0.1:1",
      "socks5://user:hunter2@127.0.0.1:0",
      "socks5://user:hunter2@a b:1",
      "socks5://user:hunter2@127.0.0.1:1/x",
  };
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string want;  // in standard error; the masked form where quoted
  };
  std::vector<Case> cases;
  for (const std::string& form : forms) {
    const std::string shown = gopher::MaskPassword(form);
    cases.push_back(
        {kMirror, {"-wait=0", "-retries=0", "-proxy", form, start, dir}, ""});
    for (const std::string& program : {kClient, kMirror, kGateway}) {
      cases.push_back({program, {"---proxy=" + form}, "---proxy=" + shown});
      cases.push_back({program, {"-" + form}, "-" + shown});
    }
    // The mirror says what a value needs, quoting it as given (masked).
    cases.push_back(
        {kMirror, {"-j=" + form, start, dir}, "-j " + shown + ": not a"});
    cases.push_back({kGateway, {"-max-conns", form}, gopher::Quote(shown)});
    cases.push_back({kClient, {"-json=" + form}, gopher::Quote(shown)});
  }
  cases.push_back({kMirror,
                   {"-proxy=http://user:hunter2@p:1", start, dir},
                   R"(invalid value "http://user:xxxxx@p:1" for flag -proxy)"});
  cases.push_back({kMirror,
                   {"-wait=0", "-retries=0",
                    "-proxy=SOCKS5://user:hunter2/x@127.0.0.1:0", start, dir},
                   R"(proxy "SOCKS5://user:xxxxx@127.0.0.1:0": invalid port)"});
  cases.push_back({kMirror,
                   {"-wait=0", "-retries=0",
                    "-proxy=SOCKS5://user:hunter2@127.0.0.1:1", start, dir},
                   "socks5 proxy 127.0.0.1:1: connect: connection refused"});
  for (const Case& c : cases) {
    std::string trace = fs::path(c.program).filename().string();
    for (const std::string& a : c.args) trace += " " + a;
    SCOPED_TRACE(trace);
    fs::remove_all(dir);
    const Outcome run = testing_support::runProgram(
        c.program, fs::path(c.program).filename().string(), c.args);
    EXPECT_EQ(run.signal, 0);
    EXPECT_NE(run.status, 0);
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find(kSecret), std::string::npos) << run.out;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
  }
}

// The mirror's -proxy names the user; the password comes from
// -proxy-password-file or GOPHER_PROXY_PASSWORD, off the command line.
TEST(ProxyPassword, TheMirrorTakesItFromAFileOrTheEnvironment) {
  const std::string password = "hunter2 /?#@%:x";
  testing_support::Microsocks proxy("127.0.0.1", {}, "gopher", password);
  if (!proxy.ok()) GTEST_SKIP() << proxy.why();
  testing_support::SiteServer site;
  ASSERT_TRUE(site.ok());
  const std::string port = std::to_string(site.port());
  site.set("", {"0Notes\t/notes.txt\t127.0.0.1\t" + port + "\r\n.\r\n"});
  site.set("/notes.txt", {"the notes"});
  const std::string start = "gopher://127.0.0.1:" + port + "/1";
  const std::string at = "@127.0.0.1:" + std::to_string(proxy.port());
  testing_support::MirrorTempDir tmp;
  const std::string dir = tmp.path + "/copy";
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(tmp.path + "/" + name, std::ios::binary) << text;
    return tmp.path + "/" + name;
  };
  const std::string right = write("right", password + "\r\nignored\n");
  const std::string wrong = write("wrong", "hunter3\n");
  const std::string empty = write("empty", "\n");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::vector<std::string> env;
    int status;
    std::string want;  // in standard error
  } cases[] = {
      {"file",
       {"-proxy=socks5://gopher" + at, "-proxy-password-file", right},
       {},
       0,
       "mirrored 1 menus and 1 files"},
      {"unescaped in the URI, but for its '%'",
       {"-proxy=socks5://gopher:hunter2 /?#@%25:x" + at},
       {},
       0,
       "mirrored 1 menus and 1 files"},
      {"environment",
       {"-proxy=socks5h://gopher" + at},
       {"GOPHER_PROXY_PASSWORD=" + password},
       0,
       "mirrored 1 menus and 1 files"},
      {"the file before the environment",
       {"-proxy=socks5://gopher" + at, "-proxy-password-file=" + right},
       {"GOPHER_PROXY_PASSWORD=hunter3"},
       0,
       "mirrored 1 menus and 1 files"},
      {"the URI's own before the environment",
       {"-proxy=socks5://gopher:hunter3" + at},
       {"GOPHER_PROXY_PASSWORD=" + password},
       1,
       ": authentication failed"},
      {"a wrong one",
       {"-proxy=socks5://gopher" + at, "-proxy-password-file", wrong},
       {},
       1,
       "socks5 proxy 127.0.0.1:" + std::to_string(proxy.port()) +
           ": authentication failed"},
      {"no file",
       {"-proxy=socks5://gopher" + at, "-proxy-password-file=/nonexistent"},
       {},
       2,
       "-proxy-password-file /nonexistent: open: no such file or directory\n"},
      {"an empty first line",
       {"-proxy=socks5://gopher" + at, "-proxy-password-file=" + empty},
       {},
       2,
       "-proxy-password-file " + empty + ": its first line is empty\n"},
      {"two passwords",
       {"-proxy=socks5://gopher:hunter3" + at, "-proxy-password-file=" + right},
       {},
       2,
       "-proxy-password-file: the -proxy URI has a password\n"},
      {"no user",
       {"-proxy=socks5://127.0.0.1:1", "-proxy-password-file=" + right},
       {},
       2,
       "-proxy-password-file: the -proxy URI names no user "
       "(socks5h://USER@HOST:PORT)\n"},
      {"no proxy",
       {"-proxy-password-file=" + right},
       {},
       2,
       "-proxy-password-file: no -proxy to give it to\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    std::vector<std::string> args = {"-wait=0", "-retries=0"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {start, dir});
    testing_support::Streams streams;
    streams.env = c.env;
    const Outcome run =
        testing_support::runProgram(kMirror, "gopher-mirror", args, streams);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(kSecret), std::string::npos) << run.err;
    if (c.status == 0) {
      std::ifstream in(dir + "/notes.txt");
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                "the notes");
    }
  }
}

}  // namespace
