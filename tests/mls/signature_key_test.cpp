// A signature key pair keeps the key it has taken into OpenSSL, shared with its copies, and
// takes it afresh once it is given other keys: a stale one would sign for the wrong member.
#include "mls/signature_key.h"

#include <gtest/gtest.h>

namespace {

using mls::Bytes;
namespace p = mls::primitives;

mls::SignatureKeyPair fresh_pair() {
  auto made = p::ed25519_generate();
  EXPECT_TRUE(made);
  return {std::move(made->private_key), std::move(made->public_key)};
}

bool signs_for(const mls::SignatureKeyPair& pair) {
  const Bytes message{1, 2, 3};
  auto key = pair.key();
  if (!key) return false;
  auto signature = (*key)->sign(message);
  return signature && p::ed25519_verify(pair.public_key, message, *signature);
}

TEST(SignatureKeyPair, KeepsItsTakenKeyUntilGivenAnother) {
  mls::SignatureKeyPair pair = fresh_pair();
  auto first = pair.key();
  ASSERT_TRUE(first);
  EXPECT_TRUE(signs_for(pair));
  EXPECT_EQ(pair.key()->get(), first->get());

  const mls::SignatureKeyPair copy = pair;
  EXPECT_EQ(copy.key()->get(), first->get());

  mls::SignatureKeyPair other = fresh_pair();
  pair.private_key = other.private_key;
  pair.public_key = other.public_key;
  EXPECT_NE(pair.key()->get(), first->get());
  EXPECT_TRUE(signs_for(pair));
  EXPECT_TRUE(signs_for(copy));
}

TEST(SignatureKeyPair, RefusesAPrivateKeyOfTheWrongSize) {
  mls::SignatureKeyPair pair = fresh_pair();
  pair.private_key.pop_back();
  pair.public_key.clear();
  auto key = pair.key();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind, mls::ErrorKind::InvalidKey);
}

}  // namespace
