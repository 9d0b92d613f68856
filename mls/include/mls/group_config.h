// The settings of a group, fixed when it is created or joined and kept with its state. The
// defaults are this layer's own; an application states every value it relies on.
#pragma once

#include <cstdint>

#include "mls/leaf_node.h"
#include "mls/secret_tree.h"

namespace mls {

struct GroupConfig {
  enum class Outgoing : uint8_t {
    ciphertext,  // commits and proposals leave as PrivateMessage
    plaintext,   // commits and proposals leave as PublicMessage
  };
  enum class Incoming : uint8_t {
    ciphertext,  // a PublicMessage is refused (WireFormatRefused)
    any,         // commits and proposals are accepted in either wire format
  };
  // Application messages always travel as PrivateMessage, whatever these say.
  Outgoing outgoing = Outgoing::ciphertext;
  Incoming incoming = Incoming::ciphertext;

  // PrivateMessage contents are padded with zero bytes so that the ciphertext, AEAD tag
  // included, is a whole multiple of this; 0 pads nothing.
  uint32_t padding_block = 0;

  // How many past epochs keep their decryption secrets, so that application messages sent
  // in them and delivered late can still be read.
  uint32_t past_epochs_kept = 0;

  // How many past epochs keep their resumption PSK, for commits that inject one.
  uint32_t resumption_psks_kept = 0;

  SenderRatchetLimits sender_ratchet{5, 1000};

  // Whether the GroupInfo of a Welcome carries the ratchet tree, so that a joiner needs no
  // copy from elsewhere.
  bool ratchet_tree_in_welcome = false;

  // The longest lifetime accepted on a leaf that comes from a key package: a key package to
  // add, an Add of a commit received, a leaf of the tree a Welcome brings.
  uint64_t max_leaf_lifetime = kMaxLeafLifetime;

  bool operator==(const GroupConfig&) const = default;
};

}  // namespace mls
