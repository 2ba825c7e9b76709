// The command-line client, run as a process against the scripted server.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "gopher/gopher.h"
#include "support/process.h"
#include "support/server.h"
#include "support/text.h"

namespace {

using testing_support::Outcome;
using testing_support::ScriptedServer;

const std::string kClient = GOPHER_CLIENT_PATH;
using testing_support::kStamp;

std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -json\n    \tdisplay gopher directory as JSON\n";
}

Outcome client(const std::vector<std::string>& args) {
  return testing_support::runProgram(kClient, "gopher-client", args);
}

// Replaces "{uri}" in each argument with the given URI.
std::vector<std::string> fill(std::vector<std::string> args,
                              const std::string& uri) {
  for (std::string& a : args)
    if (auto at = a.find("{uri}"); at != std::string::npos)
      a.replace(at, 5, uri);
  return args;
}

TEST(Client, CommandLineErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty for a request for help
  } cases[] = {
      {{"-h"}, ""},
      {{"--help"}, ""},
      {{"-help=1"}, ""},
      {{"--h=whatever"}, ""},
      {{"-json", "-h"}, ""},
      {{"-JSON"}, "flag provided but not defined: -JSON"},
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1", "gopher://h/"}, "flag provided but not defined: -x"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=json"}, "bad flag syntax: --=json"},
      {{"-json=yes"}, R"(invalid boolean value "yes" for -json: parse error)"},
      {{"-json="}, R"(invalid boolean value "" for -json: parse error)"},
      {{"--json=\t"}, R"(invalid boolean value "\t" for -json: parse error)"},
  };
  for (const Case& c : cases) {
    const Outcome run = client(c.args);
    EXPECT_EQ(run.status, 2) << c.args[0];
    EXPECT_EQ(run.out, "") << c.args[0];
    EXPECT_EQ(run.err, (c.message.empty() ? "" : c.message + "\n") +
                           usage("gopher-client"))
        << c.args[0];
  }
}

TEST(Client, UsageNamesTheProgramAsInvoked) {
  Outcome run = testing_support::runProgram(kClient, "./some/path/gc", {"-h"});
  EXPECT_EQ(run.err, usage("./some/path/gc"));
}

const std::string kMenu =
    "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n.\r\n";
const std::string kMenuText =
    "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n\n";
const std::string kMenuJSON =
    R"({"items":[{"type":"i","description":"Welcome","selector":"","host":"localhost","port":70,"extras":[]},)"
    R"({"type":"1","description":"Docs","selector":"/docs","host":"localhost","port":70,"extras":["+"]}]})"
    "\n";

std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + s;
}

TEST(Client, Replies) {
  struct Case {
    std::string reply, path;
    std::vector<std::string> args;
    std::string out, request;
  } cases[] = {
      {kMenu, "/1/docs", {"{uri}"}, kMenuText, "/docs\r\n"},
      {kMenu, "/1/docs", {"-json", "{uri}"}, kMenuJSON, "/docs\r\n"},
      {kMenu, "/1/docs", {"--json", "{uri}"}, kMenuJSON, "/docs\r\n"},
      {kMenu, "/1/docs", {"-json=True", "{uri}"}, kMenuJSON, "/docs\r\n"},
      {kMenu, "/1/docs", {"--json=0", "{uri}"}, kMenuText, "/docs\r\n"},
      {kMenu, "/1/docs", {"-json=F", "{uri}"}, kMenuText, "/docs\r\n"},
      {kMenu,
       "/1/docs",
       {"-json", "-json=false", "{uri}"},
       kMenuText,
       "/docs\r\n"},
      {kMenu, "/1/docs", {"--", "{uri}"}, kMenuText, "/docs\r\n"},
      {kMenu, "/7/find?a%20b", {"{uri}"}, kMenuText, "/find\ta%20b\r\n"},
      {".\r\n", "/1/", {"{uri}"}, "\n", "\r\n"},
      {"", "/1/", {"-json", "{uri}"}, "{\"items\":null}\n", "\r\n"},
      {"no final line feed", "/0/f", {"{uri}"}, "no final line feed", "/f\r\n"},
      {"text\r\n.\r\n", "/0/f", {"-json", "{uri}"}, "text\r\n.\r\n", "/f\r\n"},
      {"", "/0/empty", {"{uri}"}, "", "/empty\r\n"},
      {allBytes(), "/9/bin", {"{uri}"}, allBytes(), "/bin\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.reply});
    ASSERT_TRUE(server.ok());
    const auto args = fill(c.args, "gopher://" + server.address() + c.path);
    const Outcome run = client(args);
    EXPECT_EQ(run.status, 0) << args.back() << ": " << run.err;
    EXPECT_EQ(run.err, "") << args.back();
    EXPECT_TRUE(run.out == c.out)
        << args.back() << ": " << testing::PrintToString(run.out);
    EXPECT_EQ(server.request(), c.request) << args.back();
  }
}

TEST(Client, FatalDiagnostics) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // a pattern after the time stamp
  } cases[] = {
      {{"-json", "false"}, "invalid scheme for uri"},
      {{"--", "-dash"}, "invalid scheme for uri"},
      {{"gopher://127.0.0.1:1/"},
       "dial tcp 127\\.0\\.0\\.1:1: connect: connection refused"},
      {{"gopher://a b/"},
       "parse gopher://a b/: invalid character \" \" in host name"},
      {{"gopher://127.0.0.1/1%0D%0AQUIT"}, "selector holds CR or LF"},
  };
  for (const Case& c : cases) {
    const Outcome run = client(c.args);
    EXPECT_EQ(run.status, 1) << c.args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(std::regex_match(run.err, std::regex(kStamp + c.err + "\n")))
        << run.err;
  }
}

