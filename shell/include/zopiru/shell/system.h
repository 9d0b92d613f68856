// The operating-system services behind the platform's process and folder operations.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::shell {

// The running executable's full path, as the kernel knows it (/proc/self/exe).
base::Expected<std::filesystem::path, std::string> current_executable_path();

// The user's data home: $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
base::Expected<std::filesystem::path, std::string> user_data_home();

// Starts `program` with no argument, this process's environment, working folder and standard
// streams, and does not wait for it.
base::Expected<void, std::string> start_detached(const std::filesystem::path& program);

inline constexpr std::string_view kNoAssociation = "no application is associated with the installer";

// Runs the desktop's opener, `xdg-open` found on PATH, on `file` and waits for it to exit, which
// a desktop's opener does once the application is started (the application goes on by itself). Fails with kNoAssociation when there is no opener or
// it finds nothing for the file's type, else with "xdg-open failed with code N".
base::Expected<void, std::string> open_with_desktop(const std::filesystem::path& file);

}  // namespace zopiru::shell
