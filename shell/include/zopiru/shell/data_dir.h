// Where the program keeps its data. Installed, in the user's data home; portable, in the folder
// `ZopiruData` next to the executable. The executable's siblings with the extensions `new` and
// `old` are the leftovers of a portable update.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "zopiru/shell/platform.h"
#include "zopiru/updates/portable.h"

namespace zopiru::shell {

inline constexpr std::string_view kPortableFolder = "ZopiruData";

// The portable data folder (created if missing), or nullopt for an installed copy. Portable
// when the executable's stem contains "portable" in any letter case, or else when `ZopiruData`
// is a folder next to it. When the folder cannot be created, writes
// "Mode portable impossible (<folder>) : <error>" to standard error and answers nullopt.
// Keeps nothing between calls.
std::optional<std::filesystem::path> portable_data_dir(const Platform& platform);

// Creates `folder` if missing and makes it and everything under it readable by the user only:
// group and other permissions are taken away (folders 0700, files 0600). Symbolic links inside
// are left alone. Best effort: a file system without permissions (a FAT stick) changes nothing,
// and nothing is reported.
void make_private(const std::filesystem::path& folder);

// The same for `folder` alone, not what it holds, which is then out of others' reach through
// it: for a folder too large to walk at every start, such as the web view's cache.
void make_private_folder(const std::filesystem::path& folder);

// Gives the program's processes homes of its own in place of the user's (base::use_own_homes):
// `xdg-data` and `xdg-cache` in the program's folder `identifier` of the user's cache home,
// whatever the mode. The web processes' sandbox binds the cache home whole, read and write, and
// the data home's `fonts` read only: those are then the program's, and no other program's
// files. That `fonts` is a link to the user's own fonts folder, so the pages keep the fonts the
// user installed. Nothing changes when the user's homes cannot be found (no HOME). Call it
// first, before any other thread starts.
void give_processes_own_homes(std::string_view identifier);

// The update's siblings of the executable are named as the replacement names them.
using updates::update_sibling;

// Deletes the `old` then the `new` sibling of `executable`, ignoring every failure.
void remove_update_leftovers(const std::filesystem::path& executable);

}  // namespace zopiru::shell
