// Random bytes from the system's secure source (OpenSSL's DRBG, seeded by the kernel).
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "zopiru/base/expected.h"

namespace zopiru::base {

// Fills the buffer. On failure the error is "random source failed" with OpenSSL's reason (as
// `openssl_error` writes it), and the buffer's content is unspecified.
Expected<void, std::string> random_fill(std::span<uint8_t> out);

}  // namespace zopiru::base
