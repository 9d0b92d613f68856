// The key packages the engine publishes: how many, their form, and what a failure keeps.
#include "mls_access.h"

namespace zopiru::e2e::testing {
namespace {

class KeyPackagesTest : public EngineTest {};

// The cases trace how "count" is read: when it is absent, and for any value that is not a whole
// number (a negative, 2.5, 1e2 parsed as a floating value, the string "10", null), 30 packages are
// made. Integers from 0 to 100 are used as given. Larger ones, up to the top of the unsigned
// 64-bit range, are capped at 100. None of these inputs is an error.
TEST_F(KeyPackagesTest, CountIsReadLeniently) {
  open("alice");
  struct Case {
    Json args;
    size_t made;
  };
  const Case cases[] = {
      {Json::object(), 30},          {{{"count", 0}}, 0},          {{{"count", 7}}, 7},
      {{{"count", 250}}, 100},       {{{"count", -1}}, 30},        {{{"count", 2.5}}, 30},
      {Json::parse(R"({"count":1e2})"), 30}, {{{"count", "10"}}, 30}, {{{"count", nullptr}}, 30},
      {Json::parse(R"({"count":18446744073709551615})"), 100},
  };
  for (const Case& c : cases) {
    Json made = ok("key_packages", c.args);
    EXPECT_EQ(made["key_packages"].size(), c.made) << c.args.dump();
    // No "last_resort" argument is passed, so no last-resort package comes back in any case.
    EXPECT_TRUE(made["last_resort"].is_null()) << c.args.dump();
  }
}

// Only the JSON boolean true asks for a last-resort package. The string "true", 1, null and false
// all leave the field null; count 0 keeps that loop cheap.
TEST_F(KeyPackagesTest, LastResortOnlyForTrue) {
  open("alice");
  for (const Json& flag : {Json("true"), Json(1), Json(nullptr), Json(false)}) {
    EXPECT_TRUE(ok("key_packages", {{"count", 0}, {"last_resort", flag}})["last_resort"].is_null());
  }
  Json made = ok("key_packages", {{"count", 2}, {"last_resort", true}});
  EXPECT_EQ(made["key_packages"].size(), 2u);
  // The extension marks only the separate package: none of the regular ones carry it.
  EXPECT_TRUE(mls::is_last_resort(decoded<mls::KeyPackage>(made["last_resort"])));
  for (const Json& kp : made["key_packages"]) {
    EXPECT_FALSE(mls::is_last_resort(decoded<mls::KeyPackage>(kp)));
  }
}

// Every package, the last-resort one included, must validate and match the store's identity and
// the expected protocol version and cipher suite.
TEST_F(KeyPackagesTest, EachPackageHasTheProfilesForm) {
  open("alice");
  Json made = ok("key_packages", {{"count", 2}, {"last_resort", true}});
  std::vector<std::string> all = {made["key_packages"][0], made["key_packages"][1],
                                  made["last_resort"]};
  std::set<base::Bytes> init_keys;
  for (const std::string& text : all) {
    mls::KeyPackage kp = decoded<mls::KeyPackage>(text);
    EXPECT_TRUE(mls::validate_key_package(kp));
    EXPECT_EQ(kp.version, mls::ProtocolVersion::mls10);
    EXPECT_EQ(kp.cipher_suite, kCipherSuite);
    // The leaf uses the store's own basic credential and signer public key, so packages are tied
    // to this account's current identity.
    EXPECT_EQ(kp.leaf_node.credential, state.store->credential.basic());
    EXPECT_EQ(kp.leaf_node.signature_key, state.store->signer.public_key);
    // Even regular packages list exactly the last-resort extension among their capabilities.
    EXPECT_EQ(kp.leaf_node.capabilities.extensions,
              std::vector<mls::ExtensionType>{mls::kLastResortExtension});
    const auto& life = std::get<mls::LeafNode::KeyPackageSource>(kp.leaf_node.source).lifetime;
    // The lifetime span is fixed exactly, not merely bounded.
    EXPECT_EQ(life.not_after - life.not_before, 7'261'200u);
    // not_before is back-dated 3600 seconds from now; the 5-second margin absorbs the time the
    // test takes to run.
    EXPECT_NEAR(static_cast<double>(life.not_before), static_cast<double>(mls::unix_now() - 3600), 5);
    init_keys.insert(kp.init_key);
  }
  // Three distinct init keys across the three packages means none was reused.
  EXPECT_EQ(init_keys.size(), 3u);
  // Every private half is stored: each package can be welcomed.
  EXPECT_EQ(count_rows(db_path("alice"),
                       "SELECT COUNT(*) FROM mls_records WHERE label = 'key_package_bundle'"),
            3);
}

// With n = 3, the third bundle write aborts after two have already gone in. A zero count
// afterwards shows the whole batch of 5 is rolled back, not just the failing write. The error text
// starts with the fixed prefix.
TEST_F(KeyPackagesTest, AFailedBatchKeepsNothing) {
  open("alice");
  fail_mls_write(db_path("alice"), "key_package_bundle", 3);
  std::string text = error("key_packages", {{"count", 5}});
  EXPECT_EQ(text.rfind("KeyPackage : StorageError", 0), 0u) << text;
  EXPECT_EQ(count_rows(db_path("alice"),
                       "SELECT COUNT(*) FROM mls_records WHERE label = 'key_package_bundle'"),
            0);
}

}  // namespace
}  // namespace zopiru::e2e::testing
