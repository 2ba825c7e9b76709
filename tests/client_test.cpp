// The command-line client, run as a process against the scripted server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <regex>
#include <thread>

#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/server.h"
#include "support/text.h"

namespace {

using testing_support::Outcome;
using testing_support::ScriptedServer;

// Runs the client program as a child process and checks its exit status or ending signal, its two
// output streams and the request the server got. Most tests take one path: a ScriptedServer is
// given its reply, its address goes into the URI argument, runProgram runs the client to its end,
// and the Outcome is compared with a table row. Later tests point standard output at a file, pipe
// or device through Streams and compare what a file holds before and after. Tests that need a
// namespace of their own get their results back as one string joined by bars, and skip when the
// namespace cannot be made.
const std::string kClient = GOPHER_CLIENT_PATH;
using testing_support::kStamp;

// The program name is a parameter because the help text must show the name the client was invoked
// by, not the path it was loaded from.
std::string usage(const std::string& program) {
  return "Usage of " + program +
         ":\n  -json\n    \tdisplay gopher directory as JSON\n";
}

// The second argument becomes the child's argv[0], so the help text expected from these runs is
// usage("gopher-client") wherever kClient lies.
Outcome client(const std::vector<std::string>& args) {
  return testing_support::runProgram(kClient, "gopher-client", args);
}

// Replaces "{uri}" in each argument with the given URI.
std::vector<std::string> fill(std::vector<std::string> args,
                              const std::string& uri) {
  // Only the first "{uri}" of an argument is replaced, and an argument without one stays as it is.
  // The 5 is the length of "{uri}". The vector is taken by value, so the caller's table keeps its
  // placeholder.
  for (std::string& a : args)
    if (auto at = a.find("{uri}"); at != std::string::npos)
      a.replace(at, 5, uri);
  return args;
}

TEST(Client, CommandLineErrorsAndHelp) {
  // An unknown flag is reported with one dash and without its value: "--x=1" gives "-x". A syntax
  // error shows the argument as typed, as with "--=json". The raw string for "--json=\t" expects a
  // backslash and a t, so the client has to print the tab escaped.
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
  // Help and errors both exit with 2 and write to standard error alone. What differs is the text
  // before the usage: "-x" gives its message and a line feed first, "-h" gives nothing.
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
// The text form keeps each item's line with its CR LF, leaves out the closing "." line and ends
// with one bare line feed.
const std::string kMenuText =
    "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n\n";
// The fifth field of the Docs line, "+", lands in extras; the Welcome line has four fields and
// gets an empty array. A line feed ends the JSON.
const std::string kMenuJSON =
    R"({"items":[{"type":"i","description":"Welcome","selector":"","host":"localhost","port":70,"extras":[]},)"
    R"({"type":"1","description":"Docs","selector":"/docs","host":"localhost","port":70,"extras":["+"]}]})"
    "\n";

// Gives 512 bytes: every byte value in order, twice. NUL, CR and LF are among them, so a client
// that treats a binary file as text or as a C string would change the output.
std::string allBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s + s;
}

TEST(Client, Replies) {
  // The request column shows how a path becomes a selector. The item type goes, so "/1/docs" sends
  // "/docs", "/1/" sends "/" and "/1" sends an empty line. In "/7/find?a%20b" the question mark
  // turns into a tab and "%20" is sent undecoded. Of several -json flags the last one counts. A
  // text file is passed on unchanged, even with -json and with a closing "." line.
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
      {".\r\n", "/1", {"{uri}"}, "\n", "\r\n"},
      {"", "/", {"-json", "{uri}"}, "{\"items\":null}\n", "\r\n"},
      {".\r\n", "/1/", {"{uri}"}, "\n", "/\r\n"},
      {"no final line feed", "/0/f", {"{uri}"}, "no final line feed", "/f\r\n"},
      {"text\r\n.\r\n", "/0/f", {"-json", "{uri}"}, "text\r\n.\r\n", "/f\r\n"},
      {"", "/0/empty", {"{uri}"}, "", "/empty\r\n"},
      {allBytes(), "/9/bin", {"{uri}"}, allBytes(), "/bin\r\n"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.reply});
    ASSERT_TRUE(server.ok());
    // The arguments are filled in here because the server's address is known only once it has
    // started.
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
  // Each err is a regular expression, hence the escaped dots. A boolean flag does not take the
  // next argument as its value, so in "-json false" the word false is the URI; after "--" even
  // "-dash" is one. The connection case relies on nothing listening on port 1 of loopback.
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
    // regex_match has to cover the whole text, so a second diagnostic line would fail the test as
    // surely as a wrong one.
    EXPECT_TRUE(std::regex_match(run.err, std::regex(kStamp + c.err + "\n")))
        << run.err;
  }
}

