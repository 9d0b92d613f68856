/*
 * Writes and reads the TLS presentation language: big-endian fixed-size integers, and vectors
 * prefixed with a variable-length size. Its top two bits give a length of 1, 2 or 4 bytes, and
 * 0b11 is reserved. `Writer` does not return errors; it records the first failure for the caller
 * to check. A vector's size prefix is inserted in front of its body only after the body has been
 * written at the recorded mark. `Reader` checks bounds on every take, and its nested readers share
 * one `Allowance` that caps the memory decoding may use.
 */
#include "mls/tls_codec.h"

#include <algorithm>

namespace mls::tls {

void Writer::u16(uint16_t v) {
  uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
  raw(b);
}

void Writer::u32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  raw(b);
}

void Writer::u64(uint64_t v) {
  u32(uint32_t(v >> 32));
  u32(uint32_t(v));
}

void Writer::varint(uint64_t n) {
  switch (varint_size(n)) {
    case 1: u8(uint8_t(n)); break;
    // For example, 300 becomes 0x4000 | 0x012C = 0x412C.
    case 2: u16(uint16_t(0x4000 | n)); break;
    case 4: u32(uint32_t(0x80000000u | n)); break;
    // Sizes that fit none of the three lengths (2^30 and above) fail here.
    default: fail("vector of " + std::to_string(n) + " bytes is too long to encode");
  }
}

void Writer::end_vector(size_t mark) {
  size_t n = out_.size() - mark;
  size_t header = varint_size(n);
  if (header == 0) {
    fail("vector of " + std::to_string(n) + " bytes is too long to encode");
    return;
  }
  // Room is made before the insert so that any reallocation goes through `grow`. The insert then
  // shifts the body right by the header's size.
  make_room(header);
  uint8_t b[4];
  if (header == 1) {
    b[0] = uint8_t(n);
  } else if (header == 2) {
    b[0] = uint8_t(0x40 | (n >> 8));
    b[1] = uint8_t(n);
  } else {
    b[0] = uint8_t(0x80 | (n >> 24));
    b[1] = uint8_t(n >> 16);
    b[2] = uint8_t(n >> 8);
    b[3] = uint8_t(n);
  }
  out_.insert(out_.begin() + static_cast<ptrdiff_t>(mark), b, b + header);
}

// Copies into a new buffer, then wipes the old one, so growth leaves no copy of the bytes in
// released memory. Capacity at least doubles.
void Writer::grow(size_t more) {
  Bytes bigger;
  bigger.reserve(std::max(2 * out_.capacity(), out_.size() + more));
  bigger.assign(out_.begin(), out_.end());
  secure_wipe(out_.data(), out_.size());
  out_.swap(bigger);
}

void Writer::fail(std::string why) {
  // Only the first reason is kept, because later failures usually follow from it.
  if (!failed_) why_ = std::move(why);
  failed_ = true;
}

// The limit is input_size * kPerInputByte + kFixed, clamped to SIZE_MAX when that product would
// overflow.
Allowance::Allowance(size_t input_size)
    : limit_(input_size > (SIZE_MAX - kFixed) / kPerInputByte
                 ? SIZE_MAX
                 : input_size * kPerInputByte + kFixed),
      left_(limit_) {}

Result<void> Allowance::spend(size_t bytes) {
  if (bytes > left_) {
    return fail(ErrorKind::InvalidValue, "decoding would take more than " +
                                             std::to_string(limit_) + " bytes of memory");
  }
  left_ -= bytes;
  return {};
}

static Unexpected<Error> end_of_stream(size_t need, size_t have) {
  return fail(ErrorKind::EndOfStream,
              "needed " + std::to_string(need) + " bytes, " + std::to_string(have) + " left");
}

Result<ByteView> Reader::take(size_t n) {
  if (n > remaining()) return end_of_stream(n, remaining());
  ByteView out = in_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<void> Reader::u8(uint8_t& v) {
  ZOPIRU_TRY_ASSIGN(ByteView b, take(1));
  v = b[0];
  return {};
}

Result<void> Reader::u16(uint16_t& v) {
  ZOPIRU_TRY_ASSIGN(ByteView b, take(2));
  v = uint16_t(b[0] << 8 | b[1]);
  return {};
}

Result<void> Reader::u32(uint32_t& v) {
  ZOPIRU_TRY_ASSIGN(ByteView b, take(4));
  v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  return {};
}

Result<void> Reader::u64(uint64_t& v) {
  uint32_t hi = 0, lo = 0;
  ZOPIRU_TRY(u32(hi));
  ZOPIRU_TRY(u32(lo));
  v = uint64_t(hi) << 32 | lo;
  return {};
}

Result<uint64_t> Reader::varint() {
  uint8_t first = 0;
  ZOPIRU_TRY(u8(first));
  unsigned prefix = first >> 6;
  // For example, the bytes 0x41 0x2C read as 300. The bytes 0x40 0x05 read as 5, which fits in one
  // byte, so they are rejected below as not minimal.
  if (prefix == 3) return fail(ErrorKind::InvalidVarint, "reserved size prefix 0b11");
  size_t length = size_t{1} << prefix;
  ZOPIRU_TRY_ASSIGN(ByteView rest, take(length - 1));
  uint64_t v = first & 0x3f;
  for (uint8_t b : rest) v = v << 8 | b;
  if (varint_size(v) != length) {
    return fail(ErrorKind::InvalidVarint,
                "size " + std::to_string(v) + " not in its minimal encoding");
  }
  return v;
}

Result<Reader> Reader::vector() {
  ZOPIRU_TRY_ASSIGN(uint64_t n, varint());
  ZOPIRU_TRY_ASSIGN(ByteView body, take(static_cast<size_t>(n)));
  // The nested reader sees only the vector's body but spends from the same allowance as its
  // parent.
  return Reader(body, *allowance_);
}

ByteView Reader::rest() {
  ByteView out = in_.subspan(pos_);
  pos_ = in_.size();
  return out;
}

Result<void> Reader::finish() const {
  if (!done()) {
    return fail(ErrorKind::TrailingData, std::to_string(remaining()) + " bytes after the value");
  }
  return {};
}

}  // namespace mls::tls
