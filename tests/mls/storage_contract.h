// The contract of mls::Storage, as typed tests that every storage passes: round trips of each
// kind of record, what a ratchets write touches, the checks of a join, absence against
// failure. A storage's test file instantiates them with a factory:
//
//   struct Factory { static std::unique_ptr<mls::Storage> make(); };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Name, StorageContract, Factory);
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "mls/key_package.h"
#include "mls/primitives.h"
#include "mls/storage.h"

namespace storage_testing {

using mls::Bytes;
using mls::ErrorKind;
using mls::RatchetType;
using GroupPart = mls::Storage::GroupPart;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
inline mls::SignatureKeyPair new_pair() {
  auto made = mls::primitives::ed25519_generate();
  EXPECT_TRUE(made);
  return {std::move(made->private_key), std::move(made->public_key)};
}

inline mls::KeyPackageBundle bundle(bool last_resort = false) {
  mls::KeyPackageOptions options;
  options.last_resort = last_resort;
  options.capabilities.extensions = {mls::kLastResortExtension};
  // Each call makes a new signature pair, so bundles from separate calls differ.
  auto b = mls::build_key_package({mls::Credential::Basic{{'a', 'l', 'i'}}}, new_pair(), options);
  EXPECT_TRUE(b);
  return std::move(b).value();
}

// A state with something in every field, its secret trees part consumed.
inline mls::GroupState full_state(Bytes group_id) {
  mls::GroupState s;
  s.config.padding_block = 64;
  s.config.past_epochs_kept = 5;
  s.config.incoming = mls::GroupConfig::Incoming::any;
  s.config.sender_ratchet = {1000, 5000};
  s.config.ratchet_tree_in_welcome = true;
  s.config.max_leaf_lifetime = 86'400;
  s.context.group_id = std::move(group_id);
  s.context.epoch = 7;
  s.context.tree_hash = Bytes(32, 1);
  s.context.confirmed_transcript_hash = Bytes(32, 2);
  s.context.extensions = {{mls::ExtensionType{0xff01}, {9}}};
  mls::LeafNode leaf;
  leaf.encryption_key = Bytes(32, 3);
  leaf.signature_key = Bytes(32, 4);
  leaf.credential = {mls::Credential::Basic{{'b', 'o', 'b'}}};
  leaf.source = mls::LeafNode::CommitSource{Bytes(32, 5)};
  leaf.signature = Bytes(64, 6);
  // The same leaf fills both slots. from_nodes accepts this, as the ratchet-tree tests with
  // repeated keys show.
  s.tree = *mls::RatchetTree::from_nodes({mls::Node{leaf}, std::nullopt, mls::Node{leaf}});
  // Node 1 is the parent of the two leaves, and leaf 1 holds a path key for it.
  s.tree_private.leaf = 1;
  s.tree_private.leaf_key = mls::SecretBytes(32, 7);
  s.tree_private.path_keys[1] = mls::SecretBytes(32, 8);
  s.interim_transcript_hash = Bytes(32, 9);
  s.confirmation_tag = Bytes(32, 10);
  s.init_secret = mls::SecretBytes(32, 11);
  s.sender_data_secret = mls::SecretBytes(32, 12);
  s.exporter_secret = mls::SecretBytes(32, 13);
  s.membership_key = mls::SecretBytes(32, 14);
  s.epoch_authenticator = mls::SecretBytes(32, 15);
  s.resumption_psk = mls::SecretBytes(32, 16);
  // Two leaves, a tolerance of 1000 and a maximum distance of 5000.
  s.secret_tree = mls::SecretTree(mls::SecretBytes(32, 17), 2, {1000, 5000});
  EXPECT_TRUE(s.secret_tree.take(1, RatchetType::application, 4));  // keeps 0..3
  // Moves leaf 0's handshake ratchet on to generation 1, so the stored ratchets differ from new
  // ones on both leaves.
  EXPECT_TRUE(s.secret_tree.next(0, RatchetType::handshake));
  mls::PastEpoch past{6, Bytes{1, 2, 3}, mls::SecretBytes(32, 18),
                      mls::SecretTree(mls::SecretBytes(32, 19), 2), {}};
  // One past epoch, one resumption secret and one proposal give each list a single entry for the
  // round trips to compare.
  past.members.push_back({0, leaf.credential, leaf.signature_key});
  s.past_epochs.push_back(std::move(past));
  s.resumption_psks.emplace_back(6, mls::SecretBytes(32, 20));
  s.proposals.push_back({Bytes(32, 21), {mls::Remove{1}}, {mls::Sender::Member{0}}});
  return s;
}

template <class Factory>
class StorageContract : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so every test starts on a storage of its own.
  std::unique_ptr<mls::Storage> storage = Factory::make();
};

// The tests are declared here, registered at the end of this header and instantiated by each
// storage's test file.
TYPED_TEST_SUITE_P(StorageContract);

