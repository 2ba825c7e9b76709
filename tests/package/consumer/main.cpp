// A program that uses the installed library.
#include <gopher/gopher.h>

#include <iostream>

int main() {
  auto item = gopher::ParseItem("1Docs\t/docs\tgopher.example\t70\r\n");
  if (!item) return 1;
  gopher::Directory menu;
  menu.Items.push_back(std::move(*item));
  std::cout << gopher::ToJSON(menu).value() << '\n';
  auto refused = gopher::Get("http://gopher.example/");
  // Both outcomes print a line and exit with 0, whereas a failed parse above returns 1 before the
  // item is dereferenced.
  std::cout << (refused ? "fetched" : refused.error().message()) << '\n';
  return 0;
}
