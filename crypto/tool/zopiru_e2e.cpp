// zopiru-e2e --data-dir DIR: the engine on standard input and output, one JSON request per
// line, one answer per line, with one engine state for the whole run.
#include <iostream>
#include <string_view>

#include "line_protocol.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--data-dir") {
    std::cerr << "usage : zopiru-e2e --data-dir DOSSIER\n";
    return 2;
  }
  std::ios::sync_with_stdio(false);
  zopiru::e2e::E2eState state(argv[2]);
  zopiru::e2e::serve_lines(state, std::cin, std::cout);
  return 0;
}
