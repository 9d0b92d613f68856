// The storage of key-package bundles and group states: round trips, the records a write
// touches, and how an absent group differs from a failure.
#include <gtest/gtest.h>

#include "mls/key_package.h"
#include "mls/primitives.h"
#include "mls/storage.h"

#include "group_fixture.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
using mls::RatchetType;

// A fixture whose storage is opened anew in SetUp before each test, so every test starts from what
// group_testing::open_storage returns rather than from another test's records.
class GroupStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    storage.emplace(group_testing::open_storage());
  }

  // Each call generates a fresh Ed25519 key pair, so every bundle has its own signature key. The
  // capabilities list the last-resort extension whether or not last_resort is set, and only the
  // options' flag differs between the two kinds of bundle.
  mls::KeyPackageBundle bundle(bool last_resort = false) {
    auto made = mls::primitives::ed25519_generate();
    mls::SignatureKeyPair signer{std::move(made->private_key), std::move(made->public_key)};
    mls::KeyPackageOptions options;
    options.last_resort = last_resort;
    options.capabilities.extensions = {mls::kLastResortExtension};
    auto b = mls::build_key_package({mls::Credential::Basic{{'a', 'l', 'i'}}}, signer, options);
    EXPECT_TRUE(b);
    return std::move(b).value();
  }

  // A state with something in every field, its secret trees part consumed.
  static mls::GroupState state(Bytes group_id) {
    // Each byte field is filled with a different value, from 1 up to 21. A field dropped, swapped
    // with another or reset on its way through storage then compares unequal on reading.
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
    // Three nodes, leaf, blank parent, leaf, make a tree of two leaves. This matches the width of
    // 2 given to the secret tree below, and it is the width the damaged-records test changes to 4.
    s.tree = *mls::RatchetTree::from_nodes({mls::Node{leaf}, std::nullopt, mls::Node{leaf}});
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
    // The sender ratchet window passed here is the same pair as config.sender_ratchet, so the
    // restored tree can be compared with one built from the stored config.
    s.secret_tree = mls::SecretTree(mls::SecretBytes(32, 17), 2, {1000, 5000});
    EXPECT_TRUE(s.secret_tree.take(1, RatchetType::application, 4));  // keeps 0..3
    // Leaf 0's handshake ratchet is moved one step, so the stored state is not the tree's start
    // and a reload that rebuilt it from the root secret would give a different next key.
    EXPECT_TRUE(s.secret_tree.next(0, RatchetType::handshake));
    // The past epoch 6 has its own secret tree of two leaves and one member record. A round trip
    // therefore covers a past epoch's secrets, tree and credentials as well as the current ones.
    mls::PastEpoch past{6, Bytes{1, 2, 3}, mls::SecretBytes(32, 18),
                        mls::SecretTree(mls::SecretBytes(32, 19), 2), {}};
    past.members.push_back({0, leaf.credential, leaf.signature_key});
    s.past_epochs.push_back(std::move(past));
    s.resumption_psks.emplace_back(6, mls::SecretBytes(32, 20));
    // One pending proposal, a Remove of leaf 1 sent by member 0, so the proposal list is not empty
    // when stored.
    s.proposals.push_back({Bytes(32, 21), {mls::Remove{1}}, {mls::Sender::Member{0}}});
    return s;
  }

  // This is an optional because the storage is only built in SetUp.
  std::optional<mls::SqliteStorage> storage;
};

// A read returns a result holding an optional: the outer value says whether the read worked, the
// inner one whether a bundle is stored under that reference.
TEST_F(GroupStorage, KeyPackageBundlesRoundTripUnderTheirReference) {
  auto b = bundle();
  ASSERT_TRUE(storage->write_key_package_bundle(b));
  auto back = storage->key_package_bundle(b.ref);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->key_package, b.key_package);
  EXPECT_EQ((*back)->ref, b.ref);
  EXPECT_EQ((*back)->init_private, b.init_private);
  EXPECT_EQ((*back)->encryption_private, b.encryption_private);

  ASSERT_TRUE(storage->delete_key_package_bundle(b.ref));
  back = storage->key_package_bundle(b.ref);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->has_value());
  // Deleting a reference that is no longer stored still succeeds, so deletions can be repeated.
  EXPECT_TRUE(storage->delete_key_package_bundle(b.ref));
}

