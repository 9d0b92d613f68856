// The portable replacement on real files, with a small program standing for the new version.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <thread>

#include "support.h"
#include "zopiru/base/system.h"
#include "zopiru/updates/executable.h"
#include "zopiru/updates/portable.h"

namespace zopiru::updates::testing {
namespace {

// Real files and a real process start; the executable's path, and failures of chosen renames
// (counted from 1), are the test's.
class TestSystem final : public ReplaceSystem {
 public:
  // Only executable_path, start and rename are overridden; every other operation is the
  // ReplaceSystem base class's, working on real files.
  explicit TestSystem(fs::path exe) : exe_(std::move(exe)) {}
  // When set, executable_path fails with this text instead of returning the path.
  std::optional<std::string> exe_error;
  // Numbers of the rename calls to refuse; every call counts, including those that undo earlier
  // steps.
  std::set<int> failing_renames;
  // When false, start only records the path and reports success.
  bool start_for_real = false;
  std::vector<std::string> started;

  base::Expected<fs::path, std::string> executable_path() override {
    if (exe_error) return base::unexpected(*exe_error);
    return exe_;
  }
  SystemResult start(const fs::path& program) override {
    started.push_back(program.native());
    return start_for_real ? base::start_detached(program) : SystemResult();
  }
  SystemResult rename(const fs::path& from, const fs::path& to) override {
    // ++renames_ numbers each call from 1, so {2, 3} refuses the second rename and the one after
    // it.
    if (failing_renames.contains(++renames_)) return base::unexpected(std::string("refused"));
    return ReplaceSystem::rename(from, to);
  }

