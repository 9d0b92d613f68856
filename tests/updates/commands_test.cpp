// update_check and update_install as the page calls them, through the shell's dispatcher, on
// the fake platform, against a real HTTP server on the loopback interface.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shell/test_app.h"
#include "http_server.h"
#include "support.h"
#include "zopiru/updates/check.h"
#include "zopiru/updates/pending_update.h"

namespace zopiru::updates::testing {
namespace {

using shell::testing::outcome;
using shell::testing::TestApp;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using Json = nlohmann::json;

// One copy of the program, portable or installed, in a folder of its own, whose updater asks
// `endpoint` and trusts `pubkey`.
struct Copy {
  Copy(const std::string& endpoint, const std::string& pubkey, bool portable,
       InstallerKind installer = InstallerKind::None) {
    // The file name sets the kind of copy: "ZopiruPortable" for a portable one, "zopiru"
    // otherwise. held() and the expected platform logs read these same names back.
    t.platform.exe = dir.path() / (portable ? "ZopiruPortable" : "zopiru");
    write_file(t.platform.exe, "old version");
    // The cases rely on this ordering: 0.4.0 and 0.3.11-beta count as newer; 0.3.10, 0.3.9 and
    // 0.3.10-beta do not. The User-Agent test also expects this text as "zopiru-updater/0.3.10".
    t.context.version = "0.3.10";  // what the cases' versions are newer or older than
    UpdaterSettings settings{{endpoint}, pubkey, true, "passive"};
    // The app state gets the updater and an empty PendingUpdate. The pointer is kept in `pending`,
    // so a test works on the same slot that update_check fills and update_install consumes.
    t.app.state.put(std::make_shared<SignedUpdater>(SignedUpdater{settings, installer}));
    pending = std::make_shared<PendingUpdate>();
    t.app.state.put(pending);
  }
  // Each command is sent with an empty JSON object and awaited. outcome() turns the result into
  // text starting with "ok " or "err ", and the tests match it whole or by prefix.
  std::string check() { return outcome(t.send("update_check", Json::object()).wait()); }
  std::string install() { return outcome(t.send("update_install", Json::object()).wait()); }
  // Returns nullopt for an absent file rather than an empty string. A test can then tell that a
  // leftover such as "ZopiruPortable.new" does not exist from one that exists but is empty.
  std::optional<std::string> held(const std::string& name) const {
    const auto p = dir.path() / name;
    return fs::exists(p) ? std::optional(read_file(p)) : std::nullopt;
  }

  // The folder is declared before the app, so it is built first and destroyed last. The app never
  // outlives the folder that holds its executable.
  TempDir dir;
  TestApp t;
  std::shared_ptr<PendingUpdate> pending;
};

class UpdateCommands : public ::testing::Test {
 public:
  // One Signer, created before the suite's first test and deleted after its last, signs for every
  // test. The pubkey each Copy trusts then matches each signature serve() makes, unless a test
  // uses another Signer.
  static void SetUpTestSuite() { signer = new Signer; }
  static void TearDownTestSuite() { delete signer; }

  // Serves the manifest `body` (with "URL" standing for the download's address), and
  // `download` signed for `signed_version`.
  void serve(const std::string& body, const std::string& download = kNewProgram,
             const std::string& signed_version = "0.4.0") {
    // Each pass searches from the start and replaces a three-letter placeholder until none is
    // left. "SIG" becomes a signature over `download` whose trusted comment names
    // `signed_version`. This is how a test can announce 0.4.0 while signing for 0.3.11.
    std::string text = body;
    for (size_t at; (at = text.find("URL")) != std::string::npos;) {
      text.replace(at, 3, server.url("/new.bin"));
    }
    for (size_t at; (at = text.find("SIG")) != std::string::npos;) {
      text.replace(at, 3, signer->sign_data(download, "timestamp:1\tversion:" + signed_version));
    }
    server.route("/maj/latest.json", {200, text, {"Content-Type: application/json"}});
    server.route("/new.bin", {200, download, {}});
  }
  // The address each Copy's updater asks by default. RedirectsAreFollowed and
  // CertificatesAreChecked pass other addresses instead.
  std::string endpoint() const { return server.url("/maj/latest.json"); }

