#include <gtest/gtest.h>

#include "zopiru/updates/check.h"
#include "zopiru/updates/manifest.h"

namespace zopiru::updates {
namespace {

constexpr const char* kEntry = R"({"url": "https://h/f", "signature": "c2ln"})";

std::string with_platforms(const std::string& version_field, const std::string& more = "") {
  return "{" + version_field + R"(, "platforms": {"windows-x86_64-portable": )" + kEntry + "}" +
         more + "}";
}

TEST(Manifest, RulesOfTheRelease) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {with_platforms(R"("version": "0.4.0")"), ""},
      {with_platforms(R"("version": "vv0.4.0")"), ""},
      {with_platforms(R"("name": "0.4.0")"), ""},
      {with_platforms(R"("version": "0.4.0", "name": "0.4.0")"),
       "duplicate field `version` (given also as `name`)"},
      {with_platforms(R"("version": "0.4.0", "version": "0.5.0")"), "duplicate field `version`"},
      {with_platforms(R"("version": "0.4.0")", R"(, "notes": "a", "notes": "b")"),
       "duplicate field `notes`"},
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "https://h/f", "url": "https://h/g", "signature": "s"}}})",
       "duplicate field `url`"},
      {R"({"notes": "x", "platforms": {}})", "missing field `version`"},
      {R"({"version": 4, "platforms": {}})", "invalid type for `version`: expected a string"},
      {R"({"version": "0.4", "platforms": {}})",
       "invalid value for `version`: invalid version \"0.4\": expected major.minor.patch"},
      {with_platforms(R"("version": "0.4.0")", R"(, "notes": 3)"),
       "invalid type for `notes`: expected a string or null"},
      {with_platforms(R"("version": "0.4.0")", R"(, "pub_date": "2026-01-15T10:00:00Z")"), ""},
      {with_platforms(R"("version": "0.4.0")", R"(, "pub_date": null, "notes": null)"), ""},
      {with_platforms(R"("version": "0.4.0")", R"(, "pub_date": "15/01/2026")"),
       "invalid value for `pub_date`: expected YYYY-MM-DDTHH:MM:SS followed by Z or an offset"},
      {R"({"version": "0.4.0", "url": "https://h/f"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "0.4.0", "signature": "s", "platforms": null})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "0.4.0", "url": null, "signature": "s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "0.4.0", "url": "f.bin", "signature": "s"})",
       "invalid value for `url`: relative URL without a base"},
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "https://h/f"}}})",
       "missing field `signature` in `platforms.a`"},
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "//h/f", "signature": "s"}}})",
       "invalid value for `platforms.a.url`: relative URL without a base"},
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "https:///f", "signature": "s"}}})",
       "invalid value for `platforms.a.url`: empty host"},
      {R"({"version": "0.4.0", "platforms": []})", "invalid type for `platforms`: expected an object or null"},
      {R"(["0.4.0"])", "invalid type for the release: expected an object"},
      // Unknown fields are ignored, and so are a top-level url and signature beside platforms.
      {with_platforms(R"("version": "0.4.0")", R"(, "extra": {"x": [1]}, "url": "nope")"), ""},
  };
  for (const auto& c : cases) {
    const auto m = parse_manifest(c.body);
    if (c.error.empty()) {
      EXPECT_TRUE(m) << c.body << ": " << m.error().text;
    } else {
      ASSERT_FALSE(m) << c.body;
      EXPECT_FALSE(m.error().not_json);
      EXPECT_EQ(m.error().text, c.error) << c.body;
    }
  }
}

TEST(Manifest, ABodyThatIsNotJsonIsTheTransportsFault) {
  for (const char* body : {"", "<html>", "{\"version\": \"0.4.0\",}"}) {
    const auto m = parse_manifest(body);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().not_json) << body;
    EXPECT_TRUE(m.error().text.starts_with("the response body is not valid JSON: ")) << m.error().text;
  }
}