TEST(Client, ResetFilePrintsNothing) {
  ScriptedServer server(
      {std::string(100000, 'z'), ScriptedServer::Then::reset});
  ASSERT_TRUE(server.ok());
  const Outcome run = client({"gopher://" + server.address() + "/9/big"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex(kStamp + "read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                          server.address() + ": connection reset by peer\n")))
      << run.err;
}

TEST(Client, RefusedMenuLinesWarnAndSucceed) {
  ScriptedServer server({"\tbad\r\niok\t\th\t1\r\n"});
  ASSERT_TRUE(server.ok());
  const Outcome run = client({"gopher://" + server.address() + "/1/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "iok\t\th\t1\r\n\n");
  EXPECT_TRUE(std::regex_match(
      run.err,
      std::regex(kStamp +
                 R"(Error parsing "\\tbad": "no item type: \\tbad"\n)")))
      << run.err;
}

TEST(Client, ClosedStdoutEndsBySigpipe) {
  ScriptedServer server({kMenu});
  ASSERT_TRUE(server.ok());
  const Outcome run = testing_support::runProgram(
      kClient, "gopher-client", {"gopher://" + server.address() + "/1/"}, true);
  EXPECT_EQ(run.signal, SIGPIPE);
}

// Runs the client inside a loopback-only network namespace with a scripted
// server beside it, so that the default URI can reach nothing.
TEST(Client, DefaultUriInALoopbackOnlyNamespace) {
  struct Case {
    std::optional<std::string> argv0;  // nullopt: no argument vector at all
    std::vector<std::string> args;
  } cases[] = {
      {"gopher-client", {}},
      {std::nullopt, {}},
      {"gopher-client", {"{uri}", "{uri}"}},
      {"gopher-client", {"{uri}", "-json"}},
      {"gopher-client", {"{uri}", "-h"}},
  };
  for (const Case& c : cases) {
    std::string why;
    auto got = testing_support::inLoopbackNamespace(
        [&] {
          ScriptedServer server({kMenu});
          if (!server.ok()) return "no server: " + server.why();
          const Outcome run = testing_support::runProgram(
              kClient, c.argv0,
              fill(c.args, "gopher://" + server.address() + "/1/"));
          return std::to_string(run.status) + "|" +
                 (server.contacted() ? "contacted" : "quiet") + "|" + run.out +
                 "|" + run.err;
        },
        why);
    if (!got) GTEST_SKIP() << "no network namespace here: " << why;
    EXPECT_TRUE(std::regex_match(
        *got, std::regex("1\\|quiet\\|\\|" + kStamp +
                         "dial tcp: lookup gopher\\.quux\\.org: .+\n")))
        << *got;
  }
}

}  // namespace
