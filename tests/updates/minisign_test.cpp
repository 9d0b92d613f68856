// Signatures made by the real minisign program, checked by the updater's verifier.
#include <gtest/gtest.h>

#include "support.h"
#include "zopiru/updates/minisign.h"

namespace zopiru::updates::testing {
namespace {

class Minisign : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files = new TempDir;
    signer = new Signer;
    other = new Signer;
    // The data is 100000 'z' bytes followed by "fin", written once into the suite's folder;
    // data_bytes re-reads it, so each test sees the same signed content.
    data = files->file("update.bin", std::string(100000, 'z') + "fin");
  }
  // Deletes the objects in reverse order of creation; each Signer owns a TempDir holding its key
  // files.
  static void TearDownTestSuite() {
    delete other;
    delete signer;
    delete files;
  }
  static std::string data_bytes() { return read_file(data); }

  static TempDir* files;
  static Signer* signer;
  static Signer* other;
  static fs::path data;
};
TempDir* Minisign::files;
Signer* Minisign::signer;
Signer* Minisign::other;
fs::path Minisign::data;

// Takes the string by value, so the caller's copy stays intact; XOR with 0x10 changes exactly one
// bit of byte `at`, which must lie inside the string.
std::string flip_bit(std::string s, size_t at) {
  s[at] = static_cast<char>(s[at] ^ 0x10);
  return s;
}

