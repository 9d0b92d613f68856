// TreeKEM: how a committer refreshes the keys of its leaf and of its filtered direct path
// (`encap`), how the other members take the new keys in (`decap`), and the private half of
// a member's view of the tree (`TreeKemPrivate`).
//
// Path secrets chain up the committer's filtered direct path: each is DeriveSecret(previous,
// "path"), each node's key pair is DeriveKeyPair(DeriveSecret(path secret, "node")), and the
// commit secret is the secret after the last one. Each node's path secret is sealed with
// EncryptWithLabel(., "UpdatePathNode", provisional GroupContext, .) to every node of the
// resolution of its copath child, members added by the same commit left out (they learn it
// from their Welcome).
//
// Both calls change the tree they are given in place, the commit's proposals already
// applied to it: the path is merged (path nodes set, their unmerged leaves cleared, parent
// hashes chained, the committer's leaf replaced). On failure the tree is left half-changed:
// callers work on the staged copy of the next epoch's tree and drop it on failure.
#pragma once

#include <map>
#include <optional>
#include <span>
#include <vector>

#include "mls/error.h"
#include "mls/messages.h"
#include "mls/primitives.h"
#include "mls/ratchet_tree.h"

namespace mls {

// What a member knows of the tree's private keys: its leaf's and those of the parents it
// received path secrets for. Each private key matches the public key of its node in the
// group's tree (`check` verifies it). Every key lives in SecretBytes, wiped on release.
// The group layer stores this value as it stands (index, leaf key, node → key).
struct TreeKemPrivate {
  LeafIndex leaf = 0;
  SecretBytes leaf_key;
  std::map<NodeIndex, SecretBytes> path_keys;

  // The private key of node `n` (the own leaf's or a parent's); nullptr when not held.
  const SecretBytes* key(NodeIndex n) const;

  // Sets the key of parent node `n` from its path secret.
  Result<void> set_path_secret(NodeIndex n, ByteView path_secret);

  // Fails with InvalidTree unless the leaf is a member of `tree` and every key held is the
  // private half of its node's public key.
  Result<void> check(const RatchetTree& tree) const;

  // Forgets the keys of parents that are blank in `tree` (blanked by an Update or Remove).
  void prune(const RatchetTree& tree);

  // The state of a member joining from a Welcome: its leaf `leaf` with private key
  // `leaf_key`, and, when the Welcome carried one, the path secret of the lowest node
  // shared by its direct path and the committer's (leaf `committer`), from which the keys
  // of that node and of the committer's filtered direct path above it follow. Checked
  // against `tree` as `check` does.
  static Result<TreeKemPrivate> joined(const RatchetTree& tree, LeafIndex leaf,
                                       SecretBytes leaf_key, LeafIndex committer,
                                       const SecretBytes* path_secret);

  bool operator==(const TreeKemPrivate&) const = default;
};

// A path secret with the node it belongs to.
struct NodeSecret {
  NodeIndex node;
  SecretBytes secret;
};

struct EncapResult {
  UpdatePath path;
  SecretBytes commit_secret;
  // The committer's private state in the new tree (its old keys are all replaced).
  TreeKemPrivate private_state;
  // The path secrets of the committer's filtered direct path, leaf to root.
  std::vector<NodeSecret> path_secrets;

  // The path secret a member added at leaf `joiner` receives in its Welcome: that of the
  // lowest node shared by its direct path and the committer's. nullptr when none is.
  const SecretBytes* path_secret_for(LeafIndex joiner) const;
};

// What the committer's new leaf is made of; the rest (encryption key, source, parent hash,
// signature) is `encap`'s. Taken by default from its current leaf.
struct LeafTemplate {
  SignaturePublicKey signature_key;
  Credential credential;
  Capabilities capabilities;
  std::vector<Extension> extensions;

  static LeafTemplate from(const LeafNode& leaf);
};

// Refreshes the path of leaf `from` in `tree` with fresh secrets, signs its new leaf with
// `signer` (the private half of `leaf.signature_key`) and seals each path
// secret to the resolution of its copath child without the leaves in `excluded`.
// `context` is the provisional GroupContext; `encap` sets its `tree_hash` to the new
// tree's before sealing. Fails with InvalidTree when `from` is not a member.
Result<EncapResult> encap(RatchetTree& tree, LeafIndex from, const LeafTemplate& leaf,
                          const primitives::Ed25519Key& signer, GroupContext& context,
                          std::span<const LeafIndex> excluded = {});

struct DecapResult {
  SecretBytes commit_secret;
  // The receiver's private state in the new tree.
  TreeKemPrivate private_state;
  // The path secret that was decrypted, and the node it belongs to.
  NodeSecret decrypted;
};

// Takes in the UpdatePath `path` sent by leaf `sender`, for the member whose private state
// is `self` (at another leaf; its leaf key is that of its leaf in `tree`, its own Update's
// when the commit applied one). Checks, before anything changes: one path node per node of
// the sender's filtered direct path, one ciphertext per node of each copath child's
// resolution without `excluded`; the new leaf (`check_leaf` as a commit leaf, `now` not
// needed since commit leaves carry no lifetime); no path key already in the tree. Then
// merges the path, checks the leaf's parent hash, sets `context.tree_hash` to the new
// tree's, decrypts the one path secret meant for `self`, derives the rest up to the root
// and checks each derived public key against the path. Fails with InvalidTree,
// InvalidLeafNode, InvalidSignature or DecryptionFailed.
Result<DecapResult> decap(RatchetTree& tree, LeafIndex sender, const UpdatePath& path,
                          const TreeKemPrivate& self, GroupContext& context,
                          std::span<const LeafIndex> excluded = {});

}  // namespace mls
