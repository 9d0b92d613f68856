// HPKE base mode against RFC 9180's known answers for DHKEM(X25519, HKDF-SHA256),
// HKDF-SHA256, AES-128-GCM, and its failure paths.
#include "mls/hpke.h"

#include <gtest/gtest.h>

#include <map>

#include "hex.h"

namespace {

using mls::Bytes;
namespace hpke = mls::hpke;

using mls_testing::hex;
using mls_testing::hex_of;

// Every test here uses these bytes as the HPKE info, and the known answers below were computed
// with them: changing either constant changes every expected ciphertext and exported secret.
const Bytes kInfo = hex("4f6465206f6e2061204772656369616e2055726e");
const Bytes kPlaintext = hex("4265617574792069732074727574682c20747275746820626561757479");

// Both key pairs come from fixed seeds, and the sender is given the ephemeral private key instead
// of drawing one, so enc, each ciphertext and each exported secret are the same on every run and
// can be compared byte for byte.
TEST(Hpke, KnownAnswers) {
  auto eph = hpke::derive_key_pair(
      hex("7268600d403fce431561aef583ee1613527cff655c1343f29812e66706df3234"));
  auto rec = hpke::derive_key_pair(
      hex("6db9df30aa07dd42ee5e8181afdb977e538f5e1fec8a06223f33f7013e525037"));
  ASSERT_TRUE(eph && rec);
  EXPECT_EQ(hex_of(eph->private_key),
            "52c4a758a802cd8b936eceea314432798d5baf2d7e9235dc084ab1b9cfa2f736");
  EXPECT_EQ(hex_of(eph->public_key),
            "37fda3567bdbd628e88668c3c8d7e97d1d1253b6d4ea6d44c150f741f1bf4431");
  EXPECT_EQ(hex_of(rec->private_key),
            "4612c550263fc8ad58375df3f557aac531d26850903e55a9f23f21d8534e8ac8");
  EXPECT_EQ(hex_of(rec->public_key),
            "3948cfe0ad1ddb695d780e59077195da6c56506b027329794ab02bca80815c4d");

  // Because the ephemeral private key is supplied, enc must be exactly that key's public half,
  // which the next check confirms.
  auto sender = hpke::setup_base_s_with_ephemeral(rec->public_key, kInfo, eph->private_key);
  ASSERT_TRUE(sender);
  EXPECT_EQ(sender->enc, eph->public_key);
  // The receiver is built only from the sender's enc, its own private key and the same info; if
  // its key schedule differed from the sender's, the first open in the loop would fail.
  auto receiver = hpke::setup_base_r(sender->enc, rec->private_key, kInfo);
  ASSERT_TRUE(receiver);

  // Sequence number -> ciphertext; the AAD is "Count-<n>".
  const std::map<int, std::string> expected = {
      {0, "f938558b5d72f1a23810b4be2ab4f84331acc02fc97babc53a52ae8218a355a96d8770ac83d07bea87e13c512a"},
      {1, "af2d7e9ac9ae7e270f46ba1f975be53c09f8d875bdc8535458c2494e8a6eab251c03d0c22a56b8ca42c2063b84"},
      {2, "498dfcabd92e8acedc281e85af1cb4e3e31c7dc394a1ca20e173cb72516491588d96a19ad4a683518973dcc180"},
      {4, "583bd32bc67a5994bb8ceaca813d369bca7b2a42408cddef5e22f880b631215a09fc0012bc69fccaa251c0246d"},
      {255, "7175db9717964058640a3a11fb9007941a5d1757fda1a6935c805c21af32505bf106deefec4a49ac38d71c9e0a"},
      {256, "957f9800542b0b8891badb026d79cc54597cb2d225b54c00c5238c25d05c30e3fbeda97d2e0e1aba483a2df9f2"},
  };
  // Each sequence number from 0 to 256 is sealed, including those with no expected ciphertext,
  // because seal takes no sequence argument: the context counts its own calls. Skipping a seal
  // would leave the counter behind, and the ciphertexts checked for 255 and 256 would no longer
  // match.
  for (int seq = 0; seq <= 256; ++seq) {
    std::string aad = "Count-" + std::to_string(seq);
    // Seal and open alternate, so the receiver's count stays equal to the sender's; the AAD
    // changes with seq, so each open also checks that the AAD matches.
    auto ct = sender->context.seal(mls::view(aad), kPlaintext);
    ASSERT_TRUE(ct);
    auto pt = receiver->open(mls::view(aad), *ct);
    ASSERT_TRUE(pt) << seq;
    EXPECT_TRUE(mls::ct_equal(*pt, kPlaintext));
    // Only the sequences in the map are compared with fixed bytes; 255 is the largest count that
    // fits in one byte and 256 the first that needs two.
    if (auto it = expected.find(seq); it != expected.end()) {
      EXPECT_EQ(hex_of(*ct), it->second);
    }
  }

  struct Export {
    const char* context;
    const char* value;
  } exports[] = {
      {"", "3853fe2b4035195a573ffc53856e77058e15d9ea064de3e59f4961d0095250ee"},
      {"00", "2e8f0b54673c7029649d4eb9d5e33bf1872cf76d623ff164ac185da9e88c21a5"},
      {"54657374436f6e74657874", "e9e43065102c3836401bed8c3c3c75ae46be1639869391d62c61f1ec7af54931"},
  };
  // Each context is hex-decoded and 32 bytes are exported from both ends; both must give the same
  // expected value, which checks the two key schedules agree beyond the AEAD key.
  for (const auto& e : exports) {
    auto from_sender = sender->context.export_secret(hex(e.context), 32);
    auto from_receiver = receiver->export_secret(hex(e.context), 32);
    ASSERT_TRUE(from_sender && from_receiver);
    EXPECT_EQ(hex_of(*from_sender), e.value);
    EXPECT_EQ(hex_of(*from_receiver), e.value);
  }
}

TEST(Hpke, ForgedCiphertextFailsWithoutDesynchronising) {
  // The ephemeral key is random here, so this test checks round trips and failures, not fixed
  // bytes.
  auto rec = hpke::derive_key_pair(Bytes(32, 7));
  ASSERT_TRUE(rec);
  auto sender = hpke::setup_base_s(rec->public_key, kInfo);
  ASSERT_TRUE(sender);
  auto receiver = hpke::setup_base_r(sender->enc, rec->private_key, kInfo);
  ASSERT_TRUE(receiver);
  auto ct = sender->context.seal({}, kPlaintext);
  ASSERT_TRUE(ct);
  Bytes forged = *ct;
  // One bit of the final byte is flipped, so the forgery differs from the genuine ciphertext in a
  // single bit.
  forged.back() ^= 1;
  auto bad = receiver->open({}, forged);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, mls::ErrorKind::DecryptionFailed);
  // The genuine ciphertext still opens after the failed attempt, so a failed open must leave the
  // receiver's count where it was; had it advanced, the nonce would be one ahead and this open
  // would fail.
  EXPECT_TRUE(receiver->open({}, *ct));

