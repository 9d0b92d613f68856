// The ratchet tree: its extension form, the changes proposals make, resolutions, and the
// rules a received tree or a new leaf must follow.
#include "mls/ratchet_tree.h"

#include <gtest/gtest.h>

#include <functional>

#include "tree_fixture.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
using mls::LeafIndex;
using mls::NodeIndex;
using tree_fixture::Group;
using tree_fixture::Identity;
using tree_fixture::key_package_leaf;

// Leaf l sits at node 2*l of the array form; for example, leaf 3 is node 6. The node must be
// present and must hold a leaf, or std::get throws.
mls::LeafNode& leaf_at(mls::RatchetTreeNodes& nodes, LeafIndex l) {
  return std::get<mls::LeafNode>(nodes.at(2 * l)->value);
}
// Parents sit at odd node indices. The node must be present and must hold a ParentNode for
// std::get to succeed.
mls::ParentNode& parent_at(mls::RatchetTreeNodes& nodes, NodeIndex n) {
  return std::get<mls::ParentNode>(nodes.at(n)->value);
}
// A new X25519 public key. A tampered field takes a key that no other node already holds, so these
// cases test hashes and signatures rather than repeated keys.
Bytes fresh_key() { return tree_fixture::p::x25519_generate()->public_key; }

TEST(RatchetTree, ExtensionFormRefusesMalformedNodeLists) {
  Identity a{"a"};
  mls::Node leaf{key_package_leaf(a)};
  mls::Node parent{mls::ParentNode{Bytes(32, 1), {}, {}}};
  // Even indices must hold leaves and odd ones parents. The last list puts a parent at index 2,
  // which is a leaf position.
  const mls::RatchetTreeNodes cases[] = {
      {},                    // no node
      {leaf, std::nullopt},  // trailing blank
      {parent},              // a parent where a leaf belongs
      {leaf, leaf},          // a leaf where a parent belongs
      {leaf, std::nullopt, parent},
  };
  for (const auto& nodes : cases) {
    auto tree = mls::RatchetTree::from_nodes(nodes);
    // The size is printed so a failure shows which list was accepted.
    ASSERT_FALSE(tree) << nodes.size();
    EXPECT_EQ(tree.error().kind, ErrorKind::InvalidTree);
  }
}

TEST(RatchetTree, NoMoreThanTheLargestGroup) {
  Identity a{"a"};
  const mls::LeafNode leaf = key_package_leaf(a);
  // A node list of the largest tree, its last leaf taken; then one leaf further.
  for (size_t size : {mls::kMaxTreeNodes, mls::kMaxTreeNodes + 2}) {
    mls::RatchetTreeNodes nodes(size);
    // Only the last node is set, since a trailing blank is refused on its own. Without this, the
    // larger size would fail for that reason instead of for its size.
    nodes.back() = mls::Node{leaf};
    auto tree = mls::RatchetTree::from_nodes(std::move(nodes));
    // Only the exact size of the largest tree is accepted.
    EXPECT_EQ(tree.has_value(), size == mls::kMaxTreeNodes) << size;
  }
  mls::RatchetTree tree;
  for (uint32_t l = 0; l < mls::kMaxLeaves; ++l) ASSERT_TRUE(tree.add_leaf(leaf));
  // One leaf past kMaxLeaves is refused, rather than making the tree wider.
  auto full = tree.add_leaf(leaf);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, ErrorKind::InvalidTree);
}

TEST(RatchetTree, ExtensionFormDropsTrailingBlanks) {
  Identity a{"a"}, b{"b"}, c{"c"};
  mls::RatchetTreeNodes nodes = {mls::Node{key_package_leaf(a)}, std::nullopt,
                                 mls::Node{key_package_leaf(b)}, std::nullopt,
                                 mls::Node{key_package_leaf(c)}};
  auto tree = mls::RatchetTree::from_nodes(nodes);
  ASSERT_TRUE(tree);
  // Three leaves, at nodes 0, 2 and 4, round up to a four-leaf tree. Its width is 2*4-1 = 7 nodes.
  EXPECT_EQ(tree->leaf_count(), 4u);
  EXPECT_EQ(tree->node_width(), 7u);
  // nodes() still gives back the five-node list: blank nodes 5 and 6 are implied by the width, not
  // stored.
  EXPECT_EQ(tree->nodes(), nodes);
  // Encoding and decoding must keep both equality and the tree hash.
  auto decoded = mls::RatchetTree::decode(*tree->encode());
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(*decoded == *tree);
  EXPECT_EQ(*decoded->tree_hash(), *tree->tree_hash());
}

