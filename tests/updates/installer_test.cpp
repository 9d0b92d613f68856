#include <gtest/gtest.h>

#include "support.h"
#include "zopiru/updates/installer.h"

namespace zopiru::updates::testing {
namespace {

const std::string kMsi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "msi body";
const std::string kExe = "MZ\x90" + std::string(5000, 'x');

using Entries = std::vector<std::pair<std::string, std::string>>;  // name, bytes

// Zip archives made by Python's zipfile in one run, each holding its entries, deflated or
// stored.
std::vector<std::string> zips_of(const TempDir& dir, const std::vector<std::pair<Entries, bool>>& archives) {
  std::string args;
  int n = 0;
  for (const auto& [entries, deflate] : archives) {
    args += " " + quoted((dir.path() / ("archive" + std::to_string(n++) + ".zip")).native()) +
            (deflate ? " 1 " : " 0 ") + std::to_string(entries.size());
    for (const auto& [name, data] : entries) {
      args += " " + quoted(name) + " " + quoted(dir.file("entry" + std::to_string(n++), data).native());
    }
  }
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
  for (int i = 0; i < n; ++i) {
    const auto p = dir.path() / ("archive" + std::to_string(i) + ".zip");
    if (fs::exists(p)) out.push_back(read_file(p));
  }
  return out;
}

TEST(Installer, RecognisesTheDownloadByItsFirstBytes) {
  TempDir dir;
  const auto zips = zips_of(dir, {{{{"LISEZMOI.txt", "texte"}, {"Zopiru_0.4.0_x64_fr-FR.msi", kMsi}}, true},
                                  {{{"setup/Zopiru-Setup.EXE", kExe}}, false},
                                  {{{"notes.txt", "x"}}, true},
                                  {{{"a.msi", kMsi + std::string(3000, 'q')}}, true}});
  ASSERT_EQ(zips.size(), 4u);
  std::string damaged = zips[3];
  damaged[60] = static_cast<char>(damaged[60] ^ 0x55);  // inside the compressed data
  struct Case {
    const char* name;
    std::string download;
    std::optional<PackageKind> kind;  // nullopt: refused with `error`
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"installer program", kExe, PackageKind::Exe, kExe, ""},
      {"msi package", kMsi, PackageKind::Msi, kMsi, ""},
      {"zip holding an msi, deflated", zips[0], PackageKind::Msi, kMsi, ""},
      {"zip holding an exe, stored", zips[1], PackageKind::Exe, kExe, ""},
      {"zip without an installer", zips[2], std::nullopt, "",
       "invalid update archive: no installer (.exe or .msi) inside"},
      {"zip with damaged data", damaged, std::nullopt, "",
       "invalid update archive: damaged compressed data"},
      {"empty zip", std::string("PK\5\6", 4) + std::string(18, '\0'), std::nullopt, "",
       "invalid update archive: no installer (.exe or .msi) inside"},
      {"truncated zip", "PK\3\4 and then nothing at all", std::nullopt, "",
       "invalid update archive: no central directory"},
      {"plain text", "#!/bin/sh\necho hello\n", std::nullopt, "", std::string(kUnknownFormat)},
      {"nothing", "", std::nullopt, "", std::string(kUnknownFormat)},
      {"one byte of a signature", "M", std::nullopt, "", std::string(kUnknownFormat)},
  };
  for (const auto& c : cases) {
    const auto r = unpack_installer(c.download);
    if (c.kind) {
      ASSERT_TRUE(r) << c.name << ": " << r.error();
      EXPECT_EQ(r->kind, *c.kind) << c.name;
      EXPECT_EQ(r->bytes, c.bytes) << c.name;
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
  EXPECT_NE(exe->parent_path(), msi->parent_path());
  EXPECT_EQ(read_file(*msi), kMsi);
  EXPECT_FALSE(write_installer({PackageKind::Exe, kExe}, dir.path() / "absent"));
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
  for (const auto& c : cases) {
    const fs::path file = c.kind == PackageKind::Exe ? "/t/Zopiru-setup.exe" : "/t/Zopiru-setup.msi";
    const auto launch = installer_launch(file, c.kind, c.mode, c.root);
    EXPECT_EQ(launch.program, c.program) << c.mode;
    EXPECT_EQ(launch.parameters, c.parameters) << c.mode;
  }
}

}  // namespace
}  // namespace zopiru::updates::testing
