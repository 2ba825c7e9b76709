// gopher-mirror's directory kept to itself: nothing outside DIR is opened,
// written or removed whatever the state holds, two runs never share one
// DIR, and a menu without end does not fill the disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "examples/mirror/store.h"
#include "support/mirror_site.h"
#include "support/process.h"

namespace {

namespace fs = std::filesystem;
using testing_support::MirrorSite;
using testing_support::Outcome;
using Reply = MirrorSite::Reply;
using Then = MirrorSite::Then;

const std::string kMirror = GOPHER_MIRROR_PATH;

Outcome runMirror(std::vector<std::string> args) {
  args.insert(args.begin(), "-wait=0");
  return testing_support::runProgram(kMirror, "gopher-mirror", args);
}

std::string readFile(const fs::path& p) {
  if (!fs::exists(fs::symlink_status(p))) return "<missing>";
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class MirrorStore : public testing_support::MirrorSiteTest {
 protected:
  // A manifest line for an item mirrored whole at `path`.
  std::string entry(char kind, const std::string& selector,
                    const std::string& path) const {
    return std::string(1, kind) + "\t127.0.0.1\t" + port + "\t" + selector +
           "\t" + path + "\t" + (kind == 'm' ? "1" : "0") +
           "\t5\tsha1:0000000000000000000000000000000000000000"
           "\t2026-12-22T08:30:00Z\tok\t\n";
  }
};

TEST_F(MirrorStore, AManifestNeverReachesOutsideTheDirectory) {
  menu("", "0Keep\t" + local("/keep") + "1Menu\t" + local("/m/"));
  menu("/m/", "0Inner\t" + local("/m/inner"));
  site.set("/keep", Reply{"kept bytes"});
  site.set("/m/inner", Reply{"inner bytes"});
  ASSERT_EQ(runMirror({uri, dir.string()}).status, 0);

  // What a forged state would remove, beside DIR and through links in it.
  std::ofstream(tmp / "victim") << "victim";
  std::ofstream(tmp / "absolute") << "absolute";
  fs::create_directories(tmp / "vdir");
  std::ofstream(tmp / "vdir" / "gophermap") << "victim menu";
  fs::create_directories(tmp / "ldir");
  std::ofstream(tmp / "ldir" / "victim") << "linked";
  std::ofstream(tmp / "ldir" / "gophermap") << "linked menu";
  fs::create_directory_symlink(tmp / "ldir", dir / "lnk");
  fs::create_symlink(tmp / "victim", dir / "flink");

  struct Case {
    std::string line;
    // The start of the message that names a line passed over, after
    // "DIR/.gopher-mirror/manifest line N: "; "" for a line read.
    std::string refused;
  };
  const std::string abs = (tmp / "absolute").string();
  const Case cases[] = {
      {entry('f', "/g1", "../victim"),
       "the path \"../victim\" of \"/g1\" is refused (the name \"..\", which "
       "begins with '.')"},
      {entry('m', "/g2/", "../vdir"),
       "the path \"../vdir\" of \"/g2/\" is refused (the name \"..\""},
      {entry('f', "/g3", "m/../../victim"),
       "the path \"m/../../victim\" of \"/g3\" is refused"},
      {entry('f', "/g4", abs), "the path " + testing::PrintToString(abs) +
                                   " of \"/g4\" is refused (an empty name)"},
      {entry('f', "/g5", "m//inner"),
       "the path \"m//inner\" of \"/g5\" is refused (an empty name)"},
      {entry('m', "/g6/", "m/"),
       "the path \"m/\" of \"/g6/\" is refused (an empty name)"},
      {entry('f', "/g7", "./keep"),
       "the path \"./keep\" of \"/g7\" is refused (the name \".\""},
      {entry('f', "/g8", ".gopher-mirror/lock"),
       "the path \".gopher-mirror/lock\" of \"/g8\" is refused"},
      {entry('f', "/g9", "gophermap"),
       "the path \"gophermap\" of \"/g9\" is refused (the name gophermap, "
       "which the copy's server reads as its own)"},
      {entry('f', "/g10", ""), "the path \"\" of \"/g10\" is refused"},
      // Another's path: removing it would remove the other's copy.
      {entry('f', "/g11", "keep"), ""},
      // Links inside DIR are not followed; the last name's link is
      // removed, not what it points at.
      {entry('f', "/g12", "lnk/victim"), ""},
      {entry('m', "/g13/", "lnk"), ""},
      {entry('f', "/g14", "flink"), ""},
  };
  std::string forged;
  for (const Case& c : cases) forged += c.line;
  const fs::path manifest = dir / ".gopher-mirror" / "manifest";
  // The header and the first run's four lines, then the forged ones.
  const std::string base = readFile(manifest);
  ASSERT_EQ(std::count(base.begin(), base.end(), '\n'), 5);

  const auto victimsSurvive = [&] {
    EXPECT_EQ(readFile(tmp / "victim"), "victim");
    EXPECT_EQ(readFile(tmp / "absolute"), "absolute");
    EXPECT_EQ(readFile(tmp / "vdir" / "gophermap"), "victim menu");
    EXPECT_EQ(readFile(tmp / "ldir" / "victim"), "linked");
    EXPECT_EQ(readFile(tmp / "ldir" / "gophermap"), "linked menu");
    EXPECT_EQ(readFile(dir / "keep"), "kept bytes");
    EXPECT_EQ(readFile(dir / "m" / "inner"), "inner bytes");
    EXPECT_EQ(readFile(dir / "m" / "gophermap"), "0Inner\t/m/inner\r\n");
    EXPECT_EQ(readFile(dir / ".gopher-mirror" / "lock").empty(), false);
  };
  // A whole run removes what is no longer listed, and -update fetches
  // every menu again first.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, std::vector<std::string>{"-update"}}) {
    SCOPED_TRACE(testing::PrintToString(flags));
    std::ofstream(manifest, std::ios::trunc) << base << forged;
    if (!fs::exists(fs::symlink_status(dir / "flink")))
      fs::create_symlink(tmp / "victim", dir / "flink");
    std::vector<std::string> args = flags;
    args.push_back(uri);
    args.push_back(dir.string());
    const Outcome run = runMirror(args);
    EXPECT_EQ(run.status, 0) << run.err;
    victimsSurvive();
    std::size_t number = 5;
    for (const Case& c : cases) {
      ++number;
      if (c.refused.empty()) continue;
      EXPECT_TRUE(
          contains(run.err, dir.string() + "/.gopher-mirror/manifest line " +
                                std::to_string(number) + ": " + c.refused))
          << c.line << run.err;
    }
    EXPECT_TRUE(contains(run.err,
                         "/.gopher-mirror/manifest: the path \"keep\" "
                         "of \"/g11\" is another's; the entry is "
                         "passed over"))
        << run.err;
    EXPECT_TRUE(contains(run.err, "lnk: is a symbolic link, not followed"))
        << run.err;
    // The links themselves were DIR's to remove, or to keep in the state.
    EXPECT_EQ(readFile(dir / "flink"), "<missing>");
    // Lines passed over are not written again; refused removals are kept
    // (written back with the fields a newer manifest adds at the end).
    const std::string state = readFile(manifest);
    for (const Case& c : cases)
      EXPECT_EQ(contains(state, c.line.substr(0, c.line.size() - 1)),
                c.line == entry('f', "/g12", "lnk/victim") ||
                    c.line == entry('m', "/g13/", "lnk"))
          << c.line;
  }
}

TEST(MirrorStoreNames, NoPathLeavesTheDirectory) {
  testing_support::MirrorTempDir made;
  const fs::path tmp = made.path;
  const fs::path dir = tmp / "copy";
  std::ofstream(tmp / "victim") << "victim";
  fs::create_directories(tmp / "vdir");
  auto opened = mirror::Store::open(dir.string());
  ASSERT_TRUE(opened) << opened.error().message();
  mirror::Store& store = **opened;
  fs::create_directories(dir / "a");
  const mirror::Path paths[] = {
      {"..", "victim"},
      {"a", "..", "..", "victim"},
      {".."},
      {"..", "vdir", "x"},
      {"", "victim"},
      {".", "..", "victim"},
      {"a/../../victim"},
      {(tmp / "victim").string()},
      {"a", ""},
      {},
  };
  for (const mirror::Path& path : paths) {
    SCOPED_TRACE(testing::PrintToString(path));
    auto removed = store.remove(path);
    if (!path.empty()) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().kind(), gopher::ErrorKind::Invalid);
      EXPECT_TRUE(contains(removed.error().message(), "refused ") &&
                  contains(removed.error().message(), " below " + dir.string()))
          << removed.error().message();
    }
    auto read = store.openRead(path);
    EXPECT_FALSE(read && read->get() >= 0);
    auto created = store.create(path);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), gopher::ErrorKind::Invalid);
  }
  EXPECT_EQ(readFile(tmp / "victim"), "victim");
  EXPECT_TRUE(fs::is_directory(tmp / "vdir"));
  EXPECT_TRUE(fs::is_empty(tmp / "vdir"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp), {}), 3);
}