TEST_F(GroupStorage, GroupStateRoundTripsWithItsRatchets) {
  // The pending commit is a full state of its own, one epoch ahead at 8, so the round trip must
  // store and restore a nested state beside the outer one.
  mls::GroupState s = state({0xaa, 0xbb});
  auto pending = state({0xaa, 0xbb});
  pending.context.epoch = 8;
  s.pending_commit = std::make_shared<const mls::GroupState>(std::move(pending));
  ASSERT_TRUE(storage->write_group(s));

  auto back = storage->group(Bytes{0xaa, 0xbb});
  // The error text goes with the failure so a broken read shows why.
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
    // In state(), leaf 1 took generation 4 and kept 0..3. Generation 2 is kept and serves once,
    // generation 4 is already used, and 2 is refused the second time. The same three answers from
    // both trees show the kept set and the used ones were both stored.
    auto late = tree->take(1, RatchetType::application, 2);
    ASSERT_TRUE(late);
    EXPECT_FALSE(tree->take(1, RatchetType::application, 4));
    EXPECT_FALSE(tree->take(1, RatchetType::application, 2));
  }
  // Both trees moved leaf 0's handshake ratchet once before storing, so each now gives generation
  // 1. Equal keys mean the restored ratchet continues where the stored one stopped.
  EXPECT_EQ(s.secret_tree.next(0, RatchetType::handshake)->key,
            back->secret_tree.next(0, RatchetType::handshake)->key);
  // The past epoch's tree was never advanced, so both give its first application key for leaf 1.
  EXPECT_EQ(s.past_epochs[0].secret_tree.next(1, RatchetType::application)->key,
            back->past_epochs[0].secret_tree.next(1, RatchetType::application)->key);
}

// A write of only the ratchets part stores the secret trees and nothing else. The epoch set to 99
// on the copy must not reach storage, while the ratchet step must.
TEST_F(GroupStorage, RatchetWritesLeaveTheRestAlone) {
  mls::GroupState s = state({0x01});
  ASSERT_TRUE(storage->write_group(s));
  // A copy, so s keeps the ratchet as written first and can be moved by hand to where the stored
  // one should be.
  mls::GroupState changed = s;
  changed.context.epoch = 99;
  ASSERT_TRUE(changed.secret_tree.next(1, RatchetType::application));
  ASSERT_TRUE(storage->write_group(changed, mls::SqliteStorage::GroupPart::ratchets));

  auto back = storage->group(Bytes{0x01});
  ASSERT_TRUE(back);
  EXPECT_EQ(back->context.epoch, 7u);
  // ... but the ratchet moved.
  ASSERT_TRUE(s.secret_tree.next(1, RatchetType::application));
  EXPECT_EQ(back->secret_tree.next(1, RatchetType::application)->key,
            s.secret_tree.next(1, RatchetType::application)->key);
}

// The third argument of write_joined_group decides whether the bundle named by the reference is
// deleted with the same write. Passing true removes the used bundle, and passing false keeps the
// other. Both groups are stored either way.
TEST_F(GroupStorage, JoiningDeletesTheUsedBundleOnlyWhenAsked) {
  auto used = bundle();
  auto kept = bundle(true);
  ASSERT_TRUE(storage->write_key_package_bundle(used));
  ASSERT_TRUE(storage->write_key_package_bundle(kept));
  ASSERT_TRUE(storage->write_joined_group(state({1}), used.ref, true));
  ASSERT_TRUE(storage->write_joined_group(state({2}), kept.ref, false));
  EXPECT_FALSE(storage->key_package_bundle(used.ref)->has_value());
  EXPECT_TRUE(storage->key_package_bundle(kept.ref)->has_value());
  EXPECT_TRUE(storage->group(Bytes{1}));
  EXPECT_TRUE(storage->group(Bytes{2}));
}

