/*
 * Checks the asset table and the context built from it. Pages are found only by their exact key
 * and decompress to the fixture files. Damaged, truncated or wrongly sized compressed streams fail
 * instead of yielding text. The context carries the updater section, the version permission and
 * the icon set in fixed sizes.
 */
#include <gtest/gtest.h>

#include <sstream>

#include <glib.h>

#include "files.h"
#include "test_app.h"

namespace zopiru::shell::testing {
namespace {

TEST(AssetTable, ServesTheFixturePagesByExactKey) {
  const auto& assets = test_assets();
  for (const char* page : {"index.html", "tuto.html"}) {
    // Keys carry a leading slash, so the page "index.html" is stored as "/index.html".
    const config::Asset* asset = assets.find(std::string("/") + page);
    ASSERT_TRUE(asset) << page;
    const auto text = config::decompress(*asset);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, zopiru::testing::read_file(std::string(ZOPIRU_FIXTURES) + "/" + page));
    // A stream smaller than the recorded size shows that the table holds really compressed data,
    // not a plain copy.
    EXPECT_LT(asset->compressed.size(), asset->size) << page;
  }
  // Lookups are exact: a different case, a missing slash, a query string, the bare root, the empty
  // key and an unknown page all give nullptr.
  for (const char* key : {"/INDEX.HTML", "index.html", "/index.html?x", "/", "", "/zzz"}) {
    EXPECT_EQ(assets.find(key), nullptr) << key;
  }
}

TEST(AssetTable, DamagedOrMisrecordedStreamsAreErrorsNotGarbage) {
  const config::Asset& good = *test_assets().find("/tuto.html");
  std::vector<uint8_t> damaged(good.compressed.begin(), good.compressed.end());
  // XOR with a nonzero mask always changes the byte, so the middle of the stream is surely
  // corrupted.
  damaged[damaged.size() / 2] ^= 0x55;
  // One stream is corrupted and one is cut in half. Two are intact but recorded one byte too short
  // or too long. decompress must report every one as an error, never as a partial or overlong
  // text.
  const config::Asset cases[] = {
      {"/damaged", damaged, good.size},
      {"/truncated", good.compressed.first(good.compressed.size() / 2), good.size},
      {"/longer", good.compressed, good.size - 1},
      {"/shorter", good.compressed, good.size + 1},
  };
  for (const auto& asset : cases) {
    EXPECT_FALSE(config::decompress(asset)) << asset.key;
  }
}

TEST(Context, UpdaterSectionHasTheFormTheUpdateComponentReads) {
  const auto c = config::build_context(test_assets());
  const Json& u = c.plugins.at("updater");
  ASSERT_EQ(u.at("endpoints").size(), 1u);
  const std::string endpoint = u.at("endpoints")[0];
  EXPECT_TRUE(endpoint.starts_with("https://")) << endpoint;
  EXPECT_TRUE(endpoint.ends_with("/maj/latest.json")) << endpoint;
  // No brace left in the URL means the endpoint is used as it stands, with nothing substituted at
  // run time.
  EXPECT_EQ(endpoint.find('{'), std::string::npos) << "no placeholders";
  EXPECT_EQ(u.at("requireSignedVersion"), true);
  EXPECT_EQ(u.at("windows").at("installMode"), "passive");

  // The key is a whole minisign public-key file: a comment naming the key id, then the
  // Ed25519 key (algorithm "Ed", 8-byte id, 32-byte key) in base64.
  const std::string pubkey = u.at("pubkey");
  gsize size = 0;
  guchar* raw = g_base64_decode(pubkey.c_str(), &size);
  const std::string file(reinterpret_cast<char*>(raw), size);
  g_free(raw);
  std::istringstream lines(file);
  std::string comment, key;
  std::getline(lines, comment);
  std::getline(lines, key);
  EXPECT_TRUE(comment.starts_with("untrusted comment: minisign public key")) << comment;
  raw = g_base64_decode(key.c_str(), &size);
  // 42 bytes is 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key.
  ASSERT_EQ(size, 42u);
  EXPECT_EQ(raw[0], 'E');
  EXPECT_EQ(raw[1], 'd');
  char id[17];
  // The id bytes raw[2..9] are written in reverse order as 16 uppercase hex digits. For example,
  // raw[9] = 0xAB makes the id start with "AB". Each snprintf of size 3 writes two digits and a
  // NUL, and the last NUL lands in id[16].
  for (int i = 0; i < 8; ++i) std::snprintf(id + 2 * i, 3, "%02X", raw[9 - i]);
  g_free(raw);
  EXPECT_TRUE(comment.ends_with(id)) << comment << " / " << id;
}

TEST(Context, OnlyMainMayAskTheVersion) {
  const auto c = config::build_context(test_assets());
  // The grant compares window labels exactly, so "Main" is refused as well as other windows.
  EXPECT_TRUE(c.grant("app_version", "main"));
  EXPECT_FALSE(c.grant("app_version", "tuto"));
  EXPECT_FALSE(c.grant("app_version", "chat-0"));
  EXPECT_FALSE(c.grant("app_version", "Main"));
}

TEST(Context, CarriesTheIconInEveryStandardSize) {
  const auto c = config::build_context(test_assets());
  std::vector<unsigned> sizes;
  for (const auto& image : c.icon) {
    sizes.push_back(image.size);
    ASSERT_GT(image.png.size(), 8u);
    // A PNG signature spells "PNG" in bytes 1 to 3. The size check first ensures that those bytes
    // exist.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.png.data()) + 1, 3), "PNG");
  }
  // The comparison is ordered, so the icons must come in ascending size with none missing or
  // repeated.
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace zopiru::shell::testing