TEST_F(MirrorStore, ASecondRunIntoTheDirectoryIsRefusedAtOnce) {
  menu("", "0File\t" + local("/f"));
  site.set("/f", std::vector<Reply>{{"", Then::hold}, {"file bytes"}});
  const std::string log = (tmp / "first.log").string();
  const int first = testing_support::startProgram(
      {kMirror, "-wait=0", uri, dir.string()}, log);
  ASSERT_GT(first, 0);
  ASSERT_TRUE(site.awaitRequest("/f"));
  site.clear();
  // The message names the directory as it was given.
  for (const std::vector<std::string>& flags :
       {std::vector<std::string>{}, {"-force", "-update"}}) {
    std::vector<std::string> args = flags;
    args.push_back(uri);
    args.push_back(dir.string() + "/");
    const Outcome second = runMirror(args);
    EXPECT_EQ(second.status, 1) << second.err;
    EXPECT_TRUE(contains(second.err, dir.string() + "/ is in use by process " +
                                         std::to_string(first) + "\n"))
        << second.err;
    EXPECT_TRUE(site.selectors().empty());
  }
  // A killed run leaves no lock behind.
  kill(first, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(first, &status, 0), first);
  site.release();
  const Outcome next = runMirror({uri, dir.string()});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(readFile(dir / "f"), "file bytes");

  // A directory refused for what it holds keeps no lock of the run's.
  const fs::path foreign = tmp / "foreign";
  fs::create_directories(foreign);
  std::ofstream(foreign / "gophermap") << "iMine\r\n";
  EXPECT_EQ(runMirror({uri, foreign.string()}).status, 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(foreign), {}), 1);
}

