// Stands for the new version of the program: tells the test how many arguments it was given,
// through the file named by $ZOPIRU_PROBE_OUT (written whole, then renamed into place).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char**) {
  const char* out = std::getenv("ZOPIRU_PROBE_OUT");
  if (!out) return 1;
  const std::string partial = std::string(out) + ".part";
  FILE* f = std::fopen(partial.c_str(), "w");
  if (!f) return 1;
  std::fprintf(f, "%d\n", argc - 1);
  std::fclose(f);
  return std::rename(partial.c_str(), out) == 0 ? 0 : 1;
}
