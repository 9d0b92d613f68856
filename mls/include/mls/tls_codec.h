// The TLS presentation language as MLS uses it: big-endian integers, enums on their
// underlying width, vectors behind a variable-length size header (1, 2 or 4 bytes, minimal
// form only, at most 2^30 - 1), optional<T> behind a presence octet, structs as the
// concatenation of their fields and `select` as a tag followed by the chosen case.
//
// A structure declares its fields once with MLS_TLS_FIELDS and gets both directions from
// that list. A std::variant field is a `select`: MLS_TLS_SELECT names the tag of each
// alternative, in order, and the tag is written just before the chosen alternative.
// Bytes / SecretBytes are `opaque<V>`, std::vector<T> is `T<V>`, std::array<uint8_t, N> is a
// fixed `opaque[N]`.
//
// Decoding is strict and bounded by its input: a value cut short fails with EndOfStream, a
// size header that is not minimal or uses the reserved prefix with InvalidVarint, a tag that
// names no alternative with InvalidValue, and bytes left after a whole value (`decode`) with
// TrailingData. No allocation is sized by a length field before the input is known to hold
// that many bytes, and what decoding allocates in all is bounded by the input's size (see
// Allowance); a list longer than its type allows (ListBound) fails with InvalidValue.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "mls/error.h"

namespace mls::tls {

inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 30) - 1;

// Number of bytes of the size header for a vector of `n` bytes (0 when n is too large).
constexpr size_t varint_size(uint64_t n) {
  return n < 0x40 ? 1 : n < 0x4000 ? 2 : n <= kMaxVarint ? 4 : 0;
}

// Appends encodings to a byte string. A write that cannot be encoded (a vector longer than
// 2^30 - 1 bytes, a structure whose fields contradict each other) marks the writer failed;
// the bytes are then meaningless and `error()` says why. The string is grown by the writer,
// which wipes each buffer it outgrows: what was written exists in one buffer only, so a
// caller that wipes the result after encoding a secret leaves no copy behind.
class Writer {
 public:
  explicit Writer(Bytes& out) : out_(out) {}

