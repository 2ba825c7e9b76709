/*
 * Turns an item type into its three-letter name with one lookup in a 256-entry table, built at
 * compile time from a short list of pairs.
 */
#include <array>  // std::array

#include "gopher/gopher.h"

namespace gopher {

namespace {

struct Named {
  ItemType type;
  std::string_view name;
};

constexpr Named kNames[] = {
    {FILE, "TXT"},      {DIRECTORY, "DIR"},   {PHONEBOOK, "PHO"},
    {ERROR, "ERR"},     {BINHEX, "HEX"},      {DOSARCHIVE, "ARC"},
    {UUENCODED, "UUE"}, {INDEXSEARCH, "QRY"}, {TELNET, "TEL"},
    {BINARY, "BIN"},    {REDUNDANT, "DUP"},   {TN3270, "TN3"},
    {GIF, "GIF"},       {IMAGE, "IMG"},       {INFO, "NFO"},
    {HTML, "HTM"},      {AUDIO, "SND"},       {PNG, "PNG"},
    {DOC, "DOC"},
};

// One slot per byte, so String is a single load.
constexpr std::array<std::string_view, 256> kByByte = [] {
  std::array<std::string_view, 256> table{};
  for (auto& name : table) name = "???";
  for (const Named& n : kNames)
    table[static_cast<std::uint8_t>(n.type)] = n.name;
  return table;
}();

}  // namespace

std::string_view String(ItemType type) noexcept {
  // The cast keeps the index within 0 to 255.
  return kByByte[static_cast<std::uint8_t>(type)];
}

}  // namespace gopher