  static Signer* signer;
  TestServer server;
};
// Defines the static member. It stays null until SetUpTestSuite runs.
Signer* UpdateCommands::signer;

// The keys of this build: "linux-x86_64"...
const std::string kHere = std::string(kBuiltFor.system) + "-" + std::string(kBuiltFor.architecture);
// Builds a one-platform manifest for 0.4.0. For example, release(kHere + "-deb") gives {"version":
// "0.4.0", "platforms": {"<kHere>-deb": {"url": "URL", "signature": "SIG"}}}, and serve() then
// fills in both placeholders.
std::string release(const std::string& key, const std::string& url = "URL") {
  return R"({"version": "0.4.0", "platforms": {")" + key + R"(": {"url": ")" + url +
         R"(", "signature": "SIG"}}})";
}
// A portable copy looks up the "-portable" key and an installed copy the bare key. The
// Windows-only case shows the error a portable copy gives when its key is absent.
const std::string kPortable = release(kHere + "-portable");
const std::string kInstalled = release(kHere);

TEST_F(UpdateCommands, CheckAnswersWhatTheEndpointSays) {
  struct Case {
    int status;
    std::string body;
    std::string answer;  // a prefix of the page's answer
  };
  // The signature here is just "s", and every check in this test still answers "ok". Checking a
  // manifest does not verify signatures; only installing does.
  const std::string portable_entry = R"("platforms": {")" + kHere + R"(-portable": {"url": "URL", "signature": "s"}})";
  // A few cases need explaining. "name": "v0.4.0" stands in for a missing "version". "vv0.4.0"
  // still reads as 0.4.0. A manifest with a top-level url and signature and no "platforms" is
  // accepted. A pre-release orders below its release, so 0.3.10-beta is no offer while 0.3.11-beta
  // is.
  const Case cases[] = {
      {204, "", "ok null"},
      {404, "", "err Could not fetch a valid release JSON from the remote"},
      {500, "oops", "err Could not fetch a valid release JSON from the remote"},
      {200, "<html>maintenance</html>", "err the response body is not valid JSON: "},
      {200, R"({"name": "v0.4.0", "notes": "Nouveautés", )" + portable_entry + "}",
       R"(ok {"notes":"Nouveautés","version":"0.4.0"})"},
      {200, R"({"version": "vv0.4.0", )" + portable_entry + "}", R"(ok {"notes":null,"version":"0.4.0"})"},
      {201, R"({"version": "0.4.0", "notes": null, )" + portable_entry + "}",
       R"(ok {"notes":null,"version":"0.4.0"})"},
      {200, R"({"version": "0.3.10", "platforms": {}})", "ok null"},
      {200, R"({"version": "0.3.9", )" + portable_entry + "}", "ok null"},
      {200, R"({"version": "0.3.10-beta", )" + portable_entry + "}", "ok null"},
      {200, R"({"version": "0.3.11-beta", )" + portable_entry + "}", R"(ok {"notes":null,"version":"0.3.11-beta"})"},
      // Releases made for Windows only: nothing that runs here.
      {200, R"({"version": "0.4.0", "platforms": {"windows-x86_64-portable": {"url": "URL", "signature": "s"}, "windows-x86_64": {"url": "https://h/w", "signature": "s"}}})",
       "err the platform `" + kHere + "-portable` was not found in the response `platforms` object"},
      {200, release(kHere + "-portable", "file:///etc/passwd"),
       "err invalid value for `platforms." + kHere + "-portable.url`: unsupported scheme: expected http or https"},
      {200, R"({"version": "0.4.0", "url": "URL", "signature": "s"})", R"(ok {"notes":null,"version":"0.4.0"})"},
      {200, R"({"version": "0.4.0", "pub_date": "15/01/2026", )" + portable_entry + "}",
       "err invalid value for `pub_date`: "},
      {200, R"({"version": "0.4.0", "version": "0.4.0", )" + portable_entry + "}",
       "err duplicate field `version`"},
  };
  for (const auto& c : cases) {
    Copy copy(endpoint(), signer->pubkey(), true);
    // serve("") registers /new.bin. The next lines then set the manifest route to the case's raw
    // status and body, with no JSON content type. Only "URL" is replaced, so the signatures stay
    // "s".
    serve("");
    std::string body = c.body;
    for (size_t at; (at = body.find("URL")) != std::string::npos;) body.replace(at, 3, server.url("/new.bin"));
    server.route("/maj/latest.json", {c.status, body, {}});
    // The match is by prefix because some errors, such as the JSON parse failure, end with the
    // parser's own detail.
    EXPECT_THAT(copy.check(), StartsWith(c.answer)) << c.status << " " << c.body;
  }
}

