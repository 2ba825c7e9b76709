// gopher-mirror keeps the bytes: menu lines as they were, items a copy
// cannot serve stated and left pointing at the original, the WARC record
// of every fetch (read back by warcio), and round trips from gophernicus
// and pygopherd through a copy served by gophernicus.
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "examples/mirror/layout.h"
#include "gopher/gopher.h"
#include "support/fixtures.h"
#include "support/mirror_site.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using testing_support::RealServer;
using Reply = MirrorSite::Reply;
using namespace std::string_literals;

// The build passes in the paths of the mirror and of the reader script as macros. Node's path is
// fixed, so the tests that need it check for it first and skip.
const std::string kMirror = GOPHER_MIRROR_PATH;
const std::string kNode = "/usr/bin/node";
const std::string kWarcReader = GOPHER_WARC_READER;
// warcio's own command, as npx runs it.
const std::string kWarcio =
    (fs::path(kWarcReader).parent_path() / "node_modules" / ".bin" / "warcio")
        .string();

// The vector is taken by value, so the added option stays out of the caller's list. It goes in
// front because callers end their lists with the URI and the target directory.
Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), "-wait=0");
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

// Binary mode matters because the tests compare CR and LF byte for byte. A file that cannot be
// opened reads as an empty string, so a missing copy shows up as a failed comparison.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the data is flushed and the file closed by the end of the
// statement. The parent directory must exist already.
void writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// The recursive iterator does not yield the root itself, so that is changed first. Directories
// need the execute bit to be entered, which is why they get 0755 and files 0644.
void readableByAll(const fs::path& root) {
  fs::permissions(root, fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(root))
    fs::permissions(e.path(),
                    e.is_directory() ? fs::perms(0755) : fs::perms(0644));
}

// Gives these tests their own suite name; the base fixture supplies site, uri, dir, tmp, port and
// local().
class MirrorBytes : public testing_support::MirrorSiteTest {};

TEST_F(MirrorBytes, MenuLinesAreKeptAsTheyWere) {
  // The same string is the start of the server's reply and of the expected gophermap, so a single
  // changed byte, even in the LF-only, blank or malformed lines, fails the test.
  const std::string kept =
      "iWelcome, as it was\t\terror.host\t1\r\n"
      "3An error\t\terror.host\t1\r\n"
      "3No fields\r\n"
      "iInfo with extras\tsel\thost\t1\t+\textra\r\n"
      "0Elsewhere, with a plus\t/x\tother.example\t70\t+\r\n"
      "Just text, no TAB at all\n"
      "\r\n"
      "iLF only\t\tx\t1\n"
      "\tNo type\t/t\th\t70\r\n"
      "0Bad port\t/p\th\tseventy\r\n";
  // These are the lines the copy must change. The item on the mirrored server loses its host, port
  // and plus, the leading '=' and '!' become 'i' so that they are plain text in a gophermap, and
  // the last line gains its CRLF.
  site.set("", Reply{kept + "0Copied, with a plus\t/f.txt\t127.0.0.1\t" + port +
                     "\t+\r\n"
                     "=directive\r\n"
                     "!title\r\n"
                     "iLast line without a line end\t\th\t1"});
  site.set("/f.txt", Reply{"f"});
  const Outcome run = runMirror({uri, dir.string()});
  // Malformed lines are logged but do not make the run fail.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(readFile(dir / "gophermap"),
            kept +
                "0Copied, with a plus\t/f.txt\r\n"
                "idirective\r\n"
                "ititle\r\n"
                "iLast line without a line end\t\th\t1\r\n");
  // Each malformed line is logged with its menu's selector.
  for (const std::string& line : std::vector<std::string>{
           "menu \"\": error parsing \"\\tNo type\\t/t\\th\\t70\": \"no item "
           "type: \\tNo type\\t/t\\th\\t70\"; kept as it was",
           "menu \"\": error parsing \"0Bad port\\t/p\\th\\tseventy\""})
    EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
}