TEST_F(MirrorStore, AMenuOverMaxMenuFails) {
  // A menu that never ends: 2 MiB of lines, and the connection held.
  std::string endless;
  while (endless.size() < 2 * 1024 * 1024)
    endless += "iAn information line that goes on and on\t\tnull\t0\r\n";
  site.set("/big/", Reply{endless, Then::hold, 64 * 1024});
  menu("", "1Big\t" + local("/big/") + "0File\t" + local("/f"));
  site.set("/f", Reply{"file bytes"});
  const Outcome run =
      runMirror({"-max-menu=1M", "-idle-timeout=10s", uri, dir.string()});
  site.release();
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(contains(run.err, uri + "1/big/: a menu over -max-menu 1048576 "
                                      "bytes\n"))
      << run.err;
  EXPECT_EQ(site.count("/big/"), 1u);  // not tried again
  EXPECT_EQ(readFile(dir / "big" / "gophermap"), "<missing>");
  EXPECT_EQ(readFile(dir / "f"), "file bytes");
  EXPECT_TRUE(contains(run.err, "1 failed")) << run.err;

  // The start menu too; and a bound must be a size.
  const Outcome start =
      runMirror({"-max-menu=100", uri + "1/big/", (tmp / "other").string()});
  EXPECT_EQ(start.status, 1) << start.err;
  EXPECT_TRUE(contains(start.err, "a menu over -max-menu 100 bytes"))
      << start.err;
  EXPECT_FALSE(fs::exists(tmp / "other"));
  site.release();
  for (const std::string bad : {"0", "x", "-1"}) {
    const Outcome usage = runMirror({"-max-menu=" + bad, uri, dir.string()});
    EXPECT_EQ(usage.status, 2) << bad;
    EXPECT_TRUE(contains(usage.err, "-max-menu " + bad + ": not a size"))
        << usage.err;
  }
}

}  // namespace