TEST(Client, ResetFilePrintsNothing) {
  // The 100000 bytes are sent before the reset, so a client that passed on pieces as they came
  // would show some of them in run.out.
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
  // The refused line leaves no trace in the output, and the missing closing "." line is no error:
  // the one good item is printed, followed by the usual bare line feed.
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
  // Writing to a pipe that has no reader raises SIGPIPE. The run must end by that signal, so the
  // signal is checked here and not an exit status.
  EXPECT_EQ(run.signal, SIGPIPE);
}

// What a client sends back over its connection after the request, once the
// server has answered and closed its side: nothing, unless a standard
// stream of the client's has become that connection.
std::string sentAfterTheRequest(const std::vector<int>& closed,
                                const std::string& path,
                                const std::string& reply) {
  testing_support::Listener l = testing_support::listenOnLoopback();
  if (l.fd < 0) return "<no listener: " + l.why + ">";
  // Wakes the server when the client ended without connecting.
  const int ended = eventfd(0, EFD_CLOEXEC);
  // Written by the server thread and read by this one only after the join, so it needs no lock.
  std::string after;
  std::thread server([&] {
    pollfd waits[2] = {{l.fd, POLLIN, 0}, {ended, POLLIN, 0}};
    // The listener's revents decide, not the eventfd's: when a client has connected and already
    // ended, both descriptors are ready and its connection must still be served. If only the
    // eventfd is ready, or ten seconds pass, `after` stays empty.
    if (poll(waits, 2, 10000) < 1 || waits[0].revents == 0) return;
    pollfd p;
    const int conn = accept4(l.fd, nullptr, nullptr, SOCK_CLOEXEC);
    std::string got;
    char buf[4096];
    bool answered = false;
    p = {conn, POLLIN, 0};
    // Up to the request's CR LF, then everything until the client closes.
    while (poll(&p, 1, 10000) == 1) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
      // The reply goes out once, at the first CR LF. Reading goes on afterwards because the bytes
      // that follow the request are what this function is after.
      if (!answered && got.find("\r\n") != std::string::npos) {
        answered = true;
        (void)!send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Only the sending side is closed. The client sees the end of the reply, while whatever it
        // sends back can still be received.
        shutdown(conn, SHUT_WR);
      }
    }
    // Skips the request line. For "/f\r\n" the CR LF is found at 2, so the rest starts at 4 and is
    // empty; for "/f\r\nXY" it would be "XY".
    after = got.substr(std::min(got.size(), got.find("\r\n") + 2));
    close(conn);
  });
  testing_support::Streams streams;
  streams.closed = closed;
  const Outcome run = testing_support::runProgram(
      kClient, "gopher-client",
      {"gopher://127.0.0.1:" + std::to_string(l.port) + path}, streams);
  (void)!eventfd_write(ended, 1);
  // The thread uses both descriptors, so it has to end before they are closed. The eventfd write
  // just before spares it the full ten seconds when no client connected.
  server.join();
  close(ended);
  close(l.fd);
  // An empty result means a run that succeeded and sent nothing more. Otherwise the stray bytes
  // come first and a nonzero status follows, as in "<exit 1>".
  return after +
         (run.status == 0 ? "" : "<exit " + std::to_string(run.status) + ">");
}

