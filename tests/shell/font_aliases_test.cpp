// The fonts' configuration that the web processes load: checked with fontconfig itself, as the
// web process asks it. A family counts as found at its first name only when fontconfig's answer
// is one of the names that the request binds strongly ("same" or "strong"); any other answer
// sends the web process on to the next family of the list.
#include "zopiru/shell/font_aliases.h"

#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zopiru::shell {
namespace {

namespace fs = std::filesystem;

struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
using Config = std::unique_ptr<FcConfig, ConfigFree>;
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

// Installed with the program's dependencies.
constexpr const char* kInstalled = "DejaVu Sans";
constexpr const char* kOtherInstalled = "DejaVu Serif";

fs::path system_config() {
  FcChar8* name = FcConfigFilename(nullptr);
  const fs::path path(reinterpret_cast<const char*>(name));
  FcStrFree(name);
  return path;
}

Config load(const std::string& text) {
  Config config(FcConfigCreate());
  const bool parsed =
      FcConfigParseAndLoadFromMemory(config.get(), reinterpret_cast<const FcChar8*>(text.c_str()),
                                     FcTrue) != 0;
  if (!parsed || !FcConfigBuildFonts(config.get())) return nullptr;
  return config;
}

std::string string_of(const FcValue& value) {
  return value.type == FcTypeString ? reinterpret_cast<const char*>(value.u.s) : "";
}

struct Lookup {
  std::string matched;
  bool at_first_name = false;
};

Lookup look_up(FcConfig* config, const std::string& family) {
  Pattern pattern(FcPatternCreate());
  FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcConfigSubstitute(config, pattern.get(), FcMatchPattern);
  FcDefaultSubstitute(pattern.get());
  FcResult result = FcResultNoMatch;
  Pattern match(FcFontMatch(config, pattern.get(), &result));
  Lookup found;
  FcValue value;
  if (match && FcPatternGet(match.get(), FC_FAMILY, 0, &value) == FcResultMatch) {
    found.matched = string_of(value);
  }
  FcValueBinding binding;
  for (int i = 0; FcPatternGetWithBinding(pattern.get(), FC_FAMILY, i, &value, &binding) ==
                  FcResultMatch;
       ++i) {
    const bool strong = binding == FcValueBindingStrong || binding == FcValueBindingSame;
    if (strong && string_of(value) == found.matched) found.at_first_name = true;
  }
  return found;
}

TEST(FontAliases, AMissingFamilyEndsOnTheTargetAtItsFirstName) {
  // Names no system has, with what a family name read from a font file may hold.
  const std::vector<std::string_view> missing = {"Tahoma Zq9", "A <b> & \"c\" 'd'"};
  const auto plain = load("<fontconfig><include>" + system_config().native() +
                          "</include></fontconfig>");
  const auto aliased = load(font_aliases_config(system_config(), missing, kInstalled));
  ASSERT_TRUE(plain && aliased);
  for (const auto family : missing) {
    SCOPED_TRACE(std::string(family));
    // What the aliases spare: without them, the web process tries the next family.
    EXPECT_FALSE(look_up(plain.get(), std::string(family)).at_first_name);
    const auto found = look_up(aliased.get(), std::string(family));
    EXPECT_EQ(found.matched, kInstalled);
    EXPECT_TRUE(found.at_first_name);
  }
}

TEST(FontAliases, AnInstalledFamilyStillDrawsItself) {
  const auto aliased =
      load(font_aliases_config(system_config(), {kOtherInstalled}, kInstalled));
  ASSERT_TRUE(aliased);
  const auto found = look_up(aliased.get(), kOtherInstalled);
  EXPECT_EQ(found.matched, kOtherInstalled);
  EXPECT_TRUE(found.at_first_name);
}

TEST(FontAliases, ASystemConfigurationPathWithMarkupCharactersIsIncluded) {
  const auto folder = fs::path(::testing::TempDir()) / "fonts & <conf>";
  fs::create_directories(folder);
  const auto copy = folder / "fonts.conf";
  fs::copy_file(system_config(), copy, fs::copy_options::overwrite_existing);
  const auto aliased = load(font_aliases_config(copy, {"Tahoma Zq9"}, kInstalled));
  ASSERT_TRUE(aliased);
  EXPECT_TRUE(look_up(aliased.get(), "Tahoma Zq9").at_first_name);
}

std::string read(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class PageFonts : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove(file_);
    unsetenv("FONTCONFIG_FILE");
  }
  void TearDown() override { unsetenv("FONTCONFIG_FILE"); }
  const fs::path file_ = fs::path(::testing::TempDir()) / "page-fonts" / "fonts.conf";
};

TEST_F(PageFonts, NamesItsFileToTheWebProcesses) {
  PageFontAliases(file_).apply();
  ASSERT_NE(getenv("FONTCONFIG_FILE"), nullptr);
  EXPECT_EQ(getenv("FONTCONFIG_FILE"), file_.native());
  const auto config = load(read(file_));
  ASSERT_TRUE(config);
  // The sign-in screen's first family, missing from the test machines.
  EXPECT_TRUE(look_up(config.get(), "Tahoma").at_first_name);
}

TEST_F(PageFonts, LeavesTheUsersOwnFileAlone) {
  setenv("FONTCONFIG_FILE", "/etc/fonts/the-users.conf", 1);
  PageFontAliases(file_).apply();
  EXPECT_STREQ(getenv("FONTCONFIG_FILE"), "/etc/fonts/the-users.conf");
  EXPECT_FALSE(fs::exists(file_));
}

TEST_F(PageFonts, ACopyStartedByTheProgramMakesItAgainWithoutIncludingItself) {
  PageFontAliases(file_).apply();
  // The environment now names the file, as a copy started by the program sees it.
  PageFontAliases(file_).apply();
  EXPECT_EQ(getenv("FONTCONFIG_FILE"), file_.native());
  const auto text = read(file_);
  EXPECT_EQ(text.find(file_.native()), std::string::npos) << text;
  EXPECT_TRUE(load(text));
}

}  // namespace
}  // namespace zopiru::shell
