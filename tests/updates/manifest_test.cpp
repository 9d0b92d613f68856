/*
 * Tests the manifest side of the updater. It covers parse_manifest's field rules and exact error
 * texts, and the not_json flag that marks a body which is not JSON at all. It also covers
 * check_rfc3339 on accepted and refused timestamps, the platform keys target_keys tries for each
 * kind of copy, and the installer mark read from a build. Last, it checks how choose_download
 * picks the first key present or names the keys it tried.
 */
#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "zopiru/updates/check.h"
#include "zopiru/updates/manifest.h"

namespace zopiru::updates {
namespace {

// A minimal platform entry carrying both fields an entry requires.
constexpr const char* kEntry = R"({"url": "https://h/f", "signature": "c2ln"})";

// Builds a release from the given version field, one portable Linux entry, and any extra fields
// after platforms. For example, "name": "0.4.0" gives {"name": "0.4.0", "platforms":
// {"linux-x86_64-portable": {...}}}.
std::string with_platforms(const std::string& version_field, const std::string& more = "") {
  return "{" + version_field + R"(, "platforms": {"linux-x86_64-portable": )" + kEntry + "}" +
         more + "}";
}

TEST(Manifest, RulesOfTheRelease) {
  struct Case {
    std::string body;
    std::string error;  // empty: accepted
  };
  // The rules these cases pin down: a leading v on the version is accepted, even doubled, and name
  // may stand for version but not beside it. Any repeated key is refused, even inside an entry. A
  // top-level url and signature are required only when platforms is missing or null. Every url
  // must be absolute http or https, with the scheme matched in any letter case.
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
      // Only what the updater can fetch is offered.
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "file:///etc/passwd", "signature": "s"}}})",
       "invalid value for `platforms.a.url`: unsupported scheme: expected http or https"},
      {R"({"version": "0.4.0", "platforms": {"a": {"url": "javascript:location=1", "signature": "s"}}})",
       "invalid value for `platforms.a.url`: unsupported scheme: expected http or https"},
      {R"({"version": "0.4.0", "url": "ftp://h/f", "signature": "s"})",
       "invalid value for `url`: unsupported scheme: expected http or https"},
      {R"({"version": "0.4.0", "url": "HTTPS://h/f", "signature": "s"})", ""},
      {R"({"version": "0.4.0", "platforms": []})", "invalid type for `platforms`: expected an object or null"},
      {R"(["0.4.0"])", "invalid type for the release: expected an object"},
      // Unknown fields are ignored, and so are a top-level url and signature beside platforms.
      {with_platforms(R"("version": "0.4.0")", R"(, "extra": {"x": [1]}, "url": "nope")"), ""},
  };
  // Every refusal here breaks a rule of the release, so not_json must stay false. Only a body that
  // fails as JSON sets it, as the next test shows.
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
  // Empty text, markup and a trailing comma all fail as JSON, so the trailing comma is not
  // tolerated.
  for (const char* body : {"", "<html>", "{\"version\": \"0.4.0\",}"}) {
    const auto m = parse_manifest(body);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().not_json) << body;
    EXPECT_TRUE(m.error().text.starts_with("the response body is not valid JSON: ")) << m.error().text;
  }
}

TEST(Manifest, ReadsVersionNotesAndDownloads) {
  // The leading v is dropped from the stored version. A top-level url and signature with no
  // platforms fill everywhere and leave platforms unset.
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
  // Accepted: either letter case for T and Z, a leap day in a leap year, second 60, fractional
  // seconds, and offsets up to 23:59.
  for (const char* ok : {"2026-01-15T10:00:00Z", "2026-01-15t10:00:00z", "2024-02-29T23:59:60Z",
                         "2026-01-15T10:00:00.123456+01:00", "2026-01-15T10:00:00-23:59"}) {
    EXPECT_TRUE(check_rfc3339(ok)) << ok;
  }
  // Refused: a date alone, a space separator, no zone, month 13, February 29 in 2025, hour 24, a
  // dot with no digits, an offset without a colon, trailing text, and offset 24:00.
  for (const char* bad : {"15/01/2026", "2026-01-15", "2026-01-15 10:00:00Z", "2026-01-15T10:00:00",
                          "2026-13-01T00:00:00Z", "2025-02-29T00:00:00Z", "2026-01-15T24:00:00Z",
                          "2026-01-15T10:00:00.Z", "2026-01-15T10:00:00+0100",
                          "2026-01-15T10:00:00Zjunk", "2026-01-15T10:00:00+24:00"}) {
    EXPECT_FALSE(check_rfc3339(bad)) << bad;
  }
}

