// Where each selector's copy lives under the mirror's directory, and the
// selector under which a server rooted there hands it out.
//
// A selector's parts between '/' are the names on disk, as they are, so
// that a server serving the copy sees the same extensions (and types, and
// line-end conversions) as the original's. Only what a file system or the
// serving server cannot take is escaped, as '%' and two upper-case hex
// digits: an empty part is "%", a leading '.' (a hidden file, or "." and
// "..") is "%2E", and the names a server reads as its own (gophermap,
// gophertag) have their first letter escaped. A menu is the directory of
// its parts (a final '/' dropped), with its gophermap inside; a file is the
// path of its parts. Where two selectors would meet (a file "/a" and a menu
// "/a/", or "/a" and "a"), the one placed later gets "%1", "%2", ... before
// the extension of the name where they meet. So the layout depends on the
// order selectors come in; the mirror's manifest records every selector's
// path, and placed again, a selector gets the same path.
#pragma once

#include <gopher/result.h>

#include <cstdint>        // std::uint8_t
#include <memory>         // std::unique_ptr
#include <optional>       // std::optional
#include <string>         // std::string
#include <string_view>    // std::string_view
#include <unordered_map>  // std::unordered_map, the folders
#include <vector>         // std::vector

namespace mirror {

// Names below the mirror's directory, outermost first. Each is non-empty,
// at most 255 bytes, never "." or "..", never begins with '.', and holds no
// '/' and no NUL. A menu's path is its directory; the root's is empty.
using Path = std::vector<std::string>;

// Why `path` is none that a selector could be given (a name empty, "." or
// "..", beginning with '.', longer than 255 bytes, holding '/' or NUL, or
// a name the copy's server reads as its own; or a file's path empty), or
// nullopt when it could be: every path read back from elsewhere passes
// this before it is used.
std::optional<std::string> unfit(const Path& path, bool menu);

// A path as the manifest writes it, its names joined by '/': "a/b".
std::string pathText(const Path& path);

// Where a layout keeps the names it has taken (by their path's names
// joined with NUL, which no name holds) and the paths it has placed (by
// folder, kind and selector): in memory, or, for a crawl, in the run's
// database, where millions of them take no memory.
class Names {
 public:
  // A name taken: a directory (0), or these.
  enum : std::uint8_t { kFile = 1, kMenu = 2, kFolder = 4 };
  virtual ~Names() = default;
  virtual std::optional<std::uint8_t> node(std::string_view path) = 0;
  virtual void setNode(std::string_view path, std::uint8_t kind) = 0;
  virtual std::optional<Path> placed(std::string_view key) = 0;
  virtual void place(std::string_view key, const Path& path) = 0;
};

// A path as Names keys it, and back.
std::string namesKey(const Path& path, std::size_t names);
Path namesPath(std::string_view key);

class Layout {
 public:
  // Kept in memory.
  Layout();
  explicit Layout(std::unique_ptr<Names> names);
  ~Layout();

  // The path of a selector's copy as a menu or a file: the one it was
  // given before, or a new one, which is then taken. Fails (Invalid) for a
  // selector that no name on disk can hold: one with a NUL byte ("a NUL
  // byte in the selector"), or with a part longer than 255 bytes.
  // A selector of another server goes in the folder of its own that
  // `folder` (as "host:port") names, made at the root when first needed
  // under that name, escaped as a part is, or another if it is taken; no
  // selector of the start's server goes in there.
  gopher::Result<Path> place(std::string_view selector, bool menu,
                             std::string_view folder = {});
  // Gives `selector` the path `path` (as read back from a manifest, or the
  // root for a start menu that is not the root); false when the path is
  // another's or cannot be one.
  bool claim(std::string_view selector, bool menu, const Path& path,
             std::string_view folder = {});
  // Takes the root for a menu's copy that lives elsewhere: a start menu
  // that is not the server's root is also the copy's root.
  void holdRoot();

 private:
  bool fits(const Path& path, bool menu, bool inFolder);
  void take(const Path& path, bool menu);
  gopher::Result<std::string> folderFor(std::string_view folder);

  std::unique_ptr<Names> names_;
  bool rootMenu_ = false;  // the root holds a menu's copy
  std::unordered_map<std::string, std::string> folders_;  // -> its name
};

// The selector that reaches `path` on a server rooted at the mirror's
// directory: "/a/b" for a file, "/a/b/" for a menu, "/" for the root, its
// '%', '?', '#' and control bytes percent-encoded as gophernicus reads
// them ("%25" for '%').
std::string servedSelector(const Path& path, bool menu);

// The name of each menu's file in its directory.
inline constexpr std::string_view kMenuFile = "gophermap";

}  // namespace mirror
