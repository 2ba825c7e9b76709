// gopher-mirror when the server or the disk says no: error replies under
// every kind of item (scripted, and gophernicus's own pages), a full file
// system, and the temporaries a killed run leaves behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "support/mirror_site.h"
#include "support/process.h"
#include "support/server.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using testing_support::RealServer;
using Reply = MirrorSite::Reply;

const std::string kMirror = GOPHER_MIRROR_PATH;

// Options go in front of the caller's, so the address and directory stay last. With no wait
// between requests and two at a time, the tests run quickly.
Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), {"-wait=0", "-j", "2"});
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

std::string readFile(const fs::path& p) {
  // An absent file reads as this marker, so a failed comparison tells it apart from a file that is
  // there but empty.
  if (!fs::exists(p)) return "<missing>";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& p, const std::string& data) {
  // The stream is a temporary: it closes at the end of this statement, so the data can be read as
  // soon as the call returns. The parent directory must already exist.
  std::ofstream(p, std::ios::binary) << data;
}

// Counts matches that do not overlap, moving on by the length of `what` after each. `what` must
// not be empty, or the search would stay in one place for good.
std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos;
       at += what.size())
    ++n;
  return n;
}

class MirrorFaults : public testing_support::MirrorSiteTest {};

// gophernicus's page for a selector it does not have, without a final
// "/", with its footer, as it sends it.
const std::string kNotFoundPage =
    "Error: File or directory not found! (null)\r\n" + std::string(67, '_') +
    "\r\n                 Gophered by Gophernicus/3.1.1 on Debian/12 "
    "x86_64\r\n";

// The first run meets seven error replies and four files that merely resemble one. The server is
// then mended, and a second run must fetch the seven and leave the rest alone. The menu lines
// follow the order of `cases`, so the expected menus are built by walking the same array.
TEST_F(MirrorFaults, ErrorRepliesFailEveryKindOfItem) {
  struct Case {
    char type;
    std::string selector, reply;
    std::string error;  // the server's message; "" when the item is kept
  };
  const Case cases[] = {
      // Error menus: type 3 lines, with or without information lines, with
      // or without the "." line, as pygopherd and gophernicus send them.
      {'0', "/gone.txt",
       "3'/gone.txt' does not exist (no handler found)\t\terror.host\t1\r\n",
       "'/gone.txt' does not exist (no handler found)"},
      {'9', "/gone.bin",
       "3Error: File or directory not found! (null)\tTITLE\tnull.host\t1\r\n"
       "i____\t\tnull.host\t1\r\n.\r\n",
       "Error: File or directory not found! (null)"},
      {'1', "/gone/",
       "3Error: File or directory not found! User not found\tTITLE\tnull.host"
       "\t1\r\n.\r\n",
       "Error: File or directory not found! User not found"},
      {'I', "/gone.jpg", "i\t\terror.host\t1\r\n3Gone\t\terror.host\t1\r\n",
       "Gone"},
      // gophernicus's plain page, with and without its footer, for a file
      // and for a menu.
      {'0', "/page.txt", kNotFoundPage,
       "Error: File or directory not found! (null)"},
      {'1', "/page", "Error: File or directory not found! (null)\r\n",
       "Error: File or directory not found! (null)"},
      {'9', "/secret.bin",
       "Error: Access denied! File or directory not world-readable\r\n",
       "Error: Access denied! File or directory not world-readable"},
      // Files that only look like one are files.
      {'0', "/three.txt", "3 apples\r\n3 pears\r\n", ""},
      {'0', "/error.txt", "Error: none at all\r\n", ""},
      {'0', "/mixed.txt", "3Gone\t\terror.host\t1\r\n0But this\t/x\th\t70\r\n",
       ""},
      {'0', "/page-and-more.txt", kNotFoundPage + "and a line of its own\r\n",
       ""},
  };
  std::string root;
  for (const Case& c : cases) {
    // std::string is needed here: a char added to a bare literal would move the pointer instead of
    // joining text.
    root += c.type + std::string("Item\t") + local(c.selector);
    site.set(c.selector, Reply{c.reply});
  }
  site.set("", Reply{root + ".\r\n"});

  const Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  std::size_t failed = 0;
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.selector);
    const std::string item =
        "gopher://127.0.0.1:" + port + "/" + c.type + c.selector;
    if (c.error.empty()) {
      // A stored item's line loses its host and port, so it leads to the copy.
      want += c.type + std::string("Item\t") + c.selector + "\r\n";
      // substr(1) drops the leading "/". Joined with an absolute path, fs::path would discard
      // `dir` and look at the root of the file system.
      EXPECT_EQ(readFile(dir / c.selector.substr(1)), c.reply);
      EXPECT_EQ(run.err.find(item + ":"), std::string::npos) << run.err;
      continue;
    }
    ++failed;
    // Its line points at the original; nothing is stored for it.
    want += c.type + std::string("Item\t") + local(c.selector);
    // Exactly one such line per item: an error reply is an answer, so it is neither asked for
    // again nor reported twice.
    EXPECT_EQ(occurrences(run.err, " " + item +
                                       ": the server answered with an "
                                       "error: \"" +
                                       c.error + "\"\n"),
              1u)
        << run.err;
    EXPECT_FALSE(fs::exists(dir / c.selector.substr(1) /
                            (c.type == '1' ? "gophermap" : "")));
  }
  EXPECT_EQ(readFile(dir / "gophermap"), want);
  // The count comes from the table, seven as it stands, so a new case needs no change here.
  EXPECT_NE(run.err.find(", " + std::to_string(failed) + " failed"),
            std::string::npos)
      << run.err;

  // Once the server has them, the next run fetches them, and the menu kept
  // from the last points at their copies.
  for (const Case& c : cases)
    if (!c.error.empty())
      site.set(c.selector, Reply{c.type == '1' ? "iNow here\t\th\t1\r\n.\r\n"
                                               : "now here\r\n"});
  // Forgets the requests seen so far but not the replies just set, so the counts below belong to
  // the second run alone.
  site.clear();
  const Outcome again = runMirror({uri, dir.string()});
  EXPECT_EQ(again.status, 0) << again.err;
  std::string mended;
  // All eleven lines are local now. A menu whose selector lacks a final "/" gains one, so "/page"
  // becomes "/page/", while "/gone/" stays as it is.
  for (const Case& c : cases)
    mended += c.type + std::string("Item\t") + c.selector +
              (c.type == '1' && c.selector.back() != '/' ? "/" : "") + "\r\n";
  EXPECT_EQ(readFile(dir / "gophermap"), mended);
  // The start menu and the files already stored are not asked for again; an item that failed is
  // asked for once.
  EXPECT_EQ(site.count(""), 0u);
  EXPECT_EQ(site.count("/three.txt"), 0u);
  EXPECT_EQ(site.count("/gone.txt"), 1u);
  EXPECT_EQ(readFile(dir / "gone.txt"), "now here\r\n");
}