TEST(Targets, KeysTriedForEachCopy) {
  using Keys = std::vector<std::string>;
  const BuildPlatform linux_x86{"linux", "x86_64"}, linux_arm{"linux", "aarch64"},
      windows{"windows", "x86_64"};
  struct Case {
    BuildPlatform platform;
    Target target;
    Keys keys;
  };
  // A portable copy tries only its -portable key. An installed copy tries its installer kind's
  // key, when that kind belongs to the platform's system, then the bare system-architecture key.
  // So Deb on windows, and Nsis or Msi on linux, fall back to the bare key alone.
  const Case cases[] = {
      {linux_x86, {true, InstallerKind::Deb}, {"linux-x86_64-portable"}},
      {linux_x86, {false, InstallerKind::Deb}, {"linux-x86_64-deb", "linux-x86_64"}},
      {linux_x86, {false, InstallerKind::None}, {"linux-x86_64"}},
      // A Windows installer's mark on a Linux build asks for nothing of Windows.
      {linux_x86, {false, InstallerKind::Nsis}, {"linux-x86_64"}},
      {linux_x86, {false, InstallerKind::Msi}, {"linux-x86_64"}},
      {linux_arm, {true, InstallerKind::None}, {"linux-aarch64-portable"}},
      {linux_arm, {false, InstallerKind::Deb}, {"linux-aarch64-deb", "linux-aarch64"}},
      {windows, {true, InstallerKind::Nsis}, {"windows-x86_64-portable"}},
      {windows, {false, InstallerKind::Nsis}, {"windows-x86_64-nsis", "windows-x86_64"}},
      {windows, {false, InstallerKind::Msi}, {"windows-x86_64-msi", "windows-x86_64"}},
      {windows, {false, InstallerKind::None}, {"windows-x86_64"}},
      {windows, {false, InstallerKind::Deb}, {"windows-x86_64"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(target_keys(c.target, c.platform), c.keys) << c.keys.front();
  }
}

// kBuiltFor must match the running machine: linux, and uname's machine string. On x86_64, for
// example, a portable copy tries linux-x86_64-portable.
TEST(Targets, ThisBuildNamesTheSystemAndProcessorItRunsOn) {
  utsname here{};
  ASSERT_EQ(uname(&here), 0);
  EXPECT_EQ(kBuiltFor.system, "linux");
  EXPECT_EQ(kBuiltFor.architecture, here.machine);
  EXPECT_EQ(target_keys({true, InstallerKind::None}),
            std::vector<std::string>{"linux-" + std::string(here.machine) + "-portable"});
}

TEST(Targets, TheMarkAsBuiltNamesNoKind) {
  // A build carries no mark by default. read_installer_mark needs the exact lowercase name in four
  // bytes, padded with a space or a NUL, so "NSIS" and "debs" read as None.
  EXPECT_EQ(installer_kind(), InstallerKind::None);
  EXPECT_EQ(read_installer_mark("nsis"), InstallerKind::Nsis);
  EXPECT_EQ(read_installer_mark("msi "), InstallerKind::Msi);
  EXPECT_EQ(read_installer_mark(std::string_view("msi\0", 4)), InstallerKind::Msi);
  EXPECT_EQ(read_installer_mark("deb "), InstallerKind::Deb);
  EXPECT_EQ(read_installer_mark(std::string_view("deb\0", 4)), InstallerKind::Deb);
  EXPECT_EQ(read_installer_mark("none"), InstallerKind::None);
  EXPECT_EQ(read_installer_mark("NSIS"), InstallerKind::None);
  EXPECT_EQ(read_installer_mark("debs"), InstallerKind::None);
}

TEST(Targets, ChoosesTheFirstKeyPresentOrSaysWhichWereTried) {
  // Each key k becomes a download whose url ends in k and whose signature is k, so a result's
  // signature shows which key was chosen.
  const auto manifest = [](std::initializer_list<std::string> keys) {
    ReleaseManifest m;
    m.platforms.emplace();
    for (const auto& k : keys) m.platforms->emplace(k, Download{"https://h/" + k, k});
    return m;
  };
  const std::string here = std::string(kBuiltFor.system) + "-" + std::string(kBuiltFor.architecture);
  const Target deb{false, InstallerKind::Deb}, plain{}, portable{true, InstallerKind::None};
  // The first key tried wins: -deb before the bare key, and a -portable entry is never used for an
  // installed copy.
  EXPECT_EQ(choose_download(manifest({here + "-deb", here}), deb)->signature, here + "-deb");
  EXPECT_EQ(choose_download(manifest({here, here + "-portable"}), deb)->signature, here);
  // When nothing matches, an installed copy's error lists every key it tried, in order.
  EXPECT_EQ(choose_download(manifest({here + "-portable"}), deb).error(),
            "None of the fallback platforms `[\"" + here + "-deb\", \"" + here +
                "\"]` were found in the response `platforms` object");
  // Releases made for Windows only: a Linux copy finds nothing it can run.
  const auto windows_only =
      manifest({"windows-x86_64-portable", "windows-x86_64-nsis", "windows-x86_64-msi", "windows-x86_64"});
  // A portable copy's failure names its single key in a different sentence from the installed
  // copy's list.
  EXPECT_EQ(choose_download(windows_only, plain).error(),
            "None of the fallback platforms `[\"" + here +
                "\"]` were found in the response `platforms` object");
  EXPECT_EQ(choose_download(windows_only, portable).error(),
            "the platform `" + here + "-portable` was not found in the response `platforms` object");
  // Without platforms, the one download serves every copy.
  ReleaseManifest everywhere;
  // With platforms left unset, this one download serves every target.
  everywhere.everywhere = {"https://h/all", "sig"};
  for (const auto& t : {deb, portable}) EXPECT_EQ(choose_download(everywhere, t)->url, "https://h/all");
}

}  // namespace
}  // namespace zopiru::updates
