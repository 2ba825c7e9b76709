// The client against real gopher servers that no one here wrote, serving a
// tree made for the test, with curl fetching the same URIs beside it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>

#include "gopher/gopher.h"
#include "support/certs.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::Outcome;

// The client's path is a macro fixed at compile time. The paths below name system programs that
// may not be installed, so each goes through executable() before the tests rely on it.
const std::string kClient = GOPHER_CLIENT_PATH;
const std::string kCurl = "/usr/bin/curl";
const std::string kPygopherd = "/usr/sbin/pygopherd";
const std::string kGophernicus = "/usr/sbin/gophernicus";
const std::string kSocat = "/usr/bin/socat";

bool executable(const std::string& path) {
  return access(path.c_str(), X_OK) == 0;
}

void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A file that cannot be opened reads as an empty string, which startPygopherd takes to mean there
// is no configuration to start from.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Text without a match comes back unchanged. The text sought must not be empty, since an empty
// string matches everywhere and the loop would not end.
std::string replaceAll(std::string s, std::string_view from,
                       std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the text sought is
  // not replaced again. Turning "\n" into "\r\n" in "a\nb" matches at 1, gives "a\r\nb" and goes
  // on from 3.
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos;
       at += to.size())
    s.replace(at, from.size(), to);
  return s;
}

// Built from a name and a port, with the pid filled in once the process is started. The scheme
// decides both the host in uri() and whether curl() passes a CA file.
struct Server {
  std::string name;
  int port = -1;
  int pid = -1;
  bool textFilesGetCRLF = false;  // the server rewrites line ends of text
  std::string scheme = "gopher";
};

