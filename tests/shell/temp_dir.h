// A fresh folder for one test, removed afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace zopiru::shell::testing {

// Owns a fresh folder made by `mkdtemp` from an XXXXXX template and removes it with all its
// contents when destroyed. Copies are deleted, so only one owner removes it.
class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "zopiru-test-XXXXXX").native();
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // Owner access is given back to the top folder first, so that a test which took it away does
    // not block removal.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Parent folders are created as needed; the default content makes the file non-empty.
  std::filesystem::path file(const std::string& name, const std::string& content = "x") const {
    const auto p = path_ / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace zopiru::shell::testing
