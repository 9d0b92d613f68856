// Key packages: what a fresh one holds, and each check that refuses a broken one.
#include "mls/key_package.h"

#include <gtest/gtest.h>

#include <functional>

#include "mls/crypto.h"
#include "mls/primitives.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
using mls::KeyPackage;

// Builds a signing pair from a fresh Ed25519 pair; it uses EXPECT rather than ASSERT because
// gtest's ASSERT macros can only be used in functions returning void.
mls::SignatureKeyPair new_signer() {
  auto made = mls::primitives::ed25519_generate();
  EXPECT_TRUE(made);
  return {std::move(made->private_key), std::move(made->public_key)};
}

// A check at the given time, with every other field left at its default.
mls::KeyPackageCheck at(uint64_t now) {
  mls::KeyPackageCheck check;
  check.now = now;
  return check;
}

// A check that demands the given suite, with every other field at its default.
mls::KeyPackageCheck of_suite(uint16_t suite) {
  mls::KeyPackageCheck check;
  check.cipher_suite = mls::CipherSuite{suite};
  return check;
}

mls::Credential basic(std::string_view name) {
  return {mls::Credential::Basic{Bytes(name.begin(), name.end())}};
}

// Re-signs the package after a change, so that the check under test is the one that fails.
void resign(KeyPackage& kp, const mls::SignatureKeyPair& signer, bool leaf_too) {
  // Only when the leaf node itself was changed is it re-signed, and before the package's
  // to-be-signed bytes are built, so the package signature covers the new leaf.
  if (leaf_too) {
    ASSERT_TRUE(mls::sign_leaf_node(kp.leaf_node, **signer.key(), {}, 0));
  }
  auto tbs = mls::key_package_tbs(kp);
  ASSERT_TRUE(tbs);
  // The package signature is made with the "KeyPackageTBS" label; a signature under another label
  // or key fails package validation.
  auto sig = mls::sign_with_label(signer.private_key, "KeyPackageTBS", *tbs);
  ASSERT_TRUE(sig);
  kp.signature = *sig;
}

