// gopher-serve, the loopback server of the demo and the benchmarks: the
// command lines it refuses, what it serves of a folder and what not (no
// link leads out of it), requests ended by LF alone, names that would break
// a menu line, and IPv6 beside IPv4.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "examples/server/beneath.h"
#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/server.h"

#if GOPHER_TEST_TLS
#include <openssl/ssl.h>
#endif

namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;
using testing_support::Streams;

const std::string kServe = GOPHER_SERVE_PATH;

void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A folder to serve, and beside it a secret that no selector may reach.
class Serve : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/gopher-serve-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    tmp = name;
    root = tmp / "root";
    fs::create_directories(root / "sub");
    fs::create_directories(tmp / "outside");
    writeFile(tmp / "outside" / "secret.txt", "secret\n");
    writeFile(root / "a.txt", "hi\n");
    writeFile(root / "good name.txt", "good\n");
    writeFile(root / "gophermap", "1Sub\t/sub\t@HOST@\t@PORT@\r\n");
    writeFile(root / "sub" / "b.txt", "bee\n");
    for (const char* bad : {"tab\tname.txt", "cr\rname.txt", "lf\nname.txt"})
      writeFile(root / bad, "bad\n");
    // Links that stay inside are served; those that lead out are not.
    fs::create_symlink("a.txt", root / "inner.txt");
    fs::create_symlink("../outside/secret.txt", root / "up.txt");
    fs::create_symlink(tmp / "outside" / "secret.txt", root / "abs.txt");
    fs::create_symlink("../outside", root / "dirlink");
    fs::create_symlink("../../outside", root / "sub" / "deeper");
  }
  void TearDown() override {
    if (!tmp.empty()) fs::remove_all(tmp);
  }

  fs::path tmp, root;
};

// A running gopher-serve (killed at the end) and what it printed when
// ready.
class Server {
 public:
  // Waits for `lines` lines of what it prints when ready.
  explicit Server(const std::vector<std::string>& args, int lines = 1) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    Streams streams;
    streams.out = Streams::Out::descriptor;
    streams.descriptor = fds[1];
    running_.emplace(kServe, "gopher-serve", args, streams);
    close(fds[1]);
    // Until the lines are in, or the stream ends; bounded.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::count(said_.begin(), said_.end(), '\n') < lines) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{fds[0], POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1)
        break;
      char buf[256];
      const ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      said_.append(buf, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    const std::size_t colon = said_.find(':');
    if (said_.starts_with("listening on 127.0.0.1:") &&
        colon != std::string::npos)
      port_ = std::atoi(said_.c_str() + colon + 1);
  }
  int port() const { return port_; }
  const std::string& said() const { return said_; }

 private:
  std::optional<testing_support::Running> running_;
  std::string said_;
  int port_ = 0;
};

// Sends `request` to the loopback address of `family` and reads the reply
// to its end; bounded.
std::string ask(int family, int port, const std::string& request) {
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  sockaddr_in6 in6{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  in6.sin6_family = AF_INET6;
  in6.sin6_addr = in6addr_loopback;
  in6.sin6_port = htons(static_cast<std::uint16_t>(port));
  const bool four = family == AF_INET;
  if (connect(fd,
              four ? reinterpret_cast<sockaddr*>(&in)
                   : reinterpret_cast<sockaddr*>(&in6),
              four ? sizeof in : sizeof in6) != 0) {
    close(fd);
    return "<connect failed>";
  }
  (void)!send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;)
    reply.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return reply;
}

