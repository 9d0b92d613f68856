// The program's own homes in its environment, and the user's for the folders it keeps and for
// the programs it starts for the user.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "files.h"
#include "temp_dir.h"
#include "zopiru/base/homes.h"
#include "zopiru/base/system.h"

namespace zopiru::base {
namespace {

namespace fs = std::filesystem;
using zopiru::testing::TempDir;
using ::testing::Contains;
using ::testing::Not;
using ::testing::StartsWith;

TEST(Homes, OwnHomesReplaceTheUsersInThisProcessOnly) {
  TempDir dir;
  const auto user_data = dir.path() / "share";
  setenv("HOME", (dir.path() / "home").c_str(), 1);
  setenv("XDG_DATA_HOME", user_data.c_str(), 1);
  unsetenv("XDG_CACHE_HOME");
  const auto own_data = dir.path() / "own/data", own_cache = dir.path() / "own/cache";
  use_own_homes(own_data, own_cache);

  // What the program's libraries and its web processes read.
  EXPECT_STREQ(std::getenv("XDG_DATA_HOME"), own_data.c_str());
  EXPECT_STREQ(std::getenv("XDG_CACHE_HOME"), own_cache.c_str());
  for (const auto& folder : {own_data, own_cache}) {
    struct stat st{};
    ASSERT_EQ(stat(folder.c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // What the program keeps its own folders in.
  EXPECT_EQ(*user_data_home(), user_data);
  EXPECT_EQ(*user_cache_home(), dir.path() / "home/.cache");

  // What a program started for the user finds: the user's homes, as they were.
  std::vector<std::string> entries;
  const UserEnvironment env;
  for (char* const* e = env.get(); *e; ++e) entries.emplace_back(*e);
  EXPECT_THAT(entries, Contains("XDG_DATA_HOME=" + user_data.native()));
  EXPECT_THAT(entries, Not(Contains(StartsWith("XDG_CACHE_HOME="))));
  EXPECT_THAT(entries, Contains("HOME=" + (dir.path() / "home").native()));

  const auto script = dir.path() / "started";
  const auto seen = dir.path() / "seen";
  zopiru::testing::write_file(script, "#!/bin/sh\nenv > '" + seen.native() + ".part' && mv '" +
                                          seen.native() + ".part' '" + seen.native() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  ASSERT_TRUE(start_detached(script));
  for (int i = 0; i < 400 && !fs::exists(seen); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const std::string started = zopiru::testing::read_file(seen);
  EXPECT_THAT(started, ::testing::HasSubstr("XDG_DATA_HOME=" + user_data.native() + "\n"));
  EXPECT_THAT(started, Not(::testing::HasSubstr("XDG_CACHE_HOME=")));
}

}  // namespace
}  // namespace zopiru::base
