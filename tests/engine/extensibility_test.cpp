// Key packages of other implementations: what RFC 9420 tells a receiver to ignore (GREASE
// values, extension types it does not know) is taken, what it tells a receiver to check is
// still refused. The vectors are of our own making (tests/mls/extensibility).
#include <fstream>

#include "mls/memory_storage.h"
#include "mls_access.h"

namespace zopiru::e2e::testing {
namespace {

base::Bytes hex(const Json& text) { return base::from_hex(text.get<std::string>()).value(); }

Json vectors() {
  std::ifstream in(ZOPIRU_EXTENSIBILITY_VECTORS);
  return Json::parse(in);
}

// `kp` valid from now for as long as this layer's own, signed again by `signer`, its owner: a
// lifetime that contains every day the tests run would be longer than any receiver accepts,
// and the vectors are about what else the package holds.
mls::KeyPackage renewed(mls::KeyPackage kp, const mls::SignatureKeyPair& signer) {
  kp.leaf_node.source = mls::LeafNode::KeyPackageSource{mls::default_lifetime(mls::unix_now())};
  EXPECT_TRUE(mls::sign_leaf_node(kp.leaf_node, **signer.key(), {}, 0));
  kp.signature =
      mls::sign_with_label(**signer.key(), "KeyPackageTBS", *mls::key_package_tbs(kp)).value();
  return kp;
}

TEST(Extensibility, KeyPackagesOfOtherImplementations) {
  const Json all = vectors();
  ASSERT_EQ(all.size(), 4u);
  for (const Json& v : all) {
    SCOPED_TRACE(v["name"].get<std::string>());
    auto made = mls::tls::decode<mls::KeyPackage>(hex(v["key_package"]));
    ASSERT_TRUE(made);
    mls::SignatureKeyPair signer{base::to_secret(hex(v["signature_private"])),
                                 made->leaf_node.signature_key};
    const mls::KeyPackage kp = renewed(*made, signer);
    const base::Bytes bytes = *mls::tls::encode(kp);
    EXPECT_EQ(static_cast<bool>(mls::validate_key_package(kp)), v["accepted"].get<bool>());

    Engine alice("alice");
    const Json args = {{"peer", "vera"}, {"key_package", base::to_base64(bytes)}};
    if (!v["accepted"].get<bool>()) {
      std::string text = alice.error("start", args);
      EXPECT_EQ(text.rfind("KeyPackage invalide : ", 0), 0u) << text;
      continue;
    }
    // Taken by `start`, and the Welcome joined by the holder of its private keys.
    const std::string welcome = alice.ok("start", args)["welcome"];
    mls::MemoryStorage storage;
    ASSERT_TRUE(storage.write_key_package_bundle(
        {kp, *mls::key_package_ref(kp), base::to_secret(hex(v["init_private"])),
         base::to_secret(hex(v["encryption_private"]))}));
    auto staged = mls::Group::stage_welcome(
        storage, join_config(), std::get<mls::Welcome>(decoded<mls::MLSMessage>(welcome).body));
    ASSERT_TRUE(staged) << staged.error().to_string();
    auto group = std::move(*staged).into_group(storage);
    ASSERT_TRUE(group);

    const std::string sent = alice.ok("encrypt", {{"peer", "vera"}, {"plaintext", "salut"}})["data"];
    auto read = group->process_message(storage, decoded<mls::MLSMessage>(sent));
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(std::get<mls::ApplicationData>(read->content).data,
              base::to_public(base::view("salut")));
    auto answer = group->create_message(storage, signer, base::view("bonjour"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(alice.ok("receive", {{"peer", "vera"}, {"t", "m"}, {"data", encoded(*answer)}}),
              Json({{"kind", "message"}, {"plaintext", "bonjour"}}));
  }
}

}  // namespace
}  // namespace zopiru::e2e::testing