TEST_F(MirrorFaults, ABrokenLineIsLoggedOnceThoughItsMenuIsTriedAgain) {
  // The first line is broken because its tab comes where the type character belongs. The second is
  // sound and shows that reading goes on after it.
  const std::string lines = "\tNo type\r\n0F\t" + local("/f");
  // The first try gives the broken line, then is cut; the second is whole.
  site.set(
      "", std::vector<Reply>{Reply{lines + "0Cut\t/x", MirrorSite::Then::reset,
                                   lines.size(), std::chrono::milliseconds(50)},
                             Reply{lines + ".\r\n"}});
  site.set("/f", Reply{"f"});
  const Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(occurrences(run.err, "; trying again\n"), 1u) << run.err;
  // The log writes the tab as a backslash and a "t", hence the doubled backslash.
  EXPECT_EQ(occurrences(run.err, "error parsing \"\\tNo type\""), 1u)
      << run.err;
  // The broken line is copied unchanged, while the sound one after it is made local.
  EXPECT_EQ(readFile(dir / "gophermap"), "\tNo type\r\n0F\t/f\r\n");
}

// Every name below `dir` that is a mirror's temporary.
std::vector<std::string> temporaries(const fs::path& dir) {
  // Matches on the start of the name alone, so lookalikes such as ".gopher-mirror-x" are listed
  // too, but the state directory ".gopher-mirror", with no dash after it, is not. Errors go to
  // `ec`: a missing `dir` gives an empty list.
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->path().filename().string().rfind(".gopher-mirror-", 0) == 0)
      found.push_back(it->path().lexically_relative(dir).string());
  // Directory order is unspecified, and a caller compares the list with a fixed one.
  std::sort(found.begin(), found.end());
  return found;
}

