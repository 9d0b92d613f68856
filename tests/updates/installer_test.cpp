/*
 * Tests the updater's handling of a downloaded installer. unpack_installer must recognise a
 * download by its leading bytes, whether a bare program, a package, or a zip archive built with
 * Python, and must refuse damaged variants made by rewriting single zip fields. write_installer
 * must put the bytes in a file with the kind's extension. installer_launch must build the command
 * line for each kind and mode, and base::open_with_desktop must hand a package to an xdg-open
 * found on PATH. The helpers build every zip through one python3 run and patch little-endian
 * header fields, so each damage case changes one value.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "support.h"
#include "zopiru/base/system.h"
#include "zopiru/updates/installer.h"

namespace zopiru::updates::testing {
namespace {

// These are recognised by their leading bytes, as the first test's cases show; the rest is filler.
const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi body";
const std::string kExe = "MZ\x90" + std::string(5000, 'x');

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Zip archives made by Python's zipfile in one run, each holding its entries, deflated or
// stored.
std::vector<std::string> zips_of(const TempDir& dir, const std::vector<std::pair<Entries, bool>>& archives) {
  // All archives go to one python3 command line as groups: output path, 1 or 0 for deflate, entry
  // count, then a name and a source file for each entry.
  std::string args;
  // n numbers both archives and entry files, so archive numbers have gaps: two archives of one
  // entry each become archive0 and archive2.
  int n = 0;
  for (const auto& [entries, deflate] : archives) {
    args += " " + quoted((dir.path() / ("archive" + std::to_string(n++) + ".zip")).native()) +
            (deflate ? " 1 " : " 0 ") + std::to_string(entries.size());
    for (const auto& [name, data] : entries) {
      args += " " + quoted(name) + " " + quoted(dir.file("entry" + std::to_string(n++), data).native());
    }
  }
  // The script consumes one group per loop; a[2 * i] is the name inside the archive and a[2 * i +
  // 1] the file stored under it.
  const auto r = run(
      "python3 -c 'import sys, zipfile\n"
      "a = sys.argv[1:]\n"
      "while a:\n"
      "    out, method, count, a = a[0], a[1], int(a[2]), a[3:]\n"
      "    with zipfile.ZipFile(out, \"w\", zipfile.ZIP_DEFLATED if method == \"1\" else zipfile.ZIP_STORED) as z:\n"
      "        for i in range(count): z.write(a[2 * i + 1], arcname=a[2 * i])\n"
      "    a = a[2 * count:]'" + args);
  if (r.status != 0) throw std::runtime_error("python3 could not make the zips");
  std::vector<std::string> out;
  // Because of the gaps, every number below n is tried and only the archives that exist are kept,
  // in order; callers check the count.
  for (int i = 0; i < n; ++i) {
    const auto p = dir.path() / ("archive" + std::to_string(i) + ".zip");
    if (fs::exists(p)) out.push_back(read_file(p));
  }
  return out;
}

// Little-endian field of `size` bytes at `at`, rewritten.
std::string patched(std::string data, size_t at, uint32_t value, size_t size = 4) {
  // Writes the low byte first: value 0x01020304 becomes bytes 04 03 02 01 from at onward.
  for (size_t i = 0; i < size; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
  return data;
}
uint32_t field(const std::string& data, size_t at) {
  uint32_t v = 0;
  // Reads back the same layout that patched writes, always four bytes.
  for (size_t i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(data[at + i])} << (8 * i);
  return v;
}

TEST(Installer, RecognisesTheDownloadByItsFirstBytes) {
  TempDir dir;
  // 4 MiB of zeros deflates to a few kilobytes, which gives the thousandfold ratio one case needs.
  const std::string zeros(4 << 20, '\0');
  const auto zips = zips_of(dir, {{{{"LISEZMOI.txt", "texte"}, {"Zopiru_0.4.0_x64_fr-FR.msi", kMsi}}, true},
                                  {{{"setup/Zopiru-Setup.EXE", kExe}}, false},
                                  {{{"notes.txt", "x"}}, true},
                                  {{{"a.msi", kMsi + std::string(3000, 'q')}}, true},
                                  {{{"a.exe", "MZ" + zeros}}, true}});
  ASSERT_EQ(zips.size(), 5u);
  std::string damaged = zips[3];
  damaged[60] = static_cast<char>(damaged[60] ^ 0x55);  // inside the compressed data
  // The central directory's entry of the stored archive, and of a deflated one: CRC-32 at 16,
  // packed size at 20, size at 24.
  const size_t stored_entry = zips[1].find("PK\1\2"), deflated_entry = zips[3].find("PK\1\2");
  // The claim refused below is packed * 1032 + 1, one byte over what the code accepts from that
  // much deflated data.
  const uint32_t packed = field(zips[3], deflated_entry + 20);
  struct Case {
    const char* name;
    std::string download;
    InstallerKind copy;
    std::optional<PackageKind> kind;  // nullopt: refused with `error`
    std::string bytes;
    std::string error;
  };
  // copy is the kind of installed copy asking. None, Msi and Nsis accept the Windows formats here,
  // while Deb accepts only kDeb.
  const auto none = InstallerKind::None;
  // Flipping the low bit of the stored entry's CRC-32 gives a checksum mismatch. Setting both its
  // packed and unpacked sizes to the archive's whole length makes it run past the end.
  const Case cases[] = {
      {"installer program", kExe, none, PackageKind::Exe, kExe, ""},
      {"msi package", kMsi, InstallerKind::Msi, PackageKind::Msi, kMsi, ""},
      {"zip holding an msi, deflated", zips[0], none, PackageKind::Msi, kMsi, ""},
      {"zip holding an exe, stored", zips[1], InstallerKind::Nsis, PackageKind::Exe, kExe, ""},
      // Deflate at its best, near the bound on what an entry may claim.
      {"zip deflated a thousandfold", zips[4], none, PackageKind::Exe, "MZ" + zeros, ""},
      {"zip without an installer", zips[2], none, std::nullopt, "",
       "invalid update archive: no installer (.exe or .msi) inside"},
      {"zip with damaged data", damaged, none, std::nullopt, "",
       "invalid update archive: damaged compressed data"},
      {"zip whose file does not match its checksum",
       patched(zips[1], stored_entry + 16, field(zips[1], stored_entry + 16) ^ 1), none,
       std::nullopt, "", "invalid update archive: checksum mismatch"},
      {"zip entry running past the archive's end",
       patched(patched(zips[1], stored_entry + 20, static_cast<uint32_t>(zips[1].size())),
               stored_entry + 24, static_cast<uint32_t>(zips[1].size())),
       none, std::nullopt, "", "invalid update archive: damaged entry"},
      {"zip entry claiming more than deflate can give",
       patched(zips[3], deflated_entry + 24, packed * 1032 + 1), none, std::nullopt, "",
       "invalid update archive: entry larger than its data can hold"},
      {"empty zip", std::string("PK\5\6", 4) + std::string(18, '\0'), none, std::nullopt, "",
       "invalid update archive: no installer (.exe or .msi) inside"},
      {"truncated zip", "PK\3\4 and then nothing at all", none, std::nullopt, "",
       "invalid update archive: no central directory"},
      {"plain text", "#!/bin/sh\necho hello\n", none, std::nullopt, "", std::string(kUnknownFormat)},
      {"nothing", "", none, std::nullopt, "", std::string(kUnknownFormat)},
      {"one byte of a signature", "M", none, std::nullopt, "", std::string(kUnknownFormat)},
      // A copy installed from the Debian package takes a Debian package and nothing else.
      {"debian package", kDeb, InstallerKind::Deb, PackageKind::Deb, kDeb, ""},
      {"debian package for a windows copy", kDeb, none, std::nullopt, "", std::string(kUnknownFormat)},
      {"installer program for a debian copy", kExe, InstallerKind::Deb, std::nullopt, "",
       std::string(kUnknownFormat)},
      {"zip for a debian copy", zips[1], InstallerKind::Deb, std::nullopt, "", std::string(kUnknownFormat)},
      {"other ar archive for a debian copy", "!<arch>\nlibfoo.o/       ", InstallerKind::Deb,
       std::nullopt, "", std::string(kUnknownFormat)},
  };
  // On success, both the kind and the exact bytes are checked. For a zip the bytes are the
  // unpacked installer alone, so the text file beside the msi is dropped.
  for (const auto& c : cases) {
    const auto r = unpack_installer(c.download, c.copy);
    if (c.kind) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->kind, *c.kind) << c.name;
      // Comparing with == under EXPECT_TRUE prints only the case name on failure, not megabytes of
      // both strings.
      EXPECT_TRUE(r->bytes == c.bytes) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
  }
}

TEST(Installer, WritesAFileWithTheKindsExtension) {
  TempDir dir;
  const auto exe = write_installer({PackageKind::Exe, kExe}, dir.path());
  const auto msi = write_installer({PackageKind::Msi, kMsi}, dir.path());
  ASSERT_TRUE(exe && msi);
  EXPECT_EQ(exe->extension(), ".exe");
  EXPECT_EQ(msi->extension(), ".msi");
  // Each call writes into its own folder under dir, so two installers never share a parent.
  EXPECT_NE(exe->parent_path(), msi->parent_path());
  EXPECT_EQ(read_file(*msi), kMsi);
  // A parent folder that does not exist gives an error; it is not created.
  EXPECT_FALSE(write_installer({PackageKind::Exe, kExe}, dir.path() / "absent"));

  // A package is read, not run; the path handed on is absolute whatever the temporary folder.
  const auto cwd = fs::current_path();
  // Passing "." from inside dir checks that a relative folder comes back absolute. The old working
  // folder is restored before the first ASSERT can return early.
  fs::current_path(dir.path());
  const auto deb = write_installer({PackageKind::Deb, kDeb}, ".");
  fs::current_path(cwd);
  ASSERT_TRUE(deb) << deb.error();
  EXPECT_TRUE(deb->is_absolute());
  EXPECT_EQ(deb->extension(), ".deb");
  EXPECT_EQ(read_file(*deb), kDeb);
  // Exactly owner read and write: no execute bit, and nothing for group or others.
  EXPECT_EQ(fs::status(*deb).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Installer, CommandLineOfEachKindAndMode) {
  struct Case {
    PackageKind kind;
    const char* mode;
    std::optional<std::string> root;
    const char* program;
    const char* parameters;
  };
  const Case cases[] = {
      {PackageKind::Exe, "passive", std::nullopt, "/t/Zopiru-setup.exe", "/P"},
      {PackageKind::Exe, "quiet", "C:\\Windows", "/t/Zopiru-setup.exe", "/S"},
      {PackageKind::Exe, "basicUi", std::nullopt, "/t/Zopiru-setup.exe", ""},
      {PackageKind::Msi, "passive", std::nullopt, "msiexec.exe", "/i \"/t/Zopiru-setup.msi\" /passive"},
      {PackageKind::Msi, "passive", "C:\\Windows", "C:\\Windows\\System32\\msiexec.exe",
       "/i \"/t/Zopiru-setup.msi\" /passive"},
      {PackageKind::Msi, "quiet", std::nullopt, "msiexec.exe", "/i \"/t/Zopiru-setup.msi\" /quiet"},
      {PackageKind::Msi, "basicUi", std::nullopt, "msiexec.exe", "/i \"/t/Zopiru-setup.msi\" /qb"},
  };
  // For Exe the file itself is the program, and the mode picks /P, /S or nothing. For Msi the
  // program is msiexec.exe, taken from root's System32 when root is given, and the quoted file
  // follows /i with /passive, /quiet or /qb.
  for (const auto& c : cases) {
    const fs::path file = c.kind == PackageKind::Exe ? "/t/Zopiru-setup.exe" : "/t/Zopiru-setup.msi";
    const auto launch = installer_launch(file, c.kind, c.mode, c.root);
    EXPECT_EQ(launch.program, c.program) << c.mode;
    EXPECT_EQ(launch.parameters, c.parameters) << c.mode;
  }
}

TEST(Installer, APackageIsHandedToTheDesktopsOpener) {
  TempDir dir;
  const auto package = dir.file("zopiru-update.deb", kDeb);
  const auto given = dir.path() / "given";
  // The original PATH is kept so it can be restored after each case.
  const std::string path = std::getenv("PATH");
  struct Case {
    std::optional<int> status;  // the stand-in opener's exit status; nullopt: no opener at all
    std::string answer;
  };
  const std::string none = "err " + std::string(base::kNoAssociation);
  // Exit statuses 3 and 4, and no opener at all, all read as no association. Any other failing
  // status, such as 2, is reported with its code.
  const Case cases[] = {
      {0, "ok"}, {3, none}, {4, none}, {2, "err xdg-open failed with code 2"}, {std::nullopt, none},
  };
  for (const auto& c : cases) {
    // Each case starts from an empty bin folder and no record file, so nothing left by the
    // previous case can make it pass.
    fs::remove_all(dir.path() / "bin");
    fs::remove(given);
    fs::create_directory(dir.path() / "bin");
    if (c.status) {
      // The script writes each argument on its own line into given, then exits with the case's
      // status.
      const auto opener = dir.file("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " +
                                                       quoted(given.native()) + "\nexit " +
                                                       std::to_string(*c.status) + "\n");
      fs::permissions(opener, fs::perms::owner_all);
    }
    // PATH names only this folder, so when no script was written no xdg-open can be found.
    setenv("PATH", (dir.path() / "bin").c_str(), 1);
    // Named from the working folder, handed on as an absolute path.
    const auto cwd = fs::current_path();
    fs::current_path(dir.path());
    // Given only a file name relative to dir, the opener must receive the package's absolute path,
    // as checked below.
    const auto r = base::open_with_desktop(package.filename());
    fs::current_path(cwd);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(r ? "ok" : "err " + r.error(), c.answer) << c.answer;
    if (c.status) {
      EXPECT_EQ(read_file(given), package.native() + "\n") << c.answer;
    }
  }
}

}  // namespace
}  // namespace zopiru::updates::testing
