// The operating-system services that the shell's platform and the updater's command-line tool
// share: the running executable, starting programs and the desktop's opener (both with the
// user's own environment, see homes.h).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::base {

// The running executable's full path, as the kernel knows it (/proc/self/exe).
Expected<std::filesystem::path, std::string> current_executable_path();

// Starts `program` with no argument, this process's environment (the user's homes back, see
// UserEnvironment), working folder and standard streams, and does not wait for it.
Expected<void, std::string> start_detached(const std::filesystem::path& program);

inline constexpr std::string_view kNoAssociation = "no application is associated with the installer";

// Runs the desktop's opener, `xdg-open` found on PATH, on `file` and waits for it to exit, which
// a desktop's opener does once the application is started (the application goes on by itself).
// Fails with kNoAssociation when there is no opener or it finds nothing for the file's type, else
// with "xdg-open failed with code N".
Expected<void, std::string> open_with_desktop(const std::filesystem::path& file);

}  // namespace zopiru::base
