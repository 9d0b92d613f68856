// The sender ratchets' windows: out-of-order keys within the tolerance, replays and keys
// too old or too far ahead refused, and keys given back after a failed decryption.
#include "mls/secret_tree.h"

#include <gtest/gtest.h>

namespace {

using mls::ErrorKind;
using mls::RatchetType;
using mls::SecretTree;

SecretTree make_tree(uint32_t tolerance, uint32_t distance) {
  return SecretTree(mls::SecretBytes(32, 0x11), 4, {tolerance, distance});
}

TEST(SecretTree, ReceiverKeysMatchSenderKeys) {
  SecretTree sender = make_tree(5, 1000);
  SecretTree receiver = make_tree(5, 1000);
  for (uint32_t g = 0; g < 3; ++g) {
    auto sent = sender.next(2, RatchetType::application);
    auto got = receiver.take(2, RatchetType::application, g);
    ASSERT_TRUE(sent && got);
    EXPECT_EQ(sent->generation, g);
    EXPECT_EQ(sent->key, got->key);
    EXPECT_EQ(sent->nonce, got->nonce);
  }
  // The two ratchets of a leaf, and the ratchets of two leaves, are unrelated.
  auto hs = receiver.take(2, RatchetType::handshake, 0);
  auto other = receiver.take(3, RatchetType::application, 0);
  auto first = make_tree(5, 1000).take(2, RatchetType::application, 0);
  ASSERT_TRUE(hs && other && first);
  EXPECT_NE(hs->key, first->key);
  EXPECT_NE(other->key, first->key);
}

TEST(SecretTree, GenerationWindows) {
  // Each case takes the generations of `before` in order, then `generation`.
  struct Case {
    const char* what;
    std::vector<uint32_t> before;
    uint32_t generation;
    std::optional<ErrorKind> error;
  } cases[] = {
      {"late message within the tolerance", {10}, 8, std::nullopt},
      {"late message at the tolerance's edge", {10}, 5, std::nullopt},
      {"late message past the tolerance", {10}, 4, ErrorKind::KeyConsumed},
      {"replay of the newest", {3}, 3, ErrorKind::KeyConsumed},
      {"replay of a late message", {10, 7}, 7, ErrorKind::KeyConsumed},
      {"jump of the maximum distance", {}, 100, std::nullopt},
      {"jump past the maximum distance", {}, 101, ErrorKind::GenerationTooFar},
      {"distance counted from the next generation", {50}, 151, std::nullopt},
      {"newer message pushes an old key out", {6, 20}, 5, ErrorKind::KeyConsumed},
  };
  for (const auto& c : cases) {
    SecretTree tree = make_tree(5, 100);
    for (uint32_t g : c.before) ASSERT_TRUE(tree.take(1, RatchetType::application, g)) << c.what;
    auto key = tree.take(1, RatchetType::application, c.generation);
    if (c.error) {
      ASSERT_FALSE(key) << c.what;
      EXPECT_EQ(key.error().kind, *c.error) << c.what;
    } else {
      ASSERT_TRUE(key) << c.what << ": " << key.error().to_string();
      EXPECT_EQ(key->generation, c.generation);
    }
  }
}

TEST(SecretTree, NoToleranceKeepsNoLateKeys) {
  SecretTree tree = make_tree(0, 100);
  ASSERT_TRUE(tree.take(0, RatchetType::handshake, 3));
  EXPECT_EQ(tree.take(0, RatchetType::handshake, 2).error().kind, ErrorKind::KeyConsumed);
}

TEST(SecretTree, RestoredKeyServesOnce) {
  SecretTree tree = make_tree(5, 100);
  auto key = tree.take(0, RatchetType::application, 2);
  ASSERT_TRUE(key);
  tree.restore(0, RatchetType::application, *key);
  auto again = tree.take(0, RatchetType::application, 2);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key, key->key);
  EXPECT_FALSE(tree.take(0, RatchetType::application, 2));

  // A key given back after it left the window is dropped.
  auto old = tree.take(0, RatchetType::application, 3);
  ASSERT_TRUE(old);
  ASSERT_TRUE(tree.take(0, RatchetType::application, 50));
  tree.restore(0, RatchetType::application, *old);
  EXPECT_FALSE(tree.take(0, RatchetType::application, 3));
}

// Forward secrecy within the epoch: what one sender's keys were derived from is gone from the
// tree (and from what is stored of it), while the other senders' shares stay derivable.
TEST(SecretTree, DerivingALeafDeletesTheSecretsAboveIt) {
  SecretTree tree = make_tree(5, 100);
  ASSERT_TRUE(tree.take(0, RatchetType::application, 0));
  // Nodes of a four-leaf tree: leaves 0, 2, 4, 6; parents 1 and 5; root 3.
  const auto snapshot = tree.snapshot();
  for (uint32_t gone : {0u, 1u, 3u}) EXPECT_TRUE(snapshot.nodes[gone].empty()) << gone;
  for (uint32_t kept : {2u, 5u}) EXPECT_EQ(snapshot.nodes[kept].size(), 32u) << kept;
  for (uint32_t never : {4u, 6u}) EXPECT_TRUE(snapshot.nodes[never].empty()) << never;
  ASSERT_TRUE(snapshot.leaves[0]);
  EXPECT_EQ(snapshot.leaves[0]->application.next_generation, 1u);
  // Each other leaf still gets its keys.
  for (uint32_t leaf : {1u, 2u, 3u}) EXPECT_TRUE(tree.next(leaf, RatchetType::handshake)) << leaf;
}

TEST(SecretTree, RefusesLeavesOutsideTheTree) {
  SecretTree tree = make_tree(5, 100);
  EXPECT_EQ(tree.take(4, RatchetType::application, 0).error().kind, ErrorKind::InvalidValue);
  EXPECT_EQ(tree.next(4, RatchetType::handshake).error().kind, ErrorKind::InvalidValue);
  // Three leaves make a tree of four: leaf 3 exists, blank or not.
  EXPECT_EQ(SecretTree(mls::SecretBytes(32, 1), 3).leaf_count(), 4u);
}

}  // namespace
