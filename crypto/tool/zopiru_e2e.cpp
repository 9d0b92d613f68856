// zopiru-e2e --data-dir DIR: the engine on standard input and output, one JSON request per
// line, one answer per line, with one engine state for the whole run.
#include <sys/stat.h>

#include <iostream>
#include <string_view>

#include "line_protocol.h"

namespace {

// The folder holds the users' private keys. `open` creates it user-only; one found open to
// group or others (made by hand, or by an earlier build) is taken back from them. Best effort:
// a folder that is not the user's to change is left to the file system's own rules.
void keep_private(const char* dir) {
  struct stat st;
  if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & 077) == 0) return;
  ::chmod(dir, st.st_mode & 0700);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::string_view(argv[1]) != "--data-dir") {
    std::cerr << "usage : zopiru-e2e --data-dir DOSSIER\n";
    return 2;
  }
  keep_private(argv[2]);
  std::ios::sync_with_stdio(false);
  zopiru::e2e::E2eState state(argv[2]);
  zopiru::e2e::serve_lines(state, std::cin, std::cout);
  return 0;
}
