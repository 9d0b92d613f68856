#include "identity.h"

#include <chrono>

#include "mls/primitives.h"

namespace zopiru::e2e {

std::string compute_fingerprint(mls::ByteView signature_public_key) {
  mls::Bytes digest = mls::primitives::sha256(signature_public_key);
  std::string out;
  out.reserve(59);
  for (size_t group = 0; group < 12; ++group) {
    unsigned v = (unsigned{digest[2 * group]} << 8 | digest[2 * group + 1]) % 10000;
    if (group > 0) out.push_back(' ');
    out.push_back(static_cast<char>('0' + v / 1000));
    out.push_back(static_cast<char>('0' + v / 100 % 10));
    out.push_back(static_cast<char>('0' + v / 10 % 10));
    out.push_back(static_cast<char>('0' + v % 10));
  }
  return out;
}

namespace {
template <class Unit>
int64_t since_epoch() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  if (t.count() < 0) return 0;
  return std::chrono::duration_cast<Unit>(t).count();
}
}  // namespace

int64_t now_nanos() { return since_epoch<std::chrono::nanoseconds>(); }
int64_t now_seconds() { return since_epoch<std::chrono::seconds>(); }

}  // namespace zopiru::e2e