TYPED_TEST_P(StorageContract, SignatureKeyPairsAreKeptUnderTheirPublicKey) {
  mls::Storage& storage = *this->storage;
  mls::SignatureKeyPair a = new_pair();
  mls::SignatureKeyPair b = new_pair();
  ASSERT_TRUE(storage.write_signature_key_pair(a));
  ASSERT_TRUE(storage.write_signature_key_pair(b));

  auto read = storage.signature_key_pair(a.public_key);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->private_key, a.private_key);
  EXPECT_EQ((*read)->public_key, a.public_key);
  EXPECT_EQ((*read)->scheme, 0x0807);

  // Deleting a key pair that is already gone still succeeds.
  ASSERT_TRUE(storage.delete_signature_key_pair(a.public_key));
  ASSERT_TRUE(storage.delete_signature_key_pair(a.public_key));
  // Absence reads as success holding an empty optional, not as an error.
  auto gone = storage.signature_key_pair(a.public_key);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  // Deleting one pair leaves the other.
  auto kept = storage.signature_key_pair(b.public_key);
  ASSERT_TRUE(kept && *kept);
}

TYPED_TEST_P(StorageContract, KeyPackageBundlesRoundTripUnderTheirReference) {
  mls::Storage& storage = *this->storage;
  auto b = bundle();
  ASSERT_TRUE(storage.write_key_package_bundle(b));
  auto back = storage.key_package_bundle(b.ref);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->key_package, b.key_package);
  EXPECT_EQ((*back)->ref, b.ref);
  EXPECT_EQ((*back)->init_private, b.init_private);
  EXPECT_EQ((*back)->encryption_private, b.encryption_private);

  // After deletion, the read succeeds but holds nothing, and a second delete succeeds.
  ASSERT_TRUE(storage.delete_key_package_bundle(b.ref));
  back = storage.key_package_bundle(b.ref);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_value());
  EXPECT_TRUE(storage.delete_key_package_bundle(b.ref));
}

TYPED_TEST_P(StorageContract, GroupStateRoundTripsWithItsRatchets) {
  mls::Storage& storage = *this->storage;
  mls::GroupState s = full_state({0xaa, 0xbb});
  // The pending state is marked with epoch 8, so it cannot be mistaken for the current state's
  // epoch 7.
  auto pending = full_state({0xaa, 0xbb});
  pending.context.epoch = 8;
  s.pending_commit = std::make_shared<const mls::GroupState>(std::move(pending));
  ASSERT_TRUE(storage.write_group(s, GroupPart::whole));

  auto back = storage.group(Bytes{0xaa, 0xbb});
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->config, s.config);
  EXPECT_EQ(back->context, s.context);
  EXPECT_EQ(back->tree, s.tree);
  EXPECT_EQ(back->tree_private, s.tree_private);
  EXPECT_EQ(back->init_secret, s.init_secret);
  EXPECT_EQ(back->resumption_psk, s.resumption_psk);
  EXPECT_EQ(back->resumption_psks, s.resumption_psks);
  ASSERT_EQ(back->proposals.size(), 1u);
  EXPECT_EQ(back->proposals[0].proposal, s.proposals[0].proposal);
  ASSERT_EQ(back->past_epochs.size(), 1u);
  EXPECT_EQ(back->past_epochs[0].members[0].credential, s.past_epochs[0].members[0].credential);
  ASSERT_TRUE(back->pending_commit);
  EXPECT_EQ(back->pending_commit->context.epoch, 8u);

  // The restored ratchets go on where the stored ones stopped: kept keys serve once, used
  // ones never again, and the next keys are the same on both.
  for (auto* tree : {&s.secret_tree, &back->secret_tree}) {
    // Generation 2 is one of the kept late keys 0 to 3. Generation 4 was used in full_state, and 2
    // has just been taken. Both states run the same steps, so they end alike.
    auto late = tree->take(1, RatchetType::application, 2);
    ASSERT_TRUE(late);
    EXPECT_FALSE(tree->take(1, RatchetType::application, 4));
    EXPECT_FALSE(tree->take(1, RatchetType::application, 2));
  }
  // Both handshake ratchets of leaf 0 stand at generation 1, so they must give the same next key.
  EXPECT_EQ(s.secret_tree.next(0, RatchetType::handshake)->key,
            back->secret_tree.next(0, RatchetType::handshake)->key);
  // The past epoch's ratchets were never used, so both give leaf 1's first key.
  EXPECT_EQ(s.past_epochs[0].secret_tree.next(1, RatchetType::application)->key,
            back->past_epochs[0].secret_tree.next(1, RatchetType::application)->key);

  // What was read is a copy: the key consumed above is still in the storage.
  auto again = storage.group(Bytes{0xaa, 0xbb});
  ASSERT_TRUE(again);
  // Generation 2 was consumed only in the copy read earlier, so the stored state still serves it.
  EXPECT_TRUE(again->secret_tree.take(1, RatchetType::application, 2));
}

