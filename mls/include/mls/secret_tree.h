// The secret tree of one epoch: from the encryption secret down to each sender's handshake
// and application ratchets, and along each ratchet the single-use key and nonce of every
// generation.
//
// Secrets are derived lazily and deleted as soon as they are consumed: a node's secret once
// both children are derived, a leaf's once its two ratchets exist, a ratchet secret once the
// next one exists, a generation's key once it has been handed out. Keys of generations
// skipped by an out-of-order message are kept for a bounded window only. Everything is held
// in SecretBytes, so dropping the tree wipes it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "mls/error.h"
#include "mls/tree_math.h"

namespace mls {

enum class RatchetType { handshake, application };

struct SenderRatchetLimits {
  // Generations older than the newest one received whose keys are still kept for late
  // messages.
  uint32_t out_of_order_tolerance = 5;
  // How far ahead of the next expected generation a message may jump.
  uint32_t maximum_forward_distance = 1000;

  bool operator==(const SenderRatchetLimits&) const = default;
};

struct RatchetKey {
  uint32_t generation = 0;
  SecretBytes key;
  SecretBytes nonce;
};

class SecretTree {
 public:
  // A tree for a group whose ratchet tree has `n_leaves` leaves (rounded up to a power of
  // two).
  SecretTree(SecretBytes encryption_secret, uint32_t n_leaves, SenderRatchetLimits limits = {});
  // A one-leaf tree without secrets: every request fails until a real tree is assigned.
  SecretTree() : SecretTree(1, {}) {}

  uint32_t leaf_count() const { return n_leaves_; }

  // The sending side: the key of the next unused generation of `leaf`'s ratchet, which
  // moves on. Fails with InvalidValue for a leaf outside the tree, KeyConsumed when the
  // ratchet is exhausted.
  Result<RatchetKey> next(tree_math::LeafIndex leaf, RatchetType type);

  // The receiving side: the key of `generation`, removed from the tree so that it serves
  // once. Fails with KeyConsumed for a generation already taken or older than the
  // out-of-order window, GenerationTooFar beyond the forward distance, InvalidValue for a
  // leaf outside the tree.
  Result<RatchetKey> take(tree_math::LeafIndex leaf, RatchetType type, uint32_t generation);

  // Gives back a key from `take` that decrypted nothing (a forged or corrupted message), so
  // the genuine message of that generation can still be read. Dropped when it has fallen
  // out of the window meanwhile.
  void restore(tree_math::LeafIndex leaf, RatchetType type, RatchetKey key);

  // Everything the tree holds, for storage: the secrets not yet consumed, how far each
  // ratchet went and the keys kept for late messages.
  struct Snapshot {
    struct Ratchet {
      SecretBytes secret;
      uint64_t next_generation = 0;
      std::vector<RatchetKey> skipped;  // in increasing generation
    };
    struct Leaf {
      Ratchet handshake;
      Ratchet application;
    };
    uint32_t n_leaves = 0;
    SenderRatchetLimits limits;
    std::vector<SecretBytes> nodes;  // empty where consumed or not yet derived
    std::vector<std::optional<Leaf>> leaves;
  };
  Snapshot snapshot() const;
  // The tree a snapshot describes. Fails with InvalidValue when it cannot be one: a leaf
  // count that is not a power of two, lists of the wrong length, secrets of the wrong size.
  static Result<SecretTree> from_snapshot(Snapshot snapshot);

 private:
  struct HashRatchet {
    SecretBytes secret;            // the secret of generation `next_generation`
    uint64_t next_generation = 0;  // 2^32 once exhausted
    std::map<uint32_t, RatchetKey> skipped;
  };
  struct LeafRatchets {
    HashRatchet handshake;
    HashRatchet application;
  };

  SecretTree(uint32_t n_leaves, SenderRatchetLimits limits);
  Result<HashRatchet*> ratchet(tree_math::LeafIndex leaf, RatchetType type);
  Result<RatchetKey> derive_and_advance(HashRatchet& r) const;
  Result<void> skip(HashRatchet& r) const;
  void prune(HashRatchet& r) const;

  uint32_t n_leaves_;
  SenderRatchetLimits limits_;
  std::vector<SecretBytes> nodes_;  // empty once consumed or not yet derived
  std::vector<std::optional<LeafRatchets>> leaves_;
};

}  // namespace mls
