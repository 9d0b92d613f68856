// Encoding a secret leaves no copy of it in released memory. This program has a program of its
// own because it replaces the global allocation functions, to look into every block released
// while a test watches.
#include <malloc.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "mls/messages.h"
#include "mls/tls_codec.h"

namespace {

constexpr uint8_t kMark = 0xa7;
// This many bytes of the mark in a row are taken for a copy of the secret.
constexpr size_t kRun = 16;

thread_local bool watching = false;
thread_local bool copy_released = false;

void inspect(void* p) {
  if (!watching || p == nullptr) return;
  const auto* bytes = static_cast<const uint8_t*>(p);
  size_t run = 0;
  for (size_t i = 0, n = malloc_usable_size(p); i < n; ++i) {
    run = bytes[i] == kMark ? run + 1 : 0;
    if (run == kRun) copy_released = true;
  }
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  inspect(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  inspect(p);
  std::free(p);
}

namespace {

TEST(ReleasedMemory, EncodingASecretLeavesNoCopyBehind) {
  // The joiner secret is written first, so every buffer the encoding outgrows holds it.
  mls::GroupSecrets secrets{mls::SecretBytes(32, kMark), mls::PathSecret{mls::SecretBytes(32, 1)},
                            {}};
  bool encoded_ok = false;
  watching = true;
  {
    mls::Bytes encoded;
    encoded_ok = mls::tls::encode_to(encoded, secrets).has_value();
    mls::secure_wipe(encoded.data(), encoded.size());
  }
  watching = false;
  ASSERT_TRUE(encoded_ok);
  EXPECT_FALSE(copy_released);
}

}  // namespace