// Five of the six items break a different limit each: a NUL in the description, the selector or
// the type, a selector that is too long, and a line that is too long. The first item is the
// control that is copied and relinked.
TEST_F(MirrorBytes, ItemsACopyCannotServeStayOnTheOriginal) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  // Four parts of 240 bytes: a name fits each, but the copy's selector is
  // longer than gophernicus takes.
  std::string deep;
  // Each pass adds a slash and 240 letters, so the selector is 4 * 241 = 964 bytes, the figure
  // expected in the message below.
  for (char c : {'a', 'b', 'c', 'd'}) deep += "/" + std::string(240, c);
  // The s suffix makes std::string literals that keep their NUL bytes; a plain literal would be
  // cut at the first one. The long line counts 1 + 1100 + 1 + 14 = 1116 bytes up to the end of its
  // selector, the figure the mirror must report.
  const std::string lines[] = {
      "0Fine\t" + local("/fine.txt"),
      "0NUL\0in the description\t"s + local("/nul-desc.txt"),
      "0NUL in the selector\t/a\0b\t127.0.0.1\t"s + port + "\r\n",
      "\0NUL type\t"s + local("/nul-type.txt"),
      "0Deep\t" + local(deep),
      "0" + std::string(1100, 'L') + "\t" + local("/long-line.txt"),
  };
  std::string root;
  for (const std::string& l : lines) root += l;
  site.set("", Reply{root + ".\r\n"});
  for (const char* s :
       {"/fine.txt", "/nul-desc.txt", "/nul-type.txt", "/long-line.txt"})
    site.set(s, Reply{std::string("bytes of ") + s});
  site.set(deep, Reply{"deep bytes"});

  const Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // The lines stay as they were, pointing at the original.
  EXPECT_EQ(readFile(dir / "gophermap"),
            "0Fine\t/fine.txt\r\n" + root.substr(lines[0].size()));
  // The reasons begin with the path part of the item's URI, so the final slash of uri is cut off
  // before joining. NUL bytes appear there as %00, in the type as well as in the selector.
  for (const std::string& why : std::vector<std::string>{
           "/0/nul-desc.txt: a NUL byte in the description",
           "/%00/nul-type.txt: a NUL type byte",
           "/0/a%00b: a NUL byte in the selector",
           "/0" + deep +
               ": a selector of 964 bytes in the copy, and gophernicus "
               "serves about 1,000 at most",
           "/0/long-line.txt: a menu line of 1116 bytes in the copy, and "
           "gophernicus reads 1,020 at most"}) {
    // Once when met, once in the summary.
    const std::string line = uri.substr(0, uri.size() - 1) + why;
    // If the first search finds nothing, npos + 1 wraps to 0 and the second search starts from the
    // beginning, so both expectations fail without an out-of-range position.
    const std::size_t first = run.err.find(line);
    EXPECT_NE(first, std::string::npos) << why << " in " << run.err;
    EXPECT_NE(run.err.find(line, first + 1), std::string::npos) << why;
  }
  // Six lines less the fine one leaves five.
  EXPECT_NE(run.err.find(" 5 items a copy cannot serve: their menu lines "
                         "point at the original\n"),
            std::string::npos)
      << run.err;
  // Whatever has a name on disk is copied all the same.
  EXPECT_EQ(readFile(dir / "nul-desc.txt"), "bytes of /nul-desc.txt");
  // Each part of the selector becomes one path component, so the file lies below three nested
  // directories.
  EXPECT_EQ(readFile(dir / std::string(240, 'a') / std::string(240, 'b') /
                     std::string(240, 'c') / std::string(240, 'd')),
            "deep bytes");

  // Served by gophernicus, the copy's menu points at the copy for the
  // fine item and at the original for the deep one, which it can show.
  readableByAll(tmp);
  // The permissions are opened up before the server starts on the copy.
  RealServer copy(RealServer::Kind::gophernicus, dir.string(), tmp.string());
  ASSERT_GT(copy.port(), 0);
  // An empty selector asks for the server's root menu, which here is the gophermap written by the
  // mirror.
  gopher::Item menu{gopher::DIRECTORY, "", "", "127.0.0.1", copy.port(), {}};
  auto served = gopher::FetchDirectory(menu);
  ASSERT_TRUE(served) << served.error().message();
  // Both flags start false and are set only by a matching item, so an item missing from the menu
  // fails the test just as a wrong address does.
  bool fine = false, deepOnOriginal = false;
  for (const gopher::Item& item : served->Items) {
    // The copied line holds no host or port, so the serving gophernicus fills in its own; that is
    // why the port must be the copy's.
    if (item.Description == "Fine")
      fine = item.Selector == "/fine.txt" && item.Port == copy.port();
    // This line kept its address, so the port must still be that of the test site.
    if (item.Description == "Deep")
      deepOnOriginal = item.Selector == deep && item.Port == site.port();
  }
  EXPECT_TRUE(fine) << gopher::ToText(*served).value();
  EXPECT_TRUE(deepOnOriginal) << gopher::ToText(*served).value();
}

