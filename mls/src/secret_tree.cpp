/*
 * Derives per-sender message keys from one epoch secret laid out as a binary tree. Node secrets
 * are expanded lazily from the root down to a leaf, and each parent is erased once both of its
 * children exist. Each leaf secret splits into a handshake ratchet and an application ratchet.
 * `next` hands out keys in order for sending, and `take` serves any generation for receiving,
 * keeping the keys it skipped over only within the out-of-order window. `snapshot` and
 * `from_snapshot` turn the whole state into plain data and back, checking sizes and ranges on the
 * way in.
 */
#include "mls/secret_tree.h"

#include <string>

#include "mls/crypto.h"

namespace mls {
namespace tm = tree_math;

namespace {

// Generations are 32-bit, but `next_generation` is wider, so a value of 2^32 can mark a ratchet
// that has handed out every key.
constexpr uint64_t kGenerations = uint64_t{1} << 32;

Unexpected<Error> leaf_outside(tm::LeafIndex leaf, uint32_t n) {
  return fail(ErrorKind::InvalidValue,
              "leaf " + std::to_string(leaf) + " outside a tree of " + std::to_string(n));
}

}  // namespace

// The leaf count is rounded up to a power of two. For example, 5 leaves become 8 leaves, which
// take 15 nodes with the root at index 7.
SecretTree::SecretTree(SecretBytes encryption_secret, uint32_t n_leaves,
                       SenderRatchetLimits limits)
    : n_leaves_(tm::leaves_for(n_leaves)),
      limits_(limits),
      nodes_(tm::node_width(n_leaves_)),
      leaves_(n_leaves_) {
  // Only the root starts with a secret. Every other node is derived when a leaf first needs it.
  nodes_[tm::root(n_leaves_)] = std::move(encryption_secret);
}

// Takes the leaf count as given and leaves every node empty. `from_snapshot` checks for a power of
// two before calling it and then fills the nodes in.
SecretTree::SecretTree(uint32_t n_leaves, SenderRatchetLimits limits)
    : n_leaves_(n_leaves), limits_(limits), nodes_(tm::node_width(n_leaves)), leaves_(n_leaves) {}

Result<SecretTree::HashRatchet*> SecretTree::ratchet(tm::LeafIndex leaf, RatchetType type) {
  if (leaf >= n_leaves_) return leaf_outside(leaf, n_leaves_);
  auto& slot = leaves_[leaf];
  if (!slot) {
    // Walk up to the nearest node that still holds its secret, then derive down again,
    // deleting each parent once both its children exist.
    const tm::NodeIndex target = tm::leaf_to_node(leaf);
    std::vector<tm::NodeIndex> path{target};
    // Parents are erased only after both children are set, so the first non-empty node on the way
    // up holds the secret for this whole path. If the walk passes the root without finding one,
    // nothing can be derived.
    while (nodes_[path.back()].empty()) {
      auto up = tm::parent(path.back(), n_leaves_);
      if (!up) return fail(ErrorKind::CryptoError, "secret tree lost its secrets");
      path.push_back(*up);
    }
    // Works from the highest node down to the one just above the target. Each step sets both
    // children, which also gives the off-path sibling its secret for later leaves.
    for (size_t i = path.size() - 1; i > 0; --i) {
      tm::NodeIndex node = path[i];
      ZOPIRU_TRY_ASSIGN(nodes_[*tm::left(node)],
                        expand_with_label(nodes_[node], "tree", view("left"), kHashLength));
      ZOPIRU_TRY_ASSIGN(nodes_[*tm::right(node)],
                        expand_with_label(nodes_[node], "tree", view("right"), kHashLength));
      // Clearing the parent leaves each secret in only one node, so it cannot be derived a second
      // time from here.
      nodes_[node] = SecretBytes();
    }
    LeafRatchets r;
    ZOPIRU_TRY_ASSIGN(r.handshake.secret,
                      expand_with_label(nodes_[target], "handshake", {}, kHashLength));
    ZOPIRU_TRY_ASSIGN(r.application.secret,
                      expand_with_label(nodes_[target], "application", {}, kHashLength));
    // The leaf's own node secret is dropped once both ratchet secrets exist. From then on, the
    // ratchets are the only state for this leaf.
    nodes_[target] = SecretBytes();
    slot = std::move(r);
  }
  // The pointer refers into `leaves_`, so it stays valid only while `leaves_` is not resized.
  return type == RatchetType::handshake ? &slot->handshake : &slot->application;
}

Result<RatchetKey> SecretTree::derive_and_advance(HashRatchet& r) const {
  // A generation of 2^32 - 1 is still served; after it, `next_generation` equals 2^32 and every
  // later call fails here.
  if (r.next_generation >= kGenerations) {
    return fail(ErrorKind::KeyConsumed, "sender ratchet exhausted");
  }
  // The check above keeps this cast lossless.
  auto g = static_cast<uint32_t>(r.next_generation);
  RatchetKey out;
  out.generation = g;
  ZOPIRU_TRY_ASSIGN(out.key, derive_tree_secret(r.secret, "key", g, kAeadKeyLength));
  ZOPIRU_TRY_ASSIGN(out.nonce, derive_tree_secret(r.secret, "nonce", g, kAeadNonceLength));
  // Key and nonce come from the current secret before `skip` replaces it, so this generation's
  // keys cannot be derived again from the ratchet.
  ZOPIRU_TRY(skip(r));
  return out;
}

Result<void> SecretTree::skip(HashRatchet& r) const {
  auto g = static_cast<uint32_t>(r.next_generation);
  // Overwrites the chain secret in place with the next one, so earlier generations cannot be
  // rederived.
  ZOPIRU_TRY_ASSIGN(r.secret, derive_tree_secret(r.secret, "secret", g, kHashLength));
  ++r.next_generation;
  return {};
}

// Relies on `skipped` iterating from the lowest generation. Callers call this only when
// `next_generation` is at least 1. For example, with a tolerance of 5 and a newest generation of
// 20, keys below generation 15 are dropped.
void SecretTree::prune(HashRatchet& r) const {
  // The newest generation received is next_generation - 1.
  uint64_t newest = r.next_generation - 1;
  while (!r.skipped.empty() &&
         r.skipped.begin()->first + uint64_t{limits_.out_of_order_tolerance} < newest) {
    r.skipped.erase(r.skipped.begin());
  }
}

Result<RatchetKey> SecretTree::next(tm::LeafIndex leaf, RatchetType type) {
  ZOPIRU_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, type));
  return derive_and_advance(*r);
}

