// A group simulated at the tree level: every member's private TreeKEM state beside the
// public tree, epochs advanced by commits whose paths every member takes in. Each step
// checks what must hold between members: one commit secret, one tree, keys that match it,
// and a tree that passes the checks a joiner makes.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mls/crypto.h"
#include "mls/leaf_node.h"
#include "mls/primitives.h"
#include "mls/ratchet_tree.h"
#include "mls/treekem.h"

namespace tree_fixture {

namespace p = mls::primitives;
using mls::Bytes;
using mls::LeafIndex;

struct Identity {
  std::string name;
  p::KeyPair signature = *p::ed25519_generate();
  p::KeyPair encryption = *p::x25519_generate();
};

inline void sign(mls::LeafNode& leaf, const Identity& who, mls::ByteView group_id, LeafIndex l) {
  auto key = p::Ed25519Key::from_private(who.signature.private_key);
  ASSERT_TRUE(key);
  ASSERT_TRUE(mls::sign_leaf_node(leaf, *key, group_id, l));
}

// Valid from time 0 for as long as this layer's own key packages.
inline constexpr mls::Lifetime kLifetime{0, mls::kLifetimeBefore + mls::kLifetimeAfter};

inline mls::LeafNode key_package_leaf(const Identity& who, mls::Lifetime lifetime = kLifetime) {
  mls::LeafNode leaf{who.encryption.public_key,
                     who.signature.public_key,
                     {mls::Credential::Basic{Bytes(who.name.begin(), who.name.end())}},
                     mls::default_capabilities(),
                     mls::LeafNode::KeyPackageSource{lifetime},
                     {},
                     {}};
  sign(leaf, who, {}, 0);
  return leaf;
}

struct Member {
  Identity id;
  mls::TreeKemPrivate state;
};

// One epoch change: members removed, then members added, then (unless `path` is false) a
// path from the committer. `updated` members send an Update first, with a fresh leaf key.
struct Step {
  LeafIndex committer = 0;
  std::vector<std::string> added = {};
  std::vector<LeafIndex> removed = {};
  std::vector<LeafIndex> updated = {};
  bool path = true;
};

class Group {
 public:
  explicit Group(const std::string& creator) {
    context.group_id = {0x67, 0x72, 0x6f, 0x75, 0x70};
    Member m{Identity{creator}, {}};
    m.state = {0, m.id.encryption.private_key, {}};
    LeafIndex l = *tree.add_leaf(key_package_leaf(m.id));
    members.emplace(l, std::move(m));
    context.tree_hash = *tree.tree_hash();
  }

  // Applies `step`, checking after it that every member holds the same view. Use under
  // ASSERT_NO_FATAL_FAILURE.
  void commit(const Step& step, mls::Lifetime joiner_lifetime = kLifetime) {
    mls::RatchetTree next = tree;
    for (LeafIndex u : step.updated) {
      Member& m = members.at(u);
      m.id.encryption = *p::x25519_generate();
      mls::LeafNode leaf = *next.leaf(u);
      leaf.encryption_key = m.id.encryption.public_key;
      leaf.source = mls::LeafNode::UpdateSource{};
      sign(leaf, m.id, context.group_id, u);
      ASSERT_TRUE(next.check_leaf(leaf, u, mls::LeafNodeSource::update, context, {}));
      next.update_leaf(u, std::move(leaf));
      m.state.leaf_key = m.id.encryption.private_key;
    }
    for (LeafIndex r : step.removed) {
      ASSERT_TRUE(next.leaf(r));
      next.blank_leaf(r);
      members.erase(r);
    }
    next.truncate();
    std::map<LeafIndex, Identity> joiners;
    std::vector<LeafIndex> added;
    for (const std::string& name : step.added) {
      Identity id{name};
      mls::LeafNode leaf = key_package_leaf(id, joiner_lifetime);
      auto l = next.add_leaf(leaf);
      ASSERT_TRUE(l);
      ASSERT_TRUE(next.check_leaf(leaf, *l, mls::LeafNodeSource::key_package, context, {}));
      added.push_back(*l);
      joiners.emplace(*l, std::move(id));
    }

    mls::GroupContext provisional = context;
    ++provisional.epoch;
    mls::RatchetTree committed = next;
    std::optional<mls::EncapResult> sent;
    if (step.path) {
      const Member& from = members.at(step.committer);
      auto signer = mls::primitives::Ed25519Key::from_private(from.id.signature.private_key);
      ASSERT_TRUE(signer);
      auto enc = mls::encap(committed, step.committer,
                            mls::LeafTemplate::from(*committed.leaf(step.committer)), *signer,
                            provisional, added);
      ASSERT_TRUE(enc) << enc.error().to_string();
      for (auto& [l, m] : members) {
        if (l == step.committer) continue;
        mls::RatchetTree theirs = next;
        mls::GroupContext ctx = context;
        ++ctx.epoch;
        auto dec = mls::decap(theirs, step.committer, enc->path, m.state, ctx, added);
        ASSERT_TRUE(dec) << "leaf " << l << ": " << dec.error().to_string();
        EXPECT_TRUE(mls::ct_equal(dec->commit_secret, enc->commit_secret)) << l;
        EXPECT_TRUE(theirs == committed) << l;
        EXPECT_EQ(ctx, provisional) << l;
        m.state = std::move(dec->private_state);
      }
      members.at(step.committer).state = enc->private_state;
      sent = std::move(*enc);
    } else {
      provisional.tree_hash = *committed.tree_hash();
      for (auto& [l, m] : members) m.state.prune(committed);
    }
    for (auto& [l, id] : joiners) {
      const mls::SecretBytes* secret = sent ? sent->path_secret_for(l) : nullptr;
      EXPECT_EQ(secret != nullptr, step.path) << l;
      auto state = mls::TreeKemPrivate::joined(committed, l, id.encryption.private_key,
                                               step.committer, secret);
      ASSERT_TRUE(state) << "joiner " << l << ": " << state.error().to_string();
      members.emplace(l, Member{std::move(id), std::move(*state)});
    }
    tree = std::move(committed);
    context = std::move(provisional);
    last = std::move(sent);
    added_last = std::move(added);
    check();
  }

  // What every member and a joiner would check of the current epoch.
  void check() const {
    auto valid = tree.validate(context, {});
    ASSERT_TRUE(valid) << valid.error().to_string();
    for (const auto& [l, m] : members) {
      auto ok = m.state.check(tree);
      EXPECT_TRUE(ok) << "leaf " << l << ": " << ok.error().to_string();
    }
    // A tree rebuilt from its nodes hashes the same: no cached hash went stale.
    EXPECT_EQ(*tree.tree_hash(), *mls::RatchetTree::from_nodes(tree.nodes())->tree_hash());
  }

  mls::RatchetTree tree;
  mls::GroupContext context;
  std::map<LeafIndex, Member> members;
  // The last commit's path and the leaves it added.
  std::optional<mls::EncapResult> last;
  std::vector<LeafIndex> added_last;
};

}  // namespace tree_fixture
