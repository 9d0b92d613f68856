// The key packages a user publishes so that contacts can open sessions with them. Their
// private halves stay in the MLS storage of the user's file until a Welcome uses them (never,
// for a last-resort one).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "error.h"
#include "store.h"
#include "zopiru/base/bytes.h"

namespace zopiru::e2e {

// At most this many ordinary key packages per call.
inline constexpr uint64_t kKeyPackagesMax = 100;

// One key package of the store's identity (marked last resort when asked), its private halves
// stored; answers its TLS encoding. Fails with the composite "KeyPackage".
Result<base::Bytes> build_key_package(E2eStore& store, bool last_resort);

struct KeyPackages {
  std::vector<base::Bytes> key_packages;   // in the order made
  std::optional<base::Bytes> last_resort;  // when one was asked for
};

// min(count, 100) ordinary key packages, then a last-resort one when asked, all stored in one
// transaction: a failure keeps none of them.
Result<KeyPackages> key_packages(E2eStore& store, uint64_t count, bool last_resort);

}  // namespace zopiru::e2e
