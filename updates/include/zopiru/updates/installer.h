// The installed copy's update: the download is an installer (an .exe, an .msi, or a zip
// archive holding one), written to a temporary file and started in the configured mode.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"

namespace zopiru::updates {

inline constexpr std::string_view kUnknownFormat = "invalid updater binary format";

enum class PackageKind { Exe, Msi };

struct InstallerPackage {
  PackageKind kind;
  std::string bytes;
};

// Recognises the download by its first bytes: "PK" and 3 4, 5 6 or 7 8 is a zip archive, from
// which the first .exe or .msi entry is taken; "MZ" an installer program; D0 CF 11 E0 A1 B1 1A
// E1 an MSI package. Anything else fails with kUnknownFormat.
base::Expected<InstallerPackage, std::string> unpack_installer(std::string download);

// Writes the package to a fresh folder under `temp_root`, as a file with the extension .exe or
// .msi; answers its path. The folder and file are left for the installer.
base::Expected<std::filesystem::path, std::string> write_installer(const InstallerPackage& package,
                                                                  const std::filesystem::path& temp_root);

// How the system shell is asked to open the installer: the program and its parameters.
struct InstallerLaunch {
  std::filesystem::path program;
  std::string parameters;
};

// An .exe runs itself; an .msi runs through the system's installer program, found in
// `system_root` (the SYSTEMROOT variable) or else by name. `install_mode` is "passive"
// (progress shown, nothing asked), "basicUi" or "quiet".
InstallerLaunch installer_launch(const std::filesystem::path& file, PackageKind kind,
                                 std::string_view install_mode,
                                 const std::optional<std::string>& system_root);

}  // namespace zopiru::updates
