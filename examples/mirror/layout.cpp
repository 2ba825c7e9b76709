/*
 * Turns selectors into paths on disk that do not collide, and paths back into selectors a server
 * can hand out. place() splits and escapes a selector into names and moves a name aside where it
 * meets a taken one; claim() takes a path chosen earlier, or refuses it. Both end by marking the
 * names through take() and recording the path, so they share names_, folders_ and rootMenu_. The
 * first taker of a name keeps it, so known paths have to be claimed before new selectors are
 * placed, or a new one may get their names.
 */
#include "layout.h"

#include <gopher/gopher.h>  // Quote

namespace mirror {

namespace {

constexpr std::size_t kLongestName = 255;
constexpr char kHex[] = "0123456789ABCDEF";

// The byte is unsigned so that one of 0x80 or more indexes kHex within 8 to 15, not below zero.
// '.' is 0x2E: 2 and 14 give "%2E".
void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

// One part of a selector as a name on disk, or why it cannot be one.
gopher::Result<std::string> nameOf(std::string_view part) {
  if (part.find('\0') != std::string_view::npos)
    return gopher::Error(gopher::ErrorKind::Invalid,
                         "a NUL byte in the selector");
  if (part.empty()) return std::string("%");
  std::string name;
  // The first byte is escaped and dropped, and the rest follows as it is: ".." becomes "%2E." and
  // "gophermap" becomes "%67ophermap". A '%' already in the part stays, so two parts can give one
  // name; place() parts them.
  if (part[0] == '.') {
    appendEscape(name, '.');
    part.remove_prefix(1);
  } else if (part == "gophermap" || part == "gophertag") {
    appendEscape(name, static_cast<unsigned char>(part[0]));
    part.remove_prefix(1);
  }
  name += part;
  // Measured after escaping, which adds two bytes: a part of 254 bytes that begins with '.' comes
  // to 256 and is refused.
  if (name.size() > kLongestName)
    return gopher::Error(gopher::ErrorKind::Invalid,
                         "a part of the selector longer than a file name (" +
                             std::to_string(name.size()) + " bytes)");
  return name;
}

// The n-th other name for `name`: "%n" before its extension.
std::string alternative(const std::string& name, int n) {
  // Only the last dot counts: "a.tar.gz" with 1 gives "a.tar%1.gz", and "README" gives "README%1".
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + "%" + std::to_string(n) + name.substr(dot);
}

// The kind is in the key, so one selector can have a path as a menu and another as a file. The
// selector goes in unnormalized: "a" and "/a" are two keys, and get two paths.
std::string keyOf(std::string_view folder, std::string_view selector,
                  bool menu) {
  std::string key(folder);
  key += '\t';
  key += menu ? 'm' : 'f';
  key += selector;
  return key;
}

// The names and paths of a layout in memory.
class MemoryNames final : public Names {
 public:
  // nullopt means the name is free; 0 means a plain directory, which is taken.
  std::optional<std::uint8_t> node(std::string_view path) override {
    auto it = nodes_.find(std::string(path));
    if (it == nodes_.end()) return std::nullopt;
    return it->second;
  }
  void setNode(std::string_view path, std::uint8_t kind) override {
    nodes_[std::string(path)] = kind;
  }
  std::optional<Path> placed(std::string_view key) override {
    auto it = placed_.find(std::string(key));
    if (it == placed_.end()) return std::nullopt;
    return it->second;
  }
  void place(std::string_view key, const Path& path) override {
    placed_[std::string(key)] = path;
  }

 private:
  std::unordered_map<std::string, std::uint8_t> nodes_;
  std::unordered_map<std::string, Path> placed_;
};

}  // namespace

std::string namesKey(const Path& path, std::size_t names) {
  std::string key;
  for (std::size_t i = 0; i < names && i < path.size(); ++i) {
    if (i > 0) key += '\0';
    key += path[i];
  }
  return key;
}

Path namesPath(std::string_view key) {
  Path path;
  // Without this the root's key would come back as a path of one empty name.
  if (key.empty()) return path;
  for (;;) {
    const std::size_t nul = key.find('\0');
    path.emplace_back(key.substr(0, nul));
    if (nul == std::string_view::npos) return path;
    key.remove_prefix(nul + 1);
  }
}

Layout::Layout() : names_(std::make_unique<MemoryNames>()) {}
Layout::Layout(std::unique_ptr<Names> names) : names_(std::move(names)) {}
Layout::~Layout() = default;

// Changes nothing. Walks from the outermost name in and stops at the first free one, as nothing
// below it can be taken. A file on the way blocks the path; a directory at its end can be shared
// only by a menu, and only if it has none yet.
bool Layout::fits(const Path& path, bool menu, bool inFolder) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto n = names_->node(namesKey(path, i + 1));
    if (!n) return true;
    const bool last = i + 1 == path.size();
    if ((*n & Names::kFile) != 0 || (last && (!menu || (*n & Names::kMenu))))
      return false;
    if (i == 0 && ((*n & Names::kFolder) != 0) != inFolder) return false;
  }
  // The root itself, as a menu.
  return path.empty() ? !(menu && rootMenu_) : true;
}

void Layout::take(const Path& path, bool menu) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::string key = namesKey(path, i + 1);
    const auto had = names_->node(key);
    std::uint8_t kind = had.value_or(0);
    if (i + 1 == path.size()) {
      // The other bits stay, so a server's folder that gets a menu is still a folder. Names above
      // the last keep their kind, or become plain directories (0).
      kind = menu ? (kind & ~Names::kFile) | Names::kMenu : kind | Names::kFile;
    }
    if (!had || *had != kind) names_->setNode(key, kind);
  }
  if (menu && path.empty()) rootMenu_ = true;
}

