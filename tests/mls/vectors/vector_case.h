// What the runner's kinds share: reading a case's fields and comparing results. Kinds
// defined outside mls_vectors.cpp are declared at the end.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "mls/bytes.h"
#include "mls/error.h"

namespace mls_vectors {

using Json = nlohmann::json;

// A hex field; a malformed case throws, which the runner reports as such.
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

// welcome_vectors.cpp
mls::Result<void> welcome_case(const Json& c);

}  // namespace mls_vectors
