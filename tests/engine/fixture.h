// A fresh data folder per test, an engine state over it, and short ways to call the engine.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "files.h"
#include "store.h"
#include "temp_dir.h"
#include "zopiru/base/sqlite.h"
#include "zopiru/e2e.h"

namespace zopiru::e2e::testing {

namespace fs = std::filesystem;
using zopiru::testing::TempDir;

using zopiru::testing::read_file;
using zopiru::testing::write_file;

// A connection of the test's own to a store's file, to look at or damage what the engine wrote.
inline base::sqlite::Db raw_db(const fs::path& path) {
  auto db = base::sqlite::Db::open(path.string(), base::sqlite::OpenMode::existing);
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

// One user's engine on a data folder of its own, opened, for tests where engines talk.
class Engine {
 public:
  explicit Engine(std::string user) : user(std::move(user)) { ok("open", {{"username", this->user}}); }

  Json ok(std::string_view cmd, const Json& args = Json()) {
    auto r = handle(state, cmd, args);
    EXPECT_TRUE(r) << user << " " << cmd << " " << args.dump() << " failed: "
                   << (r ? "" : r.error());
    return r ? *r : Json();
  }
  std::string error(std::string_view cmd, const Json& args = Json()) {
    auto r = handle(state, cmd, args);
    EXPECT_FALSE(r) << user << " " << cmd << " " << args.dump() << " answered "
                    << (r ? r->dump() : "");
    return r ? std::string() : r.error();
  }

  E2eStore& store() { return *state.store; }
  fs::path db_path() const { return data_dir / (user + ".e2e.sqlite"); }

  // One ordinary key package (or the last-resort one), base64.
  std::string key_package(bool last_resort = false) {
    Json made = ok("key_packages", {{"count", last_resort ? 0 : 1}, {"last_resort", last_resort}});
    return last_resort ? made["last_resort"] : made["key_packages"][0];
  }

  TempDir tmp;
  fs::path data_dir = tmp.path() / "e2e";
  E2eState state{data_dir};
  std::string user;
};

// `from` opens a session with `to` on one of `to`'s key packages; answers `start`'s result.
inline Json start(Engine& from, Engine& to, const std::string& key_package = {}) {
  return from.ok("start", {{"peer", to.user},
                           {"key_package", key_package.empty() ? to.key_package() : key_package}});
}

// What `to` makes of an envelope of `from`.
inline Json receive(Engine& to, Engine& from, const std::string& t, const std::string& data) {
  return to.ok("receive", {{"peer", from.user}, {"t", t}, {"data", data}});
}

// `from` starts a session and `to` joins it from the Welcome.
inline void connect(Engine& from, Engine& to) {
  Json started = start(from, to);
  EXPECT_EQ(receive(to, from, "w", started["welcome"])["kind"], "joined");
}

inline std::string encrypt(Engine& from, Engine& to, const std::string& text) {
  return from.ok("encrypt", {{"peer", to.user}, {"plaintext", text}})["data"];
}

// `text` sent by `from` and read by `to`.
inline void expect_delivered(Engine& from, Engine& to, const std::string& text) {
  Json got = receive(to, from, "m", encrypt(from, to, text));
  EXPECT_EQ(got, Json({{"kind", "message"}, {"plaintext", text}})) << from.user << " → " << to.user;
}

}  // namespace zopiru::e2e::testing
