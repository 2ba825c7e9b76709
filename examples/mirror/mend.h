// A menu's copy mended once the fates of its items are known. A menu is
// copied as it arrives, before the items it names are fetched; an item
// that then turns out to be an error reply, or is left out for the byte
// budget, must point at the original server after all, and one that an
// earlier run left pointing there and this run fetched, at its copy.
#pragma once

#include <gopher/gopher.h>

#include <functional>  // std::function
#include <optional>    // std::optional
#include <string>      // std::string
#include <vector>      // std::vector

#include "layout.h"
#include "store.h"

namespace mirror {

// Where a menu line's item is to point: nullopt, as it does; "", at the
// original (the line as it came); else at its copy, by this selector.
using Fate = std::function<std::optional<std::string>(const gopher::Item&)>;

// Writes each of `copies` (gophermaps made from the menu's bytes as they
// came, kept at `bytes`, one line of theirs per line of those) again where
// a line's fate differs from what it says. Says whether any changed.
[[nodiscard]] gopher::Result<bool> mendMenu(Store& store, const Path& bytes,
                                            const std::vector<Path>& copies,
                                            const Fate& fate);

}  // namespace mirror
