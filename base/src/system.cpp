#include "zopiru/base/system.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "zopiru/base/homes.h"

namespace zopiru::base {

Expected<std::filesystem::path, std::string> current_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected(ec.message());
  return path;
}

Expected<void, std::string> start_detached(const std::filesystem::path& program) {
  const std::string path = program.native();
  char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const UserEnvironment env;
  // The child is left to run on its own; its exit is reaped by whoever outlives us.
  const int err = posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, env.get());
  if (err != 0) return unexpected(std::string(std::strerror(err)));
  return {};
}

Expected<void, std::string> open_with_desktop(const std::filesystem::path& file) {
  // Absolute, so that no name is ever read as one of the opener's options.
  std::error_code ec;
  const std::string path = std::filesystem::absolute(file, ec).native();
  if (ec) return unexpected(ec.message());
  char opener[] = "xdg-open";
  char* const argv[] = {opener, const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = 0;
  const UserEnvironment env;
  const int err = posix_spawnp(&pid, opener, nullptr, nullptr, argv, env.get());
  if (err == ENOENT) return unexpected(std::string(kNoAssociation));
  if (err != 0) return unexpected(std::string(std::strerror(err)));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return unexpected(std::string(std::strerror(errno)));
  }
  if (WIFEXITED(status)) {
    // 3: no tool to open it with; 4: the desktop's tool found no application for the type.
    switch (WEXITSTATUS(status)) {
      case 0:
        return {};
      case 3:
      case 4:
        return unexpected(std::string(kNoAssociation));
    }
    return unexpected("xdg-open failed with code " + std::to_string(WEXITSTATUS(status)));
  }
  return unexpected("xdg-open ended by signal " + std::to_string(WTERMSIG(status)));
}

}  // namespace zopiru::base