TEST(RatchetTree, LeavesFillTheLeftmostHoleAndTheTreeShrinksFromTheRight) {
  std::vector<Identity> ids;
  for (const char* name : {"a", "b", "c", "d", "e"}) ids.push_back(Identity{name});
  mls::RatchetTree tree;
  for (const Identity& id : ids) ASSERT_TRUE(tree.add_leaf(key_package_leaf(id)));
  EXPECT_EQ(tree.leaf_count(), 8u);

  struct Case {
    LeafIndex removed;
    uint32_t leaf_count;  // after truncation
  } removals[] = {{1, 8}, {4, 4}, {3, 4}, {2, 1}};
  // Truncation keeps the smallest power of two that holds the rightmost non-blank leaf. With leaf
  // 1 gone, leaf 4 still needs 8. Once 4 goes, leaf 3 needs 4. Once 3 goes, leaf 2 still needs 4.
  // Once 2 goes, only leaf 0 is left, so the count is 1.
  for (const auto& r : removals) {
    tree.blank_leaf(r.removed);
    tree.truncate();
    EXPECT_EQ(tree.leaf_count(), r.leaf_count) << r.removed;
  }
  // A blank leaf or one outside the tree is left as it is.
  mls::RatchetTree before = tree;
  // With one leaf left, leaf 1 now lies outside the tree, as does leaf 9 below. Neither call may
  // change anything.
  tree.blank_leaf(1);
  tree.update_leaf(9, key_package_leaf(ids[1]));
  EXPECT_TRUE(tree == before);

  Identity f{"f"}, g{"g"};
  // No hole remains, so f extends the tree to two leaves. g makes three, which round up to four.
  EXPECT_EQ(*tree.add_leaf(key_package_leaf(f)), 1u);
  EXPECT_EQ(*tree.add_leaf(key_package_leaf(g)), 2u);
  EXPECT_EQ(tree.leaf_count(), 4u);
  // find_leaf looks a member up either by signature key or by a whole leaf node. A removed
  // member's key finds nothing.
  EXPECT_EQ(tree.find_leaf(g.signature.public_key), LeafIndex{2});
  EXPECT_EQ(tree.find_leaf(*tree.leaf(1)), LeafIndex{1});
  EXPECT_EQ(tree.find_leaf(ids[4].signature.public_key), std::nullopt);
}

// Alice, frank, carol, dave, erin and gwen at leaves 0 to 5 of 8; parents 3 and 7 set by
// alice's last path; frank (valid from 1000 to 2000) and gwen added after it, unmerged at
// the parents above them. Parent hashes leave out unmerged leaves: gwen's leaf, below
// the sibling of 7 on alice's path, must be struck out of that sibling's hash, and
// changes to frank's leaf are seen by its own checks only.
class ReceivedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // ASSERT_NO_FATAL_FAILURE ends SetUp at the first commit whose own assertions fail, so no test
    // runs on a half-built tree.
    ASSERT_NO_FATAL_FAILURE(g.commit({0, {"bob", "carol", "dave", "erin"}}));
    ASSERT_NO_FATAL_FAILURE(g.commit({0, {}, {1}}));
    ASSERT_NO_FATAL_FAILURE(g.commit({2, {"frank"}, {}, {}, false}, {1000, 2000}));
    ASSERT_NO_FATAL_FAILURE(g.commit({2, {"gwen"}, {}, {}, false}));
  }

  // The identity of the member at leaf l, used to sign a tampered leaf again. members.at throws if
  // no member is recorded there.
  const Identity& id(LeafIndex l) const { return g.members.at(l).id; }

  Group g{"alice"};
};

