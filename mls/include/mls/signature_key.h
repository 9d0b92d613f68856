// A signature key pair: what signs a member's leaves, key packages, GroupInfos and messages.
#pragma once

#include <cstdint>
#include <memory>

#include "mls/error.h"
#include "mls/primitives.h"

namespace mls {

// The private key lives in SecretBytes, so it is overwritten with zeros whenever the pair is
// dropped.
struct SignatureKeyPair {
  static constexpr uint16_t kEd25519 = 0x0807;  // TLS SignatureScheme

  SecretBytes private_key;
  Bytes public_key;
  uint16_t scheme = kEd25519;

  // The private key as OpenSSL holds it, taken on the first signature and kept by this pair and
  // its copies: taking the raw bytes derives the public half, which costs as much as the
  // signature itself. Taken afresh if the pair was given other keys since. Not for a first use
  // from two threads at once. Fails with InvalidKey for a private key of the wrong size.
  Result<std::shared_ptr<const primitives::Ed25519Key>> key() const;

  mutable std::shared_ptr<const primitives::Ed25519Key> held = {};
};

}  // namespace mls
