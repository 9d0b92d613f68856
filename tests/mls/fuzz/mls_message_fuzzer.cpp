// Feeds arbitrary bytes to the MLSMessage decoder. Decoding is strict (minimal size headers,
// presence octets of 0 or 1, known selectors, nothing left over), so every accepted input is
// the one encoding of its value: re-encoding must give the input back.
#include <cstddef>
#include <cstdint>

#include "mls/messages.h"
#include "mls/tls_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mls::ByteView input(data, size);
  auto message = mls::tls::decode<mls::MLSMessage>(input);
  if (!message) return 0;
  auto again = mls::tls::encode(*message);
  if (!again || !mls::ct_equal(*again, input)) __builtin_trap();
  return 0;
}
