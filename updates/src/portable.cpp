#include "zopiru/updates/portable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "zopiru/updates/executable.h"

namespace zopiru::updates {

namespace fs = std::filesystem;

namespace {

SystemResult errno_text(int err) { return base::unexpected(std::string(std::strerror(err))); }

}  // namespace

SystemResult write_whole_file(const fs::path& path, base::ByteView bytes, fs::perms mode) {
  // Whatever is there goes, a link itself rather than what it points to; the file is then made
  // anew, and should something be planted in between, the open fails rather than follow it.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno_text(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno_text(errno);
  // Created 0600, so that nobody else opens it before it is whole; the umask would cut `mode`.
  int err = ::fchmod(fd, static_cast<mode_t>(mode)) == 0 ? 0 : errno;
  for (size_t done = 0; err == 0 && done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err == 0 ? SystemResult() : errno_text(err);
}

SystemResult ReplaceSystem::write_file(const fs::path& path, base::ByteView bytes, fs::perms mode) {
  return write_whole_file(path, bytes, mode);
}

SystemResult ReplaceSystem::remove(const fs::path& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec ? SystemResult(base::unexpected(ec.message())) : SystemResult();
}

SystemResult ReplaceSystem::rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  return ec ? SystemResult(base::unexpected(ec.message())) : SystemResult();
}

fs::path update_sibling(const fs::path& executable, std::string_view extension) {
  auto sibling = executable;
  return sibling.replace_extension(extension);
}

SystemResult install_portable_update(base::ByteView bytes, ReplaceSystem& system) {
  // The signature says who made the file and for which version, not that it is this program:
  // the release's package is signed too.
  ZOPIRU_TRY(check_runs_here(bytes));
  ZOPIRU_TRY_ASSIGN(const fs::path exe, system.executable_path());
  const fs::path new_file = update_sibling(exe, "new");
  const fs::path old_file = update_sibling(exe, "old");

  // Only a program file is swapped: a missing one would leave the new version beside nothing,
  // and a folder would be moved aside as if it had been replaced.
  struct stat st{};
  if (::lstat(exe.c_str(), &st) != 0) return errno_text(errno);
  if (S_ISDIR(st.st_mode)) return errno_text(EISDIR);
  if (!S_ISREG(st.st_mode)) return base::unexpected(std::string("not a regular file"));
  // The new version must be runnable as the old one was: keep its permission bits.
  const auto mode = static_cast<fs::perms>(st.st_mode) & fs::perms::mask;

  ZOPIRU_TRY(system.write_file(new_file, bytes, mode));
  (void)system.remove(old_file);  // absent, or held by an earlier run: the rename decides
  ZOPIRU_TRY(system.rename(exe, old_file));
  if (auto placed = system.rename(new_file, exe); !placed) {
    (void)system.rename(old_file, exe);
    return placed;
  }
  return system.start(exe);
}

}  // namespace zopiru::updates
