/*
 * Turns a downloaded update into an installer on disk and a command that starts it.
 * unpack_installer tells the kind of download from its first bytes: a Debian package for a Deb
 * copy, otherwise a zip whose first .exe or .msi entry from_zip extracts, or a bare .exe or .msi.
 * write_installer saves the package in a new private temporary folder. installer_launch builds the
 * program and arguments for the chosen install mode.
 */
#include "zopiru/updates/installer.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include "zopiru/updates/portable.h"

namespace zopiru::updates {

namespace fs = std::filesystem;

namespace {

constexpr unsigned char kMsiMagic[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// An ar archive whose first member is the package format's version, as every Debian package
// begins.
constexpr std::string_view kDebMagic = "!<arch>\ndebian-binary";
// Deflate's best: a 258-byte match coded in two bits.
constexpr size_t kMaxDeflateRatio = 1032;

bool starts_with(std::string_view data, std::string_view prefix) { return data.starts_with(prefix); }

// Reads n (at most 4) bytes at `at` as a little-endian number, the order zip fields use; for
// example, bytes 0x50 0x4B give 0x4B50.
uint32_t le(std::string_view data, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint32_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
  return v;
}

base::Unexpected<std::string> bad_archive(std::string_view why) {
  return base::unexpected("invalid update archive: " + std::string(why));
}

// suffix must be lower-case, since only name is folded; ".EXE" and ".Exe" both match ".exe".
bool ends_with_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<long>(suffix.size()),
                    [](char want, char c) { return std::tolower(static_cast<unsigned char>(c)) == want; });
}

base::Expected<std::string, std::string> inflate_raw(std::string_view in, size_t size) {
  // The output is sized to the claimed size up front, and the stream must end exactly there; a
  // shorter or longer result counts as damage.
  std::string out(size, '\0');
  z_stream z{};
  // -MAX_WBITS reads raw deflate with no zlib header, as zip entries store it.
  if (inflateInit2(&z, -MAX_WBITS) != Z_OK) return bad_archive("cannot inflate");
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const bool whole = rc == Z_STREAM_END && z.total_out == size;
  inflateEnd(&z);
  if (!whole) return bad_archive("damaged compressed data");
  return out;
}

// The first .exe or .msi file of a zip archive (stored or deflated, without zip64).
base::Expected<InstallerPackage, std::string> from_zip(std::string_view zip) {
  constexpr size_t kEndSize = 22;
  if (zip.size() < kEndSize) return bad_archive("too short");
  // The end record sits in the last 22 bytes plus a comment of at most 65535.
  const size_t lowest = zip.size() > kEndSize + 0xFFFF ? zip.size() - kEndSize - 0xFFFF : 0;
  // The scan starts where the 22-byte record last fits and walks back; a 100-byte file is searched
  // from 78 down to 0. The test after the loop repeats the match, because the loop also stops at
  // lowest without one.
  size_t end = zip.size() - kEndSize + 1;
  do {
    --end;
  } while (end > lowest && zip.substr(end, 4) != std::string_view("PK\5\6", 4));
  if (zip.substr(end, 4) != std::string_view("PK\5\6", 4)) return bad_archive("no central directory");
  // End-record fields: the entry count is at +10 and the central directory offset at +16.
  const size_t count = le(zip, end + 10, 2);
  size_t at = le(zip, end + 16, 4);
  for (size_t i = 0; i < count; ++i) {
    if (at + 46 > zip.size() || zip.substr(at, 4) != std::string_view("PK\1\2", 4)) {
      return bad_archive("damaged central directory");
    }
    const uint32_t method = le(zip, at + 10, 2);
    const uint32_t crc = le(zip, at + 16, 4);
    const size_t packed = le(zip, at + 20, 4);
    const size_t size = le(zip, at + 24, 4);
    const size_t name_len = le(zip, at + 28, 2);
    const size_t skip = name_len + le(zip, at + 30, 2) + le(zip, at + 32, 2);
    const size_t local = le(zip, at + 42, 4);
    if (at + 46 + name_len > zip.size()) return bad_archive("damaged central directory");
    const auto name = zip.substr(at + 46, name_len);
    // at moves past the name, extra field and comment to the next entry, whether or not this one
    // is used.
    at += 46 + skip;
    const bool exe = ends_with_ci(name, ".exe"), msi = ends_with_ci(name, ".msi");
    if (!exe && !msi) continue;

    // The local header's own name and extra lengths (+26, +28) place the data, since they may
    // differ from the central entry's.
    if (local + 30 > zip.size() || zip.substr(local, 4) != std::string_view("PK\3\4", 4)) {
      return bad_archive("damaged entry");
    }
    const size_t data = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
    if (data > zip.size() || packed > zip.size() - data) return bad_archive("damaged entry");
    // The claimed size is reserved before inflating: it may not exceed what the data can give.
    if (size > packed * kMaxDeflateRatio) return bad_archive("entry larger than its data can hold");
    const auto stored = zip.substr(data, packed);
    std::string bytes;
    // Method 0 is taken as it is only when both sizes agree. Method 8 is inflated to the claimed
    // size, and anything else is refused.
    if (method == 0 && packed == size) {
      bytes.assign(stored);
    } else if (method == 8) {
      ZOPIRU_TRY_ASSIGN(bytes, inflate_raw(stored, size));
    } else {
      return bad_archive("unsupported compression method");
    }
    // The central directory's CRC-32 is checked on the unpacked bytes before anything is returned.
    if (crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())) != crc) {
      return bad_archive("checksum mismatch");
    }
    // The first matching entry in central-directory order is returned, and later installers are
    // not examined.
    return InstallerPackage{msi ? PackageKind::Msi : PackageKind::Exe, std::move(bytes)};
  }
  return bad_archive("no installer (.exe or .msi) inside");
}

}  // namespace

