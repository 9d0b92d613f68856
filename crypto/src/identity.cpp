/*
 * Turns a signature public key into a readable fingerprint of twelve four-digit decimal groups.
 */
#include "identity.h"

#include "mls/primitives.h"

namespace zopiru::e2e {

std::string compute_fingerprint(base::ByteView signature_public_key) {
  base::Bytes digest = mls::primitives::sha256(signature_public_key);
  std::string out;
  out.reserve(59);
  for (size_t group = 0; group < 12; ++group) {
    // Bytes 0xFF 0xFF give 65535, which becomes 5535; the four pushes keep leading zeros, so 7 is
    // written 0007.
    unsigned v = (unsigned{digest[2 * group]} << 8 | digest[2 * group + 1]) % 10000;
    if (group > 0) out.push_back(' ');
    out.push_back(static_cast<char>('0' + v / 1000));
    out.push_back(static_cast<char>('0' + v / 100 % 10));
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  return out;
}

}  // namespace zopiru::e2e
