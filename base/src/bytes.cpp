/*
 * Wipes memory through OpenSSL's cleanse, which the zeroizing allocator calls on release, and
 * compares byte strings in constant time through CRYPTO_memcmp.
 */
#include "zopiru/base/bytes.h"

#include <openssl/crypto.h>

namespace zopiru::base {

void secure_wipe(void* p, size_t n) {
  // A null pointer or a zero length skips the call entirely.
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool ct_equal(ByteView a, ByteView b) {
  // Only the lengths may leak through timing, so they are compared first.
  if (a.size() != b.size()) return false;
  // Two empty views are equal without handing their possibly null pointers to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zopiru::base
