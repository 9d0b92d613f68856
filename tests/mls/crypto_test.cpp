// The labelled operations bind their label and context: what one label produced, another
// does not accept (the vectors cover the known answers).
#include "mls/crypto.h"

#include <gtest/gtest.h>

#include "mls/hpke.h"

namespace {

using mls::Bytes;

TEST(LabelledCrypto, SignaturesBindTheirLabel) {
  auto key = *mls::primitives::ed25519_generate();
  Bytes content{1, 2, 3};
  auto sig = mls::sign_with_label(key.private_key, "LeafNodeTBS", content);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(mls::verify_with_label(key.public_key, "LeafNodeTBS", content, *sig));
  EXPECT_FALSE(mls::verify_with_label(key.public_key, "KeyPackageTBS", content, *sig));
  EXPECT_FALSE(mls::verify_with_label(key.public_key, "LeafNodeTBS", Bytes{1, 2}, *sig));
  // An unlabelled signature of the same content is not a labelled one.
  auto raw = mls::primitives::ed25519_sign(key.private_key, content);
  EXPECT_FALSE(mls::verify_with_label(key.public_key, "LeafNodeTBS", content, *raw));
}

TEST(LabelledCrypto, EncryptionBindsLabelAndContext) {
  auto key = *mls::hpke::derive_key_pair(Bytes(32, 9));
  Bytes context{7};
  auto ct = mls::encrypt_with_label(key.public_key, "UpdatePathNode", context, Bytes{42});
  ASSERT_TRUE(ct);
  auto ok = mls::decrypt_with_label(key.private_key, "UpdatePathNode", context, ct->kem_output,
                                    ct->ciphertext);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, mls::SecretBytes{42});
  struct Case {
    const char* label;
    Bytes context;
  } wrong[] = {{"Welcome", context}, {"UpdatePathNode", Bytes{8}}};
  for (const auto& c : wrong) {
    auto out = mls::decrypt_with_label(key.private_key, c.label, c.context, ct->kem_output,
                                       ct->ciphertext);
    ASSERT_FALSE(out) << c.label;
    EXPECT_EQ(out.error().kind, mls::ErrorKind::DecryptionFailed);
  }
}

}  // namespace
