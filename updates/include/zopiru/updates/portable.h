// Putting a verified new executable in place of the running one and starting it, for a copy
// that has no installer. Two siblings of the executable take part: the `new` one (the new
// version, written first) and the `old` one (the previous version after the swap); the next
// start of the program deletes both.
#pragma once

#include <filesystem>
#include <string>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::updates {

using SystemResult = base::Expected<void, std::string>;

// The system operations the replacement uses, each failing with the system's text. The file
// operations are the real ones; the process side comes from whoever runs the replacement.
class ReplaceSystem {
 public:
  virtual ~ReplaceSystem() = default;
  // The running executable's full path.
  virtual base::Expected<std::filesystem::path, std::string> executable_path() = 0;
  // Starts `program` with no arguments and the running program's environment, working folder
  // and standard streams; does not wait for it.
  virtual SystemResult start(const std::filesystem::path& program) = 0;

  // write_whole_file
  virtual SystemResult write_file(const std::filesystem::path& path, base::ByteView bytes,
                                  std::filesystem::perms mode);
  virtual SystemResult remove(const std::filesystem::path& path);
  // Replaces a file already at `to`.
  virtual SystemResult rename(const std::filesystem::path& from, const std::filesystem::path& to);
};

// Removes whatever `path` names (a file, or a link but never its target), creates the file anew
// without following a link, and writes `bytes` to it, with the permissions `mode`.
SystemResult write_whole_file(const std::filesystem::path& path, base::ByteView bytes,
                              std::filesystem::perms mode);

// The executable's path with its last extension replaced by `extension` (appended when it has
// none): Zopiru.exe → Zopiru.old, zopiru → zopiru.old.
std::filesystem::path update_sibling(const std::filesystem::path& executable,
                                     std::string_view extension);

// Checks that `bytes` are a program of this system and processor (check_runs_here, whose text
// it answers, touching nothing) and that the executable is a regular file (not a link, a folder
// or nothing), writes `bytes` to the `new` sibling as write_whole_file does (with the
// executable's permissions, so that it can run), deletes the `old` one if it can, renames the
// executable to `old` and `new` to the executable, then starts it. On failure answers the
// system's text and leaves the files as they were at that step, except that a failed second
// rename is undone when it can be. Does not end the program.
SystemResult install_portable_update(base::ByteView bytes, ReplaceSystem& system);

}  // namespace zopiru::updates