// An absent group is reported as NoSuchGroup, which differs from the StorageError that the
// damaged-records test expects. Deleting a group that is already gone still succeeds.
TEST_F(GroupStorage, AbsentGroupIsNotAFailure) {
  auto none = storage->group(Bytes{0x42});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::NoSuchGroup);

  ASSERT_TRUE(storage->write_group(state({0x42})));
  ASSERT_TRUE(storage->delete_group(Bytes{0x42}));
  EXPECT_EQ(storage->group(Bytes{0x42}).error().kind, ErrorKind::NoSuchGroup);
  EXPECT_TRUE(storage->delete_group(Bytes{0x42}));
}

// Each case damages the stored records of group 0x42 with SQL. The read must then fail as a
// storage error, not as an absent group and not as a success built from the damaged data. Records
// are told apart by label: group_state holds the main record and group_ratchets the secret trees.
TEST_F(GroupStorage, DamagedRecordsAreFailures) {
  struct Case {
    const char* name;
    const char* sql;
    // The group id to read after the damage. It is 0x42 except in the case that moves the records
    // to key 0x43.
    uint8_t read = 0x42;
  };
  // In the width case, the stored tree has two leaves and is told it has 4. The past-epoch cases
  // make the ratchet record disagree with the past epochs held in the main record: a wrong epoch
  // number, none at all, or one more than it holds.
  const Case cases[] = {
      {"main record not JSON",
       "UPDATE mls_records SET value = x'7b' WHERE label = 'group_state'"},
      {"a field missing",
       "UPDATE mls_records SET value = json_remove(value, '$.init_secret')"
       " WHERE label = 'group_state'"},
      {"ratchets missing", "DELETE FROM mls_records WHERE label = 'group_ratchets'"},
      {"secret tree of the wrong width",
       "UPDATE mls_records SET value = json_set(value, '$.secret_tree.n_leaves', 4)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets for another past epoch",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs[0].epoch', 99)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets without a past epoch",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs', json('[]'))"
       " WHERE label = 'group_ratchets'"},
      // A key kept for a late message of a generation the ratchet has not reached (it is at 5)
      // would serve a generation twice.
      {"kept ratchet key at the ratchet's next generation",
       "UPDATE mls_records SET value = json_set(value,"
       " '$.secret_tree.leaves[1].application.skipped[3].generation', 5)"
       " WHERE label = 'group_ratchets'"},
      {"ratchets for one past epoch more",
       "UPDATE mls_records SET value = json_set(value, '$.past_epochs[1]',"
       " json_extract(value, '$.past_epochs[0]')) WHERE label = 'group_ratchets'"},
      {"stored under another id", "UPDATE mls_records SET key = x'43' WHERE key = x'42'", 0x43},
  };
  for (const Case& c : cases) {
    // Both ids are cleared first, because deleting an absent group succeeds. Each case then starts
    // from a single fresh write of 0x42, even after the previous case moved the records to 0x43.
    ASSERT_TRUE(storage->delete_group(Bytes{0x42}));
    ASSERT_TRUE(storage->delete_group(Bytes{0x43}));
    ASSERT_TRUE(storage->write_group(state({0x42})));
    ASSERT_TRUE(storage->db().exec(c.sql)) << c.name;
    // The JSON functions answer text, and a record read as text fails whatever it holds: the
    // records go back to blobs, so that what fails is the check of the damage itself.
    ASSERT_TRUE(storage->db().exec(
        "UPDATE mls_records SET value = CAST(value AS BLOB) WHERE typeof(value) = 'text'"));
    // In the moved-records case, reading 0x43 finds records written for group 0x42, and this must
    // fail too.
    auto r = storage->group(Bytes{c.read});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, ErrorKind::StorageError) << c.name;
  }
}

}  // namespace
