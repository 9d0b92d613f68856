#include "zopiru/updates/targets.h"

namespace zopiru::updates {

namespace {

// The mark lives in the executable's data so that packaging can set it by patching the file,
// after the build. `used` keeps it in the binary; reading it through a volatile pointer keeps
// the compiler from folding the built value into the code that reads it.
[[gnu::used]] volatile const char kInstallerMark[] = "ZOPIRU_INSTALLER_KIND=none";
constexpr size_t kMarkPrefix = sizeof("ZOPIRU_INSTALLER_KIND=") - 1;

}  // namespace

std::vector<std::string> target_keys(const Target& target) {
  if (target.portable) return {std::string(kPortableTarget)};
  switch (target.installer) {
    case InstallerKind::Nsis:
      return {"windows-x86_64-nsis", "windows-x86_64"};
    case InstallerKind::Msi:
      return {"windows-x86_64-msi", "windows-x86_64"};
    case InstallerKind::None:
      break;
  }
  return {"windows-x86_64"};
}

InstallerKind read_installer_mark(std::string_view four_bytes) {
  if (four_bytes == "nsis") return InstallerKind::Nsis;
  if (four_bytes == "msi " || four_bytes == std::string_view("msi\0", 4)) return InstallerKind::Msi;
  return InstallerKind::None;
}

InstallerKind installer_kind() {
  char mark[4];
  for (size_t i = 0; i < sizeof mark; ++i) mark[i] = kInstallerMark[kMarkPrefix + i];
  return read_installer_mark(std::string_view(mark, sizeof mark));
}

}  // namespace zopiru::updates