 private:
  fs::path exe_;
  int renames_ = 0;
};

// What a path holds: its bytes, "<dir>", or nullopt when nothing is there.
std::optional<std::string> held(const fs::path& p) {
  // The error_code overloads make a missing or unreadable path yield nullopt instead of throwing;
  // the directory check comes first so a folder shows as "<dir>".
  std::error_code ec;
  if (fs::is_directory(p, ec)) return "<dir>";
  if (!fs::exists(p, ec)) return std::nullopt;
  return read_file(p);
}

struct Files {
  std::optional<std::string> exe, new_sibling, old_sibling;
  // Defaulted equality lets one EXPECT_EQ compare all three paths against a row's expected state.
  bool operator==(const Files&) const = default;
};

// Gives gtest readable output when two Files differ.
std::ostream& operator<<(std::ostream& o, const Files& f) {
  const auto show = [](const std::optional<std::string>& s) { return s ? *s : "(absent)"; };
  return o << "{exe " << show(f.exe) << ", new " << show(f.new_sibling) << ", old "
           << show(f.old_sibling) << "}";
}

// A portable copy's folder, its executable holding "old version".
struct Folder {
  Folder() {
    exe = dir.path() / "Chat Portable.exe";
    write_file(exe, "old version");
    // These bits are checked after a successful swap, to show the new executable keeps the old
    // one's permissions.
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  Files files() const {
    return {held(exe), held(dir.path() / "Chat Portable.new"), held(dir.path() / "Chat Portable.old")};
  }

  TempDir dir;
  fs::path exe;
};

// Each row arranges one failure, then checks the error text and what the three paths hold
// afterwards. The expected files trace the order: with rename 2 refused, the executable is back
// and .old is gone, so rename 1 moved it to .old and a third rename undid that; with {2, 3}
// refused, it stays at .old and the executable path is empty. The "cannot start" row shows the
// swap stays in place when the start fails.
TEST(Portable, EachFailingStepLeavesTheFilesItSays) {
  struct Row {
    const char* name;
    std::function<void(Folder&, TestSystem&)> arrange;
    std::string error;
    Files after;
  };
  const auto new_is_a_folder = [](Folder& t, TestSystem&) {
    fs::create_directory(t.dir.path() / "Chat Portable.new");
  };
  const auto stale_old_folder = [](Folder& t, TestSystem&) {
    t.dir.file("Chat Portable.old/kept", "leftover");
  };
  const Row rows[] = {
      {"no executable path", [](Folder&, TestSystem& s) { s.exe_error = "no path"; }, "no path",
       {"old version", std::nullopt, std::nullopt}},
      {"new sibling cannot be written", new_is_a_folder, "Is a directory",
       {"old version", "<dir>", std::nullopt}},
      {"old sibling cannot be deleted or replaced", stale_old_folder, "Is a directory",
       {"old version", kNewProgram, "<dir>"}},
      {"second rename fails, undone", [](Folder&, TestSystem& s) { s.failing_renames = {2}; },
       "refused", {"old version", kNewProgram, std::nullopt}},
      {"second rename fails, undo fails",
       [](Folder&, TestSystem& s) { s.failing_renames = {2, 3}; }, "refused",
       {std::nullopt, kNewProgram, "old version"}},
      {"new version cannot start", [](Folder&, TestSystem& s) { s.start_for_real = true; },
       "Exec format error", {kNewProgram, std::nullopt, "old version"}},
      // Only a program file is swapped, and nothing is left behind when there is none.
      {"no executable", [](Folder& t, TestSystem&) { fs::remove(t.exe); },
       "No such file or directory", {std::nullopt, std::nullopt, std::nullopt}},
      {"a folder at the executable's path",
       [](Folder& t, TestSystem&) {
         fs::remove(t.exe);
         fs::create_directory(t.exe);
       },
       "Is a directory", {"<dir>", std::nullopt, std::nullopt}},
      {"a link at the executable's path",
       [](Folder& t, TestSystem&) {
         fs::rename(t.exe, t.dir.path() / "elsewhere");
         fs::create_symlink(t.dir.path() / "elsewhere", t.exe);
       },
       "not a regular file", {"old version", std::nullopt, std::nullopt}},
  };
  for (const auto& row : rows) {
    Folder t;
    TestSystem system(t.exe);
    row.arrange(t, system);
    // kNewProgram passes the ELF check but has no program headers, so actually starting it fails
    // with "Exec format error".
    const auto r = install_portable_update(base::view(kNewProgram), system);
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.error) << row.name;
    EXPECT_EQ(t.files(), row.after) << row.name;
  }
}

// A file signed for the version may still not be this program: only an ELF program of this
// system and processor takes its place, and anything else leaves every file as it was.
TEST(Portable, OnlyAProgramOfThisSystemAndProcessorTakesThePlace) {
  // ZOPIRU_PROBE names the built probe program, a real executable of this system.
  const std::string probe = read_file(ZOPIRU_PROBE);
  // Copies the probe and overwrites `bytes.size()` bytes at offset `at`, leaving the length
  // unchanged.
  const auto patched = [&](size_t at, std::string bytes) {
    std::string p = probe;
    return p.replace(at, bytes.size(), bytes);
  };
  const bool wide = probe[4] == 2;  // ELFCLASS64
  const bool big = probe[5] == 2;   // ELFDATA2MSB
  // Encodes a 16-bit value in the probe's byte order: 62 becomes "\x3e\x00" when little-endian and
  // "\x00\x3e" when big-endian.
  const auto half = [&](int value) {  // a 16-bit field in the probe's byte order
    const char lo = static_cast<char>(value & 0xff), hi = static_cast<char>(value >> 8);
    return big ? std::string{hi, lo} : std::string{lo, hi};
  };
  // Reads e_machine at offsets 18 and 19 in the probe's byte order, so the "another processor" row
  // can choose a value that differs from it.
  const int machine = static_cast<unsigned char>(probe[big ? 19 : 18]) |
                      static_cast<unsigned char>(probe[big ? 18 : 19]) << 8;
  // The same header read in the other byte order: only that differs.
  std::string swapped = patched(5, std::string(1, big ? 1 : 2));
  std::swap(swapped[16], swapped[17]);
  std::swap(swapped[18], swapped[19]);
  struct Row {
    const char* name;
    std::string bytes;
    std::string why;  // the start of the reason
  };
  // The type rows write e_type at offset 16, keeping everything else of the probe's header.
  const Row rows[] = {
      {"the release's package", kDeb, "not an ELF file"},
      {"text", "new version", "not an ELF file"},
      {"nothing", "", "not an ELF file"},
      {"a header cut short", probe.substr(0, 40), "not a whole ELF header"},
      {"another processor", patched(18, half(machine == 62 ? 183 : 62)), "built for machine "},
      {"another word size", patched(4, std::string(1, wide ? 1 : 2)), "built for machine "},
      {"another byte order", swapped, "built for machine "},
      {"an object file", patched(16, half(1)), "an ELF file of type 1, not a program"},
      {"a core dump", patched(16, half(4)), "an ELF file of type 4, not a program"},
  };
  // Every error starts with kNotAProgramHere and " (", followed by the reason that the rows match
  // by prefix.
  std::string lead(kNotAProgramHere);
  lead += " (";
  for (const auto& row : rows) {
    Folder t;
    TestSystem system(t.exe);
    system.start_for_real = true;
    const auto r = install_portable_update(base::view(row.bytes), system);
    ASSERT_FALSE(r) << row.name;
    EXPECT_THAT(r.error(), ::testing::StartsWith(lead)) << row.name;
    EXPECT_THAT(r.error().substr(lead.size()), ::testing::StartsWith(row.why)) << row.name;
    // Even with real starting enabled, a refused file changes no path and starts nothing.
    EXPECT_EQ(t.files(), (Files{"old version", std::nullopt, std::nullopt})) << row.name;
    EXPECT_TRUE(system.started.empty()) << row.name;
  }
}

// A symlink at the .new path pointing at another file must be removed and replaced by a regular
// file. The target's contents and permissions stay as they were, and the executable ends up a
// regular file.
TEST(Portable, ALinkPlantedAsTheNewSiblingIsRemovedNotFollowed) {
  Folder f;
  const auto target = f.dir.file("elsewhere/victim", "precious");
  fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(target, f.dir.path() / "Chat Portable.new");
  TestSystem system(f.exe);
  ASSERT_TRUE(install_portable_update(base::view(kNewProgram), system));
  EXPECT_EQ(f.files(), (Files{kNewProgram, std::nullopt, "old version"}));
  EXPECT_FALSE(fs::is_symlink(f.exe));
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Portable, AStaleOldSiblingIsReplaced) {
  Folder f;
  auto& dir = f.dir;
  auto& exe = f.exe;
  dir.file("Chat Portable.old", "an earlier version");
  dir.file("Chat Portable.new", "a partial write from before");
  TestSystem system(exe);
  ASSERT_TRUE(install_portable_update(base::view(kNewProgram), system));
  EXPECT_EQ(f.files(), (Files{kNewProgram, std::nullopt, "old version"}));
  // The executable's path, not the .new sibling, is started, and only once.
  EXPECT_EQ(system.started, std::vector<std::string>{exe.native()});
  // Runnable as the old one was.
  EXPECT_EQ(fs::status(exe).permissions(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// Root writes through permission bits; the immutable attribute stops it, where the file
// system has it.
bool make_unwritable(const fs::path& folder) {
  // When not root, dropping the write bit is enough to make the folder unwritable.
  if (getuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    return true;
  }
  // As root, only the immutable attribute blocks writes; returns false when the folder cannot be
  // opened or the file system refuses the flag, and the test then skips.
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  // The comma expression sets the flag only after FS_IOC_GETFLAGS succeeded.
  const bool done = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                    (flags |= FS_IMMUTABLE_FL, ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
  close(fd);
  return done;
}

// Clears the immutable flag and adds the owner bits back whichever way make_unwritable took,
// ignoring failures.
void make_writable(const fs::path& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  int flags = 0;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags &= ~FS_IMMUTABLE_FL;
    ioctl(fd, FS_IOC_SETFLAGS, &flags);
  }
  if (fd >= 0) close(fd);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
}

TEST(Portable, AFolderThatCannotBeWrittenFailsBeforeAnythingChanges) {
  Folder f;
  auto& dir = f.dir;
  auto& exe = f.exe;
  const auto folder = dir.path() / "stick";
  fs::create_directory(folder);
  const auto inside = folder / "ZopiruPortable";
  fs::copy_file(exe, inside);
  if (!make_unwritable(folder)) GTEST_SKIP() << "no way to make a folder unwritable here";
  TestSystem system(inside);
  const auto r = install_portable_update(base::view(kNewProgram), system);
  // Restores the folder before the assertions, so an early return from ASSERT does not leave a
  // folder that TempDir cannot remove.
  make_writable(folder);
  ASSERT_FALSE(r);
  // Without root, permission bits give "Permission denied"; as root, the immutable flag gives
  // "Operation not permitted".
  EXPECT_TRUE(r.error() == "Operation not permitted" || r.error() == "Permission denied") << r.error();
  EXPECT_EQ(held(inside), "old version");
  EXPECT_EQ(held(folder / "ZopiruPortable.new"), std::nullopt);
  EXPECT_TRUE(system.started.empty());
}

TEST(Portable, StartsTheNewProgramWithoutArguments) {
  Folder f;
  auto& dir = f.dir;
  auto& exe = f.exe;
  const auto out = dir.path() / "probe.out";
  // The probe reads this variable to find the file where it writes its argument count, argc - 1.
  setenv("ZOPIRU_PROBE_OUT", out.c_str(), 1);
  TestSystem system(exe);
  system.start_for_real = true;
  ASSERT_TRUE(install_portable_update(base::view(read_file(ZOPIRU_PROBE)), system));
  // Polls for at most 200 × 25 ms = 5 s. The probe renames its finished ".part" file into place,
  // so once the file exists it is complete.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  unsetenv("ZOPIRU_PROBE_OUT");
  // "0\n" means the new program was given no arguments.
  EXPECT_EQ(read_file(out), "0\n");
  EXPECT_EQ(read_file(exe), read_file(ZOPIRU_PROBE));
  EXPECT_EQ(held(dir.path() / "Chat Portable.old"), "old version");
  EXPECT_EQ(held(dir.path() / "Chat Portable.new"), std::nullopt);
}

}  // namespace
}  // namespace zopiru::updates::testing