// Replaces line `index` (0-based) of a signature file.
std::string with_line(const std::string& file, size_t index, const std::string& line) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Splits at each '\n', so text after the last newline is dropped and every output line ends in
  // '\n'; for "a\nb\nc" only "a" and "b" are kept. lines.at throws std::out_of_range when `index`
  // is past the last line.
  for (size_t nl; (nl = file.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(file.substr(start, nl - start));
  }
  lines.at(index) = line;
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The signature file with the second byte of its algorithm tag replaced.
std::string retagged(const std::string& file, char second) {
  const size_t start = file.find('\n') + 1;
  auto bytes = *base::from_base64(file.substr(start, file.find('\n', start) - start));
  bytes[1] = static_cast<uint8_t>(second);
  return with_line(file, 1, base::to_base64(bytes));
}

// Each case signs the same data with a trusted comment and offers a version. Together the cases
// expect leading 'v's on either side to be ignored ("vv0.4.0" matches "0.4.0"), only the first
// version field to count, and versions that are not semantic to be compared as text.
TEST_F(Minisign, AcceptsGoodSignaturesOfBothKindsWithTheSignedVersion) {
  struct Case {
    const char* name;
    std::string trusted;
    bool legacy;
    const char* offered;
  };
  const Case cases[] = {
      {"pre-hashed", "timestamp:1700000000\tversion:0.4.0", false, "0.4.0"},
      {"legacy", "timestamp:1700000000\tversion:0.4.0", true, "0.4.0"},
      {"signed with a v", "timestamp:1\tfile:x\tversion:v0.4.0", false, "0.4.0"},
      {"offered with a v", "version:0.4.0", false, "vv0.4.0"},
      {"first version field", "version:0.4.0\tversion:9.9.9", false, "0.4.0"},
      {"not semantic, same text", "version:nightly-7", false, "nightly-7"},
  };
  for (const auto& c : cases) {
    // The last argument true requires the version in the trusted comment to match the offered one;
    // the test at 157 shows that false skips this.
    const auto ok = verify_update(signer->pubkey(), signer->sign(data, c.trusted, c.legacy),
                                  base::view(data_bytes()), c.offered, true);
    EXPECT_TRUE(ok) << c.name << ": " << ok.error();
  }
  // The legacy kind really is the other tag.
  const auto legacy = read_signature(signer->signature_file(data, "version:0.4.0", true));
  // The two kinds differ in read_signature's prehashed flag: the legacy kind (-l) signs the file
  // itself rather than its digest.
  const auto hashed = read_signature(signer->signature_file(data, "version:0.4.0", false));
  ASSERT_TRUE(legacy && hashed);
  EXPECT_FALSE(legacy->prehashed);
  EXPECT_TRUE(hashed->prehashed);
}

TEST_F(Minisign, RefusesWhatWasNotSignedAsOffered) {
  const std::string bytes = data_bytes();
  const std::string good = signer->sign(data, "version:0.4.0");
  const std::string good_file = signer->signature_file(data, "version:0.4.0");
  const std::string signed_for =
      "The update was signed for version 0.3.11 but the update endpoint announced version "
      "0.4.0. The endpoint response may have been tampered with to force installing a "
      "different release.";
  struct Case {
    const char* name;
    std::string pubkey, signature, data, offered;
    std::string error;
  };
  // The bit at 5000 falls inside the run of 'z's. A different key is reported as kOtherKey even
  // when the bytes differ as well. Rewriting the trusted comment fails verification even though
  // its version then matches the offered "0.5.0". rfind from size()-2 skips the final newline, so
  // the substring keeps the first three lines. A second tag byte of 'x' gives
  // kUnsupportedAlgorithm.
  const Case cases[] = {
      {"one flipped bit", signer->pubkey(), good, flip_bit(bytes, 5000), "0.4.0",
       std::string(kVerificationFailed)},
      {"another key", other->pubkey(), good, bytes, "0.4.0", std::string(kOtherKey)},
      {"another key, other bytes too", other->pubkey(), good, "x", "0.4.0", std::string(kOtherKey)},
      {"no version field", signer->pubkey(), signer->sign(data, "timestamp:1\tfile:update.bin"),
       bytes, "0.4.0", std::string(kUnsignedVersion)},
      {"a version that differs", signer->pubkey(), signer->sign(data, "version:0.3.11"), bytes,
       "0.4.0", signed_for},
      {"texts that differ", signer->pubkey(), signer->sign(data, "version:nightly-7"), bytes,
       "nightly-8",
       "The update was signed for version nightly-7 but the update endpoint announced version "
       "nightly-8. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"trusted comment changed", signer->pubkey(),
       base64(with_line(good_file, 2, "trusted comment: version:0.5.0")), bytes, "0.5.0",
       std::string(kVerificationFailed)},
      {"signature not base64", signer->pubkey(), "not base64!", bytes, "0.4.0",
       "invalid base64 in the signature"},
      {"key not base64", "===", good, bytes, "0.4.0", "invalid base64 in the public key"},
      {"signature not text", signer->pubkey(), base64("\xff\xfe\x01"), bytes, "0.4.0",
       "invalid UTF-8 in the decoded signature: expected the contents of a minisign signature "
       "file as a base64 string"},
      {"signature of three lines", signer->pubkey(),
       base64(good_file.substr(0, good_file.rfind('\n', good_file.size() - 2) + 1)), bytes,
       "0.4.0", std::string(kBadEncoding)},
      {"signature line not base64", signer->pubkey(), base64(with_line(good_file, 1, "RUS@@")),
       bytes, "0.4.0", std::string(kBadEncoding)},
      {"no trusted comment prefix", signer->pubkey(),
       base64(with_line(good_file, 2, "version:0.4.0")), bytes, "0.4.0", std::string(kBadEncoding)},
      {"unknown algorithm", signer->pubkey(), base64(retagged(good_file, 'x')), bytes, "0.4.0",
       std::string(kUnsupportedAlgorithm)},
      {"key file of one comment line", base64("untrusted comment: minisign public key\n"), good,
       bytes, "0.4.0", std::string(kBadEncoding)},
      {"key of the wrong length", base64("untrusted comment: k\nRWQAAAA=\n"), good, bytes, "0.4.0",
       std::string(kBadEncoding)},
  };
  for (const auto& c : cases) {
    const auto r = verify_update(c.pubkey, c.signature, base::view(c.data), c.offered, true);
    // ASSERT stops at the first accepted case, because r.error() is only read when verification
    // failed.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

// A whole key file, only its base64 line, and a file whose comment line ends in "\r\n" must all
// give the same key.
TEST_F(Minisign, ReadsTheKeyAsAFileOrAsItsLine) {
  const std::string file = read_file(signer->pub());
  const auto from_file = read_public_key(file);
  // Everything after the first newline is the key line with its own newline.
  const auto from_line = read_public_key(file.substr(file.find('\n') + 1));
  const auto crlf = read_public_key(with_line(file, 0, "untrusted comment: x\r"));
  ASSERT_TRUE(from_file && from_line && crlf);
  EXPECT_EQ(from_file->key_id, from_line->key_id);
  EXPECT_EQ(from_file->key, crlf->key);
}

// With the version requirement off, a trusted comment that has no version field is still accepted.
TEST_F(Minisign, WithoutTheVersionRequirementTheCommentIsNotRead) {
  EXPECT_TRUE(verify_update(signer->pubkey(), signer->sign(data, "no version here"),
                            base::view(data_bytes()), "0.4.0", false));
}

TEST(SignedVersion, FirstFieldBeginningWithVersion) {
  EXPECT_EQ(signed_version("timestamp:1\tversion:0.4.0\tfile:x"), "0.4.0");
  EXPECT_EQ(signed_version("version:"), "");
  // Fields are separated by tabs only, and the "version:" prefix is matched case-sensitively; an
  // empty value yields "" rather than nullopt.
  EXPECT_EQ(signed_version("timestamp:1 version:0.4.0"), std::nullopt);  // a space is no separator
  EXPECT_EQ(signed_version("Version:0.4.0"), std::nullopt);
  EXPECT_EQ(signed_version(""), std::nullopt);
}

}  // namespace
}  // namespace zopiru::updates::testing