std::vector<std::string> sortedLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; at < text.size(); at = end + 2) {
    end = text.find("\r\n", at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Both ways of opening beneath the root: openat2 where the kernel has it,
// and the walk for where it has not.
TEST_F(Serve, NoPathOpensOutOfTheRoot) {
  const int dir = open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const auto read = [&](const std::string& rel, serve::Beneath how) {
    const int fd = serve::openBeneath(dir, rel, how);
    if (fd < 0) return std::string("<refused>");
    char buf[64];
    const ssize_t n = pread(fd, buf, sizeof buf, 0);
    close(fd);
    return n < 0 ? std::string("<folder>") : std::string(buf, n);
  };
  struct Case {
    std::string rel, byOpenat2, byWalk;
  } cases[] = {
      {"a.txt", "hi\n", "hi\n"},
      {"sub/b.txt", "bee\n", "bee\n"},
      {"./sub//./b.txt", "bee\n", "bee\n"},
      {"", "<folder>", "<folder>"},
      {"sub/", "<folder>", "<folder>"},
      {"missing", "<refused>", "<refused>"},
      // A link that stays inside: followed by openat2 alone.
      {"inner.txt", "hi\n", "<refused>"},
      {"up.txt", "<refused>", "<refused>"},
      {"abs.txt", "<refused>", "<refused>"},
      {"dirlink/secret.txt", "<refused>", "<refused>"},
      {"sub/deeper/secret.txt", "<refused>", "<refused>"},
      {"../outside/secret.txt", "<refused>", "<refused>"},
      {"sub/../../outside/secret.txt", "<refused>", "<refused>"},
      {"/etc/hostname", "<refused>", "<refused>"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read(c.rel, serve::Beneath::any), c.byOpenat2) << c.rel;
    EXPECT_EQ(read(c.rel, serve::Beneath::walk), c.byWalk) << c.rel;
  }
  close(dir);
}

TEST_F(Serve, CommandLinesItCannotFollowAreRefused) {
  writeFile(tmp / "file", "");
  // Each with -idle 1 ahead, so that a run that wrongly serves ends soon.
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
  } cases[] = {
    {{"{root}", "--idle", "1", "--port", "abc"},
     R"(invalid value "abc" for flag -port: parse error)"},
    {{"{root}", "--idle", "1", "--port", "70000"},
     R"(invalid value "70000" for flag -port: parse error)"},
    {{"{root}", "--idle", "1", "--port", "-1"},
     R"(invalid value "-1" for flag -port: parse error)"},
    {{"{root}", "--idle", "1", "--threads", "0"},
     R"(invalid value "0" for flag -threads: parse error)"},
    {{"{root}", "--idle", "1", "--bogus"},
     "flag provided but not defined: -bogus"},
    {{"{root}", "--idle", "1", "--port"}, "flag needs an argument: -port"},
    {{"--idle", "1"}, "no ROOT to serve"},
    {{"{root}", "--idle", "1", "other"}, "more than one ROOT: other"},
    {{"{tmp}/missing", "--idle", "1"},
     "cannot serve {tmp}/missing: no such file or directory"},
    {{"{tmp}/file", "--idle", "1"}, "cannot serve {tmp}/file: not a directory"},
    {{"{root}", "--idle", "1", "--tls-cert", "{tmp}/file"},
     "-tls-cert and -tls-key go together"},
#if GOPHER_TEST_TLS
    {{"{root}", "--idle", "1", "--tls-cert", "{tmp}/missing", "--tls-key",
      "{tmp}/file"},
     "cannot load certificate {tmp}/missing: no such file or directory"},
#endif
  };
  const auto fill = [&](std::string s) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{root}", root.string()},
          {"{tmp}", tmp.string()}})
      if (const std::size_t at = s.find(key); at != std::string::npos)
        s.replace(at, key.size(), value);
    return s;
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(fill(a));
    const Outcome run =
        testing_support::runProgram(kServe, "gopher-serve", args);
    const std::string want = fill(c.message);
    EXPECT_EQ(run.status, 2) << want;
    EXPECT_EQ(run.out, "") << want;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), want);
  }
}

TEST_F(Serve, ServesWhatIsBeneathItsRootAndNothingElse) {
  Server server({root.string(), "--idle", "30"});
  ASSERT_GT(server.port(), 0) << server.said();
  const std::string port = std::to_string(server.port());
  const std::string none = "3no such selector\t\terror.host\t1\r\n.\r\n";
  struct Case {
    std::string request, reply;
  } cases[] = {
      {"/a.txt\r\n", "hi\n"},
      {"/a.txt\n", "hi\n"},  // LF alone ends a request too
      {"a.txt\r\n", "hi\n"},
      {"/sub/b.txt\n", "bee\n"},
      {"/inner.txt\r\n", "hi\n"},
      {"\r\n", "1Sub\t/sub\t127.0.0.1\t" + port + "\r\n.\r\n"},
      {"/\n", "1Sub\t/sub\t127.0.0.1\t" + port + "\r\n.\r\n"},
      // Out of the root by a link, relative or absolute, to a file or a
      // folder, or by "..".
      {"/up.txt\r\n", none},
      {"/abs.txt\r\n", none},
      {"/dirlink/secret.txt\r\n", none},
      {"/sub/deeper/secret.txt\r\n", none},
      {"/../outside/secret.txt\r\n", none},
      {"/sub/../../outside/secret.txt\r\n", none},
      {"/missing.txt\r\n", none},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ask(AF_INET, server.port(), c.request), c.reply) << c.request;
}

// The search lists what a selector would serve, each on a line of its own:
// a name that holds a TAB, CR or LF, and a link out, are left out.
TEST_F(Serve, SearchListsOnlyWhatItServesOnWholeLines) {
  Server server({root.string(), "--idle", "30"});
  ASSERT_GT(server.port(), 0) << server.said();
  const std::string at = "\t127.0.0.1\t" + std::to_string(server.port());
  for (const char* end : {"\r\n", "\n"}) {
    const std::vector<std::string> want = sortedLines(
        "iFiles matching \".txt\":\t\terror.host\t1\r\n"
        "0a.txt\t/a.txt" +
        at + "\r\n0good name.txt\t/good name.txt" + at +
        "\r\n0inner.txt\t/inner.txt" + at + "\r\n0b.txt\t/sub/b.txt" + at +
        "\r\n.");
    EXPECT_EQ(sortedLines(ask(AF_INET, server.port(),
                              std::string("/search\t.txt") + end)),
              want);
  }
}

