/*
 * Encodes text as a QR code through libqrencode, in 8-bit mode with medium error correction, and
 * draws it as an SVG. qr_modules unpacks the encoder's byte grid into rows of booleans, where the
 * lowest bit of each byte marks a dark module. qr_svg traces each horizontal run of dark modules
 * as one rectangle on a white background, shifted by the quiet zone and drawn at four pixels per
 * module.
 */
#include "zopiru/server/qr.h"

#include <qrencode.h>

#include <memory>

namespace zopiru::server {

std::optional<std::vector<std::vector<bool>>> qr_modules(std::string_view text) {
  const std::string data(text);
  // The deleter frees the encoder's result on every return path. A version of 0 lets the library
  // pick the smallest code that fits.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeString8bit(data.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
  // A null result from the encoder, such as for text too long to encode, yields nullopt.
  if (!code) return std::nullopt;
  const auto side = static_cast<std::size_t>(code->width);
  std::vector<std::vector<bool>> rows(side, std::vector<bool>(side));
  for (std::size_t y = 0; y < side; ++y) {
    for (std::size_t x = 0; x < side; ++x) rows[y][x] = (code->data[y * side + x] & 1) != 0;
  }
  return rows;
}

std::optional<std::string> qr_svg(std::string_view text) {
  auto modules = qr_modules(text);
  if (!modules) return std::nullopt;
  const std::size_t size = modules->size();
  const std::string side = std::to_string(size + 2 * kQrQuietZone);
  // With a quiet zone of q modules, a 21-module code gets a viewBox of 21+2q units, drawn at
  // 4(21+2q) pixels.
  const std::string pixels = std::to_string((size + 2 * kQrQuietZone) * 4);
  std::string path;
  for (std::size_t y = 0; y < size; ++y) {
    const auto& row = (*modules)[y];
    for (std::size_t x = 0; x < size; ++x) {
      if (!row[x]) continue;
      // Example: dark modules at x = 3, 4 and 5 give one subpath "M(3+q) (y+q)h3v1h-3z". x then
      // moves to 5, and the loop's increment resumes at 6.
      std::size_t run = 1;
      while (x + run < size && row[x + run]) ++run;
      const std::string w = std::to_string(run);
      path += "M" + std::to_string(x + kQrQuietZone) + " " + std::to_string(y + kQrQuietZone) +
              "h" + w + "v1h-" + w + "z";
      x += run - 1;
    }
  }
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" width=\"" + pixels + "\" height=\"" + pixels +
         "\" shape-rendering=\"crispEdges\"><rect width=\"" + side + "\" height=\"" + side +
         "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path + "\"/></svg>";
}

}  // namespace zopiru::server