// The servers are started once and shared by all the tests through static members. A server that
// cannot run adds a reason to missing_, and SetUp then skips every test, even if other servers did
// start.
class RealServers : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/gopher-real-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    root_ = fs::path(dir) / "hole";
    makeTree(root_);
    // Both servers read the tree as an unprivileged user.
    for (const auto& p : fs::recursive_directory_iterator(dir))
      chmod(p.path().c_str(), p.is_directory() ? 0755 : 0644);
    // mkdtemp makes the directory with mode 0700, and the iterator above visits what is in it but
    // not the directory itself. Without this the servers' user could not reach the tree.
    chmod(dir, 0755);
    log_ = (fs::path(dir) / "servers.log").string();
    startPygopherd(fs::path(dir));
    startGophernicus(false);
    if (gopher::SupportsTLS()) startGophernicus(true);
  }

  // The servers stop before their tree goes. The parent of root_ is the temporary directory, so
  // the configuration and log go with it; root_ is empty if that directory was never made.
  static void TearDownTestSuite() {
    for (Server& s : servers_) testing_support::stopProgram(s.pid);
    servers_.clear();
    if (!root_.empty()) fs::remove_all(root_.parent_path());
  }

  static void makeTree(const fs::path& root) {
    fs::create_directories(root / "docs" / "deeper");
    writeFile(root / "gophermap",
              "Welcome to the test hole\r\n"
              "1Documents\t/docs\r\n"
              "0Read me\t/readme.txt\r\n"
              "9A big binary\t/big.bin\r\n");
    writeFile(root / "readme.txt", "Read me.\nSecond line.\n");
    // A lone dot also ends a text reply in the gopher protocol, so this file shows whether the
    // client keeps a dot that belongs to the content.
    writeFile(root / "last-dot.txt", "The last line is a dot.\n.\n");
    writeFile(root / "empty.txt", "");
    writeFile(root / "utf8.txt",
              "Gr\xc3\xbc\xc3\x9f"
              "e, \xe6\x97\xa5\xe6\x9c\xac, \xf0\x9f\x98\x80\n");
    // 3 << 20 is 3145728 bytes. The fixed seed gives the same bytes on each run, and the cast
    // keeps the low eight bits of each number.
    std::string big(3 << 20, '\0');
    std::mt19937 rng(70);
    for (char& c : big) c = static_cast<char>(rng());
    writeFile(root / "big.bin", big);
    writeFile(root / "docs" / "notes.txt", "Notes.\n");
    writeFile(root / "docs" / "deeper" / "x.txt", "x\n");
  }

  // Works from the installed configuration, changing just the settings that would need privileges
  // or touch system paths, and writes the result into the temporary directory.
  static void startPygopherd(const fs::path& dir) {
    const std::string conf = readFile("/etc/pygopherd/pygopherd.conf");
    if (!executable(kPygopherd) || conf.empty()) {
      missing_ += " pygopherd";
      return;
    }
    Server s{"pygopherd", testing_support::freeLoopbackPort()};
    std::string c = conf;
    // The newlines at both ends make the pattern match a whole line, so "port = 7070" or a
    // commented "#port = 70" is left alone. The interface line added here keeps the server on
    // loopback.
    c = replaceAll(
        c, "\nport = 70\n",
        "\nport = " + std::to_string(s.port) + "\ninterface = 127.0.0.1\n");
    c = replaceAll(c, "\nusechroot = yes\n", "\nusechroot = no\n");
    c = replaceAll(c, "\nroot = /var/gopher\n",
                   "\nroot = " + root_.string() + "\n");
    c = replaceAll(c, "\nlogmethod = syslog\n", "\nlogmethod = none\n");
    c = replaceAll(c, "\npidfile = /var/run/pygopherd/pygopherd.pid\n",
                   "\npidfile = " + (dir / "pygopherd.pid").string() + "\n");
    writeFile(dir / "pygopherd.conf", c);
    s.pid = testing_support::startProgram(
        {kPygopherd, (dir / "pygopherd.conf").string()}, log_);
    if (s.pid > 0 && testing_support::awaitListener(s.port))
      servers_.push_back(s);
    else
      missing_ += " pygopherd(did not start)";
  }

  // Called once for plain TCP and, where the library supports TLS, once more for TLS. Only socat's
  // listening address differs; gophernicus itself speaks plain gopher both times.
  static void startGophernicus(bool tls) {
    if (!executable(kGophernicus) || !executable(kSocat)) {
      missing_ += " gophernicus/socat";
      return;
    }
    Server s{tls ? "gophernicus over TLS" : "gophernicus",
             testing_support::freeLoopbackPort()};
    s.textFilesGetCRLF = true;
    // With fork, socat keeps listening and hands each connection to a child, so one listener can
    // serve the many requests of a suite.
    std::string listen = "TCP-LISTEN:" + std::to_string(s.port) +
                         ",bind=127.0.0.1,reuseaddr,fork";
    if (tls) {
      const auto& certs = testing_support::testCertificates();
      if (!certs.ok()) {
        missing_ += " certificates(" + certs.why + ")";
        return;
      }
      // The clients, ours and curl, trust the test CA through this.
      setenv("SSL_CERT_FILE", certs.caFile.c_str(), 1);
      s.scheme = "gophers";
      // verify=0 stops socat from asking for a client certificate, which neither client presents.
      listen = "OPENSSL-LISTEN:" + std::to_string(s.port) +
               ",bind=127.0.0.1,reuseaddr,fork,cert=" + certs.certFile +
               ",key=" + certs.keyFile + ",verify=0";
    }
    // It serves one connection on standard input and output, and refuses
    // to run as root: socat runs it per connection as nobody. Without
    // shared memory (-nm) it keeps no hit counts per address, which outlive
    // the server and throttle later runs on the same machine to a crawl.
    std::string exec = "EXEC:" + kGophernicus + " -h 127.0.0.1 -p " +
                       std::to_string(s.port) + " -r " + root_.string() +
                       " -nv -nm";
    // Only root can switch user, so the option is left out otherwise and gophernicus runs as the
    // user running the tests.
    if (geteuid() == 0) exec += ",su=nobody";
    s.pid = testing_support::startProgram({kSocat, listen, exec}, log_);
    if (s.pid > 0 && testing_support::awaitListener(s.port))
      servers_.push_back(s);
    else
      missing_ += " " + s.name + "(did not start)";
  }

  void SetUp() override {
    if (!executable(kCurl)) GTEST_SKIP() << "curl is not installed";
    if (!missing_.empty()) GTEST_SKIP() << "not available here:" << missing_;
  }

  static std::string uri(const Server& s, const std::string& path) {
    // Over TLS by name, which the test certificate carries.
    const std::string host = s.scheme == "gophers" ? "localhost" : "127.0.0.1";
    return s.scheme + "://" + host + ":" + std::to_string(s.port) + path;
  }

  static Outcome client(const std::vector<std::string>& args) {
    return testing_support::runProgram(kClient, "gopher-client", args);
  }
  static Outcome curl(const std::string& u) {
    // The time limit of 20 seconds keeps a stalled server from hanging the test.
    std::vector<std::string> args = {"-s", "--max-time", "20", u};
    // curl keeps a trust store of its own, whatever SSL_CERT_FILE says.
    if (u.rfind("gophers:", 0) == 0)
      args.insert(args.begin(),
                  {"--cacert", testing_support::testCertificates().caFile});
    return testing_support::runProgram(kCurl, "curl", args);
  }

  // The lines of a raw menu up to its "." line, each ending in CR LF.
  static std::vector<std::string> menuLines(const std::string& raw) {
    // Blank lines are dropped and line ends made uniform, so servers that end lines differently
    // compare alike: "iHi\n\r\n.\r\nrest" gives the single line "iHi\r\n".
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < raw.size()) {
      std::size_t lf = raw.find('\n', start);
      // A last line with no newline runs to the end of the text; start then passes the size and
      // the loop ends.
      if (lf == std::string::npos) lf = raw.size();
      std::string line = raw.substr(start, lf - start);
      start = lf + 1;
      while (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      if (line == ".") break;
      lines.push_back(line + "\r\n");
    }
    return lines;
  }

  static inline fs::path root_;
  static inline std::string log_, missing_;
  static inline std::vector<Server> servers_;
};