TEST_F(Serve, ListensOnIPv6Too) {
  if (testing_support::ScriptedServer probe({""}, AF_INET6); !probe.ok())
    GTEST_SKIP() << "no IPv6 loopback here: " << probe.why();
  for (const char* threads : {"1", "3"}) {
    Server server({root.string(), "--idle", "30", "--threads", threads}, 2);
    ASSERT_GT(server.port(), 0) << server.said();
    const std::string port = std::to_string(server.port());
    EXPECT_EQ(server.said(), "listening on 127.0.0.1:" + port +
                                 "\nlistening on [::1]:" + port + "\n");
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(ask(AF_INET6, server.port(), "/a.txt\r\n"), "hi\n");
      EXPECT_EQ(ask(AF_INET, server.port(), "/a.txt\r\n"), "hi\n");
    }
  }
}

#if GOPHER_TEST_TLS
// One handshake and one request by OpenSSL directly, which says whether
// the handshake resumed `session`; gives the session to resume next.
struct Handshake {
  bool reused = false;
  std::string reply;
  SSL_SESSION* session = nullptr;  // owned by the caller
};
Handshake handshake(SSL_CTX* ctx, int port, SSL_SESSION* session) {
  Handshake got;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in.sin_port = htons(static_cast<std::uint16_t>(port));
  const timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  if (session) SSL_set_session(ssl, session);
  const std::string request = "/a.txt\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0 &&
      SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0) {
    got.reused = SSL_session_reused(ssl) == 1;
    char buf[256];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
      got.reply.append(buf, static_cast<std::size_t>(n));
    // A TLS 1.3 ticket comes after the handshake: read with the reply.
    got.session = SSL_get1_session(ssl);
    // Freed without it, OpenSSL takes the session for a bad one.
    SSL_shutdown(ssl);
  }
  SSL_free(ssl);
  close(fd);
  return got;
}

TEST_F(Serve, SpeaksTlsAndResumesSessionsOnEveryThread) {
  const auto& certs = testing_support::testCertificates();
  if (!certs.ok()) GTEST_SKIP() << certs.why;
  std::string big;
  for (int i = 0; i < 700000; ++i) big += static_cast<char>(i * 7 + i / 251);
  writeFile(root / "big.bin", big);
  Server server({root.string(), "--idle", "30", "--threads", "3", "--tls-cert",
                 certs.certFile, "--tls-key", certs.keyFile});
  ASSERT_GT(server.port(), 0) << server.said();
  const std::string port = std::to_string(server.port());

  // The library's fetch verifies the server and gets the bytes: a file
  // through TLS records read in pieces, a menu with its placeholders.
  setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  struct Case {
    std::string uri, want;
  } cases[] = {
      {"gophers://localhost:" + port + "/0/a.txt", "hi\n"},
      {"gophers://127.0.0.1:" + port + "/9/big.bin", big},
  };
  for (const Case& c : cases) {
    auto got = gopher::Get(c.uri);
    ASSERT_TRUE(got) << c.uri << ": " << got.error().message();
    ASSERT_TRUE(got->Body) << c.uri;
    EXPECT_TRUE(testing_support::readAll(*got->Body) == c.want) << c.uri;
  }
  auto menu = gopher::Get("gophers://127.0.0.1:" + port + "/1/");
  ASSERT_TRUE(menu) << menu.error().message();
  ASSERT_EQ(menu->Dir.Items.size(), 1u);
  EXPECT_EQ(menu->Dir.Items[0].Selector, "/sub");
  EXPECT_EQ(menu->Dir.Items[0].Host, "127.0.0.1");
  EXPECT_EQ(menu->Dir.Items[0].Port, server.port());
  // Plain text is not served beside it.
  EXPECT_EQ(ask(AF_INET, server.port(), "/a.txt\r\n").find("hi"),
            std::string::npos);
  unsetenv("SSL_CERT_FILE");

  // Each thread has listeners of its own, and the kernel shares the
  // connections out: a session from one resumes on all, by ticket (TLS 1.3
  // and 1.2) and by session id (TLS 1.2 without tickets).
  for (const bool tickets : {true, false}) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    SSL_CTX_load_verify_locations(ctx, certs.caFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!tickets) {
      SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
      SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
    }
    Handshake first = handshake(ctx, server.port(), nullptr);
    EXPECT_EQ(first.reply, "hi\n");
    EXPECT_FALSE(first.reused);
    ASSERT_NE(first.session, nullptr);
    for (int i = 0; i < 12; ++i) {
      Handshake next = handshake(ctx, server.port(), first.session);
      EXPECT_TRUE(next.reused) << "tickets " << tickets << ", handshake " << i;
      EXPECT_EQ(next.reply, "hi\n");
      SSL_SESSION_free(next.session);
    }
    SSL_SESSION_free(first.session);
    SSL_CTX_free(ctx);
  }
}
#endif

}  // namespace
