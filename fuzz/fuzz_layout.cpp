// Any selectors, as menus and files, of the start's server or of others:
// every path stays inside DIR, no two selectors share a path (nor is a
// file's path another's directory), a selector placed again or claimed
// from the manifest in a new run gets the same path, and the line the
// copy's gophermap holds for it reads back as an item whose selector the
// copy's server takes to that path.
//
// The input is records: a byte of flags (bit 0 a menu, bits 1-2 the
// server: 0 the start's, else one of three others), a byte of length,
// then the selector.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "examples/mirror/layout.h"
#include "gopher/gopher.h"

namespace {

struct Placed {
  std::string selector;
  bool menu;
  std::string folder;
  mirror::Path path;
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The path a server rooted at DIR reads from a selector: '%' and two hex
// digits are the byte they name.
std::string decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 &&
        hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

void checkLine(const Placed& p) {
  const std::string served = mirror::servedSelector(p.path, p.menu);
  std::string want = "/";
  want += mirror::pathText(p.path);
  if (p.menu && !p.path.empty()) want += '/';
  if (decoded(served) != want) std::abort();
  // As the copy's menu writes it: two fields, the serving server fills in
  // its host and port.
  const char type = p.menu ? '1' : '0';
  const std::string line = std::string(1, type) + "a copy\t" + served;
  auto item = gopher::ParseItem(line);
  if (!item || item->Selector != served ||
      item->Type != static_cast<gopher::ItemType>(type) ||
      item->Description != "a copy")
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static const char* const kFolders[] = {"", "other:70", "other:7070",
                                         "[::1]:70"};
  std::string_view in(reinterpret_cast<const char*>(data), size);
  mirror::Layout layout;
  std::vector<Placed> placed;
  std::set<std::string> keys;
  while (in.size() >= 2) {
    const auto flags = static_cast<unsigned char>(in[0]);
    const std::size_t n =
        std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
    Placed p{std::string(in.substr(2, n)),
             (flags & 1) != 0,
             kFolders[(flags >> 1) & 3],
             {}};
    in.remove_prefix(2 + n);
    auto path = layout.place(p.selector, p.menu, p.folder);
    if (!path) {
      if (path.error().message().empty()) std::abort();
      continue;
    }
    if (mirror::unfit(*path, p.menu)) std::abort();
    // Placed again, the same.
    if (layout.place(p.selector, p.menu, p.folder).value() != *path)
      std::abort();
    p.path = *path;
    checkLine(p);
    // The manifest holds each selector once.
    if (!keys.insert(p.folder + '\t' + (p.menu ? 'm' : 'f') + p.selector)
             .second)
      continue;
    placed.push_back(std::move(p));
  }
  // No two share a path, and no file is on another's way.
  std::map<mirror::Path, const Placed*> owner;
  std::set<mirror::Path> directories;
  for (const Placed& p : placed) {
    auto [it, fresh] = owner.emplace(p.path, &p);
    if (!fresh &&
        (it->second->selector != p.selector || it->second->menu != p.menu ||
         it->second->folder != p.folder))
      std::abort();
    for (std::size_t k = 0; k < p.path.size() + (p.menu ? 1 : 0); ++k)
      directories.emplace(p.path.begin(), p.path.begin() + k);
  }
  for (const Placed& p : placed)
    if (!p.menu && directories.count(p.path) != 0) std::abort();
  // A later run claims every path the manifest recorded, in the same
  // order, and places as this one did.
  mirror::Layout again;
  for (const Placed& p : placed)
    if (!again.claim(p.selector, p.menu, p.path, p.folder)) std::abort();
  for (const Placed& p : placed)
    if (again.place(p.selector, p.menu, p.folder).value() != p.path)
      std::abort();
  return 0;
}
