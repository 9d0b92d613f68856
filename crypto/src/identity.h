// The account's identity as others see it: its basic credential and fingerprints, and the
// clock readings that the store and the sessions stamp their rows with.
#pragma once

#include <cstdint>
#include <string>

#include "mls/bytes.h"
#include "mls/messages.h"

namespace zopiru::e2e {

// A basic credential with its key: the identity is the user name's bytes.
struct Credential {
  mls::Bytes identity;
  mls::Bytes signature_key;

  mls::Credential basic() const { return {mls::Credential::Basic{identity}}; }
};

// SHA-256 of the key; its first 24 bytes as 12 big-endian 16-bit numbers, each modulo 10000,
// written with four digits and joined by single spaces (59 characters).
std::string compute_fingerprint(mls::ByteView signature_public_key);

// Time since 1970-01-01 00:00 UTC; 0 when the clock is set before it.
int64_t now_nanos();
int64_t now_seconds();

}  // namespace zopiru::e2e