TEST_F(UpdateCommands, AManifestOverOneMebibyteIsRefused) {
  const std::string head = R"({"version": "0.4.0", "notes": ")";
  const std::string tail = R"(", "platforms": {")" + kHere + R"(-portable": {"url": ")" +
                           server.url("/new.bin") + R"(", "signature": "s"}}})";
  // The notes are padded with 'n' so the whole body is exactly kMaxManifest bytes, then one more.
  // The first size answers "ok" and the second is refused with the 1048576-byte text, so the limit
  // is inclusive.
  for (const size_t size : {kMaxManifest, kMaxManifest + 1}) {
    Copy copy(endpoint(), signer->pubkey(), true);
    server.route("/maj/latest.json",
                 {200, head + std::string(size - head.size() - tail.size(), 'n') + tail, {}});
    EXPECT_THAT(copy.check(), StartsWith(size == kMaxManifest
                                             ? "ok {"
                                             : "err the response body is larger than 1048576 bytes"));
  }
}

TEST_F(UpdateCommands, TheRequestSaysWhatItAccepts) {
  Copy copy(endpoint(), signer->pubkey(), true);
  server.route("/maj/latest.json", {204, "", {}});
  ASSERT_EQ(copy.check(), "ok null");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_THAT(requests[0], StartsWith("GET /maj/latest.json HTTP/1.1\r\n"));
  std::vector<std::string> headers;
  // Skips the request line, then cuts each header at ':' to collect its name. The min() covers a
  // last line that has no CRLF. UnorderedElementsAre then requires exactly Host, User-Agent and
  // Accept.
  for (size_t at = requests[0].find("\r\n") + 2; at < requests[0].size();) {
    const size_t end = std::min(requests[0].find("\r\n", at), requests[0].size());
    headers.push_back(requests[0].substr(at, requests[0].find(':', at) - at));
    if (requests[0].substr(at, end - at).starts_with("Accept:")) {
      EXPECT_EQ(requests[0].substr(at, end - at), "Accept: application/json");
    }
    if (requests[0].substr(at, end - at).starts_with("User-Agent:")) {
      EXPECT_EQ(requests[0].substr(at, end - at), "User-Agent: zopiru-updater/0.3.10");
    }
    at = end + 2;
  }
  EXPECT_THAT(headers, ::testing::UnorderedElementsAre("Host", "User-Agent", "Accept"));
}

TEST_F(UpdateCommands, AnOfferStaysUntilANewerCheckOrTheInstallation) {
  Copy copy(endpoint(), signer->pubkey(), true);
  serve(kPortable);
  ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");
  // A failed check leaves the offer installable.
  server.route("/maj/latest.json", {500, "", {}});
  EXPECT_THAT(copy.check(), StartsWith("err Could not fetch"));
  EXPECT_EQ(copy.install(), "ok null");
  // The fake platform's exit code shows that the portable copy exited after replacing itself.
  EXPECT_EQ(copy.t.platform.exit_code, 0);
  // The offer was taken.
  EXPECT_EQ(copy.install(), "err aucune mise à jour en attente");

  // A check that finds nothing clears an earlier offer.
  serve(kPortable);
  ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");
  server.route("/maj/latest.json", {204, "", {}});
  ASSERT_EQ(copy.check(), "ok null");
  EXPECT_EQ(copy.install(), "err aucune mise à jour en attente");
}

TEST_F(UpdateCommands, APortableCopyReplacesItselfStartsTheNewOneAndExits) {
  Copy copy(endpoint(), signer->pubkey(), true);
  serve(kPortable);
  ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");
  EXPECT_EQ(copy.install(), "ok null");
  const std::string exe = copy.t.platform.exe.native();
  EXPECT_THAT(copy.t.platform.log, ElementsAre("start " + exe, "exit 0"));
  // The new program takes the name, the old one is kept as ".old", and no ".new" remains.
  EXPECT_EQ(copy.held("ZopiruPortable"), kNewProgram);
  EXPECT_EQ(copy.held("ZopiruPortable.old"), "old version");
  EXPECT_EQ(copy.held("ZopiruPortable.new"), std::nullopt);
  // The download is the last request, coming after the check's manifest request. Unlike the
  // manifest request, it asks for application/octet-stream.
  const auto download = server.requests().back();
  EXPECT_THAT(download, StartsWith("GET /new.bin HTTP/1.1\r\n"));
  EXPECT_THAT(download, ::testing::HasSubstr("\r\nAccept: application/octet-stream"));
}

