// TreeKEM across epochs of a simulated group (adds with and without a path, removes,
// updates, joins from a path secret), and the UpdatePaths a member must refuse.
#include "mls/treekem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tree_fixture.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
using tree_fixture::Group;
using tree_fixture::Step;

TEST(TreeKem, MembersAgreeAcrossEpochs) {
  // Leaves in the comments: a=alice 0, b=bob 1, ... Each step is checked by the fixture:
  // one commit secret, one tree, private keys that match it, a tree a joiner accepts.
  const Step steps[] = {
      // Alone in the group: no one to encrypt to.
      {0, {}},
      // 8 leaves; the path's secrets reach the new members through their Welcomes only.
      {0, {"bob", "carol", "dave", "erin"}},
      // Bob's leaf and path are blanked: alice's path skips node 1.
      {0, {}, {1}},
      // Without a path frank stays unmerged at the set parents above him, nodes 3 and 7.
      {2, {"frank"}, {}, {}, false},
      // Erin's path goes over two empty copath subtrees and seals the root's secret to
      // node 3 and to frank, unmerged there.
      {4},
      // Dave's Update blanks his path; alice's path then reaches carol and dave one by one.
      {0, {}, {}, {3}},
      // Erin leaves, the tree halves, two members join on the right: the root's secret is
      // sealed to no one and reaches them through their Welcomes.
      {1, {"gwen", "hana"}, {4}},
      {5, {}, {0, 2}},
      {3, {"ivan"}, {4, 5}},
  };
  Group g("alice");
  for (const Step& step : steps) {
    SCOPED_TRACE("epoch " + std::to_string(g.context.epoch + 1));
    ASSERT_NO_FATAL_FAILURE(g.commit(step));
  }
  EXPECT_EQ(g.tree.leaf_count(), 4u);
  EXPECT_EQ(g.members.size(), 3u);
}

TEST(TreeKem, NewMembersGetThePathSecretOfTheSharedNode) {
  Group g("alice");
  ASSERT_NO_FATAL_FAILURE(g.commit({0, {"bob", "carol", "dave", "erin"}}));
  const mls::EncapResult& sent = *g.last;
  EXPECT_EQ(g.added_last, (std::vector<mls::LeafIndex>{1, 2, 3, 4}));
  // Alice's filtered direct path is nodes 1, 3 and 7; each joiner's secret is that of the
  // lowest of them above it, and the committer has none.
  const std::pair<mls::LeafIndex, mls::NodeIndex> shared[] = {{1, 1}, {2, 3}, {3, 3}, {4, 7}};
  for (auto [joiner, node] : shared) {
    const mls::SecretBytes* secret = sent.path_secret_for(joiner);
    ASSERT_NE(secret, nullptr) << joiner;
    auto at = std::ranges::find(sent.path_secrets, node, &mls::NodeSecret::node);
    ASSERT_NE(at, sent.path_secrets.end());
    EXPECT_EQ(*secret, at->secret) << joiner;
  }
  EXPECT_EQ(sent.path_secret_for(0), nullptr);
  // The new members were left out of every resolution: nothing was sealed to them.
  for (const mls::UpdatePathNode& n : sent.path.nodes) EXPECT_TRUE(n.encrypted_path_secret.empty());
}

TEST(TreeKem, PrivateStateMustMatchTheTree) {
  Group g("alice");
  ASSERT_NO_FATAL_FAILURE(g.commit({0, {"bob", "carol"}}));
  const auto& alice = g.members.at(0);
  const auto& carol = g.members.at(2);

  mls::TreeKemPrivate wrong_leaf = carol.state;
  wrong_leaf.leaf_key = alice.state.leaf_key;
  EXPECT_EQ(wrong_leaf.check(g.tree).error().kind, ErrorKind::InvalidTree);

  // A key for a parent that is not above the leaf breaks the tree invariant.
  mls::TreeKemPrivate foreign = carol.state;
  foreign.path_keys[1] = alice.state.path_keys.at(1);
  EXPECT_EQ(foreign.check(g.tree).error().kind, ErrorKind::InvalidTree);

  // A joiner handed the wrong path secret derives keys the tree does not hold.
  const mls::SecretBytes* right = g.last->path_secret_for(2);
  ASSERT_NE(right, nullptr);
  mls::SecretBytes wrong = *right;
  wrong[0] ^= 1;
  auto joined = mls::TreeKemPrivate::joined(g.tree, 2, carol.state.leaf_key, 0, &wrong);
  EXPECT_EQ(joined.error().kind, ErrorKind::InvalidTree);
  EXPECT_TRUE(mls::TreeKemPrivate::joined(g.tree, 2, carol.state.leaf_key, 0, right));

  // Blanking a parent drops its key.
  mls::RatchetTree removed = g.tree;
  removed.blank_leaf(1);
  mls::TreeKemPrivate pruned = alice.state;
  pruned.prune(removed);
  EXPECT_TRUE(pruned.path_keys.empty());
  EXPECT_TRUE(pruned.check(removed));
}

class RefusedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(g.commit({0, {"bob", "carol", "dave"}}));
    context = g.context;
    ++context.epoch;
    mls::RatchetTree committed = g.tree;
    mls::GroupContext sealed_under = context;
    auto signer = mls::primitives::Ed25519Key::from_private(alice().id.signature.private_key);
    ASSERT_TRUE(signer);
    auto enc = mls::encap(committed, 0, mls::LeafTemplate::from(*g.tree.leaf(0)), *signer,
                          sealed_under);
    ASSERT_TRUE(enc);
    path = enc->path;
    provisional = *mls::tls::encode(sealed_under);
  }

  const tree_fixture::Member& alice() const { return g.members.at(0); }

  // Carol's view of `tampered`, sent by alice.
  mls::Result<mls::DecapResult> take_in(const mls::UpdatePath& tampered) const {
    mls::RatchetTree tree = g.tree;
    mls::GroupContext ctx = context;
    return mls::decap(tree, 0, tampered, g.members.at(2).state, ctx);
  }

  void resign(mls::LeafNode& leaf) const {
    tree_fixture::sign(leaf, alice().id, g.context.group_id, 0);
  }

  Group g{"alice"};
  mls::GroupContext context;
  mls::UpdatePath path;
  Bytes provisional;
};

TEST_F(RefusedPath, EachBrokenRuleIsRefused) {
  ASSERT_TRUE(take_in(path));
  // Carol sits below node 5, the copath child of alice's second path node.
  struct Case {
    const char* what;
    std::function<void(mls::UpdatePath&)> tamper;
    ErrorKind kind;
    const char* says;  // part of the error's details, naming the rule
  } cases[] = {
      {"a path node missing", [](auto& p) { p.nodes.pop_back(); }, ErrorKind::InvalidTree,
       "filtered direct path"},
      {"a ciphertext missing", [](auto& p) { p.nodes[1].encrypted_path_secret.pop_back(); },
       ErrorKind::InvalidTree, "number of ciphertexts"},
      {"leaf signature altered", [](auto& p) { p.leaf_node.signature[0] ^= 1; },
       ErrorKind::InvalidSignature, "leaf 0"},
      {"leaf of another source",
       [&](auto& p) {
         p.leaf_node.source = mls::LeafNode::UpdateSource{};
         resign(p.leaf_node);
       },
       ErrorKind::InvalidLeafNode, "wrong source"},
      {"leaf keeping its old key",
       [&](auto& p) {
         p.leaf_node.encryption_key = g.tree.leaf(0)->encryption_key;
         resign(p.leaf_node);
       },
       ErrorKind::InvalidLeafNode, "keeps its encryption key"},
      {"leaf carrying another parent hash",
       [&](auto& p) {
         std::get<mls::LeafNode::CommitSource>(p.leaf_node.source).parent_hash[0] ^= 1;
         resign(p.leaf_node);
       },
       ErrorKind::InvalidTree, "wrong parent hash"},
      {"path key already in the tree",
       [&](auto& p) { p.nodes[0].encryption_key = *g.tree.encryption_key(2); },
       ErrorKind::InvalidTree, "reuses the key of node 2"},
      {"path key given twice",
       [](auto& p) { p.nodes[1].encryption_key = p.nodes[0].encryption_key; },
       ErrorKind::InvalidTree, "repeats a key"},
      {"ciphertext altered",
       [](auto& p) { p.nodes[1].encrypted_path_secret[0].ciphertext[0] ^= 1; },
       ErrorKind::DecryptionFailed, ""},
      {"a secret that does not give the path's keys",
       [&](auto& p) {
         Bytes carol = g.tree.leaf(2)->encryption_key;
         p.nodes[1].encrypted_path_secret[0] =
             *mls::encrypt_with_label(carol, "UpdatePathNode", provisional, Bytes(32, 0x11));
       },
       ErrorKind::InvalidTree, "does not give the key"},
  };
  for (const auto& c : cases) {
    mls::UpdatePath tampered = path;
    c.tamper(tampered);
    auto out = take_in(tampered);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what << ": " << out.error().to_string();
    EXPECT_NE(out.error().details.find(c.says), std::string::npos)
        << c.what << ": " << out.error().to_string();
  }
}

TEST_F(RefusedPath, ReceiverMustBeAnotherMember) {
  mls::RatchetTree tree = g.tree;
  mls::GroupContext ctx = context;
  EXPECT_EQ(mls::decap(tree, 0, path, alice().state, ctx).error().kind, ErrorKind::InvalidTree);
  EXPECT_EQ(mls::decap(tree, 6, path, g.members.at(2).state, ctx).error().kind,
            ErrorKind::InvalidTree);
}

}  // namespace