TYPED_TEST_P(StorageContract, RatchetWritesLeaveTheRestAlone) {
  mls::Storage& storage = *this->storage;
  mls::GroupState s = full_state({0x01});
  ASSERT_TRUE(storage.write_group(s, GroupPart::whole));
  mls::GroupState changed = s;
  // The epoch change must not reach storage, because only the ratchets are written.
  changed.context.epoch = 99;
  // Uses generation 5 of leaf 1, the one after the 4 taken in full_state.
  ASSERT_TRUE(changed.secret_tree.next(1, RatchetType::application));
  ASSERT_TRUE(storage.write_group(changed, GroupPart::ratchets));

  auto back = storage.group(Bytes{0x01});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->context.epoch, 7u);
  // ... but the ratchet moved.
  ASSERT_TRUE(s.secret_tree.next(1, RatchetType::application));
  EXPECT_EQ(back->secret_tree.next(1, RatchetType::application)->key,
            s.secret_tree.next(1, RatchetType::application)->key);

  // Ratchets of a state whose past epochs are not the stored ones pair secrets with no epoch.
  changed.past_epochs.clear();
  // The stored past epoch has no match among these ratchets, so the next read fails as a storage
  // error rather than mixing them.
  ASSERT_TRUE(storage.write_group(changed, GroupPart::ratchets));
  auto mixed = storage.group(Bytes{0x01});
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind, ErrorKind::StorageError);
}

TYPED_TEST_P(StorageContract, RatchetsAloneNeverMakeAGroup) {
  mls::Storage& storage = *this->storage;
  // Ratchets are written only for a stored group; this write creates none.
  auto r = storage.write_group(full_state({0x02}), GroupPart::ratchets);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::NoSuchGroup);
  EXPECT_FALSE(*storage.has_group(Bytes{0x02}));
}

TYPED_TEST_P(StorageContract, JoiningDeletesTheUsedBundleOnlyWhenAsked) {
  mls::Storage& storage = *this->storage;
  auto used = bundle();
  auto kept = bundle(true);
  ASSERT_TRUE(storage.write_key_package_bundle(used));
  ASSERT_TRUE(storage.write_key_package_bundle(kept));
  // The first join deletes the bundle it used; the second, with false, keeps its last-resort
  // bundle.
  ASSERT_TRUE(storage.write_joined_group(full_state({1}), used.ref, true));
  ASSERT_TRUE(storage.write_joined_group(full_state({2}), kept.ref, false));
  EXPECT_FALSE(storage.key_package_bundle(used.ref)->has_value());
  EXPECT_TRUE(storage.key_package_bundle(kept.ref)->has_value());
  EXPECT_TRUE(storage.group(Bytes{1}));
  EXPECT_TRUE(storage.group(Bytes{2}));
}

TYPED_TEST_P(StorageContract, AJoinRefusedWritesNothing) {
  mls::Storage& storage = *this->storage;
  auto b = bundle();
  ASSERT_TRUE(storage.write_key_package_bundle(b));
  ASSERT_TRUE(storage.write_group(full_state({1}), GroupPart::whole));

  // A group joined already: its state and the bundle stay as they were.
  mls::GroupState again = full_state({1});
  // Epoch 50 would show if the refused join had overwritten the stored group.
  again.context.epoch = 50;
  auto joined = storage.write_joined_group(again, b.ref, true);
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, ErrorKind::InvalidWelcome);
  EXPECT_EQ(storage.group(Bytes{1})->context.epoch, 7u);
  EXPECT_TRUE(storage.key_package_bundle(b.ref)->has_value());

  // A bundle another Welcome used: no group.
  ASSERT_TRUE(storage.delete_key_package_bundle(b.ref));
  // The bundle is gone, so the join finds no key package and writes no group.
  auto used = storage.write_joined_group(full_state({2}), b.ref, true);
  ASSERT_FALSE(used);
  EXPECT_EQ(used.error().kind, ErrorKind::NoMatchingKeyPackage);
  EXPECT_FALSE(*storage.has_group(Bytes{2}));
}

TYPED_TEST_P(StorageContract, AbsentGroupIsNotAFailure) {
  mls::Storage& storage = *this->storage;
  // Reading an absent group fails with NoSuchGroup, while has_group succeeds and reports false.
  auto none = storage.group(Bytes{0x42});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NoSuchGroup);
  EXPECT_FALSE(*storage.has_group(Bytes{0x42}));

  ASSERT_TRUE(storage.write_group(full_state({0x42}), GroupPart::whole));
  EXPECT_TRUE(*storage.has_group(Bytes{0x42}));
  ASSERT_TRUE(storage.delete_group(Bytes{0x42}));
  EXPECT_EQ(storage.group(Bytes{0x42}).error().kind, ErrorKind::NoSuchGroup);
  // Deleting a group that is already gone still succeeds.
  EXPECT_TRUE(storage.delete_group(Bytes{0x42}));
}

// Each TYPED_TEST_P above must be named here to run in the instantiated suites.
REGISTER_TYPED_TEST_SUITE_P(StorageContract, SignatureKeyPairsAreKeptUnderTheirPublicKey,
                            KeyPackageBundlesRoundTripUnderTheirReference,
                            GroupStateRoundTripsWithItsRatchets, RatchetWritesLeaveTheRestAlone,
                            RatchetsAloneNeverMakeAGroup, JoiningDeletesTheUsedBundleOnlyWhenAsked,
                            AJoinRefusedWritesNothing, AbsentGroupIsNotAFailure);

}  // namespace storage_testing
