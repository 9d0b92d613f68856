// The MLS tests' fixtures are written in hexadecimal, as the published vectors are.
#pragma once

#include <string>
#include <string_view>

#include "mls/error.h"

namespace mls_testing {

inline mls::Bytes hex(std::string_view s) { return *mls::from_hex(s); }
inline std::string hex_of(mls::ByteView b) { return mls::to_hex(b); }

}  // namespace mls_testing