// Gathers six bits per character and puts out a byte whenever eight are there. For "TW" the values
// are 19 and 22: value is 19 * 64 + 22 = 1238 with 12 bits, 1238 >> 4 is 77, the letter M, and 4
// bits wait for the next character.
std::string base64Decode(const std::string& in) {
  static const std::string chars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned value = 0;
  int bits = 0;
  for (char c : in) {
    const std::size_t v = chars.find(c);
    // Padding and line breaks are not in the alphabet and are passed over; bits left over at the
    // end, fewer than eight, are dropped.
    if (v == std::string::npos) continue;
    // Used bits are never cleared. They move up and fall off the top of the unsigned value, and
    // the mask below hides them; at most 12 bits are pending at a time.
    value = (value << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      out += static_cast<char>((value >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

// How many gzip members the file holds, back to back.
int gzipMembers(const std::string& bytes) {
  // The result is -1 when the data is not gzip or a member is damaged or cut short, which can
  // never equal a record count.
  int members = 0;
  std::size_t at = 0;
  std::string out(1 << 16, '\0');
  while (at < bytes.size()) {
    z_stream z{};
    // 15 is the largest window, and adding 16 makes zlib accept a gzip header only. A fresh stream
    // is set up for each member because inflate stops at a member's end.
    if (inflateInit2(&z, 15 + 16) != Z_OK) return -1;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + at));
    z.avail_in = static_cast<uInt>(bytes.size() - at);
    int r;
    // The unpacked bytes are overwritten on each turn, since only reaching the end matters. A
    // truncated member runs out of input, which returns something other than Z_OK and so ends the
    // loop.
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      r = inflate(&z, Z_NO_FLUSH);
    } while (r == Z_OK);
    // What was offered less what is left is the member's length: with 300 bytes in all, at = 100
    // and 50 left over, it is 150, and the next member starts at 250.
    const std::size_t used = bytes.size() - at - z.avail_in;
    // The state is released before the check, so the early return does not leak it.
    inflateEnd(&z);
    if (r != Z_STREAM_END) return -1;
    ++members;
    at += used;
  }
  return members;
}

TEST_F(MirrorBytes, TheWarcHoldsEveryReplyAsItCameAndTheToolsIndexIt) {
  if (access(kNode.c_str(), X_OK) != 0 ||
      !fs::exists(fs::path(kWarcReader).parent_path() / "node_modules" /
                  "warcio"))
    GTEST_SKIP() << "node or warcio is not installed (scripts/install-deps)";
  // A fixed seed gives the same bytes in each run, so a failure can be repeated.
  std::mt19937 rng(28500);
  std::string binary(200000, '\0');
  for (char& c : binary) c = static_cast<char>(rng());
  // The replies hold what a text or menu reader would cut or drop: a lone dot in the middle of a
  // file, a broken menu line, and bytes after the menu's final dot. /private is linked but given
  // no reply, as robots.txt rules it out.
  const std::map<std::string, std::string> replies = {
      {"robots.txt", "User-agent: *\nDisallow: /private\n"},
      {"", "iHello\t\th\t1\r\n0Text\t" + local("/t.txt") + "9Binary\t" +
               local("/b.bin") + "1Sub\t" + local("/sub/") + "0One byte\t" +
               local("x") + "0Private\t" + local("/private") +
               "broken line\r\n.\r\nafter the end\r\n"},
      {"/t.txt", "line\r\n.\r\nmore\n"},
      {"/b.bin", binary},
      {"/sub/", "0Back\t" + local("/t.txt") + ".\r\n"},
      {"x", "one byte's file"},
  };
  for (const auto& [selector, bytes] : replies)
    site.set(selector, Reply{bytes});
  const std::string base = uri.substr(0, uri.size() - 1);
  // A URI is the base, a slash, the type character and then the selector as it is. A selector
  // without a leading slash follows the type directly, as in /0x, and the empty one leaves just
  // /1.
  const std::map<std::string, std::string> uris = {
      {"robots.txt", base + "/0robots.txt"}, {"", base + "/1"},
      {"/t.txt", base + "/0/t.txt"},         {"/b.bin", base + "/9/b.bin"},
      {"/sub/", base + "/1/sub/"},           {"x", base + "/0x"}};
  const std::map<std::string, std::string> types = {
      {"robots.txt", "text/plain"},  {"", "text/gopher-menu"},
      {"/t.txt", "text/plain"},      {"/b.bin", "application/octet-stream"},
      {"/sub/", "text/gopher-menu"}, {"x", "text/plain"}};
  // Compressed only under a name that says so.
  for (const std::string name : {"run.warc.gz", "run.warc"}) {
    SCOPED_TRACE(name);
    // The names end in z and c, so the last letter tells them apart.
    const bool gz = name.back() == 'z';
    const fs::path warc = tmp / name;
    // Both passes mirror into the same directory, so the first copy is removed. The replies are
    // set once, before the loop, and clear() has to leave them in place for the second pass.
    fs::remove_all(dir);
    site.clear();
    const Outcome run =
        runMirror({"-warc", warc.string(), "-j", "3", uri, dir.string()});
    EXPECT_EQ(run.status, 0) << run.err;

    const Outcome read = testing_support::runProgram(
        kNode, "node", {kWarcReader, warc.string()});
    ASSERT_EQ(read.status, 0) << read.err;
    std::map<std::string, std::string> payloads, mimes;  // by uri
    int records = 0;
    // The reader prints one JSON object per line. The condition finds the next LF and the step
    // moves past it, so the loop ends when no LF is left.
    for (std::size_t at = 0, lf;
         (lf = read.out.find('\n', at)) != std::string::npos; at = lf + 1) {
      const auto r = nlohmann::json::parse(read.out.substr(at, lf - at));
      ++records;
      EXPECT_EQ(r["version"], "WARC/1.1");
      EXPECT_TRUE(r["digestOk"].get<bool>()) << r.dump();
      const auto& h = r["headers"];
      if (r["type"] == "warcinfo") {
        // The counter has already been raised for this record, so 1 means that warcinfo comes
        // first in the file.
        EXPECT_EQ(records, 1);
        EXPECT_EQ(base64Decode(r["payload"]).find("gopher-mirror"), 10u);
        EXPECT_EQ(h["WARC-Filename"], name);
        continue;
      }
      EXPECT_EQ(r["type"], "resource") << r.dump();
      const std::string target = h["WARC-Target-URI"];
      EXPECT_TRUE(h.contains("WARC-Date")) << r.dump();
      // A second record for the same URI would overwrite the first here, but the total checked
      // below would then be one too high.
      payloads[target] = base64Decode(r["payload"]);
      mimes[target] = h["Content-Type"];
    }
    // One warcinfo record and one for each of the six replies.
    EXPECT_EQ(records, 1 + 6);
    const std::string bytes = readFile(warc);
    // With compression each record must be a gzip member of its own, so that a tool can start
    // reading at any record. In the plain file, rfind from position 0 tests only the very start.
    if (gz)
      EXPECT_EQ(gzipMembers(bytes), records);
    else
      EXPECT_EQ(bytes.rfind("WARC/1.1\r\nWARC-Type: warcinfo\r\n", 0), 0u);
    // Each reply exactly as the server sent it, under the item's URI; the
    // excluded item was never fetched.
    for (const auto& [selector, target] : uris) {
      // The presence check comes first, because operator[] would add an empty entry for a missing
      // URI. The payloads are compared inside EXPECT_TRUE so that a failure does not print 200000
      // bytes.
      ASSERT_TRUE(payloads.count(target)) << target;
      EXPECT_TRUE(payloads[target] == replies.at(selector)) << target;
      EXPECT_EQ(mimes[target], types.at(selector)) << target;
    }
    EXPECT_EQ(site.count("/private"), 0u);

    // The archive tools' index, with their defaults: a line per reply.
    const Outcome index = testing_support::runProgram(
        kNode, "node", {kWarcio, "cdx-index", warc.string()});
    ASSERT_EQ(index.status, 0) << index.err;
    EXPECT_EQ(index.err, "");
    std::set<std::string> indexed;
    for (std::size_t at = 0, lf;
         (lf = index.out.find('\n', at)) != std::string::npos; at = lf + 1) {
      // An index line has other fields in front of its JSON, so parsing begins at the first brace.
      const std::string line = index.out.substr(at, lf - at);
      const auto r = nlohmann::json::parse(line.substr(line.find('{')));
      // insert reports false for a URL seen before, so a reply indexed twice fails here.
      EXPECT_TRUE(indexed.insert(r["url"]).second) << line;
      EXPECT_EQ(r["mime"], mimes[r["url"]]) << line;
    }
    std::set<std::string> want;
    for (const auto& [selector, target] : uris) want.insert(target);
    EXPECT_EQ(indexed, want) << index.out;
  }
}

TEST_F(MirrorBytes, TheServingRecipeServesUserSubtreesToo) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  // The site has three menus (the root, /~alice/ and its phlog) and three files, which are the
  // counts expected of the comparison below.
  site.set("", Reply{"1Alice\t" + local("/~alice/") + "0About\t" +
                     local("/about.txt") + ".\r\n"});
  site.set("/~alice/", Reply{"0Notes\t" + local("/~alice/notes.txt") +
                             "1Phlog\t" + local("/~alice/phlog/") + ".\r\n"});
  site.set("/~alice/phlog/",
           Reply{"0First\t" + local("/~alice/phlog/1.txt") + ".\r\n"});
  site.set("/~alice/notes.txt", Reply{"notes\r\n"});
  site.set("/~alice/phlog/1.txt", Reply{"first\r\n"});
  site.set("/about.txt", Reply{"about\r\n"});
  const Outcome run = runMirror({uri, dir.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  readableByAll(tmp);
  // As the man page says to serve a copy: every menu and file comes back.
  RealServer served(RealServer::Kind::gophernicus, dir.string(), tmp.string(),
                    " -nf -nx -nu");
  ASSERT_GT(served.port(), 0);
  const auto compared =
      testing_support::compareCopy(site.port(), served.port());
  EXPECT_EQ(compared.problems, "");
  // The counts guard against a comparison that finds no problems because it reached nothing.
  EXPECT_EQ(compared.menus, 3);
  EXPECT_EQ(compared.files, 3);
  // Without -nu, gophernicus looks for a user alice on its own machine.
  RealServer home(RealServer::Kind::gophernicus, dir.string(), tmp.string(),
                  " -nf -nx");
  ASSERT_GT(home.port(), 0);
  gopher::Item alice{gopher::DIRECTORY, "",          "/~alice/",
                     "127.0.0.1",       home.port(), {}};
  auto listing = gopher::FetchDirectory(alice);
  ASSERT_TRUE(listing) << listing.error().message();
  ASSERT_FALSE(listing->Items.empty());
  // The same copy and selector give an error item without -nu, which shows that the option is what
  // makes the subtree reachable.
  EXPECT_EQ(listing->Items[0].Type, gopher::ERROR);
}

// A tree that gophernicus and pygopherd both serve: extensions in both
// cases, files a server takes for text, names with blanks and '%'.
void makeTree(const fs::path& root) {
  // Creates both levels at once; writeFile does not make directories.
  fs::create_directories(root / "DOCS" / "Sub Dir");
  const std::string mixed = "one\ntwo\r\nthree\rfour\n";
  // Six files here, then deep.txt, long.txt, data.bin and page.html, make the ten that the
  // comparison expects. A.DOC and a.doc stay two files only on a file system that tells case
  // apart.
  for (const char* name :
       {"CATALOG.TXT", "A.DOC", "a.doc", "Mixed.Txt", "README", "notes.txt"})
    writeFile(root / "DOCS" / name, std::string(name) + ": " + mixed);
  writeFile(root / "DOCS" / "Sub Dir" / "deep.txt", "deep\n");
  // gophernicus wraps a text line at about 1 KiB.
  writeFile(root / "DOCS" / "long.txt", std::string(3000, 'l') + "\nshort\n");
  std::mt19937 rng(70);
  std::string bin(5000, '\0');
  for (char& c : bin) c = static_cast<char>(rng());
  writeFile(root / "data.bin", bin);
  writeFile(root / "page.html", "<p>x</p>\n");
}

TEST(MirrorRealServers, CopiesServedByGophernicusGiveTheOriginalsBytes) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  for (const auto kind :
       {RealServer::Kind::gophernicus, RealServer::Kind::pygopherd}) {
    const bool py = kind == RealServer::Kind::pygopherd;
    SCOPED_TRACE(py ? "pygopherd" : "gophernicus");
    // The skip leaves the whole test, but gophernicus comes first in the list, so its pass has
    // already run by then.
    if (!RealServer::installed(kind))
      GTEST_SKIP() << "pygopherd is not installed";
    // Declared before both servers, so it is destroyed after them and the directory outlives the
    // processes that serve from it.
    testing_support::MirrorTempDir made;
    const fs::path tmp = made.path, root = tmp / "original",
                   copy = tmp / "copy";
    fs::create_directories(root);
    makeTree(root);
    readableByAll(tmp);
    RealServer original(kind, root.string(), tmp.string());
    ASSERT_GT(original.port(), 0);
    const std::string start =
        "gopher://127.0.0.1:" + std::to_string(original.port()) + "/";
    const Outcome run = runMirror({"-j", "4", start, copy.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    // The mirror has created new files since the first call, so the copy needs its permissions set
    // again.
    readableByAll(copy);
    RealServer served(RealServer::Kind::gophernicus, copy.string(),
                      tmp.string());
    ASSERT_GT(served.port(), 0);

    // pygopherd's '+' fields are in the copy's lines where the mirror
    // keeps lines; gophernicus, serving them, drops every field past the
    // fourth. It also rewrites what it takes for text, line ends and long
    // lines: the copy on disk holds the original's bytes.
    const auto compared = testing_support::compareCopy(
        original.port(), served.port(), /*extras=*/false, copy.string());
    EXPECT_EQ(compared.problems, "");
    EXPECT_EQ(compared.menus, py ? 3 : 4);  // gophernicus lists "..": "/"
    // The ten files of makeTree, whichever server listed them.
    EXPECT_EQ(compared.files, 10);
    // Of a copy of pygopherd, which sends text as it is on disk, every
    // text file; of gophernicus's, which wrapped the long line once, the
    // long line again.
    const std::vector<std::string> text = {
        "/DOCS/CATALOG.TXT",      "/DOCS/Mixed.Txt", "/DOCS/README",
        "/DOCS/Sub Dir/deep.txt", "/DOCS/long.txt",  "/DOCS/notes.txt"};
    std::vector<std::string> rewritten = compared.rewritten;
    // The expected list is in byte order, capitals before small letters, so the paths found are
    // sorted the same way.
    std::sort(rewritten.begin(), rewritten.end());
    EXPECT_EQ(rewritten,
              py ? text : std::vector<std::string>{"/DOCS/long.txt"});
    // The comparison above was told to leave extras aside, so this confirms that pygopherd does
    // send the '+' field.
    if (py) {
      gopher::Item menu{gopher::DIRECTORY, "", "", "127.0.0.1",
                        original.port(),   {}};
      auto listing = gopher::FetchDirectory(menu);
      ASSERT_TRUE(listing);
      ASSERT_FALSE(listing->Items.empty());
      EXPECT_EQ(listing->Items[0].Extras, std::vector<std::string>{"+"});
    }
  }
}

TEST(MirrorRealServers, GophernicusServesRobotsTxtAndTheMirrorObeysIt) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  testing_support::MirrorTempDir made;
  const fs::path tmp = made.path, root = tmp / "original", copy = tmp / "copy";
  fs::create_directories(root / "private");
  fs::create_directories(root / "public");
  // The rule is a prefix, so it covers the directory's selector /private/ as well, the one named
  // in the expected message.
  writeFile(root / "robots.txt",
            "User-agent: *\nDisallow: /private\nCrawl-delay: 0.1\n");
  writeFile(root / "private" / "secret.txt", "secret\n");
  writeFile(root / "public" / "open.txt", "open\n");
  readableByAll(tmp);
  RealServer original(RealServer::Kind::gophernicus, root.string(),
                      tmp.string());
  ASSERT_GT(original.port(), 0);
  const std::string start =
      "gopher://127.0.0.1:" + std::to_string(original.port()) + "/";
  const Outcome run = runMirror({start, copy.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(start + "1/private/: excluded by robots.txt "
                                 "(Disallow: /private), not fetched"),
            std::string::npos)
      << run.err;
  // An excluded menu leaves no trace on disk, not even an empty directory.
  EXPECT_FALSE(fs::exists(copy / "private"));
  // The file was written with a bare LF; the CRLF comes from gophernicus, which sends text that
  // way, and the mirror keeps what was sent. The same holds for robots.txt below.
  EXPECT_EQ(readFile(copy / "public" / "open.txt"), "open\r\n");
  // The copy serves its robots.txt too, as the original's.
  EXPECT_EQ(readFile(copy / "robots.txt"),
            "User-agent: *\r\nDisallow: /private\r\nCrawl-delay: 0.1\r\n");
}

// The reply to an item's selector exactly as the server sends it, read as
// a file whatever its type, as the mirror reads it.
std::string rawReply(gopher::Item item) {
  // The item is a copy, so changing its type does not touch the caller's, which is still needed to
  // sort menus from files.
  item.Type = gopher::FILE;
  auto body = gopher::FetchFile(item);
  if (!body) return "<" + body.error().message() + ">";
  std::string out;
  char buf[65536];
  // A read of 0 bytes is the end of the reply. Errors come back as text in angle brackets, so they
  // show up as a difference from the recorded payload.
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return "<" + n.error().message() + ">";
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(MirrorRealServers, TheWarcOfAGophernicusMirrorHoldsItsBytes) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  if (access(kNode.c_str(), X_OK) != 0 ||
      !fs::exists(fs::path(kWarcReader).parent_path() / "node_modules" /
                  "warcio"))
    GTEST_SKIP() << "node or warcio is not installed (scripts/install-deps)";
  testing_support::MirrorTempDir made;
  const fs::path tmp = made.path, root = tmp / "original", copy = tmp / "copy";
  fs::create_directories(root);
  makeTree(root);
  // Served as a file: gophernicus's error page for a missing one names
  // its platform in a footer that is not the same from one request to
  // the next.
  writeFile(root / "robots.txt", "User-agent: *\nDisallow: /nothing\n");
  readableByAll(tmp);
  RealServer original(RealServer::Kind::gophernicus, root.string(),
                      tmp.string());
  ASSERT_GT(original.port(), 0);
  const std::string start =
      "gopher://127.0.0.1:" + std::to_string(original.port()) + "/";
  const fs::path warc = tmp / "run.warc.gz";
  const Outcome run =
      runMirror({"-j", "4", "-warc", warc.string(), start, copy.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  // What the server holds: every menu and file reached from its root.
  std::set<std::string> menus{""}, files{"robots.txt"};
  // The vector serves as a stack of menus still to be fetched. A selector is pushed only when it
  // is new to the menus set, so links back to a parent cannot make the walk run forever.
  std::vector<std::string> walk{""};
  while (!walk.empty()) {
    // The selector is copied into the item before pop_back destroys the string it came from.
    gopher::Item menu{gopher::DIRECTORY, "", walk.back(), "127.0.0.1",
                      original.port(),   {}};
    walk.pop_back();
    auto listing = gopher::FetchDirectory(menu);
    ASSERT_TRUE(listing) << listing.error().message();
    for (const gopher::Item& item : listing->Items) {
      // Info lines name nothing to fetch, and items on other ports belong to other servers.
      if (item.Type == gopher::INFO || item.Port != original.port()) continue;
      if (item.Type != gopher::DIRECTORY)
        files.insert(item.Selector);
      else if (menus.insert(item.Selector).second)
        walk.push_back(item.Selector);
    }
  }
  // The ten files of makeTree and the robots.txt put in by hand are the least the walk must find;
  // fewer would mean it stopped early.
  EXPECT_GE(files.size(), 11u);

  const Outcome read =
      testing_support::runProgram(kNode, "node", {kWarcReader, warc.string()});
  ASSERT_EQ(read.status, 0) << read.err;
  // Each reply by its URI, which names its selector too (gophernicus's
  // "/" among them).
  std::map<std::string, std::string> replies;
  for (std::size_t at = 0, lf;
       (lf = read.out.find('\n', at)) != std::string::npos; at = lf + 1) {
    const auto r = nlohmann::json::parse(read.out.substr(at, lf - at));
    if (r["type"] == "warcinfo") continue;
    EXPECT_EQ(r["type"], "resource");
    EXPECT_TRUE(r["digestOk"].get<bool>()) << r.dump();
    // Keyed by URI, so the size compared with the index below counts distinct targets.
    replies[r["headers"]["WARC-Target-URI"]] = base64Decode(r["payload"]);
  }
  // warcio's index: a line for each.
  const Outcome index = testing_support::runProgram(
      kNode, "node", {kWarcio, "cdx-index", warc.string()});
  ASSERT_EQ(index.status, 0) << index.err;
  EXPECT_EQ(index.err, "");
  std::set<std::string> indexed;
  for (std::size_t at = 0, lf;
       (lf = index.out.find('\n', at)) != std::string::npos; at = lf + 1) {
    const std::string line = index.out.substr(at, lf - at);
    indexed.insert(nlohmann::json::parse(line.substr(line.find('{')))["url"]);
  }
  EXPECT_EQ(indexed.size(), replies.size()) << index.out;
  std::set<std::string> menusRecorded, filesRecorded;
  const std::size_t typeAt = start.size();
  for (const auto& [target, payload] : replies) {
    SCOPED_TRACE(target);
    ASSERT_GT(target.size(), typeAt);
    EXPECT_EQ(indexed.count(target), 1u);
    // Parsing the URI undoes its escapes, so a name with a blank, such as Sub Dir, can be compared
    // with the selector from the server's own menus.
    auto named = gopher::ParseURI(target);
    ASSERT_TRUE(named) << named.error().message();
    const std::string& selector = named->Target.Selector;
    gopher::Item item{
        gopher::ItemType(static_cast<unsigned char>(target[typeAt])),
        "",
        selector,
        "127.0.0.1",
        original.port(),
        {}};
    (item.Type == gopher::DIRECTORY ? menusRecorded : filesRecorded)
        .insert(item.Selector);
    // The server's bytes, fetched again, are the record's payload.
    const std::string bytes = rawReply(item);
    // The sizes are compared on their own because they give a short, readable failure where the
    // bytes would not.
    EXPECT_EQ(payload.size(), bytes.size());
    EXPECT_TRUE(payload == bytes);
  }
  // Comparing whole sets works both ways: nothing the walk reached is missing from the archive,
  // and the archive holds nothing the walk did not reach.
  EXPECT_EQ(menusRecorded, menus);
  EXPECT_EQ(filesRecorded, files);
}

}  // namespace
