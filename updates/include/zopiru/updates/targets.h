// Which download of a release fits this copy of the program: the portable copy has its own
// target; an installed copy asks for its installer's kind first, then for the plain target.
// Every key names the system and processor the program was built for ("linux-x86_64"), so that
// a copy never fetches a build that cannot run where it is.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zopiru::updates {

// Nsis and Msi install on Windows, Deb on Linux.
enum class InstallerKind { None, Nsis, Msi, Deb };

struct Target {
  bool portable = false;
  InstallerKind installer = InstallerKind::None;  // installed copies only
};

// The words that name a build in the release's keys.
struct BuildPlatform {
  std::string_view system;        // "linux", "windows"
  std::string_view architecture;  // "x86_64", "aarch64"
};

inline constexpr BuildPlatform kBuiltFor = {
#if defined(_WIN32)
    "windows",
#elif defined(__linux__)
    "linux",
#else
#error "no release of the program is made for this system"
#endif
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64",
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64",
#else
#error "no release of the program is made for this processor"
#endif
};

// The `platforms` keys to try, in order; the first one present wins. The portable copy has
// "<system>-<architecture>-portable" alone; an installed copy has "<system>-<architecture>"
// last, after "<system>-<architecture>-<kind>" when its installer kind installs on `platform`'s
// system.
std::vector<std::string> target_keys(const Target& target, const BuildPlatform& platform = kBuiltFor);

// The installer kind that packaging marked in this executable's own data. As built, the mark
// names no kind: packaging overwrites the four bytes after "ZOPIRU_INSTALLER_KIND=" in the
// executable file, "none", with "nsis", "msi " or "deb " (or "msi" or "deb" and a zero byte).
InstallerKind installer_kind();

// Reads a mark's four bytes as above; anything else is no kind.
InstallerKind read_installer_mark(std::string_view four_bytes);

}  // namespace zopiru::updates
