// The MLS storage over SQLite: its codec, its migrations, and how it tells a damaged record
// from an absent one.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "mls/primitives.h"
#include "temp_dir.h"
#include "zopiru/mls_sqlite/storage.h"

namespace zopiru::mls_sqlite {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// Decoding accepts exactly one JSON value, with only space, tab, CR or LF around it; an empty
// text, trailing bytes, a second value, a form feed or vertical tab, a NUL, a byte that is not
// UTF-8, an unclosed object or a comment is a StorageError.
TEST(JsonStorageCodec, ReadsExactlyOneValueThenOnlyJsonWhiteSpace) {
  for (std::string text : {"{\"a\":1}"s, " [1,2] \t\r\n"s, "null"s, "\"\xc3\xa9\""s}) {
    EXPECT_TRUE(JsonStorageCodec::decode(mls::view(text))) << text;
  }
  // The `s` suffix keeps the NUL inside "{}\0", so the text is three bytes long; built from a
  // plain C string it would end at the NUL and read as a valid "{}".
  for (std::string text : {""s, " "s, "{\"a\":1}x"s, "{} {}"s, "{}\f"s, "{}\v"s, "{}\0"s,
                           "\"\xff\""s, "{\"a\":1"s, "/*c*/1"s}) {
    auto r = JsonStorageCodec::decode(mls::view(text));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().kind, mls::ErrorKind::StorageError);
  }
}

// Encoding drops all whitespace and orders object keys, so `a` comes before `b` and `x` before
// `y`, and decoding that output gives back an equal value.
TEST(JsonStorageCodec, WritesCompactTextWithSortedKeys) {
  StorageJson value = StorageJson::parse(R"({ "b": [1, 2.5, -3], "a": {"y": null, "x": "é"} })");
  mls::SecretBytes bytes = JsonStorageCodec::encode(value);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            R"({"a":{"x":"é","y":null},"b":[1,2.5,-3]})");
  auto back = JsonStorageCodec::decode(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, value);
}

// Each test opens a fresh file; `storage` is an optional so that SetUp can place the storage only
// after opening succeeded, and a failed ASSERT there stops that test.
class StorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = SqliteStorage::open(path.string(), base::sqlite::OpenMode::create);
    ASSERT_TRUE(opened) << opened.error().to_string();
    storage.emplace(std::move(opened).value());
  }

  mls::SignatureKeyPair new_pair() {
    auto made = mls::primitives::ed25519_generate();
    EXPECT_TRUE(made);
    return {std::move(made->private_key), std::move(made->public_key)};
  }

  // `tmp` is declared before `path`, and members are built in declaration order, so the directory
  // exists when `path` is computed from it.
  zopiru::testing::TempDir tmp;
  fs::path path = tmp.path() / "store.sqlite";
  std::optional<SqliteStorage> storage;
};

// The damages are applied one after another without restoring the record, and each UPDATE rewrites
// every row, so each one replaces the previous damage; the last drops the table, so a missing
// table must also be a failure and not an empty answer.
TEST_F(StorageTest, AFailureIsNotAnAbsence) {
  mls::SignatureKeyPair pair = new_pair();
  ASSERT_TRUE(storage->write_signature_key_pair(pair));
  const char* damages[] = {
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"zz\",\"public\":\"\",\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value = CAST('[]' AS BLOB)",
      // well formed, but not the pair of the key it is stored under
      "UPDATE mls_records SET value = CAST('{\"private\":"
      "\"0000000000000000000000000000000000000000000000000000000000000000\","
      "\"public\":\"0101010101010101010101010101010101010101010101010101010101010101\","
      "\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"00\",\"public\":\"00\",\"scheme\":2055}' AS BLOB)",
      "UPDATE mls_records SET value ="
      " CAST('{\"private\":\"00\",\"public\":\"00\",\"scheme\":65536}' AS BLOB)",
      "DROP TABLE mls_records",
  };
  for (const char* damage : damages) {
    SCOPED_TRACE(damage);
    ASSERT_TRUE(storage->db().exec(damage));
    auto r = storage->signature_key_pair(pair.public_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, mls::ErrorKind::StorageError);
  }
}

// Reopening the same file while the first storage is still open must not run the migrations again
// or lose the stored pair; then a schema version above this program's makes opening fail, with a
// message naming both versions.
TEST_F(StorageTest, MigrationsRunOnceAndRefuseANewerSchema) {
  mls::SignatureKeyPair pair = new_pair();
  ASSERT_TRUE(storage->write_signature_key_pair(pair));
  auto reopened = SqliteStorage::open(path.string(), base::sqlite::OpenMode::existing);
  ASSERT_TRUE(reopened);
  auto kept = reopened->signature_key_pair(pair.public_key);
  // Passes only if the read succeeds and also finds the pair.
  ASSERT_TRUE(kept && *kept);

  ASSERT_TRUE(storage->db().exec("UPDATE mls_schema_version SET version = 99"));
  auto r = SqliteStorage::open(path.string(), base::sqlite::OpenMode::existing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "StorageError: schema version 99 is newer than this program's (1)");
}

}  // namespace
}  // namespace zopiru::mls_sqlite
