// How a fuzz target cuts a client's stream into the pieces that arrive one at a time: a byte of
// the input chooses the longest piece (or a piece per line, or the whole at once) and seeds the
// lengths, so that the fuzzer explores cuts as it explores bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zopiru::server::fuzz {

class Pieces {
 public:
  explicit Pieces(uint8_t scheme) : state_(scheme), mode_(scheme & 7) {}

  // The length of the next piece of `rest` (not empty): 1 to rest.size().
  std::size_t next(std::string_view rest) {
    static constexpr std::size_t kLongest[] = {1, 2, 3, 7, 64, 0, 1000, 0};
    if (mode_ == 7) return rest.size();
    if (mode_ == 5) {  // up to each line's end, as a client writes a head line by line
      const std::size_t end = rest.find('\n');
      return end == std::string_view::npos ? rest.size() : end + 1;
    }
    return std::min<std::size_t>(rest.size(), 1 + random() % kLongest[mode_]);
  }

 private:
  uint64_t random() {  // splitmix64
    uint64_t z = state_ += 0x9e3779b97f4a7c15u;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

  uint64_t state_;
  uint8_t mode_;
};

}  // namespace zopiru::server::fuzz
