#include "layout.h"

#include <gopher/gopher.h>  // Quote

namespace mirror {

namespace {

constexpr std::size_t kLongestName = 255;
constexpr char kHex[] = "0123456789ABCDEF";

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
  if (part[0] == '.') {
    appendEscape(name, '.');
    part.remove_prefix(1);
  } else if (part == "gophermap" || part == "gophertag") {
    appendEscape(name, static_cast<unsigned char>(part[0]));
    part.remove_prefix(1);
  }
  name += part;
  if (name.size() > kLongestName)
    return gopher::Error(gopher::ErrorKind::Invalid,
                         "a part of the selector longer than a file name (" +
                             std::to_string(name.size()) + " bytes)");
  return name;
}

// The n-th other name for `name`: "%n" before its extension.
std::string alternative(const std::string& name, int n) {
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + "%" + std::to_string(n) + name.substr(dot);
}

std::string keyOf(std::string_view folder, std::string_view selector,
                  bool menu) {
  std::string key(folder);
  key += '\t';
  key += menu ? 'm' : 'f';
  key += selector;
  return key;
}

}  // namespace

struct Layout::Node {
  bool file = false;    // else a directory
  bool menu = false;    // a directory that holds a menu's copy
  bool folder = false;  // another server's: no other selector goes in
  std::map<std::string, std::unique_ptr<Node>, std::less<>> names;
};

Layout::Layout() : root_(std::make_unique<Node>()) {}
Layout::~Layout() = default;

bool Layout::fits(const Path& path, bool menu, bool inFolder) const {
  const Node* at = root_.get();
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto it = at->names.find(path[i]);
    if (it == at->names.end()) return true;
    const Node& n = *it->second;
    const bool last = i + 1 == path.size();
    if (n.file || (last && (!menu || n.menu))) return false;
    if (i == 0 && n.folder != inFolder) return false;
    at = &n;
  }
  // The root itself, as a menu.
  return path.empty() ? !(menu && root_->menu) : true;
}

void Layout::take(const Path& path, bool menu) {
  Node* at = root_.get();
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto& slot = at->names[path[i]];
    if (!slot) slot = std::make_unique<Node>();
    at = slot.get();
    if (i + 1 == path.size()) at->file = !menu;
  }
  if (menu) at->menu = true;
}

std::optional<std::string> unfit(const Path& path, bool menu) {
  if (path.empty() && !menu) return std::string("a file's path is empty");
  for (const std::string& name : path) {
    if (name.empty()) return std::string("an empty name");
    if (name[0] == '.')
      return "the name " + gopher::Quote(name) + ", which begins with '.'";
    if (name.size() > kLongestName)
      return "a name of " + std::to_string(name.size()) + " bytes";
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
    auto it = folders_.find(std::string(folder));
    if (it == folders_.end()) {
      auto taken = root_->names.find(path[0]);
      if (taken != root_->names.end()) return false;
      auto& slot = root_->names[path[0]];
      slot = std::make_unique<Node>();
      slot->folder = true;
      folders_.emplace(std::string(folder), path[0]);
    } else if (it->second != path[0]) {
      return false;
    }
  }
  if (!fits(path, menu, !folder.empty())) return false;
  take(path, menu);
  placed_[keyOf(folder, selector, menu)] = path;
  return true;
}

gopher::Result<std::string> Layout::folderFor(std::string_view folder) {
  if (auto it = folders_.find(std::string(folder)); it != folders_.end())
    return it->second;
  auto name = nameOf(folder);
  if (!name) return std::move(name).error();
  std::string chosen = *name;
  for (int n = 1; root_->names.count(chosen) != 0; ++n)
    chosen = alternative(*name, n);
  auto& slot = root_->names[chosen];
  slot = std::make_unique<Node>();
  slot->folder = true;
  folders_.emplace(std::string(folder), chosen);
  return chosen;
}

gopher::Result<Path> Layout::place(std::string_view selector, bool menu,
                                   std::string_view folder) {
  std::string key = keyOf(folder, selector, menu);
  if (auto it = placed_.find(key); it != placed_.end()) return it->second;
  std::string_view rest = selector;
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  if (menu && !rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  Path path;
  const Node* base = root_.get();
  if (!folder.empty()) {
    auto name = folderFor(folder);
    if (!name) return std::move(name).error();
    path.push_back(*name);
    base = root_->names.find(*name)->second.get();
  }
  const std::size_t first = path.size();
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
  if (path.size() == first && menu && base->menu) path.emplace_back("%");
  // Where the path meets another's, the name there takes another form,
  // the first one that fits: the same for every selector below it.
  const Node* at = base;
  for (std::size_t i = first; at != nullptr && i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    const std::string name = path[i];
    const Node* next = nullptr;
    for (int n = 0;; ++n) {
      if (n > 0) path[i] = alternative(name, n);
      if (path[i].size() > kLongestName)
        return gopher::Error(gopher::ErrorKind::Invalid,
                             "a part of the selector longer than a file name");
      auto it = at->names.find(path[i]);
      if (it == at->names.end()) break;  // nothing below is taken either
      const Node& taken = *it->second;
      if (!taken.file && !taken.folder && (!last || (menu && !taken.menu))) {
        next = &taken;
        break;
      }
    }
    at = next;
  }
  take(path, menu);
  placed_.emplace(std::move(key), path);
  return path;
}

void Layout::holdRoot() { root_->menu = true; }

std::string servedSelector(const Path& path, bool menu) {
  std::string out;
  for (const std::string& name : path) {
    out += '/';
    for (char ch : name) {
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
