/*
 * Runs TreeKEM over a ratchet tree. `encap` builds a fresh chain of path secrets from a random
 * leaf secret and turns each into a node key pair. It writes the committer's path into the tree
 * with chained parent hashes, signs the new leaf, and seals each path secret to the resolution of
 * that step's copath child. `decap` checks an incoming UpdatePath, merges it the same way,
 * decrypts the one secret sealed to a node the receiver holds, and re-derives every key above it.
 * `TreeKemPrivate` holds a member's own leaf key and parent-node keys, and `joined` builds it from
 * a Welcome path secret. Both sides refresh `context.tree_hash` before encoding the context,
 * because the encoded context is the HPKE context of every path ciphertext.
 */
#include "mls/treekem.h"

#include <algorithm>
#include <string>

#include "mls/crypto.h"
#include "mls/hpke.h"
#include "mls/primitives.h"

namespace mls {
namespace tm = tree_math;

namespace {

// `encap` and `decap` must pass the same label to the labelled HPKE calls, or no path secret
// opens.
constexpr std::string_view kPathLabel = "UpdatePathNode";

// The same path secret always yields the same key pair. That lets a receiver check that a
// decrypted secret produces the public key the sender published.
Result<primitives::KeyPair> node_key_pair(ByteView path_secret) {
  ZOPIRU_TRY_ASSIGN(SecretBytes node_secret, derive_secret(path_secret, "node"));
  return hpke::derive_key_pair(node_secret);
}

// One step of the chain. Each path secret comes from the one below it, and the commit secret comes
// one step above the top node.
Result<SecretBytes> next_path_secret(ByteView path_secret) {
  return derive_secret(path_secret, "path");
}

// Recomputes an X25519 public key from a stored private key, so `check` can compare held keys
// against the tree.
Result<Bytes> public_key_of(ByteView private_key) {
  return primitives::x25519_public_from_private(private_key);
}

// Sets the nodes of the filtered direct path `steps` to `keys` with their unmerged leaves
// cleared, chaining parent hashes from the top down (the top node's is empty), and answers
// the parent hash the leaf below must carry. The direct path is blanked first, so nodes
// the filtered path skips end up blank.
Result<Bytes> merge_path_nodes(RatchetTree& tree, LeafIndex from,
                               const std::vector<PathStep>& steps,
                               const std::vector<const HPKEPublicKey*>& keys) {
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(from), tree.leaf_count())) {
    tree.set_node(p, std::nullopt);
  }
  Bytes above;
  // Walks the steps top down (for three steps, i = 2, 1, 0), so each node receives the parent hash
  // of the node above it. For an empty path the loop never runs and the leaf gets an empty hash.
  for (size_t i = steps.size(); i-- > 0;) {
    tree.set_node(steps[i].node, Node{ParentNode{*keys[i], std::move(above), {}}});
    // The hash is taken after the node is written because it covers the node just set, together
    // with its copath child. The result becomes the parent hash of the next lower step, or of the
    // leaf after the last step.
    ZOPIRU_TRY_ASSIGN(above, tree.parent_hash(steps[i].node, steps[i].copath_child));
  }
  return above;
}

}  // namespace

// ---- The private state ----------------------------------------------------------------------

const SecretBytes* TreeKemPrivate::key(NodeIndex n) const {
  // The own leaf's node maps to `leaf_key`; any other node is looked up in `path_keys`. `decap`
  // uses a null result to skip recipients it cannot decrypt for.
  if (n == tm::leaf_to_node(leaf)) return &leaf_key;
  auto it = path_keys.find(n);
  return it == path_keys.end() ? nullptr : &it->second;
}

Result<void> TreeKemPrivate::set_path_secret(NodeIndex n, ByteView path_secret) {
  ZOPIRU_TRY_ASSIGN(auto pair, node_key_pair(path_secret));
  // Only the private half is kept, and it replaces any key already held for `n`.
  path_keys[n] = std::move(pair.private_key);
  return {};
}

// Checks that every held private key matches the tree. The own leaf must be present and its
// encryption key must equal the public key derived from `leaf_key`. Each path key must belong to a
// non-blank parent node whose subtree contains the own leaf, and must derive that node's public
// key.
Result<void> TreeKemPrivate::check(const RatchetTree& tree) const {
  const LeafNode* own = tree.leaf(leaf);
  if (!own) return fail(ErrorKind::InvalidTree, "own leaf " + std::to_string(leaf) + " is blank");
  ZOPIRU_TRY_ASSIGN(Bytes leaf_public, public_key_of(leaf_key));
  if (leaf_public != own->encryption_key) {
    return fail(ErrorKind::InvalidTree, "own leaf key does not match the tree");
  }
  for (const auto& [n, private_key] : path_keys) {
    const HPKEPublicKey* expected = tree.encryption_key(n);
    // `in_subtree(a, b)` is read here as "a lies under b", so a key is rejected for a leaf node, a
    // blank node, or a node off the own leaf's direct path.
    if (!expected || tm::is_leaf(n) || !tm::in_subtree(tm::leaf_to_node(leaf), n)) {
      return fail(ErrorKind::InvalidTree,
                  "key held for node " + std::to_string(n) + ", not a parent above the leaf");
    }
    ZOPIRU_TRY_ASSIGN(Bytes pub, public_key_of(private_key));
    if (pub != *expected) {
      return fail(ErrorKind::InvalidTree,
                  "key of node " + std::to_string(n) + " does not match the tree");
    }
  }
  return {};
}