Result<RatchetKey> SecretTree::take(tm::LeafIndex leaf, RatchetType type, uint32_t generation) {
  ZOPIRU_TRY_ASSIGN(HashRatchet * r, ratchet(leaf, type));
  // Past generations are served only from the kept keys, and each is erased on use, so any key is
  // returned at most once.
  if (generation < r->next_generation) {
    auto it = r->skipped.find(generation);
    if (it == r->skipped.end()) {
      return fail(ErrorKind::KeyConsumed,
                  "generation " + std::to_string(generation) + " already used or expired");
    }
    RatchetKey out = std::move(it->second);
    r->skipped.erase(it);
    return out;
  }
  // Here `generation` is at least `next_generation`, so the difference cannot wrap. For example,
  // with a limit of 1000 and a next generation of 10, generation 1011 is 1001 ahead and is
  // refused.
  if (generation - r->next_generation > limits_.maximum_forward_distance) {
    return fail(ErrorKind::GenerationTooFar,
                "generation " + std::to_string(generation) + " is " +
                    std::to_string(generation - r->next_generation) + " ahead");
  }
  // Keys of the skipped generations are kept only if they will still be inside the window
  // once `generation` is the newest; the others are stepped over without being derived.
  while (r->next_generation < generation) {
    // For example, with a tolerance of 5 and a target of 20, generations 15 to 19 are kept and
    // those below are only stepped over. This matches what `prune` keeps once 20 is the newest.
    if (r->next_generation + limits_.out_of_order_tolerance >= generation) {
      ZOPIRU_TRY_ASSIGN(RatchetKey k, derive_and_advance(*r));
      r->skipped.emplace(k.generation, std::move(k));
    } else {
      ZOPIRU_TRY(skip(*r));
    }
  }
  ZOPIRU_TRY_ASSIGN(RatchetKey out, derive_and_advance(*r));
  // Once the target is the newest generation, keys that fell out of the window are dropped,
  // including ones kept by earlier calls.
  prune(*r);
  return out;
}

