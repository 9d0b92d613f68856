/*
 * Builds the Ed25519 key from the pair's private key on first use and caches it, rebuilding it
 * whenever the cached public key no longer matches.
 */
#include "mls/signature_key.h"

namespace mls {

Result<std::shared_ptr<const primitives::Ed25519Key>> SignatureKeyPair::key() const {
  if (held && held->public_key() == public_key) return held;
  ZOPIRU_TRY_ASSIGN(primitives::Ed25519Key taken,
                    primitives::Ed25519Key::from_private(private_key));
  held = std::make_shared<const primitives::Ed25519Key>(std::move(taken));
  return held;
}

}  // namespace mls
