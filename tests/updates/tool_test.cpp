// zopiru-updates, run as a program: one JSON line per call, exit status 0 or 1.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_server.h"
#include "support.h"
#include "zopiru/updates/targets.h"

namespace zopiru::updates::testing {
namespace {

using ::testing::StartsWith;

// Builds one shell command: `env` is pasted before the quoted program with no separator, so its
// assignments must end with a space. Standard error is discarded, so `out` holds only the JSON
// line.
Run tool(const std::string& args, const std::string& program = ZOPIRU_UPDATES_PROGRAM,
         const std::string& env = "") {
  return run(env + quoted(program) + " " + args + " 2>/dev/null");
}

TEST(Tool, CheckAnswersTheOfferForEachTarget) {
  TestServer server;
  const std::string here = std::string(kBuiltFor.system) + "-" + std::string(kBuiltFor.architecture);
  const std::string entry = R"({"url": "https://h/KEY", "signature": "S-KEY"})";
  std::string platforms;
  // Four platform keys are offered, and each entry's url and signature end in its own key, so the
  // answer shows which key the tool picked. The Windows key is there to be passed over.
  for (const std::string& key : {here + "-portable", here + "-deb", here, std::string("windows-x86_64-nsis")}) {
    std::string e = entry;
    // Replaces every "KEY" in the entry, in the url and in the signature alike.
    for (size_t at; (at = e.find("KEY")) != std::string::npos;) e.replace(at, 3, key);
    platforms += std::string(platforms.empty() ? "" : ", ") + "\"" + key + "\": " + e;
  }
  server.route("/latest.json", {200, R"({"version": "v0.4.0", "notes": "n", "platforms": {)" + platforms + "}}", {}});
  const std::string ask = "check --endpoint " + quoted(server.url("/latest.json")) + " --current 0.3.10 ";
  struct Case {
    std::string flags;
    std::string key;
  };
  // On this system an nsis installer has no key of its own, so that copy falls back to the plain
  // "<system>-<architecture>" key, as an unmarked copy does.
  const Case cases[] = {{"--portable", here + "-portable"},
                        {"--installer deb", here + "-deb"},
                        {"--installer nsis", here},
                        {"", here}};  // this executable carries no installer mark
  for (const auto& c : cases) {
    const auto r = tool(ask + c.flags);
    EXPECT_EQ(r.status, 0) << c.flags;
    // The manifest's "v0.4.0" comes back without its "v", and the fields of the offer appear in
    // alphabetical order.
    EXPECT_EQ(r.out, R"({"ok":{"notes":"n","signature":"S-)" + c.key + R"(","url":"https://h/)" +
                         c.key + R"(","version":"0.4.0"}})" "\n")
        << c.flags;
  }

  // Packaging marks an installed copy by patching the executable file, as the Debian package's
  // build does.
  TempDir dir;
  const auto marked = dir.path() / "zopiru-updates";
  // Writing "deb " keeps the mark at four bytes, so the patched copy differs from the built one
  // only in those bytes. Asked with no flags, it takes the deb key.
  const auto patched = run("sed 's/ZOPIRU_INSTALLER_KIND=none/ZOPIRU_INSTALLER_KIND=deb /' " +
                           quoted(ZOPIRU_UPDATES_PROGRAM) + " > " + quoted(marked.native()) +
                           " && chmod +x " + quoted(marked.native()));
  ASSERT_EQ(patched.status, 0);
  EXPECT_THAT(tool(ask, marked.native()).out, ::testing::HasSubstr("\"url\":\"https://h/" + here + "-deb\""));

  // 0.4.0 is not strictly newer than the running 0.4.0, so there is no offer: null with status 0.
  const auto current = tool("check --endpoint " + quoted(server.url("/latest.json")) + " --current 0.4.0 --portable");
  EXPECT_EQ(current.out, "{\"ok\":null}\n");
  // A 404 from the endpoint fails with kBadStatus and exit status 1.
  const auto missing = tool("check --endpoint " + quoted(server.url("/absent")) + " --current 0.3.10 --portable");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"Could not fetch a valid release JSON from the remote\"}\n");
}

TEST(Tool, VerifyAnswersTrueOrTheReason) {
  Signer signer;
  TempDir dir;
  const auto file = dir.file("update.bin", "new version");
  // The trusted comment names version 0.4.0, the same version the verify call passes.
  const std::string sig = signer.sign(file, "timestamp:1\tversion:0.4.0");
  const auto ask = [&](const std::string& version, const std::string& path) {
    return tool("verify --pubkey " + signer.pubkey() + " --version " + version + " --signature " +
                sig + " " + quoted(path));
  };
  const auto good = ask("0.4.0", file.native());
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(good.out, "{\"ok\":true}\n");
  // Changing the case of one letter is enough to fail the signature.
  write_file(file, "new versioN");
  const auto bad = ask("0.4.0", file.native());
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "{\"error\":\"The signature verification failed\"}\n");
  // A call missing its arguments exits with 2, apart from the 0 and 1 of answered calls.
  EXPECT_EQ(tool("verify --pubkey x").status, 2);  // not a call: usage on standard error
}

TEST(Tool, ReplaceSwapsTheFilesAndStartsTheNewOneUnlessAsked) {
  TempDir dir;
  const auto exe = dir.file("ZopiruPortable", "old version");
  fs::permissions(exe, fs::perms::owner_all);
  // Only a program of this system takes the executable's place.
  const auto text = dir.file("update.txt", "new version");
  // A text file is refused by the program check before anything is written, so the executable
  // keeps its old content.
  const auto refused = tool("replace --exe " + quoted(exe.native()) + " --no-start " + quoted(text.native()));
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "{\"error\":\"remplacement de l'exe : the download is not a program for "
                         "this system and processor (not an ELF file)\"}\n");
  EXPECT_EQ(read_file(exe), "old version");

  const auto update = dir.file("update.bin", program_bytes("new version"));
  const auto r = tool("replace --exe " + quoted(exe.native()) + " --no-start " + quoted(update.native()));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_EQ(read_file(exe), read_file(update));
  // The previous executable survives as the ".old" sibling.
  EXPECT_EQ(read_file(dir.path() / "ZopiruPortable.old"), "old version");

  // Started for real, a program that the system will not run fails at the start, swapped.
  const auto started = tool("replace --exe " + quoted(exe.native()) + " " + quoted(update.native()));
  EXPECT_EQ(started.status, 1);
  EXPECT_EQ(started.out, "{\"error\":\"remplacement de l'exe : Exec format error\"}\n");

  const auto out = dir.path() / "probe.out";
  // The probe program is started after the swap and inherits the environment, where
  // ZOPIRU_PROBE_OUT names the file it writes.
  const auto probe = tool("replace --exe " + quoted(exe.native()) + " " + quoted(ZOPIRU_PROBE),
                          ZOPIRU_UPDATES_PROGRAM, "ZOPIRU_PROBE_OUT=" + quoted(out.native()) + " ");
  EXPECT_EQ(probe.out, "{\"ok\":null}\n");
  // The start does not wait for the program, so the test polls up to 200 times at 25 ms, five
  // seconds in all, for the probe's output.
  for (int i = 0; i < 200 && !fs::exists(out); ++i) usleep(25000);
  EXPECT_EQ(read_file(out), "0\n");
}

}  // namespace
}  // namespace zopiru::updates::testing
