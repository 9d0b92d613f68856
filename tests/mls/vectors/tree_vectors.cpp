/*
 * Checks the ratchet tree against three vector kinds. tree-operations applies one Add, Update or
 * Remove proposal to a decoded tree and compares its encoding and hash before and after.
 * tree-validation compares each node's resolution and tree hash, then validates the whole tree
 * against a group context. treekem loads the members' private states and has every other member
 * decap each given update path. It then encaps a fresh path from the same sender and checks that
 * the others reach the sender's commit secret and tree. TreeKemCase holds the shared starting tree
 * and context, which are copied for each member so every decap starts from the same state.
 */
#include "tree_vectors.h"

#include <map>
#include <string>

#include "mls/messages.h"
#include "mls/ratchet_tree.h"
#include "mls/tls_codec.h"
#include "mls/treekem.h"

namespace vectors {
namespace {

using mls::Bytes;
using mls::Result;

// Suffix for failure labels, e.g. at_node(3) gives " of node 3".
std::string at_node(uint32_t n) { return " of node " + std::to_string(n); }

}  // namespace

// ---- tree-operations ----------------------------------------------------------------------

Result<void> tree_operations_case(const Json& c) {
  ZOPIRU_TRY_ASSIGN(auto tree, mls::RatchetTree::decode(hex(c.at("tree_before"))));
  ZOPIRU_TRY_ASSIGN(Bytes before, tree.tree_hash());
  ZOPIRU_TRY(expect_bytes(before, c.at("tree_hash_before"), "tree hash before"));

  ZOPIRU_TRY_ASSIGN(auto proposal, mls::tls::decode<mls::Proposal>(hex(c.at("proposal"))));
  auto sender = c.at("proposal_sender").get<uint32_t>();
  // Add appends the key package's leaf and can fail; Update replaces the sender's leaf in place.
  if (const auto* add = std::get_if<mls::Add>(&proposal.value)) {
    ZOPIRU_TRY(tree.add_leaf(add->key_package.leaf_node));
  } else if (const auto* update = std::get_if<mls::Update>(&proposal.value)) {
    tree.update_leaf(sender, update->leaf_node);
  } else if (const auto* remove = std::get_if<mls::Remove>(&proposal.value)) {
    // A Remove blanks the leaf, then truncates the tree, so the encoding compared below reflects
    // both steps.
    tree.blank_leaf(remove->removed);
    tree.truncate();
  } else {
    // Any other proposal kind does not change the tree, so the case itself is malformed.
    return mls::fail(mls::ErrorKind::InvalidValue, "not a tree proposal");
  }

  ZOPIRU_TRY_ASSIGN(Bytes after, tree.encode());
  ZOPIRU_TRY(expect_bytes(after, c.at("tree_after"), "tree after"));
  ZOPIRU_TRY_ASSIGN(Bytes hash_after, tree.tree_hash());
  return expect_bytes(hash_after, c.at("tree_hash_after"), "tree hash after");
}

// ---- tree-validation ------------------------------------------------------------------------

Result<void> tree_validation_case(const Json& c) {
  ZOPIRU_TRY_ASSIGN(auto tree, mls::RatchetTree::decode(hex(c.at("tree"))));
  const Json& resolutions = c.at("resolutions");
  const Json& hashes = c.at("tree_hashes");
  // The vectors give one resolution and one hash per node, so both counts must equal the node
  // width before indexing by n.
  ZOPIRU_TRY(expect(resolutions.size() == tree.node_width() && hashes.size() == tree.node_width(),
                    "node count"));
  for (uint32_t n = 0; n < tree.node_width(); ++n) {
    ZOPIRU_TRY(expect(tree.resolution(n) == resolutions[n].get<std::vector<uint32_t>>(),
                      "resolution" + at_node(n)));
    ZOPIRU_TRY_ASSIGN(Bytes h, tree.tree_hash(n));
    ZOPIRU_TRY(expect_bytes(h, hashes[n], "tree hash" + at_node(n)));
  }
  mls::GroupContext context;
  context.group_id = hex(c.at("group_id"));
  // The context's tree hash is taken from this tree, so validate checks the tree against its own
  // hash.
  ZOPIRU_TRY_ASSIGN(context.tree_hash, tree.tree_hash());
  // The vectors' leaves are valid for a year or for ever: longer than this layer accepts.
  return tree.validate(context, {UINT64_MAX, std::nullopt});
}

// ---- treekem --------------------------------------------------------------------------------

namespace {

struct TreeKemCase {
  mls::RatchetTree tree;
  mls::GroupContext context;
  // Private TreeKEM state of each member with private keys, keyed by leaf index; std::map visits
  // them in ascending leaf order.
  std::map<uint32_t, mls::TreeKemPrivate> members;
  // Private signing keys by leaf, used only to sign the fresh path encapped from that leaf.
  std::map<uint32_t, Bytes> signature_keys;

