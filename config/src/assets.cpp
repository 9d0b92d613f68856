/*
 * Looks pages up in the sorted asset table and inflates their Brotli streams into a buffer sized
 * to the recorded length. A page whose stream fails to decode, or decodes to a different length,
 * is refused.
 */
#include "zopiru/config/assets.h"

#include <brotli/decode.h>

#include <algorithm>

namespace zopiru::config {

const Asset* AssetTable::find(std::string_view key) const {
  // Binary search that is only correct if entries are sorted by key. lower_bound gives the first
  // key not below `key`, so equality must still be checked.
  const auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                                   [](const Asset& a, std::string_view k) { return a.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

base::Expected<std::string, std::string> decompress(const Asset& asset) {
  // A stream longer than recorded runs out of room and fails like a damaged one.
  std::string out(asset.size, '\0');
  size_t size = out.size();
  const auto result =
      BrotliDecoderDecompress(asset.compressed.size(), asset.compressed.data(), &size,
                              reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS) {
    return base::unexpected(std::string("page intégrée illisible : ") + std::string(asset.key));
  }
  // A stream shorter than recorded decodes successfully but is caught here.
  if (size != asset.size) {
    return base::unexpected(std::string("page intégrée de taille inattendue : ") +
                           std::string(asset.key));
  }
  return out;
}

}  // namespace zopiru::config