TEST_F(RealServers, FilesAreByteIdenticalToTheServedFileAndToCurl) {
  for (const Server& s : servers_)
    for (std::string name :
         {"readme.txt", "last-dot.txt", "empty.txt", "utf8.txt", "big.bin"}) {
      // The first path segment is the item type: 9 for binary, 0 for text.
      const std::string u = uri(s, (name == "big.bin" ? "/9/" : "/0/") + name);
      const Outcome ours = client({u});
      const Outcome theirs = curl(u);
      ASSERT_EQ(ours.status, 0) << s.name << " " << u << ": " << ours.err;
      EXPECT_EQ(ours.err, "") << s.name << " " << u;
      // Compared inside EXPECT_TRUE so that a mismatch reports sizes instead of printing megabytes
      // of big.bin.
      EXPECT_TRUE(ours.out == theirs.out)
          << s.name << " " << u << ": ours " << ours.out.size()
          << " bytes, curl's " << theirs.out.size();
      // The expected bytes come from the file on disk, so an error shared by the client and curl
      // still shows. For a server that rewrites line ends, the 22 bytes of readme.txt become 24,
      // while big.bin must keep its newline bytes as they are.
      std::string want = readFile(root_ / name);
      if (s.textFilesGetCRLF && name != "big.bin")
        want = replaceAll(want, "\n", "\r\n");
      EXPECT_TRUE(ours.out == want)
          << s.name << " " << u << ": "
          << testing::PrintToString(ours.out.substr(0, 100));
      // -json changes nothing for a file.
      EXPECT_TRUE(client({"-json", u}).out == ours.out) << s.name << " " << u;
    }
}

TEST_F(RealServers, MenusHoldTheServersLines) {
  for (const Server& s : servers_)
    for (std::string path :
         {"/", "/1/docs", "/1/docs/deeper", "/7/docs?notes"}) {
      // The last path is a type 7 search, whose query follows the question mark. For curl it
      // becomes "/7/docs%09notes"; the other paths hold no question mark and pass unchanged.
      const std::string u = uri(s, path);
      // curl sends a query only as an escaped TAB in the path.
      const Outcome theirs = curl(replaceAll(u, "?", "%09"));
      const std::vector<std::string> lines = menuLines(theirs.out);
      // An empty menu would make the comparisons below prove little, so it stops the test here.
      ASSERT_FALSE(lines.empty()) << s.name << " " << u;
      std::string want;
      for (const std::string& l : lines) want += l;

      const Outcome text = client({u});
      ASSERT_EQ(text.status, 0) << s.name << " " << u << ": " << text.err;
      // The client's text form is the menu's lines without the closing dot, followed by one more
      // newline.
      EXPECT_EQ(text.out, want + "\n") << s.name << " " << u;

      const Outcome json = client({"-json", u});
      ASSERT_EQ(json.status, 0) << s.name << " " << u << ": " << json.err;
      // back() on an empty string is undefined, hence the fatal check first.
      ASSERT_FALSE(json.out.empty());
      EXPECT_EQ(json.out.back(), '\n');
      // With exceptions turned off, bad JSON yields a discarded value, which the next check
      // reports along with the output.
      const auto parsed = nlohmann::json::parse(json.out, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << json.out;
      EXPECT_EQ(parsed.at("items").size(), lines.size()) << s.name << " " << u;
    }
}

// The other tests loop over servers_ and would pass with nothing checked if it were empty. The
// count is pygopherd and plain gophernicus, plus gophernicus over TLS where supported.
TEST_F(RealServers, EveryServerWasExercised) {
  ASSERT_EQ(servers_.size(), gopher::SupportsTLS() ? 3u : 2u);
}

}  // namespace