std::optional<std::string> unfit(const Path& path, bool menu) {
  if (path.empty() && !menu) return std::string("a file's path is empty");
  for (const std::string& name : path) {
    if (name.empty()) return std::string("an empty name");
    if (name[0] == '.')
      return "the name " + gopher::Quote(name) + ", which begins with '.'";
    if (name.size() > kLongestName)
      return "a name of " + std::to_string(name.size()) + " bytes";
    // The length is given because the literal would otherwise end at its NUL, and only '/' would
    // be looked for.
    if (name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
      return "the name " + gopher::Quote(name) + ", which holds '/' or NUL";
    if (name == "gophermap" || name == "gophertag")
      return "the name " + name + ", which the copy's server reads as its own";
  }
  return std::nullopt;
}

std::string pathText(const Path& path) {
  std::string out;
  for (const std::string& name : path) {
    if (!out.empty()) out += '/';
    out += name;
  }
  return out;
}

bool Layout::claim(std::string_view selector, bool menu, const Path& path,
                   std::string_view folder) {
  if (unfit(path, menu)) return false;
  if (!folder.empty()) {
    // The folder keeps the name it was given.
    if (path.empty()) return false;
    // A folder not seen before needs a free name at the root; a known one must come with the name
    // it already has.
    auto it = folders_.find(std::string(folder));
    if (it == folders_.end()) {
      if (names_->node(path[0])) return false;
      names_->setNode(path[0], Names::kFolder);
      folders_.emplace(std::string(folder), path[0]);
    } else if (it->second != path[0]) {
      return false;
    }
  }
  if (!fits(path, menu, !folder.empty())) return false;
  take(path, menu);
  names_->place(keyOf(folder, selector, menu), path);
  return true;
}

gopher::Result<std::string> Layout::folderFor(std::string_view folder) {
  if (auto it = folders_.find(std::string(folder)); it != folders_.end())
    return it->second;
  auto name = nameOf(folder);
  if (!name) return std::move(name).error();
  std::string chosen = *name;
  // Any taken name is passed over, even a plain directory, since a folder is not shared with the
  // start's server. "example.org:70" would next try "example%1.org:70".
  for (int n = 1; names_->node(chosen); ++n) chosen = alternative(*name, n);
  names_->setNode(chosen, Names::kFolder);
  folders_.emplace(std::string(folder), chosen);
  return chosen;
}

gopher::Result<Path> Layout::place(std::string_view selector, bool menu,
                                   std::string_view folder) {
  std::string key = keyOf(folder, selector, menu);
  if (auto placed = names_->placed(key)) return std::move(*placed);
  std::string_view rest = selector;
  // One '/' goes from the front, and for a menu one from the end. The menu "/docs/" is {"docs"},
  // but a file "/docs/" is {"docs", "%"}.
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (menu && !rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  Path path;
  bool baseMenu = rootMenu_;
  if (!folder.empty()) {
    auto name = folderFor(folder);
    if (!name) return std::move(name).error();
    path.push_back(*name);
    baseMenu = (names_->node(*name).value_or(0) & Names::kMenu) != 0;
  }
  // Names before this one are the folder's, already settled, and must not take another form.
  const std::size_t first = path.size();
  // An empty rest leaves a menu at the root or its folder; a file needs a name, so it goes through
  // the loop and gets "%".
  if (!rest.empty() || !menu) {
    for (;;) {
      const std::size_t slash = rest.find('/');
      auto name = nameOf(rest.substr(0, slash));
      if (!name) return std::move(name).error();
      path.push_back(std::move(*name));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  // The root taken by another menu: this one goes to a name of its own.
  if (path.size() == first && menu && baseMenu) path.emplace_back("%");
  // Where the path meets another's, the name there takes another form,
  // the first one that fits: the same for every selector below it. Below
  // a name not taken, nothing is.
  for (std::size_t i = first; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    const std::string name = path[i];
    bool below = false;
    for (int n = 0;; ++n) {
      if (n > 0) path[i] = alternative(name, n);
      if (path[i].size() > kLongestName)
        return gopher::Error(gopher::ErrorKind::Invalid,
                             "a part of the selector longer than a file name");
      const auto taken = names_->node(namesKey(path, i + 1));
      if (!taken) break;
      // A directory is shared on the way down, or at the end by its first menu. With a file at
      // "a", the menu "/a/" fails here for "a" and takes "a%1".
      if ((*taken & (Names::kFile | Names::kFolder)) == 0 &&
          (!last || (menu && (*taken & Names::kMenu) == 0))) {
        below = true;
        break;
      }
    }
    if (!below) break;
  }
  take(path, menu);
  names_->place(key, path);
  return path;
}

void Layout::holdRoot() { rootMenu_ = true; }

std::string servedSelector(const Path& path, bool menu) {
  std::string out;
  for (const std::string& name : path) {
    out += '/';
    for (char ch : name) {
      // As a signed char, bytes from 0x80 up would be negative, pass as below 0x20 and be escaped.
      // An escape in a name is itself escaped: "%2Ex" is served as "/%252Ex".
      const auto c = static_cast<unsigned char>(ch);
      if (c == '%' || c == '?' || c == '#' || c < 0x20 || c == 0x7f)
        appendEscape(out, c);
      else
        out += ch;
    }
  }
  if (menu || path.empty()) out += '/';
  return out;
}

}  // namespace mirror