void TreeKemPrivate::prune(const RatchetTree& tree) {
  // Drops keys of nodes that are now blank. `decap` calls it after a merge, which blanks the nodes
  // that the sender's filtered path skips.
  std::erase_if(path_keys, [&](const auto& entry) { return tree.is_blank(entry.first); });
}

// Builds a new member's state from a Welcome. The path secret given belongs to the common ancestor
// of the joiner and the committer, and is chained up to cover that node and every filtered step
// above it. Without a path secret only the leaf key is held.
Result<TreeKemPrivate> TreeKemPrivate::joined(const RatchetTree& tree, LeafIndex leaf,
                                              SecretBytes leaf_key, LeafIndex committer,
                                              const SecretBytes* path_secret) {
  TreeKemPrivate state{leaf, std::move(leaf_key), {}};
  if (path_secret) {
    NodeIndex shared = tm::common_ancestor(tm::leaf_to_node(leaf), tm::leaf_to_node(committer));
    auto steps = tree.filtered_direct_path(committer);
    auto at = std::ranges::find(steps, shared, &PathStep::node);
    // The ancestor must be a step of the committer's filtered path. A leaf shares no parent with
    // itself, so the committer's own leaf is refused too.
    if (at == steps.end() || leaf == committer) {
      return fail(ErrorKind::InvalidTree, "the path secret's node is not on the committer's path");
    }
    SecretBytes secret = *path_secret;
    // For example, with four steps and the shared ancestor at the second, keys are set for steps
    // two to four. The secret derived after the fourth is discarded.
    for (; at != steps.end(); ++at) {
      ZOPIRU_TRY(state.set_path_secret(at->node, secret));
      ZOPIRU_TRY_ASSIGN(secret, next_path_secret(secret));
    }
  }
  // Any path secret whose derived keys disagree with the tree's public keys is caught here.
  ZOPIRU_TRY(state.check(tree));
  return state;
}

// ---- Committing a path ----------------------------------------------------------------------

LeafTemplate LeafTemplate::from(const LeafNode& leaf) {
  // Keeps only the fields `encap` reuses. The encryption key, source and signature are made fresh
  // for each commit.
  return {leaf.signature_key, leaf.credential, leaf.capabilities, leaf.extensions};
}

// Returns the path secret a joiner must receive: the one at the common ancestor of the joiner and
// this committer, which `joined` expects. It is null for the committer itself and when that
// ancestor was filtered out of the path.
const SecretBytes* EncapResult::path_secret_for(LeafIndex joiner) const {
  if (joiner == private_state.leaf) return nullptr;
  NodeIndex shared =
      tm::common_ancestor(tm::leaf_to_node(joiner), tm::leaf_to_node(private_state.leaf));
  auto at = std::ranges::find(path_secrets, shared, &NodeSecret::node);
  return at == path_secrets.end() ? nullptr : &at->secret;
}