TEST_F(UpdateCommands, AFailedInstallationConsumesTheOfferAndChangesNothing) {
  Signer other;
  struct Case {
    const char* name;
    std::function<void(UpdateCommands&, Copy&)> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"download refused",
       [](UpdateCommands& t, Copy&) { t.server.route("/new.bin", {404, "", {}}); },
       "Download request failed with status: 404 Not Found"},
      {"one bit changed",
       [](UpdateCommands& t, Copy&) { t.server.route("/new.bin", {200, program_bytes("new versioN"), {}}); },
       "The signature verification failed"},
      {"signed for another version", [](UpdateCommands& t, Copy&) { t.serve(kPortable, kNewProgram, "0.3.11"); },
       "The update was signed for version 0.3.11 but the update endpoint announced version 0.4.0. "
       "The endpoint response may have been tampered with to force installing a different release."},
      {"larger than an update may be",
       [](UpdateCommands& t, Copy&) {
         // The header announces one byte over the 128 MiB limit while the body is only
         // kNewProgram. The refusal must therefore come from the announced length.
         t.server.route("/new.bin", {200, kNewProgram, {"Content-Length: 134217729"}, false});
       },
       "the download is larger than 134217728 bytes, the most an update may be"},
      // The release's package, signed for the version all the same.
      {"not a program", [](UpdateCommands& t, Copy&) { t.serve(kPortable, kDeb); },
       "remplacement de l'exe : the download is not a program for this system and processor "
       "(not an ELF file)"},
      {"replacement refused",
       [](UpdateCommands&, Copy& c) { fs::create_directory(c.dir.path() / "ZopiruPortable.new"); },
       "remplacement de l'exe : Is a directory"},
  };
  for (const auto& c : cases) {
    Copy copy(endpoint(), signer->pubkey(), true);
    serve(kPortable);
    // arrange runs after serve(), so it overrides the default routes or the folder. The check
    // still succeeds because it never fetches /new.bin; only the install meets the fault.
    c.arrange(*this, copy);
    ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})") << c.name;
    EXPECT_EQ(copy.install(), "err " + c.error) << c.name;
    // Even a failed installation consumes the offer, so a second attempt finds nothing pending.
    EXPECT_EQ(copy.install(), "err aucune mise à jour en attente") << c.name;
    EXPECT_EQ(copy.held("ZopiruPortable"), "old version") << c.name;
    EXPECT_EQ(copy.held("ZopiruPortable.old"), std::nullopt) << c.name;
    EXPECT_FALSE(copy.t.platform.exit_code) << c.name;
  }
  // A key that did not sign the release: the different-key text.
  Copy copy(endpoint(), other.pubkey(), true);
  serve(kPortable);
  ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");
  EXPECT_EQ(copy.install(), "err The signature was created with a different key than the one provided");
}

