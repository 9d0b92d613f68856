#include "zopiru/updates/targets.h"

namespace zopiru::updates {

namespace {

// The mark lives in the executable's data so that packaging can set it by patching the file,
// after the build. `used` keeps it in the binary; reading it through a volatile pointer keeps
// the compiler from folding the built value into the code that reads it.
[[gnu::used]] volatile const char kInstallerMark[] = "ZOPIRU_INSTALLER_KIND=none";
constexpr size_t kMarkPrefix = sizeof("ZOPIRU_INSTALLER_KIND=") - 1;

// The key word of an installer kind, on the system it installs on.
struct KindWord {
  InstallerKind kind;
  std::string_view system;
  std::string_view word;
};
constexpr KindWord kKindWords[] = {
    {InstallerKind::Nsis, "windows", "nsis"},
    {InstallerKind::Msi, "windows", "msi"},
    {InstallerKind::Deb, "linux", "deb"},
};

}  // namespace

std::vector<std::string> target_keys(const Target& target, const BuildPlatform& platform) {
  const std::string plain = std::string(platform.system) + "-" + std::string(platform.architecture);
  if (target.portable) return {plain + "-portable"};
  for (const auto& k : kKindWords) {
    if (k.kind == target.installer && k.system == platform.system) {
      return {plain + "-" + std::string(k.word), plain};
    }
  }
  return {plain};
}

InstallerKind read_installer_mark(std::string_view four_bytes) {
  if (four_bytes == "nsis") return InstallerKind::Nsis;
  if (four_bytes == "msi " || four_bytes == std::string_view("msi\0", 4)) return InstallerKind::Msi;
  if (four_bytes == "deb " || four_bytes == std::string_view("deb\0", 4)) return InstallerKind::Deb;
  return InstallerKind::None;
}

InstallerKind installer_kind() {
  char mark[4];
  for (size_t i = 0; i < sizeof mark; ++i) mark[i] = kInstallerMark[kMarkPrefix + i];
  return read_installer_mark(std::string_view(mark, sizeof mark));
}

}  // namespace zopiru::updates
