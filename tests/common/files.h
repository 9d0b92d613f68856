// Whole files as byte strings: what a test gives a program to read, or reads back from it. A file
// that cannot be read reads as empty; a test that needs it checks for it first.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zopiru::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace zopiru::testing
