// The asset table: the pages that the program carries, stored Brotli-compressed and served
// decompressed under the application's own origin. A table is a constant made when the
// program is built (see tools/embed_assets.cpp); it owns nothing at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "zopiru/base/expected.h"

namespace zopiru::config {

struct Asset {
  std::string_view key;                 // the path it is served under, beginning with "/"
  std::span<const uint8_t> compressed;  // Brotli stream
  size_t size;                          // bytes once decompressed
  // The content-security policy it is served with, computed when the page was assembled;
  // empty for a page built without one (a placeholder, a test's fixture).
  std::string_view policy = {};
};

class AssetTable {
 public:
  constexpr AssetTable() = default;
  // `entries` must be sorted by key, without duplicates, and outlive the table.
  constexpr explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  // The entry stored under `key` (exact, case-sensitive), or nullptr.
  const Asset* find(std::string_view key) const;
  std::span<const Asset> entries() const { return entries_; }

 private:
  std::span<const Asset> entries_;
};

// The asset's bytes, decompressed; an error text when the stream is damaged or its length is
// not the recorded one.
base::Expected<std::string, std::string> decompress(const Asset& asset);

// The table of the pages built into this program (generated at build time).
const AssetTable& embedded_assets();

}  // namespace zopiru::config
