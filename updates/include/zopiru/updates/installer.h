// The installed copy's update: the download is an installer (on Windows an .exe, an .msi, or a
// zip archive holding one; on Linux a Debian package), written to a temporary file and started
// in the configured mode or handed to the desktop's installer for packages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"
#include "zopiru/updates/targets.h"

namespace zopiru::updates {

inline constexpr std::string_view kUnknownFormat = "invalid updater binary format";

enum class PackageKind { Exe, Msi, Deb };

struct InstallerPackage {
  PackageKind kind;
  std::string bytes;
};

// Recognises the download by its first bytes, among the kinds that install a copy marked
// `copy`. A Debian copy takes only "!<arch>\ndebian-binary", a Debian package. Any other copy
// takes "PK" and 3 4, 5 6 or 7 8, a zip archive, from which the first .exe or .msi entry is
// taken (stored, or deflated to at most what deflate can expand, and matching its CRC-32); "MZ",
// an installer program; D0 CF 11 E0 A1 B1 1A E1, an MSI package. Anything else fails with
// kUnknownFormat; a damaged zip with a text that begins "invalid update archive: ".
base::Expected<InstallerPackage, std::string> unpack_installer(std::string download,
                                                               InstallerKind copy);

// Writes the package to a fresh folder under `temp_root`, as a file with the extension .exe,
// .msi or .deb; answers its absolute path. The folder and file are left for the installer.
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
