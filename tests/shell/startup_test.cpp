/*
 * Checks how the shell starts. `setup_main_window` makes the data folder private and registers the
 * E2E state before it builds `main`. `register_update_machinery` depends on the config's updater
 * section. `build_context_on_own_thread` yields the usual context. Each test builds a `TestApp`
 * over the fake platform and then reads the platform's recorded windows, log and options.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_dir.h"
#include "test_app.h"
#include "zopiru/shell/startup.h"
#include "zopiru/updates/pending_update.h"

namespace zopiru::shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using zopiru::testing::TempDir;

// The engine factory that startup needs, whose engine answers every call with null, so no test
// depends on a real engine.
EngineFactory no_engine() {
  return [](const std::filesystem::path&) -> EngineCall {
    return [](std::string_view, const Json&) -> EngineResult { return Json(nullptr); };
  };
}

// `symlink_status` gives the mode of the path itself, so for a link this is the link's own mode
// and not that of its target.
unsigned mode_of(const std::filesystem::path& p) {
  return static_cast<unsigned>(std::filesystem::symlink_status(p).permissions() &
                               std::filesystem::perms::mask);
}

// A data folder left readable by others (as earlier versions made it), with the web view's
// storage in it: the next start takes group and other access away from all of it, and leaves
// what a link points to alone.
TEST(Setup, MakesAnExistingDataFolderTheUsersAlone) {
  namespace fs = std::filesystem;
  TempDir dir;
  TestApp t(no_engine());
  t.platform.exe = dir.file("zopiru");
  t.platform.data_home = dir.path() / "share";
  const auto data = dir.path() / "share/org.zopiru.client";
  fs::create_directories(data / "storage/origin");
  const auto outside = dir.file("outside.txt");
  const auto stored = dir.file("share/org.zopiru.client/storage/origin/local.sqlite3");
  const auto program = dir.file("share/org.zopiru.client/helper");
  fs::create_symlink(outside, data / "link");
  // Folders at 0755 and files at 0644 or 0755 stand for group- and other-readable data; setup must
  // bring them to 0700 and 0600 while keeping each owner bit.
  for (const auto& p : {data, data / "storage", data / "storage/origin"}) fs::permissions(p, fs::perms(0755));
  fs::permissions(stored, fs::perms(0644));
  fs::permissions(program, fs::perms(0755));
  fs::permissions(outside, fs::perms(0644));

  ASSERT_TRUE(setup_main_window(t.app));
  for (const auto& p : {data, data / "storage", data / "storage/origin"}) EXPECT_EQ(mode_of(p), 0700) << p;
  EXPECT_EQ(mode_of(stored), 0600);
  EXPECT_EQ(mode_of(program), 0700);
  // The link in the data folder points outside it, so a tightening that followed links would
  // change this file too.
  EXPECT_EQ(mode_of(outside), 0644) << "a link is not followed";
}

TEST(Setup, InstalledCopyKeepsEverythingInTheUserDataFolder) {
  TempDir dir;
  TestApp t(no_engine());
  t.platform.exe = dir.file("zopiru");
  t.platform.data_home = dir.path() / "share";
  std::shared_ptr<E2eBridge> at_build;
  // Setup builds `main` through the fake platform, so this captures the state as it stands at
  // build time, before the page could call the bridge.
  t.platform.on_build = [&](const WindowOptions&) { at_build = t.app.state.get<E2eBridge>(); };

  ASSERT_TRUE(setup_main_window(t.app));
  ASSERT_TRUE(at_build) << "the E2E state must exist before the main page does";
  EXPECT_EQ(at_build->data_dir(), dir.path() / "share/org.zopiru.client/e2e");
  EXPECT_FALSE(std::filesystem::exists(at_build->data_dir())) << "the engine makes it";
  EXPECT_EQ(mode_of(dir.path() / "share/org.zopiru.client"), 0700);

  const auto& options = t.platform.windows.at("main").options;
  EXPECT_EQ(options.url, "index.html");
  EXPECT_TRUE(options.app_page);
  EXPECT_EQ(options.title, "Zopiru");
  EXPECT_EQ(options.width, 1150);
  EXPECT_EQ(options.height, 760);
  EXPECT_EQ(options.min_width, 360);
  EXPECT_EQ(options.min_height, 500);
  EXPECT_TRUE(options.centered);
  EXPECT_EQ(options.data_dir, std::nullopt);
  EXPECT_FALSE(options.features);
  EXPECT_FALSE(options.on_title);
  ASSERT_TRUE(options.on_new_window);
  // A blank window asked for by the main page is a chat window, so the main window's handler lets
  // it be created.
  EXPECT_EQ(options.on_new_window({"about:blank", {}, "zopiru://localhost/index.html"}).kind,
            NewWindowDecision::Kind::Create);
  // `main` stays on the application's own pages, as the tutorial does (windows_test).
  ASSERT_TRUE(options.on_navigation);
  EXPECT_TRUE(options.on_navigation("zopiru://localhost/index.html"));
  EXPECT_FALSE(options.on_navigation("https://example.org/index.html"));
  EXPECT_FALSE(options.on_navigation("about:blank"));
}

// An executable whose name marks a portable copy keeps its data in ZopiruData beside it, so the
// data home is never consulted and its failure does no harm.
TEST(Setup, PortableCopyKeepsEverythingInZopiruData) {
  TempDir dir;
  TestApp t(no_engine());
  t.platform.exe = dir.file("bin/Zopiru-Portable");
  t.platform.data_home_fails = true;  // not needed in portable mode
  ASSERT_TRUE(setup_main_window(t.app));
  const auto folder = dir.path() / "bin/ZopiruData";
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(mode_of(folder), 0700);
  EXPECT_EQ(t.app.state.get<E2eBridge>()->data_dir(), folder / "e2e");
  EXPECT_EQ(t.platform.windows.at("main").options.data_dir, folder);
}

// Each block breaks one step: no `main` entry in the config, no data home, then a build that the
// platform refuses. The error names the step, and nothing after it runs.
TEST(Setup, StopsAtTheFirstFailure) {
  {
    TestApp t(no_engine());
    t.context.windows.clear();
    const auto r = setup_main_window(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "fenêtre « main » absente de config");
    EXPECT_FALSE(t.app.state.get<E2eBridge>());
  }
  {
    TestApp t(no_engine());
    t.platform.data_home_fails = true;
    const auto r = setup_main_window(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "no data home");
    // The log is empty, so no window was built once the data home could not be found.
    EXPECT_THAT(t.platform.log, IsEmpty());
  }
  {
    TestApp t(no_engine());
    t.platform.failing.insert("build main");
    const auto r = setup_main_window(t.app);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "refused: build main");
  }
}

// Label matching is case-sensitive: the "Main" entry placed first is skipped, and only the real
// `main` is built, with its own title.
TEST(Setup, TakesTheFirstEntryLabelledExactlyMain) {
  TestApp t(no_engine());
  auto extra = t.context.windows.front();
  extra.label = "Main";
  extra.title = "wrong";
  t.context.windows.insert(t.context.windows.begin(), extra);
  ASSERT_TRUE(setup_main_window(t.app));
  EXPECT_THAT(t.platform.window_labels(), ElementsAre("main"));
  EXPECT_EQ(t.platform.windows.at("main").title, "Zopiru");
}

// Three configs are tried: a full updater section, no plugins at all, and a section without
// `pubkey`.
TEST(UpdateMachinery, RegisteredOnlyWithTheUpdaterSection) {
  {
    TestApp t;
    ASSERT_TRUE(register_update_machinery(t.app.state, t.context));
    const auto updater = t.app.state.get<updates::SignedUpdater>();
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->settings.endpoints, t.context.plugins["updater"]["endpoints"]);
    EXPECT_TRUE(updater->settings.require_signed_version);
    EXPECT_EQ(updater->settings.install_mode, "passive");
    const auto pending = t.app.state.get<updates::PendingUpdate>();
    ASSERT_TRUE(pending);
    const auto taken = pending->take();
    ASSERT_TRUE(taken);
    // `take` succeeds with no value, so a fresh start has no update waiting.
    EXPECT_EQ(*taken, std::nullopt);
  }
  {
    TestApp t;
    t.context.plugins = Json::object();
    ASSERT_TRUE(register_update_machinery(t.app.state, t.context));
    EXPECT_FALSE(t.app.state.get<updates::SignedUpdater>());
    // Without the section, registration still succeeds but registers neither object.
    EXPECT_FALSE(t.app.state.get<updates::PendingUpdate>());
  }
  {
    TestApp t;
    t.context.plugins["updater"].erase("pubkey");
    const auto r = register_update_machinery(t.app.state, t.context);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "réglages de mise à jour : clé « pubkey » absente ou invalide");
    // A bad key fails registration before any pending update is registered.
    EXPECT_FALSE(t.app.state.get<updates::PendingUpdate>());
  }
}

TEST(ContextThread, BuildsTheSameContextWithARoomyStack) {
  const auto built = build_context_on_own_thread(test_assets());
  ASSERT_TRUE(built);
  EXPECT_EQ(built->version, ZOPIRU_VERSION);
  // Equal data pointers show that the context built on the other thread uses the same asset table,
  // not a copy of it.
  EXPECT_EQ(built->assets.entries().data(), test_assets().entries().data());
}

}  // namespace
}  // namespace zopiru::shell::testing