  void u8(uint8_t v) {
    make_room(1);
    out_.push_back(v);
  }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void raw(ByteView b) {
    make_room(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  void varint(uint64_t n);
  void opaque(ByteView b) {
    varint(b.size());
    raw(b);
  }
  // A vector whose size is not known in advance: `begin_vector` marks its start and
  // `end_vector` inserts the size header in front of what was written since.
  size_t begin_vector() const { return out_.size(); }
  void end_vector(size_t mark);

  void fail(std::string why);
  bool ok() const { return !failed_; }
  const std::string& error() const { return why_; }

 private:
  void make_room(size_t more) {
    if (out_.capacity() - out_.size() < more) grow(more);
  }
  void grow(size_t more);

  Bytes& out_;
  bool failed_ = false;
  std::string why_;
};

// The memory that decoding one input may allocate. A decoded value is far larger than its
// encoding where a list holds small elements (a blank tree node is 1 byte on the wire and
// about 300 in memory; an empty proposal reference 2 and about 380), so an input of a few
// megabytes could otherwise take gigabytes before anything about it is authenticated. Each
// vector block and byte string a decoder allocates is counted here first, and decoding fails
// (InvalidValue) once the count passes kPerInputByte times the input's size plus kFixed:
// with the input itself, decoding then holds at most 7n + 8 MiB. Legitimate values stay far
// below: their lists hold keys, signatures and leaves, not empty elements.
class Allowance {
 public:
  static constexpr size_t kPerInputByte = 6;
  static constexpr size_t kFixed = size_t{8} << 20;
  // What the allocator adds to each block, counted with it.
  static constexpr size_t kPerBlock = 32;

  explicit Allowance(size_t input_size);
  // Counts a block of `bytes`; fails once the total passes the allowance.
  Result<void> spend(size_t bytes);

 private:
  size_t limit_;
  size_t left_;
};

// Reads encodings from a byte view without copying it; the viewed bytes must outlive it, and
// so must the allowance what is decoded from it is counted against.
class Reader {
 public:
  Reader(ByteView in, Allowance& allowance) : in_(in), allowance_(&allowance) {}

  Result<void> u8(uint8_t& v);
  Result<void> u16(uint16_t& v);
  Result<void> u32(uint32_t& v);
  Result<void> u64(uint64_t& v);
  Result<uint64_t> varint();
  // The next `n` bytes, as a view into the input.
  Result<ByteView> take(size_t n);
  // A reader over the body of the next vector (its size header consumed).
  Result<Reader> vector();
  // The rest of the input, consumed.
  ByteView rest();

  bool done() const { return pos_ == in_.size(); }
  size_t remaining() const { return in_.size() - pos_; }
  size_t position() const { return pos_; }
  // Fails with TrailingData unless every byte was read.
  Result<void> finish() const;
  // Counts a block the value being decoded allocates (see Allowance).
  Result<void> spend(size_t bytes) { return allowance_->spend(bytes); }

 private:
  ByteView in_;
  size_t pos_ = 0;
  Allowance* allowance_;
};

// The most elements a list of T may hold, where the protocol bounds it (specialised beside
// the structures, in messages.h); `what` names them in the error.
template <class T>
struct ListBound {
  static constexpr size_t max = SIZE_MAX;
  static constexpr const char* what = "elements";
};

// ---- The codec: one specialisation per kind of type -------------------------------------

template <class T, class Enable = void>
struct Codec;

template <class T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}
template <class T>
Result<void> read(Reader& r, T& v) {
  return Codec<T>::read(r, v);
}

// The tag list of a variant used as a `select`; specialised by MLS_TLS_SELECT.
template <class V>
struct Select;

template <class T>
concept HasFields = requires(T& t, const T& c) {
  t.tls_fields();
  c.tls_fields();
};

template <class T>
concept ByteString = std::same_as<T, Bytes> || std::same_as<T, SecretBytes>;

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && std::is_unsigned_v<T> &&
                                 !std::is_same_v<T, bool>>> {
  static void write(Writer& w, T v) {
    if constexpr (sizeof(T) == 1) w.u8(v);
    if constexpr (sizeof(T) == 2) w.u16(v);
    if constexpr (sizeof(T) == 4) w.u32(v);
    if constexpr (sizeof(T) == 8) w.u64(v);
  }
  static Result<void> read(Reader& r, T& v) {
    if constexpr (sizeof(T) == 1) return r.u8(v);
    if constexpr (sizeof(T) == 2) return r.u16(v);
    if constexpr (sizeof(T) == 4) return r.u32(v);
    if constexpr (sizeof(T) == 8) return r.u64(v);
  }
};

// Enums are open: any value of the underlying width decodes. Where a value selects what
// follows, the variant codec refuses values it has no alternative for.
template <class T>
struct Codec<T, std::enable_if_t<std::is_enum_v<T>>> {
  using U = std::underlying_type_t<T>;
  static void write(Writer& w, T v) { Codec<U>::write(w, static_cast<U>(v)); }
  static Result<void> read(Reader& r, T& v) {
    U u{};
    ZOPIRU_TRY(Codec<U>::read(r, u));
    v = static_cast<T>(u);
    return {};
  }
};

template <class T>
struct Codec<T, std::enable_if_t<ByteString<T>>> {
  static void write(Writer& w, const T& v) { w.opaque(v); }
  static Result<void> read(Reader& r, T& v) {
    ZOPIRU_TRY_ASSIGN(uint64_t n, r.varint());
    ZOPIRU_TRY_ASSIGN(ByteView body, r.take(static_cast<size_t>(n)));
    if (!body.empty()) ZOPIRU_TRY(r.spend(body.size() + Allowance::kPerBlock));
    v.assign(body.begin(), body.end());
    return {};
  }
};

// A view is written as opaque<V> but never read: it owns nothing. It lets input-only
// structures (labels, signed contents) be encoded without copying their parts first.
template <>
struct Codec<ByteView> {
  static void write(Writer& w, ByteView v) { w.opaque(v); }
};

template <size_t N>
struct Codec<std::array<uint8_t, N>> {
  static void write(Writer& w, const std::array<uint8_t, N>& v) { w.raw(v); }
  static Result<void> read(Reader& r, std::array<uint8_t, N>& v) {
    ZOPIRU_TRY_ASSIGN(ByteView body, r.take(N));
    std::copy(body.begin(), body.end(), v.begin());
    return {};
  }
};

template <class T, class A>
struct Codec<std::vector<T, A>, std::enable_if_t<!ByteString<std::vector<T, A>>>> {
  static void write(Writer& w, const std::vector<T, A>& v) {
    size_t mark = w.begin_vector();
    for (const T& e : v) Codec<T>::write(w, e);
    w.end_vector(mark);
  }
  static Result<void> read(Reader& r, std::vector<T, A>& v) {
    ZOPIRU_TRY_ASSIGN(Reader body, r.vector());
    v.clear();
    while (!body.done()) {
      if (v.size() == ListBound<T>::max) {
        return fail(ErrorKind::InvalidValue, "more than " + std::to_string(ListBound<T>::max) +
                                                 " " + ListBound<T>::what);
      }
      if (v.size() == v.capacity()) {
        // Grown here rather than by push_back, so that each block is counted before it is
        // taken; the blocks given up on the way are counted too, as the allocator may keep
        // them.
        size_t grown = std::max<size_t>(4, 2 * v.capacity());
        ZOPIRU_TRY(body.spend(grown * sizeof(T) + Allowance::kPerBlock));
        v.reserve(grown);
      }
      size_t before = body.position();
      T e{};
      ZOPIRU_TRY(Codec<T>::read(body, e));
      // An element that takes no bytes would let a short input describe an endless list.
      if (body.position() == before) return fail(ErrorKind::InvalidValue, "empty vector element");
      v.push_back(std::move(e));
    }
    return {};
  }
};

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    w.u8(v ? 1 : 0);
    if (v) Codec<T>::write(w, *v);
  }
  static Result<void> read(Reader& r, std::optional<T>& v) {
    uint8_t present = 0;
    ZOPIRU_TRY(r.u8(present));
    if (present > 1) return fail(ErrorKind::InvalidValue, "optional presence octet not 0 or 1");
    if (present == 0) {
      v.reset();
      return {};
    }
    v.emplace();
    return Codec<T>::read(r, *v);
  }
};