// Puts a taken key back among the kept ones. Nothing happens when the leaf is out of range or the
// key is not older than the ratchet's position. `prune` may drop the key at once if it is outside
// the window.
void SecretTree::restore(tm::LeafIndex leaf, RatchetType type, RatchetKey key) {
  auto r = ratchet(leaf, type);
  if (!r || key.generation >= (*r)->next_generation) return;
  (*r)->skipped.emplace(key.generation, std::move(key));
  prune(**r);
}

SecretTree::Snapshot SecretTree::snapshot() const {
  auto ratchet_of = [](const HashRatchet& r) {
    Snapshot::Ratchet out{r.secret, r.next_generation, {}};
    // Kept keys are flattened into a list, and each key still carries its own generation, so
    // nothing is lost.
    for (const auto& [generation, key] : r.skipped) out.skipped.push_back(key);
    return out;
  };
  Snapshot out{n_leaves_, limits_, nodes_, {}};
  out.leaves.reserve(leaves_.size());
  for (const auto& leaf : leaves_) {
    if (!leaf) {
      // Leaves whose ratchets were never derived stay as empty entries, so indexes still line up
      // with leaf numbers.
      out.leaves.emplace_back();
    } else {
      out.leaves.push_back(Snapshot::Leaf{ratchet_of(leaf->handshake),
                                          ratchet_of(leaf->application)});
    }
  }
  return out;
}

Result<SecretTree> SecretTree::from_snapshot(Snapshot s) {
  auto bad = [](const char* why) { return fail(ErrorKind::InvalidValue, why); };
  // For a non-zero n, n & (n - 1) is zero only for a power of two. For example, 6 & 5 = 4 is
  // rejected, while 8 & 7 = 0 is accepted.
  if (s.n_leaves == 0 || (s.n_leaves & (s.n_leaves - 1)) != 0) {
    return bad("secret tree leaf count not a power of two");
  }
  if (s.nodes.size() != tm::node_width(s.n_leaves) || s.leaves.size() != s.n_leaves) {
    return bad("secret tree of the wrong width");
  }
  for (const auto& node : s.nodes) {
    // Empty node secrets are allowed, because derivation erases them.
    if (!node.empty() && node.size() != kHashLength) return bad("secret tree node secret size");
  }
  SecretTree tree(s.n_leaves, s.limits);
  tree.nodes_ = std::move(s.nodes);
  auto ratchet_from = [&](Snapshot::Ratchet& r, HashRatchet& out) -> Result<void> {
    // A ratchet at exactly 2^32 is exhausted and never derives again, so its secret's size is not
    // checked.
    if (r.next_generation > kGenerations) return bad("ratchet generation out of range");
    if (r.next_generation < kGenerations && r.secret.size() != kHashLength) {
      return bad("ratchet secret size");
    }
    out.secret = std::move(r.secret);
    out.next_generation = r.next_generation;
    for (auto& key : r.skipped) {
      // A kept key must be older than the ratchet's position and have the AEAD key and nonce
      // sizes.
      if (key.generation >= r.next_generation || key.key.size() != kAeadKeyLength ||
          key.nonce.size() != kAeadNonceLength) {
        return bad("kept ratchet key");
      }
      // The generation is copied first because `key` is moved in the same call.
      uint32_t generation = key.generation;
      out.skipped.emplace(generation, std::move(key));
    }
    return {};
  };
  for (size_t i = 0; i < s.leaves.size(); ++i) {
    // Missing leaves stay unset and are derived from the node secrets when first used.
    if (!s.leaves[i]) continue;
    LeafRatchets r;
    ZOPIRU_TRY(ratchet_from(s.leaves[i]->handshake, r.handshake));
    ZOPIRU_TRY(ratchet_from(s.leaves[i]->application, r.application));
    tree.leaves_[i] = std::move(r);
  }
  return tree;
}

}  // namespace mls
