/*
 * Fills a buffer from OpenSSL's private DRBG and turns a failure into an error message through
 * openssl_error.
 */
#include "zopiru/base/random.h"

#include <openssl/rand.h>

#include "zopiru/base/openssl_error.h"

namespace zopiru::base {

Expected<void, std::string> random_fill(std::span<uint8_t> out) {
  // An empty span succeeds without calling into OpenSSL.
  if (out.empty()) return {};
  // RAND_priv_bytes returns 1 only on success.
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return unexpected(openssl_error("random source failed"));
  }
  return {};
}

}  // namespace zopiru::base
