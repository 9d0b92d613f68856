// What every vector kind's runner reads cases with: hexadecimal fields and comparisons that
// name what differs.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "mls/error.h"

namespace vectors {

using Json = nlohmann::json;

// A hexadecimal field; a malformed one makes the case malformed (an exception the runner
// reports as such).
inline mls::Bytes hex(const Json& j) {
  auto b = mls::from_hex(j.get<std::string>());
  if (!b) throw std::runtime_error("invalid hex: " + j.get<std::string>());
  return *b;
}

inline mls::Result<void> expect(bool ok, const std::string& what) {
  if (!ok) return mls::fail(mls::ErrorKind::InvalidValue, what + " differs");
  return {};
}

inline mls::Result<void> expect_bytes(mls::ByteView actual, const Json& expected,
                                      const std::string& what) {
  return expect(mls::ct_equal(actual, hex(expected)), what);
}

}  // namespace vectors
