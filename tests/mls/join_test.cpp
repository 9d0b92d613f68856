// Joining from a Welcome: which key package it finds, what becomes of the package, and the
// Welcomes that cannot be joined.
#include <functional>

#include "group_fixture.h"
#include "mls/welcome.h"

namespace group_testing {
namespace {

using mls::ErrorKind;

mls::ErrorKind join_error(Client& c, const mls::MLSMessage& welcome,
                          mls::GroupConfig config = profile()) {
  auto r = c.join(welcome, config);
  EXPECT_FALSE(r);
  return r ? ErrorKind::InvalidValue : r.error().kind;
}

// One key package of bob's, added by alice and by carl to a group of each.
struct TwoWelcomes {
  explicit TwoWelcomes(bool last_resort) : kp(bob.key_package(last_resort)) {}
  Client alice{"alice"}, carl{"carl"}, bob{"bob"};
  mls::KeyPackage kp;
  mls::Group a = alice.create();
  mls::Group c = carl.create();
  mls::CommitOutput from_alice = add(alice, a, {kp});
  mls::CommitOutput from_carl = add(carl, c, {kp});
};

TEST(Join, OrdinaryKeyPackageServesOnce) {
  TwoWelcomes w(false);
  ASSERT_TRUE(w.bob.join(*w.from_alice.welcome));
  EXPECT_EQ(join_error(w.bob, *w.from_carl.welcome), ErrorKind::NoMatchingKeyPackage);
}

// Staging reads the storage and joining writes it: what changed in between counts.
TEST(Join, WhatWasJoinedSinceStagingIsNotJoinedAgain) {
  for (bool last_resort : {false, true}) {
    SCOPED_TRACE(last_resort ? "last resort" : "ordinary");
    TwoWelcomes w(last_resort);
    auto& [alice, carl, bob, kp, a, c, from_alice, from_carl] = w;
    auto stage = [&storage = bob.storage](const mls::MLSMessage& welcome) {
      auto staged =
          mls::Group::stage_welcome(storage, profile(), std::get<mls::Welcome>(welcome.body));
      EXPECT_TRUE(staged) << staged.error().to_string();
      return std::move(staged).value();
    };
    mls::StagedWelcome alice_1 = stage(*from_alice.welcome);
    mls::StagedWelcome alice_2 = stage(*from_alice.welcome);
    mls::StagedWelcome carl_1 = stage(*from_carl.welcome);
    auto b = std::move(alice_1).into_group(bob.storage);
    ASSERT_TRUE(b);
    mls::MLSMessage m = send(alice, a, "x");
    EXPECT_EQ(read(bob, *b, m), "x");

    auto again = std::move(alice_2).into_group(bob.storage);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::InvalidWelcome);
    auto other = std::move(carl_1).into_group(bob.storage);
    EXPECT_EQ(other.has_value(), last_resort);
    if (!other) {
      EXPECT_EQ(other.error().kind, ErrorKind::NoMatchingKeyPackage);
    }

    // The group joined first is the one stored: the key it consumed stays consumed.
    auto stored = mls::Group::load(bob.storage, a.group_id());
    ASSERT_TRUE(stored);
    EXPECT_EQ(error_of(stored->process_message(bob.storage, m)), ErrorKind::KeyConsumed);
  }
}

TEST(Join, LastResortKeyPackageServesEveryWelcome) {
  TwoWelcomes w(true);
  auto& [alice, carl, bob, kp, a, c, from_alice, from_carl] = w;
  auto b1 = bob.join(*from_alice.welcome);
  auto b2 = bob.join(*from_carl.welcome);
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(read(bob, *b1, send(alice, a, "a")), "a");
  EXPECT_EQ(read(bob, *b2, send(carl, c, "c")), "c");
  // But one group is joined once, until its state is deleted.
  EXPECT_EQ(join_error(bob, *from_alice.welcome), ErrorKind::InvalidWelcome);
  ASSERT_TRUE(mls::Group::delete_state(bob.storage, a.group_id()));
  EXPECT_EQ(mls::Group::load(bob.storage, a.group_id()).error().kind, ErrorKind::NoSuchGroup);
  EXPECT_TRUE(bob.join(*from_alice.welcome));
}

TEST(Join, WelcomeForAnotherClient) {
  Client alice("alice"), bob("bob"), eve("eve");
  mls::Group a = alice.create();
  auto out = add(alice, a, {bob.key_package()});
  EXPECT_EQ(join_error(eve, *out.welcome), ErrorKind::NoMatchingKeyPackage);
}

TEST(Join, TreeFromTheWelcomeOrGivenBesideIt) {
  mls::GroupConfig no_tree = profile();
  no_tree.ratchet_tree_in_welcome = false;
  Client alice("alice"), bob("bob");
  mls::Group a = alice.create(no_tree);
  auto out = add(alice, a, {bob.key_package()});
  const auto& welcome = std::get<mls::Welcome>(out.welcome->body);
  EXPECT_EQ(join_error(bob, *out.welcome), ErrorKind::InvalidWelcome);

  // A tree from elsewhere is checked as one inside the Welcome would be.
  mls::RatchetTreeNodes altered = a.state().tree.nodes();
  std::get<mls::LeafNode>(altered.at(0)->value).encryption_key[0] ^= 1;
  auto refused = mls::Group::stage_welcome(bob.storage, profile(), welcome, altered);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidTree);