  // Another info gives another key schedule.
  auto sealed = hpke::seal_base(rec->public_key, kInfo, {}, kPlaintext);
  ASSERT_TRUE(sealed);
  EXPECT_TRUE(hpke::open_base(sealed->enc, rec->private_key, kInfo, {}, sealed->ciphertext));
  // The same enc and ciphertext opened with an empty info fail, because info feeds the key
  // schedule and so the AEAD key.
  EXPECT_FALSE(hpke::open_base(sealed->enc, rec->private_key, {}, {}, sealed->ciphertext));
}

// Setup must refuse a malformed key on either side, before any key schedule is built.
TEST(Hpke, RefusesBadKeys) {
  auto rec = hpke::derive_key_pair(Bytes(32, 7));
  ASSERT_TRUE(rec);
  struct Case {
    const char* what;
    Bytes public_key;
  } cases[] = {
      {"short key", Bytes(31, 1)},
      // The all-zero point yields an all-zero shared secret.
      {"low-order key", Bytes(32, 0)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(hpke::setup_base_s(c.public_key, kInfo)) << c.what;
    // For the receiver the case key is passed as enc, so the same checks apply to the sender's
    // ephemeral public key as to the recipient's.
    EXPECT_FALSE(hpke::setup_base_r(c.public_key, rec->private_key, kInfo)) << c.what;
  }
}

}  // namespace