// Order matters. Secrets come first, then the merge (which yields the leaf's parent hash), then
// signing and placing the leaf, then the tree hash into `context`, and only then sealing, so the
// ciphertexts bind the final tree. `from` must be a member.
Result<EncapResult> encap(RatchetTree& tree, LeafIndex from, const LeafTemplate& leaf,
                          const primitives::Ed25519Key& signer, GroupContext& context,
                          std::span<const LeafIndex> excluded) {
  if (!tree.leaf(from)) {
    return fail(ErrorKind::InvalidTree, "leaf " + std::to_string(from) + " is not a member");
  }
  // The filtered path is taken before the merge changes the tree. `decap` takes the same path from
  // the unmerged tree.
  const std::vector<PathStep> steps = tree.filtered_direct_path(from);

  // The leaf's secret starts the chain: each path secret is derived from the one below.
  EncapResult out;
  ZOPIRU_TRY_ASSIGN(SecretBytes secret, primitives::random_secret(kHashLength));
  ZOPIRU_TRY_ASSIGN(auto leaf_pair, node_key_pair(secret));
  out.private_state = {from, std::move(leaf_pair.private_key), {}};
  std::vector<Bytes> publics;
  for (const PathStep& step : steps) {
    ZOPIRU_TRY_ASSIGN(secret, next_path_secret(secret));
    ZOPIRU_TRY_ASSIGN(auto pair, node_key_pair(secret));
    out.private_state.path_keys[step.node] = std::move(pair.private_key);
    publics.push_back(std::move(pair.public_key));
    out.path_secrets.push_back({step.node, secret});
  }
  // With no steps at all, the commit secret is derived directly from the leaf secret.
  ZOPIRU_TRY_ASSIGN(out.commit_secret, next_path_secret(secret));

  std::vector<const HPKEPublicKey*> keys;
  // `keys` points into `publics`, which must not grow or be destroyed while `keys` is in use.
  for (const Bytes& k : publics) keys.push_back(&k);
  ZOPIRU_TRY_ASSIGN(Bytes leaf_parent_hash, merge_path_nodes(tree, from, steps, keys));

  LeafNode& new_leaf = out.path.leaf_node;
  new_leaf = LeafNode{std::move(leaf_pair.public_key),
                      leaf.signature_key,
                      leaf.credential,
                      leaf.capabilities,
                      LeafNode::CommitSource{std::move(leaf_parent_hash)},
                      leaf.extensions,
                      {}};
  // The signature is computed over the leaf with its empty signature field, the group id and the
  // leaf index.
  ZOPIRU_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(new_leaf, context.group_id, from));
  ZOPIRU_TRY_ASSIGN(new_leaf.signature, sign_with_label(signer, "LeafNodeTBS", tbs));
  // The leaf is written only after signing, so the tree hash covers the signed leaf.
  tree.set_node(tm::leaf_to_node(from), Node{new_leaf});

  ZOPIRU_TRY_ASSIGN(context.tree_hash, tree.tree_hash());
  ZOPIRU_TRY_ASSIGN(Bytes context_bytes, tls::encode(context));
  for (size_t i = 0; i < steps.size(); ++i) {
    UpdatePathNode node{publics[i], {}};
    // Produces one ciphertext per resolution node, minus the excluded leaves, in resolution order.
    // `decap` recomputes the same resolution and relies on that count and order to pick its
    // ciphertext.
    for (NodeIndex r : tree.resolution(steps[i].copath_child, excluded)) {
      ZOPIRU_TRY_ASSIGN(auto sealed, encrypt_with_label(*tree.encryption_key(r), kPathLabel,
                                                        context_bytes, out.path_secrets[i].secret));
      node.encrypted_path_secret.push_back(std::move(sealed));
    }
    out.path.nodes.push_back(std::move(node));
  }
  return out;
}

// ---- Taking a path in -------------------------------------------------------------------------

namespace {

// The path's keys, its leaf's included, may appear nowhere else in the tree nor twice in it.
Result<void> check_fresh_keys(const RatchetTree& tree, const UpdatePath& path) {
  // Collects the leaf's key and every node key of the path. A sorted copy shows repeats as
  // adjacent equal entries; for example A, B, A sorts to A, A, B and fails. The same sorted copy
  // is then binary-searched for every key in the tree. This runs before the merge, since
  // afterwards the path's own keys would be found in the tree.
  std::vector<ByteView> fresh{path.leaf_node.encryption_key};
  for (const UpdatePathNode& n : path.nodes) fresh.push_back(n.encryption_key);
  std::vector<ByteView> sorted = fresh;
  std::ranges::sort(sorted, std::ranges::lexicographical_compare);
  if (std::ranges::adjacent_find(sorted, std::ranges::equal) != sorted.end()) {
    return fail(ErrorKind::InvalidTree, "the path repeats a key");
  }
  for (NodeIndex n = 0; n < tree.node_width(); ++n) {
    const HPKEPublicKey* key = tree.encryption_key(n);
    if (key &&
        std::ranges::binary_search(sorted, ByteView(*key), std::ranges::lexicographical_compare)) {
      return fail(ErrorKind::InvalidTree, "the path reuses the key of node " + std::to_string(n));
    }
  }
  return {};
}

}  // namespace

