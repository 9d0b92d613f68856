// The user's data and cache homes (the XDG base folders), and homes of the program's own put in
// their place in the process's environment. The libraries of the program and the processes it
// starts with that environment (its web processes, whose sandbox binds the cache home) then keep
// their files apart from every other program's, while the program's own folders and the programs
// it starts for the user (a new version, the desktop's opener) keep the user's homes.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zopiru/base/expected.h"

namespace zopiru::base {

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share: as the user's session
// gave it, before use_own_homes.
Expected<std::filesystem::path, std::string> user_data_home();

// $XDG_CACHE_HOME when it is an absolute path, else $HOME/.cache; the same.
Expected<std::filesystem::path, std::string> user_cache_home();

// Points XDG_DATA_HOME and XDG_CACHE_HOME at `data` and `cache` (created if missing, the user's
// alone) and remembers the user's. Once, before any other thread starts (the environment is not
// safe to change beside them) and before any library has read them.
void use_own_homes(const std::filesystem::path& data, const std::filesystem::path& cache);

// This process's environment with the user's homes as they were before use_own_homes, for a
// program started for the user. Holds its strings; `get()` lives as long as the object.
class UserEnvironment {
 public:
  UserEnvironment();
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> strings_;
  std::vector<char*> pointers_;
};

}  // namespace zopiru::base
