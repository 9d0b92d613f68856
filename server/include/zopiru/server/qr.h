// A QR code as an SVG document, for the two-factor set-up: the page shows it as an image, so it
// holds no script, no link and no outside reference — one white square and one black path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zopiru::server {

// Modules of white around the symbol, as scanners expect.
inline constexpr int kQrQuietZone = 4;

// The dark modules of the symbol for `text` (byte mode, error correction M, the smallest
// version that holds it), row by row. nullopt when no version holds it.
std::optional<std::vector<std::vector<bool>>> qr_modules(std::string_view text);

// <svg ... viewBox="0 0 S S" width="4S" height="4S"><rect .../><path fill="#000" d="..."/></svg>,
// S the symbol's side with its quiet zone; each run of dark modules in a row is one
// "M{x} {y}h{w}v1h-{w}z". nullopt when no version holds `text`.
std::optional<std::string> qr_svg(std::string_view text);

}  // namespace zopiru::server