// The sender and the receiver must be distinct members of the current tree. On success the tree
// and `context.tree_hash` describe the sender's new path.
Result<DecapResult> decap(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                          const TreeKemPrivate& self, GroupContext& context,
                          std::span<const LeafIndex> excluded) {
  if (!tree.leaf(sender) || sender == self.leaf || !tree.leaf(self.leaf)) {
    return fail(ErrorKind::InvalidTree, "the sender and the receiver must be two members");
  }
  const std::vector<PathStep> steps = tree.filtered_direct_path(sender);
  // A path must carry exactly one node per step of the sender's filtered direct path.
  if (path.nodes.size() != steps.size()) {
    return fail(ErrorKind::InvalidTree, "the path has " + std::to_string(path.nodes.size()) +
                                            " nodes for a filtered direct path of " +
                                            std::to_string(steps.size()));
  }
  // The receiver's place: the first copath child above it, and whom that child's
  // ciphertexts are sealed to.
  const NodeIndex own = tm::leaf_to_node(self.leaf);
  std::optional<size_t> mine;
  std::vector<NodeIndex> recipients;
  // Checks every step's ciphertext count against its resolution, not only the receiver's step. It
  // records the lowest step whose copath child contains the receiver's leaf, which is the step of
  // their common ancestor.
  for (size_t i = 0; i < steps.size(); ++i) {
    std::vector<NodeIndex> res = tree.resolution(steps[i].copath_child, excluded);
    if (path.nodes[i].encrypted_path_secret.size() != res.size()) {
      return fail(ErrorKind::InvalidTree, "path node " + std::to_string(steps[i].node) +
                                              " has the wrong number of ciphertexts");
    }
    if (!mine && tm::in_subtree(own, steps[i].copath_child)) {
      mine = i;
      recipients = std::move(res);
    }
  }
  if (!mine) return fail(ErrorKind::InvalidTree, "the path passes over the receiver");
  // The first recipient for which the receiver holds a private key. Its position in `recipients`
  // is the position of its ciphertext.
  auto held = std::ranges::find_if(recipients, [&](NodeIndex r) { return self.key(r) != nullptr; });
  if (held == recipients.end()) {
    return fail(ErrorKind::InvalidTree, "no private key for the ciphertexts of path node " +
                                            std::to_string(steps[*mine].node));
  }
  ZOPIRU_TRY(tree.check_leaf(path.leaf_node, sender, LeafNodeSource::commit, context, {}));
  // Runs before the merge, while the tree still holds only the old keys.
  ZOPIRU_TRY(check_fresh_keys(tree, path));

  std::vector<const HPKEPublicKey*> keys;
  for (const UpdatePathNode& n : path.nodes) keys.push_back(&n.encryption_key);
  // Merges with the sender's published keys and recomputes the parent hash the leaf should carry.
  // The leaf's own parent hash is then compared with it.
  ZOPIRU_TRY_ASSIGN(Bytes expected_parent_hash, merge_path_nodes(tree, sender, steps, keys));
  const auto& leaf_source = std::get<LeafNode::CommitSource>(path.leaf_node.source);
  if (leaf_source.parent_hash != expected_parent_hash) {
    return fail(ErrorKind::InvalidTree, "the committer's leaf carries the wrong parent hash");
  }
  tree.set_node(tm::leaf_to_node(sender), Node{path.leaf_node});
  // Mirrors `encap`: the tree hash is updated before the context is encoded, so both sides use the
  // same HPKE context.
  ZOPIRU_TRY_ASSIGN(context.tree_hash, tree.tree_hash());

  const HPKECiphertext& sealed =
      path.nodes[*mine].encrypted_path_secret[static_cast<size_t>(held - recipients.begin())];
  ZOPIRU_TRY_ASSIGN(Bytes context_bytes, tls::encode(context));
  // The key comes from `self` as it was before the merge. That is still right because recipients
  // lie under the copath child, off the sender's direct path, which the merge did not touch.
  ZOPIRU_TRY_ASSIGN(SecretBytes secret,
                    decrypt_with_label(*self.key(*held), kPathLabel, context_bytes,
                                       sealed.kem_output, sealed.ciphertext));

  DecapResult out;
  out.decrypted = {steps[*mine].node, secret};
  out.private_state = self;
  // Every held key on the sender's direct path is stale now, since those nodes carry the sender's
  // keys or are blank. The keys from the decrypted secret are added back below.
  for (NodeIndex p : tm::direct_path(tm::leaf_to_node(sender), tree.leaf_count())) {
    out.private_state.path_keys.erase(p);
  }
  // For example, with four steps and `mine` = 1, keys for steps 1 to 3 are derived and each is
  // checked against the published key. One more derivation after step 3 gives the commit secret.
  for (size_t i = *mine; i < steps.size(); ++i) {
    ZOPIRU_TRY_ASSIGN(auto pair, node_key_pair(secret));
    if (pair.public_key != path.nodes[i].encryption_key) {
      return fail(ErrorKind::InvalidTree,
                  "the path secret does not give the key of node " + std::to_string(steps[i].node));
    }
    out.private_state.path_keys[steps[i].node] = std::move(pair.private_key);
    ZOPIRU_TRY_ASSIGN(secret, next_path_secret(secret));
  }
  out.commit_secret = std::move(secret);
  out.private_state.prune(tree);
  return out;
}

}  // namespace mls
