// A fresh data folder per test, an engine state over it, and short ways to call the engine.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "mls/sqlite.h"
#include "store.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::string tmpl = (parent / "zopiru-engine-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A connection of the test's own to a store's file, to look at or damage what the engine wrote.
inline mls::sqlite::Db raw_db(const fs::path& path) {
  auto db = mls::sqlite::Db::open(path.string(), 0x02 /* SQLITE_OPEN_READWRITE */);
  EXPECT_TRUE(db) << (db ? "" : db.error().to_string());
  return std::move(db).value();
}

inline void raw_exec(const fs::path& path, const char* sql) {
  auto db = raw_db(path);
  auto done = db.exec(sql);
  EXPECT_TRUE(done) << sql << ": " << (done ? "" : done.error().to_string());
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() = default;
  explicit EngineTest(const fs::path& parent) : tmp(parent) {}

  TempDir tmp;
  fs::path data_dir = tmp.path() / "data" / "e2e";
  E2eState state{data_dir};

  fs::path db_path(const std::string& user) const { return data_dir / (user + ".e2e.sqlite"); }

  // The call's value; a failure of the test if the call failed.
  Json ok(std::string_view cmd, const Json& args = Json()) {
    auto r = handle(state, cmd, args);
    EXPECT_TRUE(r) << cmd << " " << args.dump() << " failed: " << (r ? "" : r.error());
    return r ? *r : Json();
  }

  // The call's error text; a failure of the test if the call succeeded.
  std::string error(std::string_view cmd, const Json& args = Json()) {
    auto r = handle(state, cmd, args);
    EXPECT_FALSE(r) << cmd << " " << args.dump() << " answered " << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  Json open(const std::string& user) { return ok("open", {{"username", user}}); }
};

}  // namespace zopiru::e2e::testing
