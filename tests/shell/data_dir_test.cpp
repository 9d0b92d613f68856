/*
 * Tests how portable_data_dir chooses between portable and installed mode from the executable path
 * that a FakePlatform reports. Portable means returning the ZopiruData folder beside the
 * executable and making sure it exists as a folder. Installed means nullopt, with no folder
 * created. The file also checks how update leftovers next to the executable are named, and that
 * their removal takes only those two files and goes on past failures.
 */
#include <gtest/gtest.h>

#include "fake_platform.h"
#include "temp_dir.h"
#include "zopiru/shell/data_dir.h"

namespace zopiru::shell::testing {
namespace {

using zopiru::testing::TempDir;

namespace fs = std::filesystem;

TEST(PortableDataDir, DecidesByTheStemThenByTheFolder) {
  struct Case {
    std::string exe;  // relative to the test folder
    bool folder;      // a ZopiruData folder already next to it
    bool portable;
  };
  // "portable" is matched in any case within the file stem only. For example,
  // "Zopiru.Portable.exe" has the stem "Zopiru.Portable" and is portable, while "Zopiru.portable"
  // has the stem "Zopiru" and is not. Without the word, an existing ZopiruData folder decides.
  const Case cases[] = {
      {"Zopiru", false, false},
      {"Zopiru.exe", false, false},
      {"Zopiru", true, true},
      {"ZopiruPortable.exe", false, true},
      {"zopiru-PORTABLE.exe", false, true},
      {"Portable.exe", false, true},
      {"zopiru-portable", false, true},
      {"Zopiru.Portable.exe", false, true},
      {"Zopiru.portable", false, false},          // the word only in the extension
      {"portable/Zopiru", false, false},         // only in a folder name
      {"PORTABLE/Zopiru", true, true},           // ... where the folder alone decides
      {"Zopiru\xffPortable", false, true},       // bytes that are not text do not hide the word
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so a ZopiruData made by one case cannot sway the next.
    TempDir dir;
    FakePlatform p;
    p.exe = dir.file(c.exe);
    const auto folder = p.exe.parent_path() / "ZopiruData";
    if (c.folder) fs::create_directory(folder);
    const auto answer = portable_data_dir(p);
    if (c.portable) {
      EXPECT_EQ(answer, folder) << c.exe;
      // A portable answer also leaves the folder in place, creating it when it was missing.
      EXPECT_TRUE(fs::is_directory(folder)) << c.exe;
    } else {
      EXPECT_EQ(answer, std::nullopt) << c.exe;
      EXPECT_FALSE(fs::exists(folder)) << c.exe;
    }
  }
}

TEST(PortableDataDir, ALinkToAFolderCountsAndAFileDoesNot) {
  TempDir dir;
  FakePlatform p;
  p.exe = dir.file("app/Zopiru");
  fs::create_directory(dir.path() / "elsewhere");
  // A symbolic link to a folder counts as the data folder, and the link's own path is returned.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "app/ZopiruData");
  EXPECT_EQ(portable_data_dir(p), dir.path() / "app/ZopiruData");

  TempDir other;
  p.exe = other.file("Zopiru");
  // A plain file named ZopiruData, next to an executable without the word, is not portable. It
  // also prints nothing, unlike the case below where the stem asks for portable mode.
  other.file("ZopiruData");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(portable_data_dir(p), std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PortableDataDir, AFolderThatCannotBeMadeMeansInstalledWithALineOnStderr) {
  TempDir dir;
  FakePlatform p;
  p.exe = dir.file("ZopiruPortable.exe");
  // The file blocks the folder's creation. The fixed text "Mode portable impossible (", ") : " and
  // "\n" is 31 characters, so a line longer than the path plus 32 must hold at least 2 characters
  // of the system's error text.
  const auto in_the_way = dir.file("ZopiruData");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(portable_data_dir(p), std::nullopt);
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(line.starts_with("Mode portable impossible (" + in_the_way.native() + ") : "))
      << line;
  EXPECT_TRUE(line.ends_with("\n")) << line;
  EXPECT_GT(line.size(), in_the_way.native().size() + 32) << "the system's text is missing";
}

TEST(PortableDataDir, NoExecutablePathMeansInstalled) {
  FakePlatform p;
  // Without an executable path the answer is installed, with no error.
  p.exe_fails = true;
  EXPECT_EQ(portable_data_dir(p), std::nullopt);
  p.exe_fails = false;
  // A bare name has no parent folder, so even a stem with the word falls back to installed.
  p.exe = "ZopiruPortable";  // no parent folder
  EXPECT_EQ(portable_data_dir(p), std::nullopt);
}

TEST(UpdateLeftovers, SiblingsReplaceOnlyTheLastExtension) {
  // Only the last extension is replaced, or one is appended when there is none. A dot in a folder
  // name, as in "/a.b", is not an extension.
  EXPECT_EQ(update_sibling("/a/Zopiru.exe", "old"), "/a/Zopiru.old");
  EXPECT_EQ(update_sibling("/a/Chat Portable.exe", "new"), "/a/Chat Portable.new");
  EXPECT_EQ(update_sibling("/a/Zopiru.Portable.exe", "old"), "/a/Zopiru.Portable.old");
  EXPECT_EQ(update_sibling("/a/zopiru", "new"), "/a/zopiru.new");
  EXPECT_EQ(update_sibling("/a.b/zopiru", "old"), "/a.b/zopiru.old");
}

TEST(UpdateLeftovers, RemovesBothAndIgnoresFailures) {
  TempDir dir;
  const auto exe = dir.file("Chat Portable.exe");
  dir.file("Chat Portable.old");
  dir.file("Chat Portable.new");
  dir.file("Chat Portable.txt");
  // Only the ".old" and ".new" siblings go. The executable and other extensions stay.
  remove_update_leftovers(exe);
  EXPECT_FALSE(fs::exists(dir.path() / "Chat Portable.old"));
  EXPECT_FALSE(fs::exists(dir.path() / "Chat Portable.new"));
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_TRUE(fs::exists(dir.path() / "Chat Portable.txt"));

  // An `old` that cannot go (here a folder with content) does not keep `new` from going.
  const auto zopiru = dir.file("zopiru");
  // The non-empty ".old" folder cannot be removed. The call still goes on to remove ".new", and it
  // does not throw.
  dir.file("zopiru.old/held");
  dir.file("zopiru.new");
  remove_update_leftovers(zopiru);
  EXPECT_TRUE(fs::exists(dir.path() / "zopiru.old/held"));
  EXPECT_FALSE(fs::exists(dir.path() / "zopiru.new"));

  // A path with no siblings at all passes without throwing.
  remove_update_leftovers(dir.path() / "absent");  // nothing there: nothing happens
}

}  // namespace
}  // namespace zopiru::shell::testing
