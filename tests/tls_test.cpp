// gophers:// over TLS against an in-process TLS server with throw-away
// certificates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <regex>

#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/fixtures.h"
#include "support/process.h"
#include "support/server.h"
#include "support/tls_server.h"

namespace gopher {
namespace {

using namespace std::chrono_literals;
using testing_support::readAll;
using testing_support::ScriptedServer;

// One information line and one entry with a fifth field, "+", closed by the lone dot that ends a
// gopher menu. Both entries name localhost port 70, not the server under test, so the parsed menu
// is the same whichever port served it.
const std::string kMenu =
    "iWelcome\t\tlocalhost\t70\r\n1Docs\t/docs\tlocalhost\t70\t+\r\n.\r\n";

// Trust reaches the fetches through SSL_CERT_FILE, which belongs to the whole process. A case that
// wants another store overwrites the variable before it fetches, and the fixture sets and clears
// it around each case.
class Tls : public testing::Test {
 protected:
  // A skip here keeps the case's body from running, so the cases may take TLS support and usable
  // certificates for granted.
  void SetUp() override {
    if (!SupportsTLS()) GTEST_SKIP() << "built without TLS";
    const auto& certs = testing_support::testCertificates();
    if (!certs.ok()) GTEST_SKIP() << certs.why;
    setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
  }
  // Runs after a skip or a failed assertion too, so a store that a case put in place, such as the
  // foreign CA left by the client test, does not reach the next one.
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }

  // Builds the script of a server that presents the good certificate. By default it closes after
  // the reply, which gives a body its end; a case that needs another certificate replaces the two
  // paths afterwards.
  static ScriptedServer::Script tls(
      std::string reply,
      ScriptedServer::Then then = ScriptedServer::Then::close) {
    const auto& c = testing_support::testCertificates();
    ScriptedServer::Script s{std::move(reply), then};
    s.certFile = c.certFile;
    s.keyFile = c.keyFile;
    return s;
  }
};

// Fetches the same reply in plain text and over TLS and expects no difference in the request
// received, the type or the content.
TEST_F(Tls, MenusAndFilesMatchThePlainFetch) {
  std::string binary;
  // Since 7 and 256 share no factor, the low byte runs through all 256 values before it repeats: i
  // = 36 gives 252, i = 37 gives 259, which is 3. The body thus holds NULs and line ends, and at
  // 70000 bytes it cannot fit in one TLS record, whose limit is 16384 bytes of plain text.
  for (int i = 0; i < 70000; ++i) binary += static_cast<char>(i * 7);
  struct Case {
    std::string reply, path;
  } cases[] = {{kMenu, "/1/docs"},
               {kMenu, "/7/find?a%20b"},
               {binary, "/9/bin"},
               {"", "/0/empty"}};
  for (const Case& c : cases)
    for (std::string host : {"localhost", "127.0.0.1"}) {
      ScriptedServer plain({c.reply});
      ScriptedServer secure(tls(c.reply));
      ASSERT_TRUE(plain.ok() && secure.ok());
      auto a =
          Get("gopher://127.0.0.1:" + std::to_string(plain.port()) + c.path);
      auto b = Get("gophers://" + host + ":" + std::to_string(secure.port()) +
                   c.path);
      ASSERT_TRUE(a) << a.error().message();
      ASSERT_TRUE(b) << host << c.path << ": " << b.error().message();
      EXPECT_EQ(plain.request(), secure.request());
      EXPECT_EQ(a->Type, b->Type);
      // Stops the case when one side has a body and the other a menu, as the branch below looks at
      // a's body alone and then dereferences both.
      ASSERT_EQ(bool(a->Body), bool(b->Body));
      if (a->Body) {
        // Compared inside EXPECT_TRUE so that a mismatch prints the path and not two bodies of
        // 70000 bytes.
        EXPECT_TRUE(readAll(*a->Body) == readAll(*b->Body)) << c.path;
      } else {
        EXPECT_EQ(ToText(a->Dir).value(), ToText(b->Dir).value());
        EXPECT_EQ(ToJSON(a->Dir).value(), ToJSON(b->Dir).value());
      }
    }
}

TEST_F(Tls, RefusedHandshakes) {
  const auto& c = testing_support::testCertificates();
  struct Case {
    std::string name;
    ScriptedServer::Script script;
    std::string trust;  // SSL_CERT_FILE
    std::string want;   // pattern of the reason
  } cases[] = {
      {"untrusted", tls(kMenu), c.otherCaFile, "certificate verify failed: .+"},
      // An acronym that begins the reason keeps its case.
      {"wrong name", tls(kMenu), c.caFile,
       "certificate verify failed: IP address mismatch"},
      {"plain server", {kMenu}, c.caFile, ".+"},
  };
  // These lines address the table by position: 1 is "wrong name", 2 is "plain server". A row
  // inserted above them would get the wrong certificate or the early reply.
  cases[1].script.certFile = c.wrongNameCert;
  cases[1].script.keyFile = c.wrongNameKey;
  // With the reply sent unasked, the client meets menu text where it expects a handshake. The
  // wording of that reason is left open by the pattern ".+".
  cases[2].script.replyAtOnce = true;
  for (Case& t : cases) {
    // Must come before the fetch, and replaces the store that SetUp chose.
    setenv("SSL_CERT_FILE", t.trust.c_str(), 1);
    ScriptedServer server(t.script);
    ASSERT_TRUE(server.ok());
    auto got =
        Get("gophers://127.0.0.1:" + std::to_string(server.port()) + "/1/");
    ASSERT_FALSE(got) << t.name;
    EXPECT_TRUE(std::regex_match(
        got.error().message(),
        std::regex("tls handshake with " + server.address() + ": " + t.want)))
        << t.name << ": " << got.error().message();
    EXPECT_EQ(got.error().kind(), ErrorKind::TLS) << t.name;
    server.release();
  }
}

// The fetches of one context against a server that counts its full
// handshakes: the second fetch of a server resumes the first's session,
// but only for the very name it was verified for.
TEST_F(Tls, SecondFetchOfAServerResumes) {
  const auto& c = testing_support::testCertificates();
  testing_support::TlsRepeatServer server("raw", c.certFile, c.keyFile);
  ASSERT_TRUE(server.ok());
  auto context = Context::Create();
  ASSERT_TRUE(context);
  FetchOptions options;
  options.Context = *context;
  // The counts are running totals over one server, so the rows depend on their order: the fourth,
  // for localhost, raises full from 1 to 2 and leaves resumed at 2.
  struct Step {
    std::string host;
    int full, resumed;  // the server's counts after the fetch
  } steps[] = {{"127.0.0.1", 1, 0},
               {"127.0.0.1", 1, 1},
               {"127.0.0.1", 1, 2},
               // Another name for the same server: a session of its own.
               {"localhost", 2, 2},
               {"localhost", 2, 3}};
  for (const Step& step : steps) {
    auto got = Get(
        "gophers://" + step.host + ":" + std::to_string(server.port()) + "/0/f",
        options);
    ASSERT_TRUE(got) << step.host << ": " << got.error().message();
    // Reading to the end comes before the counts are compared, as the server has counted the
    // handshake by then.
    EXPECT_EQ(readAll(*got->Body), "raw");
    EXPECT_EQ(server.full(), step.full) << step.host;
    EXPECT_EQ(server.resumed(), step.resumed) << step.host;
  }
  // A context of its own shares no session with the first.
  auto other = Context::Create();
  ASSERT_TRUE(other);
  options.Context = *other;
  auto got = Get(
      "gophers://127.0.0.1:" + std::to_string(server.port()) + "/0/f", options);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(readAll(*got->Body), "raw");  // and the server has counted it
  EXPECT_EQ(server.full(), 3);
}

// A server whose certificate changed does not take the old session: the
// handshake is full, the new certificate verified, and refused when it
// does not verify; a trust store changed in the environment is another
// store, whose sessions start afresh.
TEST_F(Tls, ChangedCertificateIsVerifiedAgain) {
  const auto& c = testing_support::testCertificates();
  testing_support::TlsRepeatServer server("raw", c.certFile, c.keyFile);
  ASSERT_TRUE(server.ok());
  auto context = Context::Create();
  ASSERT_TRUE(context);
  FetchOptions options;
  options.Context = *context;
  const std::string uri =
      "gophers://127.0.0.1:" + std::to_string(server.port()) + "/0/f";
  const std::string refused =
      "tls handshake with 127.0.0.1:" + std::to_string(server.port()) +
      ": certificate verify failed: ";
  // Running totals again, in which a refused handshake adds nothing: the third row stays at 1 and
  // 1. The fourth goes to 2 full and not to 2 resumed, so the session from before the change is
  // not taken up again. In the last row the server is unchanged, and a session resumed in spite of
  // the new store would show as 3 resumed.
  struct Step {
    std::string name, cert, key, trust, want;  // want: "" or the reason
    int full, resumed;
  } steps[] = {
      {"first", c.certFile, c.keyFile, c.caFile, "", 1, 0},
      {"resumed", c.certFile, c.keyFile, c.caFile, "", 1, 1},
      {"another name's certificate", c.wrongNameCert, c.wrongNameKey, c.caFile,
       "IP address mismatch", 1, 1},
      {"the good one again", c.certFile, c.keyFile, c.caFile, "", 2, 1},
      {"resumed again", c.certFile, c.keyFile, c.caFile, "", 2, 2},
      {"a trust store without its CA", c.certFile, c.keyFile, c.otherCaFile,
       "unable to get local issuer certificate", 2, 2},
  };
  std::string cert = c.certFile;
  for (const Step& step : steps) {
    // The certificate is set on a change alone, so the rows that expect a resumption meet a server
    // left as it was.
    if (step.cert != cert) server.setCertificate(step.cert, step.key);
    cert = step.cert;
    setenv("SSL_CERT_FILE", step.trust.c_str(), 1);
    auto got = Get(uri, options);
    if (step.want.empty()) {
      ASSERT_TRUE(got) << step.name << ": " << got.error().message();
      EXPECT_EQ(readAll(*got->Body), "raw");
    } else {
      ASSERT_FALSE(got) << step.name;
      EXPECT_EQ(got.error().message(), refused + step.want) << step.name;
      EXPECT_EQ(got.error().kind(), ErrorKind::TLS) << step.name;
    }
    EXPECT_EQ(server.full(), step.full) << step.name;
    EXPECT_EQ(server.resumed(), step.resumed) << step.name;
  }
}

// The TCP connection succeeds and then nothing is said. ConnectTimeout covers the handshake as
// well, and the error reports Wait::Handshake, not Wait::Connect.
TEST_F(Tls, HandshakeTimesOutOnASilentServer) {
  ScriptedServer server({"", ScriptedServer::Then::hold});
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  options.ConnectTimeout = 200ms;
  auto got = Get("gophers://127.0.0.1:" + std::to_string(server.port()) + "/1/",
                 options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "tls handshake with " + server.address() + ": i/o timeout");
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
  EXPECT_EQ(got.error().timeout(), Wait::Handshake);
}

// The server waits for a TLS handshake and the client for a menu, so neither side moves on. The
// request has been written by then, hence a "read tcp" error.
TEST_F(Tls, PlainRequestToATlsServerEndsAtTheIdleTimeout) {
  ScriptedServer server(tls(kMenu));
  ASSERT_TRUE(server.ok());
  FetchOptions options;
  options.IdleTimeout = 200ms;
  auto got = Get("gopher://" + server.address() + "/1/", options);
  ASSERT_FALSE(got);
  EXPECT_TRUE(std::regex_match(got.error().message(),
                               std::regex("read tcp 127\\.0\\.0\\.1:[0-9]+->" +
                                          server.address() + ": i/o timeout")))
      << got.error().message();
  EXPECT_EQ(got.error().kind(), ErrorKind::TimedOut);
}

TEST_F(Tls, ItemsFetchOverTlsWithOptions) {
  ScriptedServer server(tls("raw bytes"));
  ASSERT_TRUE(server.ok());
  // An Item carries no scheme, so options.TLS decides how it is fetched. Its host is also the name
  // the certificate is verified for.
  Item item{BINARY, "", "/f", "localhost", server.port(), {}};
  FetchOptions options;
  options.TLS = true;
  auto body = FetchFile(item, options);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(readAll(*body), "raw bytes");
  // Without the switch the same item is fetched in plain text, and a TLS
  // server gives nothing back for it.
  ScriptedServer again(tls(kMenu));
  item.Type = DIRECTORY;
  item.Port = again.port();
  options.TLS = false;
  // Bounds the wait for a server that will not answer plain text.
  options.IdleTimeout = 200ms;
  EXPECT_FALSE(FetchDirectory(item, options));
}

TEST_F(Tls, ClientPrintsOverTlsAndFailsClosed) {
  ScriptedServer plain({kMenu});
  ScriptedServer secure(tls(kMenu));
  ASSERT_TRUE(plain.ok() && secure.ok());
  const std::string client = GOPHER_CLIENT_PATH;
  auto a = testing_support::runProgram(
      client, "gopher-client",
      {"-json", "gopher://" + plain.address() + "/1/"});
  auto b = testing_support::runProgram(
      client, "gopher-client",
      {"-json",
       "gophers://localhost:" + std::to_string(secure.port()) + "/1/"});
  EXPECT_EQ(b.status, 0) << b.err;
  // The outputs can be equal although the servers differ in port and scheme, because the menu
  // names its own host and port.
  EXPECT_EQ(a.out, b.out);

  // The client is a program of its own and gets its trust store from the environment, so this has
  // to precede the next run.
  setenv("SSL_CERT_FILE",
         testing_support::testCertificates().otherCaFile.c_str(), 1);
  ScriptedServer untrusted(tls(kMenu));
  auto c = testing_support::runProgram(
      client, "gopher-client", {"gophers://" + untrusted.address() + "/1/"});
  EXPECT_EQ(c.status, 1);
  // A refused certificate must leave standard output empty, with the reason on standard error and
  // exit status 1.
  EXPECT_EQ(c.out, "");
  EXPECT_NE(c.err.find("certificate verify failed"), std::string::npos)
      << c.err;
}

}  // namespace
}  // namespace gopher