TEST_F(ReceivedTree, ResolutionsAndFilteredPaths) {
  const mls::RatchetTree& t = g.tree;
  struct Case {
    NodeIndex node;
    std::vector<LeafIndex> excluded;
    std::vector<NodeIndex> resolution;
  } cases[] = {
      {7, {}, {7, 2, 10}}, {7, {1, 5}, {7}},  {1, {}, {0, 2}}, {1, {1}, {0}},
      {5, {}, {4, 6}},     {11, {}, {8, 10}}, {11, {4}, {10}}, {13, {}, {}},
  };
  // Node 7 resolves to itself, followed by the nodes of its unmerged leaves 1 and 5 (nodes 2 and
  // 10). Excluding both leaves leaves just 7. A blank parent, such as 1, 5 or 11, resolves to its
  // children's resolutions; an excluded leaf, such as leaf 4 at node 8, is struck out.
  for (const auto& c : cases) {
    EXPECT_EQ(t.resolution(c.node, c.excluded), c.resolution) << c.node;
  }
  using Steps = std::vector<mls::PathStep>;
  // Each step pairs a node on the direct path with its child on the other side. Node 1 stays in
  // leaf 0's path although it is blank, because its other child, leaf 1 at node 2, resolves to a
  // node.
  EXPECT_EQ(t.filtered_direct_path(0), (Steps{{1, 2}, {3, 5}, {7, 11}}));
  // Leaf 4 is node 8, and its direct path is 9, 11, 7. Node 11's other child, 13, covers only the
  // blank leaves 6 and 7, so its resolution is empty and 11 is filtered out. Leaf 5 at node 10
  // loses 11 in the same way.
  EXPECT_EQ(t.filtered_direct_path(4), (Steps{{9, 10}, {7, 3}}));
  EXPECT_EQ(t.filtered_direct_path(5), (Steps{{9, 8}, {7, 3}}));
}

