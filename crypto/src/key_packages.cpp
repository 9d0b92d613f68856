/*
 * Makes key packages for the store's identity and returns their TLS encodings. A batch is made
 * inside one write transaction, so that the private halves it stores are kept together or not at
 * all.
 */
#include "key_packages.h"

#include <algorithm>

#include "mls/key_package.h"
#include "profile.h"

namespace zopiru::e2e {

Result<base::Bytes> build_key_package(E2eStore& store, bool last_resort) {
  auto made = mls::create_key_package(store.storage, store.credential.basic(), store.signer,
                                      key_package_options(last_resort));
  if (!made) return fail("KeyPackage", made.error().to_string());
  auto encoded = mls::tls::encode(made->key_package);
  if (!encoded) return fail("KeyPackage", encoded.error().to_string());
  return std::move(*encoded);
}

Result<KeyPackages> key_packages(E2eStore& store, uint64_t count, bool last_resort) {
  // A count of 500 makes 100.
  const uint64_t n = std::min(count, kKeyPackagesMax);
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  KeyPackages out;
  out.key_packages.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    // Ordinary packages pass false; only the optional one after the loop is marked last resort.
    ZOPIRU_TRY_ASSIGN(base::Bytes kp, build_key_package(store, false));
    out.key_packages.push_back(std::move(kp));
  }
  if (last_resort) {
    ZOPIRU_TRY_ASSIGN(out.last_resort, build_key_package(store, true));
  }
  ZOPIRU_TRY(tx.commit());
  return out;
}

}  // namespace zopiru::e2e