template <>
struct Codec<std::monostate> {
  static void write(Writer&, std::monostate) {}
  static Result<void> read(Reader&, std::monostate&) { return {}; }
};

template <class T>
struct Codec<T, std::enable_if_t<HasFields<T>>> {
  static void write(Writer& w, const T& v) {
    std::apply([&](const auto&... f) { (tls::write(w, f), ...); }, v.tls_fields());
  }
  static Result<void> read(Reader& r, T& v) {
    Result<void> out;
    std::apply(
        [&](auto&... f) {
          // Stops at the first failing field.
          (void)((out = tls::read(r, f), out.has_value()) && ...);
        },
        v.tls_fields());
    return out;
  }
};

template <class... Ts>
struct Codec<std::variant<Ts...>> {
  using V = std::variant<Ts...>;
  using Tags = Select<V>;
  using Tag = typename decltype(Tags::tags)::value_type;
  static_assert(Tags::tags.size() == sizeof...(Ts), "one tag per alternative");

  static void write(Writer& w, const V& v) {
    Codec<Tag>::write(w, Tags::tags[v.index()]);
    write_body(w, v);
  }
  static Result<void> read(Reader& r, V& v) {
    Tag tag{};
    ZOPIRU_TRY(Codec<Tag>::read(r, tag));
    return read_body(r, v, tag);
  }

  // The chosen alternative alone, for a select whose tag is carried elsewhere.
  static void write_body(Writer& w, const V& v) {
    std::visit([&](const auto& alt) { tls::write(w, alt); }, v);
  }
  static Result<void> read_body(Reader& r, V& v, Tag tag) {
    return read_case(r, v, tag, std::index_sequence_for<Ts...>{});
  }

 private:
  template <size_t... I>
  static Result<void> read_case(Reader& r, V& v, Tag tag, std::index_sequence<I...>) {
    Result<void> out = fail(ErrorKind::InvalidValue,
                            "unknown selector value " +
                                std::to_string(static_cast<uint64_t>(tag)));
    (void)((Tags::tags[I] == tag ? (out = tls::read(r, v.template emplace<I>()), true) : false) ||
           ...);
    return out;
  }
};

// The tag of the alternative a variant holds.
template <class V>
auto tag_of(const V& v) {
  return Select<V>::tags[v.index()];
}

// ---- Whole values ------------------------------------------------------------------------

template <class T>
Result<void> encode_to(Bytes& out, const T& v) {
  Writer w(out);
  write(w, v);
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  return {};
}

template <class T>
Result<Bytes> encode(const T& v) {
  Bytes out;
  ZOPIRU_TRY(encode_to(out, v));
  return out;
}

// For a value that holds secrets: the encoding ends in wiped memory, and the plain buffer it
// was written into is wiped whether or not the encoding succeeded.
template <class T>
Result<SecretBytes> encode_secret(const T& v) {
  Bytes encoded;
  auto written = encode_to(encoded, v);
  SecretBytes out = to_secret(encoded);
  secure_wipe(encoded.data(), encoded.size());
  ZOPIRU_TRY(written);
  return out;
}

// Decodes one whole value: bytes left over are an error.
template <class T>
Result<T> decode(ByteView in) {
  Allowance allowance(in.size());
  Reader r(in, allowance);
  T v{};
  ZOPIRU_TRY(read(r, v));
  ZOPIRU_TRY(r.finish());
  return v;
}

}  // namespace mls::tls

// Declares the fields of a structure, in wire order.
#define MLS_TLS_FIELDS(...)                                              \
  auto tls_fields() { return std::tie(__VA_ARGS__); }                    \
  auto tls_fields() const { return std::tie(__VA_ARGS__); }

// Declares the tags of a variant used as a `select`, one per alternative, in order:
// MLS_TLS_SELECT(Sender::Value, SenderType::member, SenderType::external, ...).
// Used at global scope.
#define MLS_TLS_SELECT(VariantType, ...)                                  \
  template <>                                                             \
  struct mls::tls::Select<VariantType> {                                  \
    static constexpr std::array tags{__VA_ARGS__};                        \
  };

// Bounds the lists of `ElementType` to `limit` elements, which the error calls `name`.
// Used at global scope.
#define MLS_TLS_LIST_BOUND(ElementType, limit, name)                     \
  template <>                                                             \
  struct mls::tls::ListBound<ElementType> {                               \
    static constexpr size_t max = limit;                                  \
    static constexpr const char* what = name;                             \
  };
