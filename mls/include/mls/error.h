// The MLS layer's error: a kind (its name is what callers show) and details, on one line;
// and the shared foundations' names (byte strings, hex, Expected) that the layer speaks as
// its own.
#pragma once

#include <string>
#include <string_view>

#include "zopiru/base/bytes.h"
#include "zopiru/base/expected.h"
#include "zopiru/base/hex.h"

namespace mls {

using zopiru::base::Bytes;
using zopiru::base::ByteView;
using zopiru::base::ct_equal;
using zopiru::base::Expected;
using zopiru::base::from_hex;
using zopiru::base::SecretBytes;
using zopiru::base::SecretString;
using zopiru::base::secure_wipe;
using zopiru::base::to_hex;
using zopiru::base::to_public;
using zopiru::base::to_secret;
using zopiru::base::Unexpected;
using zopiru::base::unexpected;
using zopiru::base::view;
using zopiru::base::ZeroizingAllocator;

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
  StorageError,      // the storage failed, or holds a record it cannot read back
  NotFound,          // an expected record is absent
  NoSuchGroup,       // no stored state for the group asked for
  // Key packages, leaves and groups
  InvalidKeyPackage,  // a key package fails its checks (signature, keys, lifetime, ...)
  Unsupported,        // a version, suite, credential or extension this layer or a member lacks
  InvalidProposal,    // a proposal, or a list of them, that cannot be applied
  InvalidCommit,      // a commit that breaks a rule of its own (path, confirmation, sender)
  InvalidWelcome,     // a Welcome or its GroupInfo that cannot be joined
  NoMatchingKeyPackage,  // a Welcome names none of the stored key packages
  MissingPsk,         // a pre-shared key a commit or Welcome names is not available
  WrongGroup,         // a message of another group
  WrongEpoch,         // a message of an epoch that is not (or no longer) readable
  UnknownMember,      // a sender or leaf that names no member
  WireFormatRefused,  // a message in a wire format the group's settings refuse
  PendingCommit,      // an operation that a commit awaiting merge forbids, or its absence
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