  // Takes `path` from `sender` in at every other member; answers the commit secret they
  // agree on and the tree they end with.
  Result<std::pair<mls::SecretBytes, mls::RatchetTree>> take_in(uint32_t sender,
                                                                const mls::UpdatePath& path,
                                                                const Json* path_secrets) const {
    // Empty until the first non-sender member decaps; every later member's commit secret must
    // match it.
    std::optional<mls::SecretBytes> agreed;
    mls::RatchetTree merged;
    for (const auto& [j, state] : members) {
      if (j == sender) continue;
      std::string at = " at leaf " + std::to_string(j);
      // Each member decaps into its own copy, so take_in stays const and members do not see each
      // other's changes.
      mls::RatchetTree copy = tree;
      mls::GroupContext ctx = context;
      ZOPIRU_TRY_ASSIGN(auto out, mls::decap(copy, sender, path, state, ctx));
      if (path_secrets) {
        // path_secrets is indexed by leaf index j, not by position among members.
        ZOPIRU_TRY(expect_bytes(out.decrypted.secret, path_secrets->at(j), "path secret" + at));
      }
      if (agreed)
        ZOPIRU_TRY(expect(mls::ct_equal(*agreed, out.commit_secret), "commit secret" + at));
      ZOPIRU_TRY(out.private_state.check(copy));
      agreed = std::move(out.commit_secret);
      // Only the last member's tree is kept; trees of different members are not compared with each
      // other here.
      merged = std::move(copy);
    }
    // With the sender as the only member holding private keys, there is nothing to compare.
    if (!agreed) return mls::fail(mls::ErrorKind::InvalidValue, "no member takes the path in");
    return std::pair{std::move(*agreed), std::move(merged)};
  }
};

}  // namespace

Result<void> treekem_case(const Json& c) {
  TreeKemCase k;
  ZOPIRU_TRY_ASSIGN(k.tree, mls::RatchetTree::decode(hex(c.at("ratchet_tree"))));
  k.context.cipher_suite = static_cast<mls::CipherSuite>(c.at("cipher_suite").get<uint16_t>());
  k.context.group_id = hex(c.at("group_id"));
  k.context.epoch = c.at("epoch").get<uint64_t>();
  k.context.confirmed_transcript_hash = hex(c.at("confirmed_transcript_hash"));

  for (const Json& p : c.at("leaves_private")) {
    auto index = p.at("index").get<uint32_t>();
    // Leaf index and leaf private key; path secrets start empty and are filled from the case.
    mls::TreeKemPrivate state{index, mls::to_secret(hex(p.at("encryption_priv"))), {}};
    for (const Json& s : p.at("path_secrets")) {
      ZOPIRU_TRY(state.set_path_secret(s.at("node").get<uint32_t>(), hex(s.at("path_secret"))));
    }
    // Rejects private state inconsistent with the starting tree before any path is processed.
    ZOPIRU_TRY(state.check(k.tree));
    k.members.emplace(index, std::move(state));
    k.signature_keys.emplace(index, hex(p.at("signature_priv")));
  }

  for (const Json& u : c.at("update_paths")) {
    auto sender = u.at("sender").get<uint32_t>();
    std::string at = " of the path from leaf " + std::to_string(sender);
    ZOPIRU_TRY_ASSIGN(auto path, mls::tls::decode<mls::UpdatePath>(hex(u.at("update_path"))));
    ZOPIRU_TRY_ASSIGN(auto taken, k.take_in(sender, path, &u.at("path_secrets")));
    ZOPIRU_TRY(expect_bytes(taken.first, u.at("commit_secret"), "commit secret" + at));
    ZOPIRU_TRY_ASSIGN(Bytes hash_after, taken.second.tree_hash());
    ZOPIRU_TRY(expect_bytes(hash_after, u.at("tree_hash_after"), "tree hash after" + at));

    // A path of our own from the same leaf, taken in by everyone else.
    mls::RatchetTree tree = k.tree;
    mls::GroupContext context = k.context;
    ZOPIRU_TRY_ASSIGN(auto signer,
                      mls::primitives::Ed25519Key::from_private(k.signature_keys.at(sender)));
    ZOPIRU_TRY_ASSIGN(
        auto ours,
        mls::encap(tree, sender, mls::LeafTemplate::from(*tree.leaf(sender)), signer, context));
    // No expected path secrets exist for a freshly generated path, hence nullptr.
    ZOPIRU_TRY_ASSIGN(auto echoed, k.take_in(sender, ours.path, nullptr));
    ZOPIRU_TRY(expect(mls::ct_equal(echoed.first, ours.commit_secret), "new commit secret" + at));
    // The others must end with the same tree the sender built.
    ZOPIRU_TRY(expect(echoed.second == tree, "tree after a new path" + at));
    ZOPIRU_TRY(ours.private_state.check(tree));
  }
  return {};
}

}  // namespace vectors