TEST_F(UpdateCommands, AnInstalledCopyOpensTheInstallerAndEnds) {
  TempDir temp;
  // Points TMPDIR at a folder of the test's own. The downloaded installer then lands where the
  // test can find it, read it, and replace its path with TMP.
  setenv("TMPDIR", temp.path().c_str(), 1);
  const std::string msi = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "package";
  const auto none = InstallerKind::None, debian = InstallerKind::Deb;
  const std::string no_association = "no application is associated with the installer";
  struct Case {
    const char* name;
    InstallerKind kind;
    std::string download;
    std::optional<std::string> refusal;
    std::string answer;
    std::string launched;  // the platform's first line, with TMP for the temporary folder
  };
  const Case cases[] = {
      {"msi", none, msi, std::nullopt, "ok null", "installer msiexec.exe /i \"TMP/Zopiru-setup.msi\" /passive"},
      {"installer program", none, "MZ\x90\x00setup", std::nullopt, "ok null", "installer TMP/Zopiru-setup.exe /P"},
      {"not an installer", none, "just text", std::nullopt, "err invalid updater binary format", ""},
      {"no association", none, msi, no_association, "err " + no_association, ""},
      {"debian package", debian, kDeb, std::nullopt, "ok null", "open TMP/zopiru-update.deb"},
      {"windows installer for a debian copy", debian, "MZ\x90\x00setup", std::nullopt,
       "err invalid updater binary format", ""},
      {"nothing opens packages", debian, kDeb, no_association, "err " + no_association, ""},
  };
  for (const auto& c : cases) {
    Copy copy(endpoint(), signer->pubkey(), false, c.kind);
    copy.t.platform.installer_refusal = c.refusal;
    // A Debian copy asks for its own kind of download first.
    serve(c.kind == debian ? release(kHere + "-deb") : kInstalled, c.download);
    ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})") << c.name;
    EXPECT_EQ(copy.install(), c.answer) << c.name;
    // An empty `launched` means the installation must fail before any platform action, so the log
    // must be empty.
    if (c.launched.empty()) {
      EXPECT_TRUE(copy.t.platform.log.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(copy.t.platform.log.size(), 3u) << c.name;
    std::string line = copy.t.platform.log[0];
    const size_t at = line.find(temp.path().native());
    ASSERT_NE(at, std::string::npos) << line;
    // The saved installer's path runs from the temporary folder up to the first quote or space.
    // The msi line quotes it, while the others end at the line's end.
    const std::string file = line.substr(at, line.find_first_of("\" ", at) - at);
    EXPECT_EQ(read_file(file), c.download) << c.name;
    // Replaces as many characters as the directory part of the path. For "open
    // /tmp/a/zopiru-update.deb", file.rfind('/') is 6, so "/tmp/a" becomes TMP, giving "open
    // TMP/zopiru-update.deb".
    line.replace(at, file.rfind('/'), "TMP");
    EXPECT_EQ(line, c.launched);
    EXPECT_THAT(copy.t.platform.log, ElementsAre(::testing::_, "end 0", "restart"));
    // An installed copy hands its work to the installer and leaves its own executable untouched.
    EXPECT_EQ(copy.held("zopiru"), "old version");
  }
  unsetenv("TMPDIR");
}

TEST_F(UpdateCommands, RedirectsAreFollowedAndAClosedPortGivesTheClientsText) {
  Copy copy(server.url("/old/latest.json"), signer->pubkey(), true);
  serve(kPortable);
  // The redirect gives only a path, and the client resolves it against the same server.
  server.route("/old/latest.json", {302, "moved", {"Location: /maj/latest.json"}});
  EXPECT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");

  std::string closed;
  {
    TestServer gone;
    closed = gone.url("/maj/latest.json");
  }
  Copy nobody(closed, signer->pubkey(), true);
  EXPECT_THAT(nobody.check(), StartsWith("err Failed to connect to 127.0.0.1 port"));
}

TEST_F(UpdateCommands, CertificatesAreChecked) {
  // A TLS server that the updater's certificate check rejects. The 204 route is never reached.
  TestServer tls(true);
  tls.route("/maj/latest.json", {204, "", {}});
  Copy copy(tls.url("/maj/latest.json"), signer->pubkey(), true);
  EXPECT_THAT(copy.check(), StartsWith("err SSL certificate problem"));
}

TEST_F(UpdateCommands, UpdaterThatCannotBeMade) {
  Copy no_endpoint("", signer->pubkey(), true);
  // The endpoint list is cleared after construction, so the updater built from the stored settings
  // has none.
  no_endpoint.t.app.state.get<SignedUpdater>()->settings.endpoints.clear();
  EXPECT_EQ(no_endpoint.check(), "err Updater does not have any endpoints set.");
  Copy nowhere(endpoint(), signer->pubkey(), false);
  // A bare relative name gives an installed copy no folder to work from. Neither case reaches the
  // server, as the last line confirms.
  nowhere.t.platform.exe = "zopiru";
  EXPECT_EQ(nowhere.check(), "err Failed to determine updater package extract path.");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UpdateCommands, ABrokenLockRefusesBothCommandsAndKeepsItsOffer) {
  Copy copy(endpoint(), signer->pubkey(), true);
  serve(kPortable);
  ASSERT_EQ(copy.check(), R"(ok {"notes":null,"version":"0.4.0"})");
  // A callback that throws inside with_slot leaves the slot's lock broken. From then on, both
  // commands answer "err verrou" before doing anything, so the platform log stays empty.
  EXPECT_THROW(
      (void)copy.pending->with_slot([](auto&) -> int { throw std::runtime_error("aborted"); }),
      std::runtime_error);
  EXPECT_EQ(copy.check(), "err verrou");
  EXPECT_EQ(copy.install(), "err verrou");
  EXPECT_TRUE(copy.t.platform.log.empty());
}

}  // namespace
}  // namespace zopiru::updates::testing
