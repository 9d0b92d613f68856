/*
 * Chooses and prepares the folders the shell keeps its data in. portable_data_dir picks a folder
 * beside the executable, and creates it, when the executable's stem contains "portable" or that
 * folder already exists. make_private_folder and make_private strip group and other permissions.
 * give_processes_own_homes hands base::use_own_homes a data folder and a cache folder under the
 * user cache, and links the user's fonts into the data folder. remove_update_leftovers deletes the
 * "old" and "new" siblings that update_sibling names beside the executable.
 */
#include "zopiru/shell/data_dir.h"

#include <glib.h>

#include <iostream>
#include <memory>
#include <string>
#include <system_error>

#include "zopiru/base/homes.h"

namespace zopiru::shell {

namespace {

// The stem as Unicode text (bytes that are not UTF-8 become U+FFFD), lower-cased by Unicode
// rules, so that "PORTABLE" in any script's capitals still reads as the word.
bool stem_says_portable(const std::filesystem::path& executable) {
  const std::string stem = executable.stem().native();
  const std::unique_ptr<char, decltype(&g_free)> text(
      g_utf8_make_valid(stem.data(), static_cast<gssize>(stem.size())), g_free);
  const std::unique_ptr<char, decltype(&g_free)> lower(g_utf8_strdown(text.get(), -1), g_free);
  return std::string_view(lower.get()).find("portable") != std::string_view::npos;
}

}  // namespace

std::optional<std::filesystem::path> portable_data_dir(const Platform& platform) {
  const auto exe = platform.executable_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  const auto folder = exe->parent_path() / kPortableFolder;
  std::error_code ec;
  // Either cue turns portable mode on, for example a stem like App-Portable, or an existing
  // kPortableFolder beside a plainly named executable. An error from is_directory does not matter,
  // because create_directories resets ec.
  if (!stem_says_portable(*exe) && !std::filesystem::is_directory(folder, ec)) return std::nullopt;
  std::filesystem::create_directories(folder, ec);
  // A folder that cannot be created turns portable mode off: the caller gets no folder and a
  // message goes to stderr.
  if (ec) {
    std::cerr << "Mode portable impossible (" << folder.native() << ") : " << ec.message()
              << std::endl;
    return std::nullopt;
  }
  return folder;
}

void make_private_folder(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(folder, ec);
  // Failures to create the folder or change its permissions are ignored.
  fs::permissions(folder, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove,
                  ec);
}

// Removes group and other bits from the folder and every entry beneath it. An iteration error
// stops the walk, while a failure on a single entry is ignored.
void make_private(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  constexpr auto others = fs::perms::group_all | fs::perms::others_all;
  make_private_folder(folder);
  std::error_code ec;
  // The iterator does not enter linked folders; linked files are skipped below.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    if (it->is_symlink(ignored)) continue;
    fs::permissions(it->path(), others, fs::perm_options::remove, ignored);
  }
}

void give_processes_own_homes(std::string_view identifier) {
  const auto user_cache = base::user_cache_home();
  const auto user_data = base::user_data_home();
  if (!user_cache || !user_data) return;
  const auto folder = *user_cache / identifier;
  const auto data = folder / "xdg-data";
  base::use_own_homes(data, folder / "xdg-cache");
  // Made once; a folder or link of that name is left as it is.
  std::error_code ignored;
  // symlink_status is used so that a dangling link counts as present and is not replaced.
  if (!std::filesystem::exists(std::filesystem::symlink_status(data / "fonts", ignored))) {
    std::filesystem::create_directory_symlink(*user_data / "fonts", data / "fonts", ignored);
  }
}

void remove_update_leftovers(const std::filesystem::path& executable) {
  std::error_code ignored;
  std::filesystem::remove(update_sibling(executable, "old"), ignored);
  std::filesystem::remove(update_sibling(executable, "new"), ignored);
}

}  // namespace zopiru::shell