TEST_F(MirrorFaults, AKilledRunsTemporariesGoAtTheNextStart) {
  site.set("", Reply{"9Big\t" + local("/big.bin") + "1Sub\t" + local("/sub/") +
                     ".\r\n"});
  site.set("/sub/", Reply{"0A\t" + local("/sub/a.txt") + ".\r\n"});
  site.set("/sub/a.txt", Reply{"a"});
  // Past what is held in memory, then silent: a temporary on disk.
  site.set("/big.bin", Reply{std::string(200000, 'b'), MirrorSite::Then::hold});
  // The directory has to exist before the program starts, so that the watch is in place for its
  // first file. Both events are watched because a name can appear by being created or by being
  // renamed into place.
  fs::create_directories(dir);
  const int inotify = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(inotify, dir.c_str(), IN_CREATE | IN_MOVED_TO),
            0);
  const std::string log = (tmp / "killed.log").string();
  const int pid = testing_support::startProgram(
      {kMirror, "-wait=0", "-j", "1", "-force", uri, dir.string()}, log);
  ASSERT_GT(pid, 0);
  // The start menu is written, then the big file's temporary is made.
  EXPECT_TRUE(testing_support::awaitEvents(
      inotify,
      [](const std::vector<std::string>& names) {
        // Only temporaries named after "gophermap" count, since writing the menu may make one of
        // its own. The names temporary, gophermap, temporary give 1: the count is updated before
        // `menu` is, and the first is passed over.
        int temporaries = 0;
        bool menu = false;
        for (const std::string& n : names) {
          temporaries += menu && n.rfind(".gopher-mirror-", 0) == 0;
          menu = menu || n == "gophermap";
        }
        return temporaries >= 1;
      },
      std::chrono::seconds(10)));
  close(inotify);
  // SIGKILL cannot be caught, so the program gets no chance to tidy up. Waiting for it makes sure
  // it is gone before the next run uses the directory.
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  site.release();
  // Without a leftover here, the rest of the test would prove nothing about the killed run.
  ASSERT_FALSE(temporaries(dir).empty());

  // Names the mirror does not make, and a link by its name, stay.
  const fs::path outside = tmp / "outside";
  writeFile(outside, "not the mirror's");
  fs::create_directories(dir / "sub");
  // Each is a near miss of the form with two numbers: no number, a suffix, a missing first number,
  // a single number, and other text in front.
  const std::vector<std::string> others = {
      ".gopher-mirror-x", ".gopher-mirror-1-2.keep", ".gopher-mirror--1",
      "sub/.gopher-mirror-12", "notes.gopher-mirror-1-2"};
  for (const std::string& o : others) writeFile(dir / o, "mine");
  // This name has the right form, so it is being a link that must save it. The target's text is
  // checked later, to show that the link was not followed.
  fs::create_symlink(outside, dir / ".gopher-mirror-9-9");
  // One in the state, and one deeper down, from an older run.
  writeFile(dir / ".gopher-mirror" / ".gopher-mirror-7-1", "old");
  fs::create_directories(dir / "sub" / "deeper");
  writeFile(dir / "sub" / "deeper" / ".gopher-mirror-3-14", "old");

  site.set("/big.bin", Reply{"small now"});
  const Outcome run = runMirror({uri, dir.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  // Three are the one from the killed run, the one in the state directory and the one under
  // "sub/deeper".
  EXPECT_NE(run.err.find(" removed 3 temporaries left by an earlier run ("),
            std::string::npos)
      << run.err;
  // In sorted order, as temporaries() returns them. "notes.gopher-mirror-1-2" is absent because it
  // does not start with the prefix; its contents are checked in the loop below.
  std::vector<std::string> left = {
      ".gopher-mirror--1", ".gopher-mirror-1-2.keep", ".gopher-mirror-9-9",
      ".gopher-mirror-x", "sub/.gopher-mirror-12"};
  EXPECT_EQ(temporaries(dir), left);
  for (const std::string& o : others) EXPECT_EQ(readFile(dir / o), "mine") << o;
  EXPECT_EQ(readFile(outside), "not the mirror's");
  EXPECT_EQ(readFile(dir / "big.bin"), "small now");
  EXPECT_EQ(readFile(dir / "sub" / "a.txt"), "a");
}

TEST_F(MirrorFaults, AFullDiskEndsTheRunAtOnce) {
  // Files of 100,000 bytes on a file system of 512 KiB, one at a time:
  // the fifth or so cannot be written.
  std::string menu;
  // Twelve files make 1,200,000 bytes against 524,288. Five would take 500,000 and leave 24,288
  // for the menu and whatever else the run stores.
  for (int i = 0; i < 12; ++i) {
    const std::string s = "/f" + std::to_string(i);
    menu += "9File\t" + local(s);
    site.set(s, Reply{std::string(100000, 'f')});
  }
  site.set("", Reply{menu + ".\r\n"});
  std::string why;
  const auto inside = testing_support::inPrivateTmpfs(
      "size=512k", false,
      [&](const std::string& mount) {
        // Called directly, not through runMirror(), which would put "-j 2" in front.
        const Outcome run = testing_support::runProgram(
            kMirror, "gopher-mirror",
            {"-wait=0", "-j", "1", uri, mount + "/copy"});
        std::string left;
        for (const std::string& t : temporaries(mount + "/copy"))
          left += t + " ";
        // The callback hands back a single string, so three results are packed into it. The log
        // goes last because it may hold a "|" itself: only the first two bars are looked for, and
        // "1||text" splits into "1", "" and "text".
        return std::to_string(run.status) + "|" + left + "|" + run.err;
      },
      why);
  if (!inside) GTEST_SKIP() << "no mount namespace here: " << why;
  const std::size_t bar = inside->find('|'), bar2 = inside->find('|', bar + 1);
  const std::string status = inside->substr(0, bar);
  const std::string left = inside->substr(bar + 1, bar2 - bar - 1);
  const std::string err = inside->substr(bar2 + 1);
  EXPECT_EQ(status, "1") << err;
  EXPECT_EQ(left, "") << err;
  EXPECT_NE(err.find(": no space left on device: the run ends; make room "
                     "and run again to go on\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" discarded; ended early\n"), std::string::npos) << err;
  // Not tried again, and nothing after it asked for.
  std::size_t asked = 0;
  // At most one request for each file shows that none was retried. The total must be from three to
  // six: enough to fill the disk, and well short of twelve.
  for (int i = 0; i < 12; ++i) {
    const std::size_t n = site.count("/f" + std::to_string(i));
    EXPECT_LE(n, 1u);
    asked += n;
  }
  EXPECT_LT(asked, 7u);
  EXPECT_GT(asked, 2u);
  EXPECT_EQ(err.find("trying again"), std::string::npos) << err;
  EXPECT_EQ(err.find(" failed\n"), std::string::npos) << err;
}

TEST(MirrorRealServers, GophernicusErrorPagesAreFailures) {
  if (!RealServer::installed(RealServer::Kind::gophernicus))
    GTEST_SKIP() << "gophernicus or socat is not installed";
  testing_support::MirrorTempDir made;
  const fs::path tmp = made.path, root = tmp / "original", copy = tmp / "copy";
  fs::create_directories(root);
  writeFile(root / "here.txt", "here\n");
  writeFile(root / "hidden.txt", "not for everyone\n");
  // These lines name no host or port. The copy's menu must show both for them, since a failed item
  // keeps pointing at the original.
  const std::vector<std::string> missing = {
      "0Missing\t/missing.txt",     "9Missing\t/missing.bin",
      "1Missing\t/missing/",        "1No such menu\t/nomenu",
      "0Not readable\t/hidden.txt", "1No such user\t/~nobody-here/"};
  std::string map = "0Here\t/here.txt\r\n";
  for (const std::string& line : missing) map += line + "\r\n";
  writeFile(root / "gophermap", map);
  for (const auto& e : fs::recursive_directory_iterator(tmp))
    chmod(e.path().c_str(), e.is_directory() ? 0755 : 0644);
  // The loop visits what is inside `tmp` but not `tmp` itself, so it is opened here. The hidden
  // file is closed only afterwards, because the loop would have made it readable again.
  chmod(tmp.c_str(), 0755);
  chmod((root / "hidden.txt").c_str(), 0600);
  // With its footer, as gophernicus serves by default.
  RealServer original(RealServer::Kind::gophernicus, root.string(),
                      tmp.string(), "");
  ASSERT_GT(original.port(), 0);
  const std::string p = std::to_string(original.port());
  const std::string start = "gopher://127.0.0.1:" + p + "/";
  const Outcome run = runMirror({start, copy.string()});
  EXPECT_EQ(run.status, 1) << run.err;
  // Six items fail, and each is also expected to have one error line of its own in the log.
  EXPECT_NE(run.err.find(", " + std::to_string(missing.size()) + " failed"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(occurrences(run.err, ": the server answered with an error: "),
            missing.size())
      << run.err;
  const std::string map2 = readFile(copy / "gophermap");
  EXPECT_EQ(map2.rfind("0Here\t/here.txt\r\n", 0), 0u) << map2;
  for (const std::string& line : missing)
    EXPECT_NE(map2.find(line + "\t127.0.0.1\t" + p + "\r\n"), std::string::npos)
        << line << " in " << map2;
  // The file was written with a bare "\n"; the copy holds the line ending the server sent.
  EXPECT_EQ(readFile(copy / "here.txt"), "here\r\n");
  for (const char* gone :
       {"missing.txt", "missing.bin", "missing", "nomenu", "hidden.txt"})
    EXPECT_FALSE(fs::exists(copy / gone)) << gone;
}

}  // namespace
