// The MLS layer's error: a kind (its name is what callers show) and details, on one line.
#pragma once

#include <string>
#include <string_view>

#include "mls/expected.h"

namespace mls {

enum class ErrorKind {
  // Codec
  EndOfStream,       // the input ended inside a value
  TrailingData,      // bytes left after a complete value
  InvalidVarint,     // a vector length not in its minimal encoding, or too large
  InvalidValue,      // a field outside the values it may take
  // Cryptography
  CryptoError,       // a primitive failed (key generation, derivation, ...)
  InvalidKey,        // a key of the wrong size or form
  DecryptionFailed,  // an AEAD tag did not verify
  InvalidSignature,  // a signature did not verify
  InvalidMac,        // a membership or confirmation tag did not verify
  // Message protection
  KeyConsumed,       // a ratchet generation already used, or dropped as too old (a replay)
  GenerationTooFar,  // a ratchet generation beyond the maximum forward distance
  // Ratchet tree
  InvalidTree,       // a received tree or UpdatePath breaks a rule of the tree
  InvalidLeafNode,   // a leaf node breaks a rule (capabilities, lifetime, source, a reused key)
  // Storage
  StorageError,      // the storage provider failed (SQLite, codec)
  NotFound,          // an expected record is absent
};

std::string_view kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind;
  std::string details;

  // "Kind: details", or "Kind" alone; never a line break.
  std::string to_string() const;
};

template <class T>
using Result = Expected<T, Error>;

inline Unexpected<Error> fail(ErrorKind kind, std::string details = {}) {
  return {Error{kind, std::move(details)}};
}

}  // namespace mls