TEST(Manifest, ReadsVersionNotesAndDownloads) {
  const auto m = parse_manifest(
      R"({"version": "v0.4.0-rc.1", "notes": "Nouveautés", "url": "http://h/f", "signature": "s"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->version.text(), "0.4.0-rc.1");
  EXPECT_EQ(m->notes, "Nouveautés");
  EXPECT_FALSE(m->platforms);
  EXPECT_EQ(m->everywhere.url, "http://h/f");
  EXPECT_EQ(m->everywhere.signature, "s");
}

TEST(Rfc3339, DatesAndTimes) {
  for (const char* ok : {"2026-01-15T10:00:00Z", "2026-01-15t10:00:00z", "2024-02-29T23:59:60Z",
                         "2026-01-15T10:00:00.123456+01:00", "2026-01-15T10:00:00-23:59"}) {
    EXPECT_TRUE(check_rfc3339(ok)) << ok;
  }
  for (const char* bad : {"15/01/2026", "2026-01-15", "2026-01-15 10:00:00Z", "2026-01-15T10:00:00",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-01-15T24:00:00Z",
                          "2026-01-15T10:00:00.Z", "2026-01-15T10:00:00+0100",
                          "2026-01-15T10:00:00Zjunk", "2026-01-15T10:00:00+24:00"}) {
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
  }
}

TEST(Targets, KeysTriedForEachCopy) {
  using Keys = std::vector<std::string>;
  EXPECT_EQ(target_keys({true, InstallerKind::Nsis}), Keys{"windows-x86_64-portable"});
  EXPECT_EQ(target_keys({false, InstallerKind::Nsis}), (Keys{"windows-x86_64-nsis", "windows-x86_64"}));
  EXPECT_EQ(target_keys({false, InstallerKind::Msi}), (Keys{"windows-x86_64-msi", "windows-x86_64"}));
  EXPECT_EQ(target_keys({false, InstallerKind::None}), Keys{"windows-x86_64"});
  EXPECT_EQ(kPortableTarget.size(), 23u);
}

TEST(Targets, TheMarkAsBuiltNamesNoKind) {
  EXPECT_EQ(installer_kind(), InstallerKind::None);
  EXPECT_EQ(read_installer_mark("nsis"), InstallerKind::Nsis);
  EXPECT_EQ(read_installer_mark("msi "), InstallerKind::Msi);
  EXPECT_EQ(read_installer_mark(std::string_view("msi\0", 4)), InstallerKind::Msi);
  EXPECT_EQ(read_installer_mark("none"), InstallerKind::None);
  EXPECT_EQ(read_installer_mark("NSIS"), InstallerKind::None);
}

TEST(Targets, ChoosesTheFirstKeyPresentOrSaysWhichWereTried) {
  const auto manifest = [](std::initializer_list<const char*> keys) {
    ReleaseManifest m;
    m.platforms.emplace();
    for (const char* k : keys) m.platforms->emplace(k, Download{std::string("https://h/") + k, k});
    return m;
  };
  const Target nsis{false, InstallerKind::Nsis}, msi{false, InstallerKind::Msi}, plain{},
      portable{true, InstallerKind::None};
  EXPECT_EQ(choose_download(manifest({"windows-x86_64-nsis", "windows-x86_64"}), nsis)->signature,
            "windows-x86_64-nsis");
  EXPECT_EQ(choose_download(manifest({"windows-x86_64"}), nsis)->signature, "windows-x86_64");
  EXPECT_EQ(choose_download(manifest({"windows-x86_64-nsis"}), msi).error(),
            "None of the fallback platforms `[\"windows-x86_64-msi\", \"windows-x86_64\"]` were "
            "found in the response `platforms` object");
  EXPECT_EQ(choose_download(manifest({"windows-x86_64-nsis"}), plain).error(),
            "None of the fallback platforms `[\"windows-x86_64\"]` were found in the response "
            "`platforms` object");
  EXPECT_EQ(choose_download(manifest({"windows-x86_64"}), portable).error(),
            "the platform `windows-x86_64-portable` was not found in the response `platforms` object");
  // Without platforms, the one download serves every copy.
  ReleaseManifest everywhere;
  everywhere.everywhere = {"https://h/all", "sig"};
  for (const auto& t : {nsis, portable}) EXPECT_EQ(choose_download(everywhere, t)->url, "https://h/all");
}

}  // namespace
}  // namespace zopiru::updates
