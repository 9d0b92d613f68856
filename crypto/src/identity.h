// The account's identity as others see it: its basic credential and fingerprints.
#pragma once

#include <string>

#include "mls/messages.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

// A basic credential with its key: the identity is the user name's bytes.
struct Credential {
  base::Bytes identity;
  base::Bytes signature_key;

  mls::Credential basic() const { return {mls::Credential::Basic{identity}}; }
};

// SHA-256 of the key; its first 24 bytes as 12 big-endian 16-bit numbers, each modulo 10000,
// written with four digits and joined by single spaces (59 characters).
std::string compute_fingerprint(base::ByteView signature_public_key);

}  // namespace zopiru::e2e
