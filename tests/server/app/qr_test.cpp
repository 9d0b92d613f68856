// The two-factor QR code: the SVG's runs, read back into modules, are exactly the symbol that
// libqrencode makes for the address (byte mode, level M, smallest version), inside its quiet
// zone; and the SVG is a bare drawing.
#include <gtest/gtest.h>
#include <qrencode.h>

#include <memory>
#include <regex>

#include "zopiru/server/qr.h"
#include "zopiru/server/totp.h"

namespace zopiru::server {
namespace {

// Parses the SVG back into a grid: the viewBox must be square and gives the side, and the black
// path must consist only of one-row runs, each closing on itself. A module drawn twice or any text
// outside a run fails the test, so the grid is exactly what the path draws. Example: M4 5h3v1h-3z
// darkens (4,5), (5,5) and (6,5).
std::vector<std::vector<bool>> read_back(const std::string& svg, int& side) {
  std::smatch box;
  EXPECT_TRUE(std::regex_search(svg, box, std::regex(R"re(viewBox="0 0 (\d+) (\d+)")re")));
  side = std::stoi(box[1]);
  EXPECT_EQ(box[1], box[2]);
  std::vector<std::vector<bool>> dark(side, std::vector<bool>(side));
  std::smatch path;
  EXPECT_TRUE(std::regex_search(svg, path, std::regex(R"re(<path fill="#000" d="([^"]*)"/>)re")));
  const std::string d = path[1];
  const std::regex run(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  std::size_t covered = 0;
  for (auto it = std::sregex_iterator(d.begin(), d.end(), run); it != std::sregex_iterator(); ++it) {
    const auto& m = *it;
    // The run's rightward and leftward widths must match, else it isn't a closed rectangle one
    // module high.
    EXPECT_EQ(m[3], m[4]);
    const int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]);
    for (int i = 0; i < w; ++i) {
      EXPECT_FALSE(dark[y][x + i]) << "modules drawn twice";
      dark[y][x + i] = true;
    }
    // Comparing the summed match lengths with the path's length proves no text lies between or
    // around the runs.
    covered += static_cast<std::size_t>(m.length());
  }
  EXPECT_EQ(covered, d.size()) << "nothing but runs in the path";
  return dark;
}

// Compares every module, quiet zone included, with libqrencode's own encoding of the same address,
// whose low bit in each data byte marks a dark module.
TEST(Qr, SvgHoldsLibqrencodesSymbolInItsQuietZone) {
  const std::string addresses[] = {
      totp::otpauth_uri("Zopiru", "bob", "JBSWY3DPEHPK3PXP"),
      totp::otpauth_uri("Zopiru", "a_very.long_name_20c", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
  };
  for (const auto& address : addresses) {
    SCOPED_TRACE(address);
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(address.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    ASSERT_TRUE(code);
    auto svg = qr_svg(address);
    ASSERT_TRUE(svg);
    int side = 0;
    const auto dark = read_back(*svg, side);
    // The drawing is the symbol with kQrQuietZone light modules added on every side.
    ASSERT_EQ(side, code->width + 2 * kQrQuietZone);
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const bool inside = x >= kQrQuietZone && y >= kQrQuietZone &&
                            x < kQrQuietZone + code->width && y < kQrQuietZone + code->width;
        const bool expected =
            inside && (code->data[(y - kQrQuietZone) * code->width + (x - kQrQuietZone)] & 1);
        ASSERT_EQ(dark[y][x], expected) << x << "," << y;
      }
    }
    // The top-left finder pattern's outer ring, where a reader looks first.
    for (int i = 0; i < 7; ++i) {
      EXPECT_TRUE(dark[kQrQuietZone][kQrQuietZone + i]);
      EXPECT_TRUE(dark[kQrQuietZone + i][kQrQuietZone]);
    }
    // The first width attribute must be the sized one, at four units per module in both
    // dimensions.
    EXPECT_EQ(svg->find("width=\"" + std::to_string(side * 4) + "\" height=\"" +
                        std::to_string(side * 4) + "\""),
              svg->find("width=\""));
  }
}

// The SVG must open with the svg tag and its namespace, end with its closing tag, hold nothing
// that runs or loads, and contain exactly the svg, rect and path elements in that order.
TEST(Qr, SvgIsABareDrawing) {
  auto svg = qr_svg(totp::otpauth_uri("Zopiru", "bob", "JBSWY3DPEHPK3PXP"));
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->rfind("<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ", 0), 0u);
  EXPECT_TRUE(std::regex_search(*svg, std::regex("</svg>$")));
  EXPECT_FALSE(std::regex_search(*svg, std::regex(R"re(script|href|url\(|\son[a-z]+=|foreignObject)re",
                                                  std::regex::icase)));
  std::vector<std::string> elements;
  const std::regex open("<([a-z]+)");
  for (auto it = std::sregex_iterator(svg->begin(), svg->end(), open); it != std::sregex_iterator(); ++it) {
    elements.push_back((*it)[1]);
  }
  EXPECT_EQ(elements, (std::vector<std::string>{"svg", "rect", "path"}));
}

}  // namespace
}  // namespace zopiru::server