// A closed standard stream must not become the connection: the file would
// go back to the server, or the diagnostics. A closed standard output ends
// the run before anything is fetched.
TEST(Client, ClosedStandardStreamsNeverReachTheServer) {
  struct Case {
    // New descriptors take the lowest free number. With 1 closed at the start, the client's next
    // socket could become descriptor 1, and writing the file to standard output would send it to
    // the server. With 0 and 1 closed, the second descriptor opened would get 1.
    std::vector<int> closed;
    std::string path, reply, want;
  } cases[] = {
      {{1}, "/0/f", "the file's bytes", "<exit 1>"},
      {{0, 1}, "/0/f", "the file's bytes", "<exit 1>"},
      {{2},
       "/1/",
       "\tno type\r\niok\t\th\t1\r\n",
       ""},  // a refused line is logged
      {{0, 1, 2}, "/1/", "\tno type\r\n", "<exit 1>"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(sentAfterTheRequest(c.closed, c.path, c.reply), c.want)
        << testing::PrintToString(c.closed) << " " << c.path;
}

// Runs the client inside a loopback-only network namespace with a scripted
// server beside it, so that the default URI can reach nothing.
TEST(Client, DefaultUriInALoopbackOnlyNamespace) {
  // All the rows must end in a lookup of the default host. With two arguments the given server is
  // not asked either, and flags end at the first argument that is not one: "-json" or "-h" after a
  // URI merely counts as a second argument.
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
          // The server has to be started inside the namespace, because the loopback there is
          // separate from the one outside.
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
    // The fields are status, contact, output and diagnostics. The output must be empty, and ".+"
    // stands for the resolver's reason, which differs between systems.
    EXPECT_TRUE(std::regex_match(
        *got, std::regex("1\\|quiet\\|\\|" + kStamp +
                         "dial tcp: lookup gopher\\.quux\\.org: .+\n")))
        << *got;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Standard output is committed only on success, whatever it is.

using testing_support::Streams;

// Bytes that differ at every offset, so that a piece out of place shows.
std::string pattern(std::size_t n) {
  std::string s;
  s.reserve(n + 16);
  // Writes "0 1 2 " and so on until at least n bytes are there, then cuts. For n = 5 the string
  // reaches 6 bytes after the 2 and is cut to "0 1 2". The 16 spare bytes reserved hold that
  // overshoot without another allocation.
  for (std::size_t i = 0; s.size() < n; ++i) s += std::to_string(i) + ' ';
  s.resize(n);
  return s;
}

// A menu well past the client's memory bound, with one refused line first.
const std::string& largeMenu() {
  // Built once and shared, since it comes to about 3.7 million bytes. With the refused line first,
  // even a reply cut short in the middle still causes the warning.
  static const std::string menu = [] {
    std::string m = "\tno type\r\n";
    for (int i = 0; i < 200000; ++i)
      m += "iline " + std::to_string(i) + "\t\th\t1\r\n";
    return m;
  }();
  return menu;
}

// A pattern, not literal text: each doubled backslash matches one, so the client is expected to
// print the tab as a backslash and a t.
const std::string kRefusedLine =
    R"(Error parsing "\\tno type": "no item type: \\tno type")";

// The client's own port is chosen during the run, so the pattern takes any number there. The
// server's address is put in as it is; its dots match themselves.
std::string resetAfter(const std::string& address) {
  return "read tcp 127\\.0\\.0\\.1:[0-9]+->" + address +
         ": connection reset by peer";
}

// Where standard output goes, made as the shell's redirections make it.
enum class Target { newFile, appended, atItsStart, sharedWithErr, pipe };

struct Redirected {
  Outcome run;
  // For a pipe both stay empty, and what was written is in run.out.
  std::string prior, file;  // the file before and after the run
};

Redirected runInto(Target target, const std::vector<std::string>& args,
                   std::vector<std::string> env = {}) {
  Redirected r;
  // Targets that keep the file's contents start with some, so that a test can tell whether a run
  // left them alone.
  if (target != Target::newFile && target != Target::pipe)
    r.prior = "prior bytes, longer than nothing\n";
  Streams streams;
  streams.env = std::move(env);
  if (target == Target::pipe) {
    streams.out = Streams::Out::pipe;
    r.run =
        testing_support::runProgram(kClient, "gopher-client", args, streams);
    return r;
  }
  char name[] = "/tmp/gopher-client-out-XXXXXX";
  const int made = mkstemp(name);
  EXPECT_EQ(write(made, r.prior.data(), r.prior.size()),
            static_cast<ssize_t>(r.prior.size()));
  close(made);
  // > truncates, >> appends; 1<> (at its start) neither.
  const int flags =
      target == Target::atItsStart ? O_WRONLY : O_WRONLY | O_APPEND;
  // A new file also gets O_APPEND; it is still empty, so it ends up with the same bytes as after a
  // truncation. Only atItsStart writes from offset 0, over the prior bytes.
  const int fd = open(name, flags | O_CLOEXEC);
  streams.out = Streams::Out::descriptor;
  streams.descriptor = fd;
  streams.errToOut = target == Target::sharedWithErr;
  r.run = testing_support::runProgram(kClient, "gopher-client", args, streams);
  close(fd);
  // Opened anew because fd can only write; the new descriptor also reads from the start.
  r.file = testing_support::drain(open(name, O_RDONLY | O_CLOEXEC));
  unlink(name);
  return r;
}

// Whether `text` is exactly these lines of the diagnostic log.
bool logged(const std::string& text, const std::vector<std::string>& lines) {
  // The lines are patterns and must come in this order with nothing between, before or after them.
  // An empty list therefore demands an empty text.
  std::string want;
  for (const std::string& line : lines) want += kStamp + line + "\n";
  return std::regex_match(text, std::regex(want));
}

TEST(Client, OutputIsCommittedOnlyOnSuccess) {
  static const std::string file = pattern(3 << 20);
  static const std::string hundredMiB = pattern(100 << 20);
  const std::string& menu = largeMenu();
  // Cuts off the refused line: its CR LF is found at 8, so the text starts at 10. The menu has no
  // closing "." line, but the bare line feed still ends the output.
  const std::string menuText = menu.substr(menu.find("\r\n") + 2) + "\n";
  struct Reply {
    const char* name;
    std::string path;
    // A pointer, so that the table does not hold a second copy of the 100 MiB.
    const std::string* bytes;
    std::size_t sent;  // how much of it the server sends
    ScriptedServer::Then then;
    bool fails;
  } replies[] = {
      {"a file past the memory bound", "/9/f", &file, file.size(),
       ScriptedServer::Then::close, false},
      {"a reset after 100 MiB of a file", "/9/f", &hundredMiB,
       hundredMiB.size(), ScriptedServer::Then::reset, true},
      {"a large menu", "/1/", &menu, menu.size(), ScriptedServer::Then::close,
       false},
      {"a reset after half of a large menu", "/1/", &menu, menu.size() / 2,
       ScriptedServer::Then::reset, true},
  };
  const struct {
    const char* name;
    Target target;
  } targets[] = {
      {"> file", Target::newFile},      {">> file", Target::appended},
      {"1<> file", Target::atItsStart}, {">> file 2>&1", Target::sharedWithErr},
      {"| pipe", Target::pipe},
  };
  for (const Reply& reply : replies)
    for (const auto& t : targets) {
      const std::string what = std::string(reply.name) + " into " + t.name;
      ScriptedServer server(
          {std::string(*reply.bytes, 0, reply.sent), reply.then});
      ASSERT_TRUE(server.ok());
      const Redirected r =
          runInto(t.target, {"gopher://" + server.address() + reply.path});
      const bool isMenu = reply.path == "/1/";
      const std::string want = reply.fails ? ""
                               : isMenu    ? menuText
                                           : *reply.bytes;
      // The order matters to logged(): the refused line is the first of the menu and is reported
      // before the reset that ends the reply.
      std::vector<std::string> diagnostics;
      if (isMenu) diagnostics.push_back(kRefusedLine);
      if (reply.fails) diagnostics.push_back(resetAfter(server.address()));

      EXPECT_EQ(r.run.status, reply.fails ? 1 : 0) << what;
      EXPECT_EQ(r.run.signal, 0) << what;
      std::string out = r.run.out, err = r.run.err;
      if (t.target == Target::pipe) {
        EXPECT_TRUE(out == want) << what << ": " << out.size() << " bytes";
      } else {
        // The file holds its prior bytes, then (2>&1) the diagnostics, then
        // the reply if all of it came. Written over from its start (1<>),
        // the reply covers the prior bytes instead.
        std::string file = r.file;
        // The reply is far longer than the prior bytes, so nothing of them may remain. After a
        // failed run `want` is empty, and the checks below require the prior bytes to be still
        // there, with nothing behind them.
        if (t.target == Target::atItsStart && !want.empty()) {
          EXPECT_TRUE(file == want) << what << ": " << file.size() << " bytes";
          continue;
        }
        ASSERT_EQ(file.substr(0, r.prior.size()), r.prior) << what;
        file.erase(0, r.prior.size());
        if (t.target == Target::sharedWithErr) {
          // Moves one line per expected diagnostic from the file into err. If the last line feed
          // sought is missing, npos + 1 wraps to 0, err stays empty and the log check fails.
          std::size_t end = 0;
          for (std::size_t i = 0; i < diagnostics.size(); ++i)
            end = file.find('\n', end) + 1;
          err = file.substr(0, end);
          file.erase(0, end);
        }
        EXPECT_TRUE(file == want) << what << ": " << file.size() << " bytes";
      }
      EXPECT_TRUE(logged(err, diagnostics)) << what << ": " << err;
    }
}

TEST(Client, SpoolThatCannotBeWrittenIsAnError) {
  const std::string& menu = largeMenu();
  static const std::string file = pattern(3 << 20);
  struct Case {
    // A reply this large goes to a pipe by way of a spool file in TMPDIR, so a folder that is
    // missing, full or read-only ends the run. With a regular file as output the same missing
    // folder does no harm, which is why that row expects success. The 64k tmpfs can be written to
    // but is too small; the read-only one already refuses the creation.
    const char* name;
    std::string tmpfs;  // mount options; empty: no tmpfs
    bool readOnly;
    std::string tmpdir;  // "{dir}" for the tmpfs
    bool menu;
    Target target;
    std::string err;  // "" for success
  } cases[] = {
      {"missing folder", "", false, "/nonexistent/spool", false, Target::pipe,
       "create spool in /nonexistent/spool: no such file or directory"},
      {"missing folder, menu", "", false, "/nonexistent/spool", true,
       Target::pipe,
       "create spool in /nonexistent/spool: no such file or directory"},
      {"missing folder, output to a file", "", false, "/nonexistent/spool",
       false, Target::newFile, ""},
      {"full tmpfs", "size=64k", false, "{dir}", false, Target::pipe,
       "write spool in {dir}: no space left on device"},
      {"full tmpfs, menu", "size=64k", false, "{dir}", true, Target::pipe,
       "write spool in {dir}: no space left on device"},
      {"read-only tmpfs", "size=64k", true, "{dir}", false, Target::pipe,
       "create spool in {dir}: read-only file system"},
  };
  for (const Case& c : cases) {
    ScriptedServer server({c.menu ? menu : file});
    ASSERT_TRUE(server.ok());
    const std::string uri =
        "gopher://" + server.address() + (c.menu ? "/1/" : "/9/f");
    // Returns everything as one string because that is what inPrivateTmpfs hands back. The folder
    // is part of it, since its name is known only inside and the expected message contains it.
    auto run = [&](const std::string& dir) {
      std::string tmpdir = c.tmpdir;
      if (tmpdir == "{dir}") tmpdir = dir;
      const Redirected r = runInto(c.target, {uri}, {"TMPDIR=" + tmpdir});
      return std::to_string(r.run.status) + "|" + dir + "|" +
             (c.target == Target::pipe ? r.run.out : r.file) + "|" + r.run.err;
    };
    std::string got;
    if (c.tmpfs.empty()) {
      got = run("");
    } else {
      std::string why;
      auto inside =
          testing_support::inPrivateTmpfs(c.tmpfs, c.readOnly, run, why);
      if (!inside) GTEST_SKIP() << "no mount namespace here: " << why;
      got = *inside;
    }
    // status|dir|output|diagnostics
    const std::size_t bar1 = got.find('|'), bar2 = got.find('|', bar1 + 1);
    const std::string dir = got.substr(bar1 + 1, bar2 - bar1 - 1);
    const std::size_t bar3 = got.find('|', bar2 + 1);
    const std::string status = got.substr(0, bar1),
                      out = got.substr(bar2 + 1, bar3 - bar2 - 1),
                      err = got.substr(bar3 + 1);
    std::string want = c.err;
    if (auto at = want.find("{dir}"); at != std::string::npos)
      want.replace(at, 5, dir);
    if (want.empty()) {
      EXPECT_EQ(status, "0") << c.name << ": " << err;
      EXPECT_TRUE(out == file) << c.name;
    } else {
      EXPECT_EQ(status, "1") << c.name;
      EXPECT_EQ(out, "") << c.name;
      std::vector<std::string> lines;
      if (c.menu) lines.push_back(kRefusedLine);
      lines.push_back(want);
      EXPECT_TRUE(logged(err, lines)) << c.name << ": " << err;
    }
  }
}

// Waits, a bounded time, until the file grows past `size`: `watch` is an
// inotify descriptor that reports its changes.
bool awaitGrowth(int watch, const std::string& path, off_t size) {
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    struct stat st;
    // The size is looked at before each wait. As the watch exists before the client starts, a
    // change between this check and the poll leaves an event queued and the poll returns at once.
    if (stat(path.c_str(), &st) == 0 && st.st_size > size) return true;
    // Worked out anew each round, so the ten seconds cover the whole wait however many events
    // arrive.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{watch, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
      return false;
    // What the events say is not used, but they must be read: left in the queue, they would make
    // each later poll return immediately.
    char events[4096];
    (void)!read(watch, events, sizeof events);
  }
}

// Every signal that ends a run by default takes back what went into a
// file first, and the run still ends by it; past a file size limit the
// write fails as any other, where SIGXFSZ would have left the part that
// fitted.
TEST(Client, SignalsTakeBackWhatWentStraightIntoAFile) {
  const std::string prior = "prior bytes\n";
  // 256 KiB, a quarter of the 1 MiB reply, so the write must meet the limit partway through.
  constexpr unsigned long long kFileLimit = 256 << 10;
  struct Case {
    int sig;
    bool bySizeLimit = false;  // the client meets it: no signal sent
  } cases[] = {
      {SIGTERM},   {SIGINT},   {SIGHUP},   {SIGQUIT},
      {SIGALRM},   {SIGUSR1},  {SIGUSR2},  {SIGXCPU},
      {SIGVTALRM}, {SIGPROF},  {SIGIO},    {SIGPWR},
      {SIGSTKFLT}, {SIGRTMIN}, {SIGRTMAX}, {SIGXFSZ, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(strsignal(c.sig));
    // More than one read's worth, and more than the size limit allows,
    // then the connection stays open.
    ScriptedServer server({pattern(1 << 20), ScriptedServer::Then::hold});
    ASSERT_TRUE(server.ok());
    char name[] = "/tmp/gopher-client-out-XXXXXX";
    const int made = mkstemp(name);
    ASSERT_EQ(write(made, prior.data(), prior.size()),
              static_cast<ssize_t>(prior.size()));
    close(made);
    const int watch = inotify_init1(IN_CLOEXEC);
    // Set up before the client starts, so that its first write cannot be missed.
    ASSERT_GE(inotify_add_watch(watch, name, IN_MODIFY), 0);
    const int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    Streams streams;
    streams.out = Streams::Out::descriptor;
    streams.descriptor = fd;
    // SIGQUIT and SIGXCPU dump core by default: none is wanted here.
    streams.limits = {{RLIMIT_CORE, 0}};
    if (c.bySizeLimit) streams.limits.push_back({RLIMIT_FSIZE, kFileLimit});
    testing_support::Running running(kClient, "gopher-client",
                                     {"gopher://" + server.address() + "/9/f"},
                                     streams);
    if (!c.bySizeLimit) {
      // Some of the reply is in the file, not only its length checked.
      ASSERT_TRUE(awaitGrowth(watch, name, static_cast<off_t>(prior.size())));
      // The server holds the connection open, so the client cannot have finished by reaching the
      // end of the reply; it is still waiting for more when the signal comes.
      kill(running.pid(), c.sig);
    }
    const Outcome run = running.wait();
    // Comes after the wait: releasing the server earlier could end the connection, and with it the
    // run, by another way than the signal.
    server.release();
    close(watch);
    close(fd);
    // The limit has to show up as a failed write with status 1; ending by SIGXFSZ would fail here.
    if (c.bySizeLimit) {
      EXPECT_EQ(run.signal, 0);
      EXPECT_EQ(run.status, 1);
      EXPECT_TRUE(logged(run.err, {"write /dev/stdout: file too large"}))
          << run.err;
    } else {
      EXPECT_EQ(run.signal, c.sig);
    }
    const std::string left =
        testing_support::drain(open(name, O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(left == prior) << "the file holds " << left.size() << " bytes";
    unlink(name);
  }
}

TEST(Client, ClosedStderrTakesBackWhatWentStraightIntoAFile) {
  // More than one piece of menu text goes out before the refused line, whose
  // warning meets the closed pipe.
  std::string menu;
  // About 349000 bytes of good lines. The refused line follows them, the other way round from
  // largeMenu(), so that output is already in the file when the warning is written.
  for (int i = 0; i < 20000; ++i)
    menu += "iline " + std::to_string(i) + "\t\th\t1\r\n";
  menu += "\tno type\r\n";
  ScriptedServer server({menu});
  ASSERT_TRUE(server.ok());
  char name[] = "/tmp/gopher-client-out-XXXXXX";
  const int fd = mkstemp(name);
  Streams streams;
  streams.out = Streams::Out::descriptor;
  streams.descriptor = fd;
  streams.errClosed = true;
  const Outcome run = testing_support::runProgram(
      kClient, "gopher-client", {"gopher://" + server.address() + "/1/"},
      streams);
  close(fd);
  EXPECT_EQ(run.signal, SIGPIPE);
  // The file was empty before the run, so taking the output back means a length of 0.
  EXPECT_EQ(testing_support::drain(open(name, O_RDONLY | O_CLOEXEC)), "");
  unlink(name);
}

// A write to standard output that fails, or a closed standard output, ends
// the run with a diagnostic; a file keeps the length it had.
TEST(Client, AFailedWriteToStandardOutputIsFatal) {
  static const std::string file = pattern(1 << 20);
  const std::string& menu = largeMenu();
  const std::string prior = "prior bytes\n";
  enum class Where { devFull, closed, fullTmpfs, fullTmpfsWithErr };
  struct Case {
    const char* name;
    Where where;
    std::string path;  // "/0/small", "/9/f" (a large file) or "/1/" (menu)
    std::string err;
  } cases[] = {
      {">/dev/full, a small file", Where::devFull, "/0/small",
       "write /dev/stdout: no space left on device"},
      {">/dev/full, a large file", Where::devFull, "/9/f",
       "write /dev/stdout: no space left on device"},
      {">/dev/full, a large menu", Where::devFull, "/1/",
       "write /dev/stdout: no space left on device"},
      {">&-", Where::closed, "/0/small",
       "write /dev/stdout: bad file descriptor"},
      {">> on a full file system, a file", Where::fullTmpfs, "/9/f",
       "write /dev/stdout: no space left on device"},
      {">> on a full file system, a menu", Where::fullTmpfs, "/1/",
       "write /dev/stdout: no space left on device"},
      {">> 2>&1 on a full file system, a menu", Where::fullTmpfsWithErr, "/1/",
       "write /dev/stdout: no space left on device"},
  };
  for (const Case& c : cases) {
    // The small file borrows the 12 prior bytes as its content. It is used only with /dev/full and
    // the closed output, where no file is read back.
    const std::string& reply = c.path == "/9/f"  ? file
                               : c.path == "/1/" ? menu
                                                 : prior;
    ScriptedServer server({reply});
    ASSERT_TRUE(server.ok());
    const std::vector<std::string> args = {"gopher://" + server.address() +
                                           c.path};
    // status|what the file holds|diagnostics
    std::string got;
    Streams streams;
    if (c.where == Where::devFull) {
      streams.out = Streams::Out::descriptor;
      streams.descriptor = open("/dev/full", O_WRONLY | O_CLOEXEC);
      ASSERT_GE(streams.descriptor, 0) << strerror(errno);
      const Outcome run =
          testing_support::runProgram(kClient, "gopher-client", args, streams);
      close(streams.descriptor);
      // A device has no contents to read back, so the middle field is left empty.
      got = std::to_string(run.status) + "||" + run.err;
    } else if (c.where == Where::closed) {
      streams.closed = {1};
      const Outcome run =
          testing_support::runProgram(kClient, "gopher-client", args, streams);
      got = std::to_string(run.status) + "||" + run.err;
    } else {
      std::string why;
      auto inside = testing_support::inPrivateTmpfs(
          "size=64k", false,
          [&](const std::string& dir) {
            // The prior bytes fit into the 64k of this tmpfs, but neither the 1 MiB file nor the
            // menu does, so the write fails after part of the reply has gone in.
            const std::string path = dir + "/log";
            const int made = open(
                path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
            // The message is split into two literals because a hex escape takes in every hex digit
            // that follows: "\x01cannot" would read the c and the a as part of the number.
            if (write(made, prior.data(), prior.size()) !=
                static_cast<ssize_t>(prior.size()))
              return std::string(
                  "\x01"
                  "cannot write the prior bytes");
            Streams into;
            into.out = Streams::Out::descriptor;
            into.descriptor = made;
            into.errToOut = c.where == Where::fullTmpfsWithErr;
            const Outcome run = testing_support::runProgram(
                kClient, "gopher-client", args, into);
            close(made);
            return std::to_string(run.status) + "|" +
                   testing_support::drain(
                       open(path.c_str(), O_RDONLY | O_CLOEXEC)) +
                   "|" + run.err;
          },
          why);
      if (!inside) GTEST_SKIP() << "no mount namespace here: " << why;
      got = *inside;
    }
    const std::size_t bar1 = got.find('|'), bar2 = got.find('|', bar1 + 1);
    EXPECT_EQ(got.substr(0, bar1), "1") << c.name;
    std::string left = got.substr(bar1 + 1, bar2 - bar1 - 1),
                err = got.substr(bar2 + 1);
    // With 2>&1 the diagnostics follow the prior bytes in the file.
    if (c.where == Where::fullTmpfsWithErr) {
      EXPECT_EQ(err, "") << c.name;
      // The first 12 bytes stay in `left` and the rest becomes err. The min matters when the file
      // is shorter than that: substr would throw for a start past the end, and resize would pad
      // with NUL bytes.
      err = left.substr(std::min(left.size(), prior.size()));
      left.resize(std::min(left.size(), prior.size()));
    }
    EXPECT_TRUE(
        left ==
        (c.where == Where::devFull || c.where == Where::closed ? "" : prior))
        << c.name << ": the file holds " << left.size() << " bytes";
    // The warning about the menu's first line comes before the write error, so both are expected,
    // in that order.
    std::vector<std::string> lines;
    if (c.path == "/1/") lines.push_back(kRefusedLine);
    lines.push_back(c.err);
    // The message is cut to 200 bytes because with 2>&1 err could hold a large piece of the menu.
    EXPECT_TRUE(logged(err, lines)) << c.name << ": " << err.substr(0, 200)
                                    << " (" << err.size() << " bytes)";
  }
}