  auto staged = mls::Group::stage_welcome(bob.storage, profile(), welcome, a.state().tree.nodes());
  ASSERT_TRUE(staged) << staged.error().to_string();
  auto b = std::move(*staged).into_group(bob.storage);
  ASSERT_TRUE(b);
  EXPECT_EQ(read(bob, *b, send(alice, a, "x")), "x");
}

TEST(Join, DamagedWelcomes) {
  Client alice("alice"), bob("bob");
  mls::Group a = alice.create();
  auto out = add(alice, a, {bob.key_package()});
  struct Case {
    const char* name;
    void (*spoil)(mls::Welcome&);
    ErrorKind kind;
  };
  const Case cases[] = {
      {"group info", [](mls::Welcome& w) { w.encrypted_group_info[3] ^= 1; },
       ErrorKind::DecryptionFailed},
      {"group secrets",
       [](mls::Welcome& w) { w.secrets[0].encrypted_group_secrets.ciphertext[0] ^= 1; },
       ErrorKind::DecryptionFailed},
      {"suite", [](mls::Welcome& w) { w.cipher_suite = mls::CipherSuite{2}; },
       ErrorKind::Unsupported},
  };
  for (const Case& c : cases) {
    mls::MLSMessage damaged = *out.welcome;
    c.spoil(std::get<mls::Welcome>(damaged.body));
    EXPECT_EQ(join_error(bob, damaged), c.kind) << c.name;
  }
  // None of them used the key package up.
  ASSERT_TRUE(bob.join(*out.welcome));
}

using Spoil = std::function<void(mls::GroupSecrets&, mls::GroupInfo&)>;

// `message` with the joiner's GroupSecrets and the GroupInfo changed by `spoil`, then the
// GroupInfo signed with `signer` and both sealed again as a committer would, so that the
// check under test is the one a joiner fails on.
mls::MLSMessage resealed(const mls::MLSMessage& message, Client& joiner,
                         const mls::SignatureKeyPair& signer, const Spoil& spoil) {
  mls::Welcome welcome = std::get<mls::Welcome>(message.body);
  mls::EncryptedGroupSecrets& entry = welcome.secrets.at(0);
  auto bundle = joiner.storage.key_package_bundle(entry.new_member).value().value();
  auto secrets = mls::open_group_secrets(welcome, entry, bundle.init_private).value();
  auto info = mls::open_group_info(
                  welcome, mls::make_welcome_secret(secrets.joiner_secret, {}).value())
                  .value();
  spoil(secrets, info);
  EXPECT_TRUE(mls::sign_group_info(info, **signer.key()));
  auto welcome_secret = mls::make_welcome_secret(secrets.joiner_secret, {}).value();
  welcome.encrypted_group_info = mls::seal_group_info(info, welcome_secret).value();
  entry = mls::seal_group_secrets(entry.new_member, bundle.key_package.init_key,
                                  welcome.encrypted_group_info, secrets)
              .value();
  return {mls::ProtocolVersion::mls10, std::move(welcome)};
}

