// Any manifest: no path it accepts names anything outside DIR (no "..",
// no absolute path, no empty name), and what the mirror writes of the
// entries it accepted, compacted or journalled, loads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "examples/mirror/manifest.h"
#include "examples/mirror/store.h"

namespace {

namespace fs = std::filesystem;

const std::string kStart = "gopher://127.0.0.1:70/1/";

const fs::path& scratch() {
  static const fs::path dir = [] {
    std::string t = (fs::temp_directory_path() / "fuzz_manifest.XXXXXX");
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch(), ignored);
    });
    return fs::path(t);
  }();
  return dir;
}

// A fresh DIR holding `text` as its manifest, when given.
fs::path fresh(const char* name, const std::string* text) {
  const fs::path dir = scratch() / name;
  fs::remove_all(dir);
  fs::create_directories(dir / mirror::kStateDir);
  if (text != nullptr) {
    std::ofstream out(dir / mirror::kStateDir / "manifest", std::ios::binary);
    out << *text;
  }
  return dir;
}

void inside(const mirror::Path& path) {
  for (const std::string& name : path)
    if (name.empty() || name == "." || name == ".." || name[0] == '.' ||
        name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      std::abort();
}

bool same(const mirror::Entry& a, const mirror::Entry& b) {
  return a.menu == b.menu && a.host == b.host && a.port == b.port &&
         a.selector == b.selector && a.path == b.path && a.type == b.type &&
         a.size == b.size && a.digest == b.digest && a.when == b.when &&
         a.ok == b.ok && a.message == b.message;
}

std::unique_ptr<mirror::Manifest> open(mirror::Store& store) {
  auto m = mirror::Manifest::open(store, kStart, false);
  if (!m) std::abort();
  return std::move(*m);
}

std::vector<mirror::Entry> earlier(mirror::Manifest& m) {
  std::vector<mirror::Entry> out;
  m.forEachEarlier([&](const mirror::Entry& e) { out.push_back(e); });
  return out;
}

// The entries the manifest in `dir` loads are `want`'s, in order.
void loadsBack(const fs::path& dir, const std::vector<mirror::Entry>& want) {
  auto store = mirror::Store::open(dir.string()).value();
  auto m = open(*store);
  const std::vector<mirror::Entry> got = earlier(*m);
  if (!m->refused().empty() || got.size() != want.size()) std::abort();
  for (std::size_t i = 0; i < want.size(); ++i)
    if (!same(got[i], want[i])) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string text =
      "gopher-mirror manifest 1\t" + kStart + "\n" +
      std::string(reinterpret_cast<const char*>(data), size);
  std::vector<mirror::Entry> loaded;
  {
    const fs::path dir = fresh("read", &text);
    auto store = mirror::Store::open(dir.string()).value();
    auto m = open(*store);
    loaded = earlier(*m);
    for (const mirror::Entry& e : loaded) {
      inside(e.path);
      if (!e.menu && e.path.empty()) std::abort();
      const std::optional<mirror::Entry> found = m->find(e.key());
      if (!found || !same(*found, e)) std::abort();
    }
    // Compacted, it reads back as it was read.
    if (!m->compact([](const mirror::Entry&) { return true; })) std::abort();
  }
  loadsBack(scratch() / "read", loaded);
  {
    // Journalled by a run, each entry as it is recorded.
    const fs::path dir = fresh("journal", nullptr);
    auto store = mirror::Store::open(dir.string()).value();
    auto m = mirror::Manifest::open(*store, kStart, true).value();
    for (const mirror::Entry& e : loaded)
      if (!m->record(e)) std::abort();
  }
  loadsBack(scratch() / "journal", loaded);
  return 0;
}
