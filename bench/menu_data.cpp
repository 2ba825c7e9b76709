/*
 * Appends lines of four kinds to one string, drawing kinds and words from a single generator, so
 * an added, dropped or reordered draw changes the text after it and thus the benchmarks' input.
 */
#include "menu_data.h"

#include <random>

namespace bench {

std::string realisticMenu(std::size_t lines) {
  static const char* const kWords[] = {
      "gopher",    "archive", "phlog",  "notes",    "weather",
      "Übersicht", "café",    "index",  "software", "retro",
      "computing", "music",   "mirror", "RFC",      "1436",
      "<new>",     "Q&A",     "日本語", "texts",    "about"};
  // The standard fixes this engine's output for a seed; taking % of it, not a library
  // distribution, keeps the text alike across standard libraries.
  std::mt19937 rng(1436);
  std::string menu;
  // For 100,000 lines this is 8,000,000 bytes; a longer menu only reallocates.
  menu.reserve(lines * 80);
  auto words = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
    }
    return s;
  };
  for (std::size_t i = 0; i < lines; ++i) {
    switch (rng() % 4) {
      case 0:  // info line, with the placeholders servers put there
        menu += 'i';
        menu += words(2 + rng() % 6);
        menu += "\t\terror.host\t1\r\n";
        break;
      case 1:
        menu += '1';
        menu += words(1 + rng() % 4);
        menu += "\t/";
        menu += words(1);
        menu += '/';
        menu += std::to_string(i);
        menu += "\tgopher.example.org\t70\r\n";
        break;
      case 2:
        menu += '0';
        menu += words(2 + rng() % 5);
        menu += ".txt\t/texts/";
        menu += std::to_string(i);
        // The "+" is a fifth field, which the other kinds lack.
        menu += ".txt\tgopher.example.org\t70\t+\r\n";
        break;
      default:
        menu += '9';
        menu += words(1 + rng() % 3);
        menu += ".tar.gz\t/bin/file-";
        menu += std::to_string(i);
        menu += ".tgz\tfiles.example.org\t7070\r\n";
    }
  }
  return menu;
}

}  // namespace bench
