// A signature key pair: what signs a member's leaves, key packages, GroupInfos and messages.
#pragma once

#include <cstdint>

#include "mls/bytes.h"

namespace mls {

// The private key lives in SecretBytes, so it is overwritten with zeros whenever the pair is
// dropped.
struct SignatureKeyPair {
  static constexpr uint16_t kEd25519 = 0x0807;  // TLS SignatureScheme

  SecretBytes private_key;
  Bytes public_key;
  uint16_t scheme = kEd25519;
};

}  // namespace mls