TEST(KeyPackage, FreshPackageCarriesTheProfileAndValidates) {
  auto signer = new_signer();
  mls::KeyPackageOptions options;
  options.capabilities.extensions = {mls::kLastResortExtension};
  // The worked numbers below follow from this call: not_before is 1'700'000'000 − 3'600 =
  // 1'699'996'400, and a span of 7'261'200 s puts not_after at 1'707'257'600, which is 7'257'600 s
  // (84 days) after the given time.
  options.lifetime = mls::default_lifetime(1'700'000'000);
  auto bundle = mls::build_key_package(basic("alice"), signer, options);
  ASSERT_TRUE(bundle);
  const KeyPackage& kp = bundle->key_package;

  EXPECT_EQ(kp.version, mls::ProtocolVersion::mls10);
  // With no suite in the options the package gets suite 1.
  EXPECT_EQ(static_cast<uint16_t>(kp.cipher_suite), 1);
  EXPECT_EQ(kp.leaf_node.signature_key, signer.public_key);
  EXPECT_EQ(kp.leaf_node.credential, basic("alice"));
  EXPECT_EQ(kp.leaf_node.capabilities.extensions,
            std::vector<mls::ExtensionType>{mls::kLastResortExtension});
  EXPECT_EQ(kp.leaf_node.capabilities.credentials,
            std::vector<mls::CredentialType>{mls::CredentialType::basic});
  // Default types must not be listed.
  EXPECT_TRUE(kp.leaf_node.capabilities.proposals.empty());
  auto lifetime = std::get<mls::LeafNode::KeyPackageSource>(kp.leaf_node.source).lifetime;
  EXPECT_EQ(lifetime.not_before, 1'700'000'000u - 3'600);
  EXPECT_EQ(lifetime.not_after - lifetime.not_before, 7'261'200u);
  EXPECT_TRUE(kp.extensions.empty());
  // Listing the extension in capabilities does not mark the package as last resort; the mark is a
  // package extension, and the list is empty here.
  EXPECT_FALSE(mls::is_last_resort(kp));

  // The private halves match the published keys.
  EXPECT_EQ(*mls::primitives::x25519_public_from_private(bundle->init_private), kp.init_key);
  EXPECT_EQ(*mls::primitives::x25519_public_from_private(bundle->encryption_private),
            kp.leaf_node.encryption_key);
  EXPECT_EQ(bundle->ref, *mls::key_package_ref(kp));

  // Validated at the same time the lifetime was built from, so the time check falls inside the
  // window.
  EXPECT_TRUE(mls::validate_key_package(kp, at(1'700'000'000)));
  // Its wire form decodes to the same package.
  auto again = mls::tls::decode<KeyPackage>(*mls::tls::encode(kp));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, kp);
}

TEST(KeyPackage, LastResortMarkAddsTheExtensionOnce) {
  auto signer = new_signer();
  mls::KeyPackageOptions options;
  options.last_resort = true;
  options.capabilities.extensions = {mls::kLastResortExtension};
  auto kp = mls::build_key_package(basic("alice"), signer, options);
  ASSERT_TRUE(kp);
  EXPECT_TRUE(mls::is_last_resort(kp->key_package));
  // Exactly one extension, with empty data, is added even though the capabilities list the same
  // type.
  EXPECT_EQ(kp->key_package.extensions,
            (std::vector<mls::Extension>{{mls::kLastResortExtension, {}}}));
  EXPECT_TRUE(mls::validate_key_package(kp->key_package));

  // Announcing it is the creator's duty; a receiver takes the package all the same.
  options.capabilities.extensions.clear();
  auto unannounced = mls::build_key_package(basic("alice"), signer, options);
  ASSERT_TRUE(unannounced);
  EXPECT_TRUE(mls::validate_key_package(unannounced->key_package));
}

TEST(KeyPackage, ValidationRefusesEachBrokenRule) {
  auto signer = new_signer();
  auto other = new_signer();
  struct Case {
    const char* name;
    std::function<void(KeyPackage&)> spoil;
    mls::KeyPackageCheck check;
    ErrorKind kind;
  };
  // One time drives both the lifetime of every built package and the two time cases at the end.
  const uint64_t now = mls::unix_now();
  // Each case changes a package and then re-signs only what is needed for the check under test to
  // be the first one that fails.
  const Case cases[] = {
      {"package signature", [](KeyPackage& kp) { kp.signature[0] ^= 1; }, {},
       ErrorKind::InvalidKeyPackage},
      {"package signed by another key",
       [&](KeyPackage& kp) { resign(kp, other, false); }, {}, ErrorKind::InvalidKeyPackage},
      {"leaf signature",
       [&](KeyPackage& kp) {
         // The leaf signature is broken while the package is re-signed over it, so the package
         // check passes and the leaf check reports InvalidSignature; re-signing the leaf as well
         // would repair the fault.
         kp.leaf_node.signature[0] ^= 1;
         resign(kp, signer, false);
       },
       {}, ErrorKind::InvalidSignature},
      {"version",
       [&](KeyPackage& kp) {
         kp.version = mls::ProtocolVersion{2};
         resign(kp, signer, false);
       },
       {}, ErrorKind::InvalidKeyPackage},
      {"suite other than asked",
       [&](KeyPackage& kp) {
         // Suite 3 is refused only because the check asks for suite 1.
         kp.cipher_suite = mls::CipherSuite{3};
         resign(kp, signer, false);
       },
       of_suite(1), ErrorKind::InvalidKeyPackage},
      {"suite whose signatures are not Ed25519",
       [&](KeyPackage& kp) {
         kp.cipher_suite = mls::CipherSuite{2};
         resign(kp, signer, false);
       },
       {}, ErrorKind::Unsupported},
      {"init key equal to the leaf key",
       [&](KeyPackage& kp) {
         kp.init_key = kp.leaf_node.encryption_key;
         resign(kp, signer, false);
       },
       {}, ErrorKind::InvalidKeyPackage},
      {"short init key",
       [&](KeyPackage& kp) {
         kp.init_key.pop_back();
         resign(kp, signer, false);
       },
       {}, ErrorKind::InvalidKeyPackage},
      {"leaf of an update",
       [&](KeyPackage& kp) {
         // The leaf's source is changed, so the leaf is re-signed too; the leaf check is what
         // refuses a source other than a key package.
         kp.leaf_node.source = mls::LeafNode::UpdateSource{};
         resign(kp, signer, true);
       },
       {}, ErrorKind::InvalidLeafNode},
      {"credential type not announced",
       [&](KeyPackage& kp) {
         kp.leaf_node.capabilities.credentials = {mls::CredentialType::x509};
         resign(kp, signer, true);
       },
       {}, ErrorKind::InvalidLeafNode},
      {"leaf extension not announced",
       [&](KeyPackage& kp) {
         // The leaf carries an extension type its capabilities do not list.
         kp.leaf_node.extensions = {{mls::ExtensionType{0xff00}, {}}};
         resign(kp, signer, true);
       },
       {}, ErrorKind::InvalidLeafNode},
      {"package extension listed twice",
       [&](KeyPackage& kp) {
         // The type is announced in the capabilities, so duplication is the only fault left.
         kp.leaf_node.capabilities.extensions = {mls::kLastResortExtension};
         kp.extensions = {{mls::kLastResortExtension, {}}, {mls::kLastResortExtension, {}}};
         resign(kp, signer, true);
       },
       {}, ErrorKind::InvalidKeyPackage},
      {"leaf extension listed twice",
       [&](KeyPackage& kp) {
         kp.leaf_node.capabilities.extensions = {mls::kLastResortExtension};
         kp.leaf_node.extensions = {{mls::kLastResortExtension, {}},
                                    {mls::kLastResortExtension, {}}};
         resign(kp, signer, true);
       },
       {}, ErrorKind::InvalidLeafNode},
      {"expired", [&](KeyPackage&) {}, at(now + 7'257'601), ErrorKind::InvalidLeafNode},
      {"not yet valid", [&](KeyPackage&) {}, at(now - 3'601), ErrorKind::InvalidLeafNode},
  };
  for (const Case& c : cases) {
    // Each case builds a new package, so one case's changes never carry into the next.
    mls::KeyPackageOptions options;
    options.lifetime = mls::default_lifetime(now);
    auto bundle = mls::build_key_package(basic("alice"), signer, options);
    ASSERT_TRUE(bundle);
    c.spoil(bundle->key_package);
    auto r = mls::validate_key_package(bundle->key_package, c.check);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
  }
}

TEST(KeyPackage, LifetimeNoLongerThanAccepted) {
  auto signer = new_signer();
  const uint64_t now = mls::unix_now();
  const uint64_t from = now - 3'600;
  struct Case {
    const char* name;
    mls::Lifetime lifetime;
    uint64_t max_lifetime;
    bool valid;
  } cases[] = {
      {"this layer's own", mls::default_lifetime(now), mls::kMaxLeafLifetime, true},
      {"the longest accepted", {from, from + mls::kMaxLeafLifetime}, mls::kMaxLeafLifetime, true},
      {"a second longer", {from, from + mls::kMaxLeafLifetime + 1}, mls::kMaxLeafLifetime, false},
      {"for ever", {0, UINT64_MAX}, mls::kMaxLeafLifetime, false},
      {"ending before it begins", {now + 1, now}, mls::kMaxLeafLifetime, false},
      {"for ever, where the check takes any length", {0, UINT64_MAX}, UINT64_MAX, true},
  };
  for (const Case& c : cases) {
    mls::KeyPackageOptions options;
    options.lifetime = c.lifetime;
    auto bundle = mls::build_key_package(basic("alice"), signer, options);
    ASSERT_TRUE(bundle);
    // The length is held to whether or not the time is (a commit's receiver checks no time).
    for (std::optional<uint64_t> at_time : {std::optional<uint64_t>(), std::optional(now)}) {
      mls::KeyPackageCheck check;
      check.now = at_time;
      check.max_lifetime = c.max_lifetime;
      auto r = mls::validate_key_package(bundle->key_package, check);
      EXPECT_EQ(r.has_value(), c.valid) << c.name;
      if (!r) {
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidLeafNode) << c.name;
      }
    }
  }
}

// Unknown suite, credential, extension and proposal types in capabilities neither stop building
// nor fail validation.
TEST(KeyPackage, UnknownValuesInCapabilitiesAreIgnored) {
  // Another implementation may list GREASE values; a GREASE credential type beside basic
  // does not make the basic credential unannounced.
  auto signer = new_signer();
  mls::KeyPackageOptions options;
  options.capabilities.cipher_suites.push_back(mls::CipherSuite{0x0a0a});
  options.capabilities.credentials = {mls::CredentialType{0x1a1a}, mls::CredentialType::basic};
  options.capabilities.extensions = {mls::ExtensionType{0x2a2a}};
  options.capabilities.proposals = {mls::ProposalType{0x3a3a}};
  auto kp = mls::build_key_package(basic("alice"), signer, options);
  ASSERT_TRUE(kp);
  EXPECT_TRUE(mls::validate_key_package(kp->key_package));
}

}  // namespace
