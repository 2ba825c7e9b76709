// An item's gopher+ attributes, as far as -update reads them: the answer
// to its selector, a TAB and "!", which a server that speaks gopher+
// (pygopherd) gives in blocks such as
//   +INFO: 0a.txt<TAB>/a.txt<TAB>host<TAB>70<TAB>+
//   +ADMIN:
//    Mod-Date: Fri Dec 25 14:00:48 2026 <20261225140048>
//   +VIEWS:
//    text/plain: <2k>
// and a server that does not, with the item itself or an error.
#pragma once

#include <string>       // std::string
#include <string_view>  // std::string_view

namespace mirror {

// Whether a reply is gopher+ attributes at all.
bool isAttributes(std::string_view reply);

// What says whether the item changed: its modification date and the sizes
// of its views, as given ("20261225140048 2k"); "" without a date.
std::string attributeStamp(std::string_view reply);

}  // namespace mirror