// Gives the GroupInfo the confirmation tag its context and joiner secret make, as a committer
// who meant them would: only the check under test then stands between them and a join.
void retag(const mls::GroupSecrets& secrets, mls::GroupInfo& info) {
  auto epoch = mls::epoch_secrets_from_joiner(secrets.joiner_secret, {},
                                              *mls::tls::encode(info.group_context));
  ASSERT_TRUE(epoch);
  info.confirmation_tag = mls::make_confirmation_tag(epoch->confirmation_key,
                                                     info.group_context.confirmed_transcript_hash);
}

// Each Welcome is resealed after its change, and retagged where the tag would refuse it
// first, so that only the check under test stands between it and a join.
TEST(Join, ResealedWelcomesAreRefusedForEachFault) {
  Client alice("alice"), bob("bob"), eve("eve");
  mls::Group a = alice.create();
  auto out = add(alice, a, {bob.key_package(true)});
  auto unchanged = [](mls::GroupSecrets&, mls::GroupInfo&) {};
  struct Case {
    const char* name;
    Spoil spoil;
    ErrorKind kind;
    const mls::SignatureKeyPair* signer;
  };
  const Case cases[] = {
      {"signed by a key not its signer's", unchanged, ErrorKind::InvalidSignature, &eve.signer},
      {"confirmation tag",
       [](mls::GroupSecrets&, mls::GroupInfo& i) { i.confirmation_tag[0] ^= 1; },
       ErrorKind::InvalidMac, &alice.signer},
      {"a group of another suite",
       [](mls::GroupSecrets& s, mls::GroupInfo& i) {
         i.group_context.cipher_suite = mls::CipherSuite{3};
         retag(s, i);
       },
       ErrorKind::InvalidWelcome, &alice.signer},
      {"a group of another version",
       [](mls::GroupSecrets& s, mls::GroupInfo& i) {
         i.group_context.version = mls::ProtocolVersion{2};
         retag(s, i);
       },
       ErrorKind::InvalidWelcome, &alice.signer},
      {"a joiner secret of the wrong size",
       [](mls::GroupSecrets& s, mls::GroupInfo& i) {
         s.joiner_secret.pop_back();
         retag(s, i);
       },
       ErrorKind::InvalidWelcome, &alice.signer},
      {"a GroupInfo extension listed twice",
       [](mls::GroupSecrets&, mls::GroupInfo& i) { i.extensions.push_back(i.extensions.at(0)); },
       ErrorKind::InvalidWelcome, &alice.signer},
      {"a group context extension listed twice",
       [](mls::GroupSecrets& s, mls::GroupInfo& i) {
         const mls::Extension app_id{mls::ExtensionType::application_id, {}};
         i.group_context.extensions = {app_id, app_id};
         retag(s, i);
       },
       ErrorKind::InvalidWelcome, &alice.signer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_error(bob, resealed(*out.welcome, bob, *c.signer, c.spoil)), c.kind)
        << c.name;
  }
  // Sealed again unchanged, and with the tag a committer makes, the Welcome is joined.
  ASSERT_TRUE(bob.join(resealed(*out.welcome, bob, alice.signer, unchanged)));
  ASSERT_TRUE(mls::Group::delete_state(bob.storage, a.group_id()));
  ASSERT_TRUE(bob.join(resealed(*out.welcome, bob, alice.signer, retag)));
}

}  // namespace
}  // namespace group_testing
