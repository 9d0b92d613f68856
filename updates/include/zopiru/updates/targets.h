// Which download of a release fits this copy of the program: the portable copy has its own
// target; an installed copy asks for its installer's kind first, then for the plain target.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zopiru::updates {

enum class InstallerKind { None, Nsis, Msi };

struct Target {
  bool portable = false;
  InstallerKind installer = InstallerKind::None;  // installed copies only
};

inline constexpr std::string_view kPortableTarget = "windows-x86_64-portable";

// The `platforms` keys to try, in order; the first one present wins.
std::vector<std::string> target_keys(const Target& target);

// The installer kind that packaging marked in this executable's own data. As built, the mark
// names no kind: packaging overwrites the four bytes after "ZOPIRU_INSTALLER_KIND=" in the
// executable file, "none", with "nsis" or "msi " (or "msi" and a zero byte).
InstallerKind installer_kind();

// Reads a mark's four bytes as above; anything else is no kind.
InstallerKind read_installer_mark(std::string_view four_bytes);

}  // namespace zopiru::updates