TEST_F(ReceivedTree, EachBrokenRuleIsRefused) {
  // At time 1500, which is inside frank's window of 1000 to 2000, the untouched tree passes. Each
  // case below must then fail for its own reason.
  ASSERT_TRUE(g.tree.validate(g.context, {mls::kMaxLeafLifetime, 1500}));
  // Signing a tampered leaf again restores its signature, so the case fails on the rule it targets
  // rather than on the signature.
  auto resign = [&](mls::LeafNode& leaf, const Identity& by) {
    tree_fixture::sign(leaf, by, g.context.group_id, 0);
  };
  // Builds a group-context extension that makes every member support one extension type.
  auto requiring = [](mls::ExtensionType type) {
    mls::RequiredCapabilities req{{type}, {}, {}};
    return mls::Extension{mls::ExtensionType::required_capabilities, *mls::tls::encode(req)};
  };
  // The cases use grease as an extension type that the leaves do not announce, so carrying it or
  // requiring it is refused unless a case lists it.
  const auto grease = static_cast<mls::ExtensionType>(0x0a0a);
  using Nodes = mls::RatchetTreeNodes;
  struct Case {
    const char* what;
    std::function<void(Nodes&, mls::GroupContext&)> tamper;
    ErrorKind kind;
    const char* detail;
    // Most cases leave this unset. Only the lifetime case passes 5000, which is past frank's end
    // of 2000.
    std::optional<uint64_t> now = std::nullopt;
  } cases[] = {
      {"another tree hash", [](Nodes&, auto& ctx) { ctx.tree_hash[0] ^= 1; },
       ErrorKind::InvalidTree, "tree hash"},
      {"unmerged leaf missing between",
       [](Nodes& n, auto&) { parent_at(n, 3).unmerged_leaves = {}; }, ErrorKind::InvalidTree,
       "missing from node 3"},
      {"unmerged leaf repeated",
       [](Nodes& n, auto&) {
         // Node 7 lists leaves 1 and 5. A repeat counts as out of order, so the list must rise
         // strictly.
         parent_at(n, 7).unmerged_leaves = {1, 1};
       },
       ErrorKind::InvalidTree, "out of order"},
      {"unmerged leaf blank",
       [](Nodes& n, auto&) {
         // Leaf 6 is blank in the fixture, so it may not be listed as unmerged.
         parent_at(n, 7).unmerged_leaves = {1, 5, 6};
       },
       ErrorKind::InvalidTree, "is blank"},
      {"unmerged leaf elsewhere",
       [](Nodes& n, auto&) {
         // Node 3 spans leaves 0 to 3; leaf 4 lies under node 11.
         parent_at(n, 3).unmerged_leaves = {1, 4};
       },
       ErrorKind::InvalidTree, "not below"},
      {"unmerged leaf dropped all the way up",
       [](Nodes& n, auto&) {
         // Unlike the "missing between" case, leaf 1 is struck from node 3 and node 7 alike, and
         // the refusal must still name node 3.
         parent_at(n, 3).unmerged_leaves = {};
         parent_at(n, 7).unmerged_leaves = {5};
       },
       ErrorKind::InvalidTree, "parent node 3"},
      {"parent key replaced", [](Nodes& n, auto&) { parent_at(n, 3).encryption_key = fresh_key(); },
       ErrorKind::InvalidTree, "parent-hash"},
      {"parent hash replaced", [](Nodes& n, auto&) { parent_at(n, 3).parent_hash[0] ^= 1; },
       ErrorKind::InvalidTree, "parent-hash"},
      {"parent keys repeated",
       [](Nodes& n, auto&) { parent_at(n, 3).encryption_key = parent_at(n, 7).encryption_key; },
       ErrorKind::InvalidTree, "encryption key"},
      {"leaf keys repeated",
       [&](Nodes& n, auto&) {
         // Carol signs again, so only the repeated encryption key is left to refuse.
         leaf_at(n, 2).encryption_key = leaf_at(n, 3).encryption_key;
         resign(leaf_at(n, 2), id(2));
       },
       ErrorKind::InvalidTree, "encryption key"},
      {"signature keys repeated",
       [&](Nodes& n, auto&) {
         // Signed by the owner of the copied key, so the signature verifies and only the repeated
         // signature key is refused.
         leaf_at(n, 2).signature_key = leaf_at(n, 3).signature_key;
         resign(leaf_at(n, 2), id(3));
       },
       ErrorKind::InvalidTree, "signature key"},
      {"leaf signature altered", [](Nodes& n, auto&) { leaf_at(n, 1).signature[0] ^= 1; },
       ErrorKind::InvalidSignature, "leaf 1"},
      {"credential type not listed",
       [&](Nodes& n, auto&) {
         // Frank's capabilities now list only x509, not the type of the credential he carries.
         leaf_at(n, 1).capabilities.credentials = {mls::CredentialType::x509};
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "credential type"},
      {"credential type the others lack",
       [&](Nodes& n, auto&) {
         // Frank now carries and lists an x509 credential, so his own check passes. The other
         // members do not list that type.
         leaf_at(n, 1).credential = {mls::Credential::X509{}};
         leaf_at(n, 1).capabilities.credentials.push_back(mls::CredentialType::x509);
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "credential type 2"},
      {"extension type not listed",
       [&](Nodes& n, auto&) {
         // The extension is carried, but the capabilities do not list its type.
         leaf_at(n, 1).extensions = {{grease, {}}};
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "extension type"},
      {"extension type listed twice",
       [&](Nodes& n, auto&) {
         // The type is now listed, so the only fault left is that the extension appears twice.
         leaf_at(n, 1).capabilities.extensions = {grease};
         leaf_at(n, 1).extensions = {{grease, {}}, {grease, {1}}};
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "twice"},
      {"required extension type", [&](Nodes&, auto& ctx) { ctx.extensions = {requiring(grease)}; },
       ErrorKind::InvalidLeafNode, "required extension"},
      {"after a leaf's lifetime", [](Nodes&, auto&) {}, ErrorKind::InvalidLeafNode, "lifetime",
       5000},
      {"a leaf that never expires",
       [&](Nodes& n, auto&) {
         // A lifetime from 0 to UINT64_MAX is longer than kMaxLeafLifetime allows.
         leaf_at(n, 1).source = mls::LeafNode::KeyPackageSource{{0, UINT64_MAX}};
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "longer than"},
      {"a leaf whose lifetime ends before it begins",
       [&](Nodes& n, auto&) {
         // not_before is 2000 and not_after is 1000.
         leaf_at(n, 1).source = mls::LeafNode::KeyPackageSource{{2000, 1000}};
         resign(leaf_at(n, 1), id(1));
       },
       ErrorKind::InvalidLeafNode, "ends before"},
  };
  for (const auto& c : cases) {
    // Each case works on its own copies of the nodes and the context.
    Nodes nodes = g.tree.nodes();
    mls::GroupContext context = g.context;
    c.tamper(nodes, context);
    // Every tamper keeps the node list's shape, so from_nodes must accept it and the failure comes
    // from validate.
    auto tree = mls::RatchetTree::from_nodes(nodes);
    ASSERT_TRUE(tree) << c.what;
    // Unless the case targets the tree hash itself, the context takes the tampered tree's hash, so
    // that check passes and the case's own rule is what fails.
    if (context.tree_hash == g.context.tree_hash) context.tree_hash = *tree->tree_hash();
    auto valid = tree->validate(context, {mls::kMaxLeafLifetime, c.now});
    ASSERT_FALSE(valid) << c.what;
    EXPECT_EQ(valid.error().kind, c.kind) << c.what << ": " << valid.error().to_string();
    // The details must contain the case's substring, which ties each refusal to its rule.
    EXPECT_NE(valid.error().details.find(c.detail), std::string::npos)
        << c.what << ": " << valid.error().to_string();
  }
}

TEST_F(ReceivedTree, NewLeavesAreChecked) {
  Identity newcomer{"newcomer"};
  // Copies leaf l with a new encryption key and an update source. Member l's identity signs it for
  // leaf index signed_for, which lets a case sign for the wrong leaf.
  auto update_of = [&](LeafIndex l, const Bytes& encryption_key, LeafIndex signed_for) {
    mls::LeafNode leaf = *g.tree.leaf(l);
    leaf.encryption_key = encryption_key;
    leaf.source = mls::LeafNode::UpdateSource{};
    tree_fixture::sign(leaf, id(l), g.context.group_id, signed_for);
    return leaf;
  };
  mls::LeafNode reusing = key_package_leaf(newcomer);
  // The newcomer's leaf borrows alice's signature key. Alice signs it, so the signature verifies
  // and only the duplicate key remains.
  reusing.signature_key = id(0).signature.public_key;
  tree_fixture::sign(reusing, id(0), {}, 0);
  const Bytes fresh = fresh_key();

  struct Case {
    const char* what;
    mls::LeafNode leaf;
    LeafIndex at;
    mls::LeafNodeSource source;
    std::optional<ErrorKind> kind;
  } cases[] = {
      {"a new member", key_package_leaf(newcomer), 6, mls::LeafNodeSource::key_package, {}},
      {"an update", update_of(2, fresh, 2), 2, mls::LeafNodeSource::update, {}},
      {"an update given as a commit leaf", update_of(2, fresh, 2), 2, mls::LeafNodeSource::commit,
       ErrorKind::InvalidLeafNode},
      {"an update keeping its key", update_of(2, g.tree.leaf(2)->encryption_key, 2), 2,
       mls::LeafNodeSource::update, ErrorKind::InvalidLeafNode},
      {"an update taking another member's key", update_of(2, g.tree.leaf(3)->encryption_key, 2), 2,
       mls::LeafNodeSource::update, ErrorKind::InvalidLeafNode},
      {"an update signed for another leaf", update_of(2, fresh, 3), 2, mls::LeafNodeSource::update,
       ErrorKind::InvalidSignature},
      {"a new member with a member's signature key", reusing, 6, mls::LeafNodeSource::key_package,
       ErrorKind::InvalidLeafNode},
  };
  for (const auto& c : cases) {
    // Each case checks against its own copy of the tree.
    mls::RatchetTree tree = g.tree;
    // A key-package leaf is added first and must land at the leftmost blank leaf, 6. Update and
    // commit leaves are checked against leaves already in place.
    if (c.source == mls::LeafNodeSource::key_package) {
      ASSERT_EQ(*tree.add_leaf(c.leaf), c.at) << c.what;
    }
    // Checked at time 1500, the same time as the validation tests.
    auto checked =
        tree.check_leaf(c.leaf, c.at, c.source, g.context, {mls::kMaxLeafLifetime, 1500});
    // A case with no error kind must pass.
    if (!c.kind) {
      EXPECT_TRUE(checked) << c.what << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.what;
      EXPECT_EQ(checked.error().kind, *c.kind) << c.what << ": " << checked.error().to_string();
    }
  }
}

}  // namespace
