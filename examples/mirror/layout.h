// Where each selector's copy lives under the mirror's directory, and the
// selector under which a server rooted there hands it out.
//
// Each byte string of a selector between '/' becomes one name on disk:
//
//   a-z 0-9 and  ! $ & ' ( ) + , - . ; @ [ ] _ { } ~ blank   as they are
//   A-Z                                   ^ and the lower-case letter
//   any other byte, and a leading . _ ~   = and two lower-case hex digits
//   an empty part (a "//" or a final "/") =
//
// A name that a server or a file system reserves (gophermap, gophertag,
// cgi-bin, con, nul, aux, prn, com1-9, lpt1-9, with any extension) has its
// first letter escaped. A name longer than 200 bytes goes on in further
// directories whose names begin with "=-". A selector that does not begin
// with '/' is placed under "=u". A menu is the directory of its names,
// holding a gophermap; a file is its names with '_' before the last. So
// names on disk hold no upper-case letter and never begin with '.', the
// names of files begin with '_' and those of directories never do, and two
// selectors never meet: the mapping can be read back.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view
#include <vector>       // std::vector

namespace mirror {

// Names below the mirror's directory, outermost first. Each is non-empty,
// at most 203 bytes, never "." or "..", and holds no '/' and no NUL.
using Path = std::vector<std::string>;

// The directory of a menu's copy; its gophermap is inside.
Path menuPath(std::string_view selector);
// The file of a file's copy.
Path filePath(std::string_view selector);

// The selector that reaches `path` on a server rooted at the mirror's
// directory: "/a/b" for a file, "/a/b/" for a menu. Its bytes need no
// escaping there: none is '%', '#', '?', a TAB or outside ASCII.
std::string servedSelector(const Path& path, bool menu);

// The name of each menu's file in its directory.
inline constexpr std::string_view kMenuFile = "gophermap";

}  // namespace mirror
