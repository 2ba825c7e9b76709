// Menus captured from real servers, and hand-made ones with the quirks real
// servers have, read as a fetch reads them. Each X.menu has its JSON in
// X.json; GOPHER_UPDATE_GOLDENS=1 rewrites those after a deliberate change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/memory_source.h"
#include "support/server.h"

namespace gopher {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(MenuFixtures, ReadAsAFetchReadsThem) {
  struct Case {
    std::string name;
    std::size_t items;
    std::size_t refused;
  } cases[] = {
      {"pygopherd-root", 3, 0},  // no "." line
      {"pygopherd-dir", 2, 0},   // gopher+ "+" extras
      {"gophernicus-root", 5, 0},  {"gophernicus-dir", 7, 0},
      {"lf-only", 3, 0},           {"no-dot", 3, 0},  // last line without LF
      {"gopher-plus", 4, 0},        // "+-1" header line kept as an item
      {"info-placeholders", 5, 0},  // bad ports on info lines are 0
      {"trailing-tabs", 2, 2},
  };
  const std::string dir = GOPHER_TEST_DATA;
  for (const Case& c : cases) {
    const std::string menu = slurp(dir + "/" + c.name + ".menu");
    ASSERT_FALSE(menu.empty()) << c.name;
    testing_support::StderrCapture capture;
    testing_support::MemorySource source(menu);
    auto got = testing_support::readMenu(source);
    const std::string log = capture.finish();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Items.size(), c.items) << c.name;
    EXPECT_EQ(
        static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')),
        c.refused)
        << c.name << ": " << log;

    const std::string json = ToJSON(*got).value();
    const std::string golden = dir + "/" + c.name + ".json";
    if (std::getenv("GOPHER_UPDATE_GOLDENS") != nullptr) {
      std::ofstream(golden, std::ios::binary) << json;
      continue;
    }
    EXPECT_EQ(json, slurp(golden)) << c.name;
  }
}

}  // namespace
}  // namespace gopher