base::Expected<InstallerPackage, std::string> unpack_installer(std::string download,
                                                               InstallerKind copy) {
  const std::string_view d = download;
  if (copy == InstallerKind::Deb) {
    if (starts_with(d, kDebMagic)) return InstallerPackage{PackageKind::Deb, std::move(download)};
    return base::unexpected(std::string(kUnknownFormat));
  }
  // PK\3\4 starts a local entry, PK\5\6 an empty archive's end record and PK\7\8 a split-archive
  // marker; all three go to from_zip.
  if (d.size() >= 4 && d[0] == 'P' && d[1] == 'K' &&
      ((d[2] == 3 && d[3] == 4) || (d[2] == 5 && d[3] == 6) || (d[2] == 7 && d[3] == 8))) {
    return from_zip(d);
  }
  if (starts_with(d, "MZ")) return InstallerPackage{PackageKind::Exe, std::move(download)};
  if (starts_with(d, std::string_view(reinterpret_cast<const char*>(kMsiMagic), sizeof kMsiMagic))) {
    return InstallerPackage{PackageKind::Msi, std::move(download)};
  }
  return base::unexpected(std::string(kUnknownFormat));
}

base::Expected<fs::path, std::string> write_installer(const InstallerPackage& package,
                                                     const fs::path& temp_root) {
  std::error_code ec;
  // mkdtemp replaces XXXXXX and creates a folder only its owner can enter; the path is made
  // absolute first.
  std::string folder = (fs::absolute(temp_root, ec) / "zopiru-update-XXXXXX").native();
  if (ec) return base::unexpected(ec.message());
  if (!mkdtemp(folder.data())) return base::unexpected(std::string(std::strerror(errno)));
  const auto [name, mode] = [&]() -> std::pair<const char*, fs::perms> {
    switch (package.kind) {
      case PackageKind::Exe:
        return {"Zopiru-setup.exe", fs::perms::owner_all};
      case PackageKind::Msi:
        return {"Zopiru-setup.msi", fs::perms::owner_all};
      case PackageKind::Deb:
        break;
    }
    // A package is read by its installer, never run.
    return {"zopiru-update.deb", fs::perms::owner_read | fs::perms::owner_write};
  }();
  const fs::path file = fs::path(folder) / name;
  ZOPIRU_TRY(write_whole_file(file, base::view(package.bytes), mode));
  return file;
}

InstallerLaunch installer_launch(const fs::path& file, PackageKind kind,
                                 std::string_view install_mode,
                                 const std::optional<std::string>& system_root) {
  const bool quiet = install_mode == "quiet", basic = install_mode == "basicUi";
  if (kind == PackageKind::Exe) {
    // The switches our installer script reads: /S silent, /P passive (progress, no questions).
    return {file, quiet ? "/S" : basic ? "" : "/P"};
  }
  // With system_root, msiexec comes from its System32 folder; otherwise the bare name is left to
  // the search path.
  const fs::path msiexec = system_root ? fs::path(*system_root + "\\System32\\msiexec.exe")
                                       : fs::path("msiexec.exe");
  // For example, a quiet .msi at C:\t\a.msi gives msiexec.exe with /i "C:\t\a.msi" /quiet, and a
  // mode other than quiet or basicUi gives /passive.
  return {msiexec, "/i \"" + file.native() + "\" " + (quiet ? "/quiet" : basic ? "/qb" : "/passive")};
}

}  // namespace zopiru::updates
