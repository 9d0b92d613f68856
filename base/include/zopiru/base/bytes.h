// Byte strings. `Bytes` for public data; `SecretBytes` (and `SecretString` for text) for keys
// and secrets: their storage is overwritten with zeros whenever it is released (destruction,
// reallocation, clear + shrink), so a secret never lingers in freed memory. Secrets are
// compared in constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zopiru::base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// Overwrites memory in a way the optimiser may not remove.
void secure_wipe(void* p, size_t n);

template <class T>
struct ZeroizingAllocator {
  using value_type = T;
  ZeroizingAllocator() noexcept = default;
  template <class U>
  ZeroizingAllocator(const ZeroizingAllocator<U>&) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const ZeroizingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<uint8_t, ZeroizingAllocator<uint8_t>>;
using SecretString = std::basic_string<char, std::char_traits<char>, ZeroizingAllocator<char>>;

inline SecretBytes to_secret(ByteView b) { return SecretBytes(b.begin(), b.end()); }
inline Bytes to_public(ByteView b) { return Bytes(b.begin(), b.end()); }
inline ByteView view(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Constant-time equality: the time depends only on the lengths.
bool ct_equal(ByteView a, ByteView b);

}  // namespace zopiru::base
