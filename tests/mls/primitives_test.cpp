// Suite-1 primitives against published vectors (FIPS 180-2, RFC 4231, RFC 5869, RFC 7748,
// RFC 8032, the test cases of the GCM paper), and their failure paths.
#include "mls/primitives.h"

#include <gtest/gtest.h>

#include <string>

#include "hex.h"

namespace p = mls::primitives;
using mls::Bytes;
using mls::ByteView;

namespace {

using mls_testing::hex;
using mls_testing::hex_of;

// A single hash of the three bytes "abc" checks the digest end to end.
TEST(Primitives, Sha256) {
  EXPECT_EQ(hex_of(p::sha256(mls::view("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// The second key is 131 bytes, longer than a block, which takes the path where the key is hashed
// first.
TEST(Primitives, HmacSha256) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  } cases[] = {
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex_of(p::hmac_sha256(c.key, mls::view(c.data))), c.mac);
  }
}

TEST(Primitives, Hkdf) {
  Bytes ikm(22, 0x0b);
  Bytes salt = hex("000102030405060708090a0b0c");
  Bytes info = hex("f0f1f2f3f4f5f6f7f8f9");
  auto prk = p::hkdf_extract(salt, ikm);
  EXPECT_EQ(hex_of(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
  // 42 bytes of output need two expand blocks of 32 bytes: 32 + 10.
  auto okm = p::hkdf_expand(prk, info, 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex_of(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // HKDF can give at most 255 hash lengths, 255 × 32 = 8160 bytes, so asking for 8161 is refused.
  EXPECT_FALSE(p::hkdf_expand(prk, info, 255 * 32 + 1));
}

// All-zero key and nonce with no AAD. The sealed output is the ciphertext with the 16-byte tag
// after it: empty plaintext yields only the tag (16 bytes), a 16-byte plaintext yields 32 bytes.
TEST(Primitives, AesGcm) {
  Bytes key(16, 0), nonce(12, 0);
  struct Case {
    Bytes plaintext;
    const char* sealed;
  } cases[] = {
      {Bytes{}, "58e2fccefa7e3061367f1d57a4e7455a"},
      {Bytes(16, 0), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
  };
  for (const auto& c : cases) {
    auto sealed = p::aead_seal(key, nonce, {}, c.plaintext);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(hex_of(*sealed), c.sealed);
    auto opened = p::aead_open(key, nonce, {}, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, c.plaintext);
  }
}

TEST(Primitives, AesGcmRefusesTamperingAndBadSizes) {
  Bytes key(16, 7), nonce(12, 9), aad{1, 2, 3};
  auto sealed = p::aead_seal(key, nonce, aad, mls::view("hello"));
  ASSERT_TRUE(sealed);
  Bytes flipped = *sealed;
  flipped[0] ^= 1;
  Bytes other_aad{1, 2, 4};
  // A changed ciphertext bit and a changed AAD byte both fail with the same error.
  EXPECT_EQ(p::aead_open(key, nonce, aad, flipped).error().kind, mls::ErrorKind::DecryptionFailed);
  EXPECT_EQ(p::aead_open(key, nonce, other_aad, *sealed).error().kind,
            mls::ErrorKind::DecryptionFailed);
  // 15 bytes is shorter than a tag, and opening it reports DecryptionFailed like any other failed
  // open.
  EXPECT_EQ(p::aead_open(key, nonce, aad, Bytes(15, 0)).error().kind,
            mls::ErrorKind::DecryptionFailed);
  // A 15-byte key is not a valid AES-128 key and is refused with InvalidKey.
  EXPECT_EQ(p::aead_seal(Bytes(15, 0), nonce, aad, {}).error().kind, mls::ErrorKind::InvalidKey);
}

TEST(Primitives, X25519) {
  Bytes alice = hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Bytes bob = hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto alice_pub = p::x25519_public_from_private(alice);
  auto bob_pub = p::x25519_public_from_private(bob);
  ASSERT_TRUE(alice_pub && bob_pub);
  EXPECT_EQ(hex_of(*alice_pub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex_of(*bob_pub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Alice's private key with Bob's public key must match the fixed shared secret.
  auto shared = p::x25519_shared(alice, *bob_pub);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_of(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // A low-order point gives the all-zero secret, which is refused.
  EXPECT_FALSE(p::x25519_shared(alice, Bytes(32, 0)));
  // A 31-byte public key is refused by its size.
  EXPECT_FALSE(p::x25519_shared(alice, Bytes(31, 9)));

  // The same exchange from a key taken once, with its public half.
  auto bob_key = p::X25519Key::from_private(bob);
  ASSERT_TRUE(bob_key);
  EXPECT_EQ(bob_key->public_key(), *bob_pub);
  auto from_key = bob_key->shared(*alice_pub);
  ASSERT_TRUE(from_key);
  EXPECT_EQ(*from_key, *shared);
  EXPECT_FALSE(bob_key->shared(Bytes(32, 0)));
  EXPECT_FALSE(p::X25519Key::from_private(Bytes(31, 1)));
}

TEST(Primitives, Ed25519) {
  Bytes priv = hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  auto pub = p::ed25519_public_from_private(priv);
  ASSERT_TRUE(pub);
  EXPECT_EQ(hex_of(*pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signing is deterministic, so the empty message always gives this signature.
  auto sig = p::ed25519_sign(priv, {});
  ASSERT_TRUE(sig);
  EXPECT_EQ(hex_of(*sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e"
            "39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(p::ed25519_verify(*pub, {}, *sig));
  Bytes bad = *sig;
  // A flipped bit in the signature, a different message and a 63-byte signature must each fail
  // verification.
  bad[10] ^= 0x40;
  EXPECT_FALSE(p::ed25519_verify(*pub, {}, bad));
  EXPECT_FALSE(p::ed25519_verify(*pub, mls::view("x"), *sig));
  EXPECT_FALSE(p::ed25519_verify(*pub, {}, Bytes(63, 0)));

  // The same signature from a key taken once, which carries its public half.
  auto key = p::Ed25519Key::from_private(priv);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->public_key(), *pub);
  auto again = key->sign({});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sig);
  EXPECT_FALSE(p::Ed25519Key::from_private(Bytes(31, 1)));
}

// Two generated Ed25519 pairs must differ, and each public half must be the one derived from its
// private half.
TEST(Primitives, GeneratedKeyPairsAreFreshAndConsistent) {
  auto a = p::ed25519_generate();
  auto b = p::ed25519_generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->public_key, b->public_key);
  EXPECT_EQ(*p::ed25519_public_from_private(a->private_key), a->public_key);
  auto x = p::x25519_generate();
  ASSERT_TRUE(x);
  EXPECT_EQ(*p::x25519_public_from_private(x->private_key), x->public_key);
  auto k1 = p::X25519Key::generate();
  auto k2 = p::X25519Key::generate();
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1->public_key(), k2->public_key());
  // Each X25519 key combined with the other's public half must give the same shared secret from
  // both sides.
  EXPECT_EQ(*k1->shared(k2->public_key()), *k2->shared(k1->public_key()));
}

}  // namespace
