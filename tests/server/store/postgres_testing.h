// The test run's PostgreSQL server, for the store's tests and benchmark: the one CTest's
// fixture `postgres` started (tests/common/postgres.sh), found through $ZOPIRU_POSTGRES_STATE;
// or, for a program started by hand, one of the program's own, started at its first use and
// stopped at its exit. Each test takes a fresh schema of the server's maintenance database (a
// database would take half a second to make; a schema, milliseconds). A test that crashes its
// server has one of its own.
#pragma once

#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "temp_dir.h"

namespace store_testing {

class TestPostgres {
 public:
  // The run's server, started on the first call when the program runs without the fixture.
  static TestPostgres& get() {
    static TestPostgres server(::getenv("ZOPIRU_POSTGRES_STATE"));
    return server;
  }
  // A server of the caller's own, started now and stopped when dropped.
  static std::unique_ptr<TestPostgres> own() {
    return std::unique_ptr<TestPostgres>(new TestPostgres(nullptr));
  }
  ~TestPostgres() {
    if (own_) run("stop", state_);
  }

  // Stops the server as a crash would, and starts it again.
  void crash_and_restart() {
    if (run("restart", state_) != 0) throw std::runtime_error("postgres.sh restart failed");
  }

  // Empty while the server runs; else why there is none (no server programs installed).
  const std::string& unavailable() const { return unavailable_; }

  // The address of the maintenance database, or of `schema` in it (first in search_path).
  std::string address(const std::string& schema = "") const {
    return schema.empty() ? base_ : base_ + "&options=-csearch_path%3D" + schema;
  }

  // A new empty schema, named after `what` and a number of this process's own.
  std::string new_schema(const std::string& what) {
    static std::atomic<int> count{0};
    const std::string name =
        what + "_" + std::to_string(::getpid()) + "_" + std::to_string(count.fetch_add(1));
    exec("CREATE SCHEMA " + name);
    return name;
  }
  void drop_schema(const std::string& schema) { exec("DROP SCHEMA " + schema + " CASCADE"); }

  // Runs SQL on the maintenance database, as its superuser; answers the first row's first
  // value, if any.
  std::optional<std::string> exec(const std::string& sql, const std::string& schema = "") const {
    Admin admin(address(schema));
    return admin.exec(sql);
  }

  // A connection of the tests' own, for what spans several statements (a lock held).
  class Admin {
   public:
    explicit Admin(const std::string& address)
        : connection_(PQconnectdb(address.c_str()), &PQfinish) {
      if (PQstatus(connection_.get()) != CONNECTION_OK) {
        throw std::runtime_error(std::string("postgres: ") + PQerrorMessage(connection_.get()));
      }
      // Not the notices of a schema's drop, table by table.
      PQsetNoticeProcessor(connection_.get(), [](void*, const char*) {}, nullptr);
    }
    std::optional<std::string> exec(const std::string& sql) {
      std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection_.get(), sql.c_str()),
                                                           &PQclear);
      const ExecStatusType status = PQresultStatus(result.get());
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        throw std::runtime_error("postgres: " + sql + ": " + PQerrorMessage(connection_.get()));
      }
      if (PQntuples(result.get()) == 0 || PQgetisnull(result.get(), 0, 0)) return std::nullopt;
      return std::string(PQgetvalue(result.get(), 0, 0));
    }

   private:
    std::unique_ptr<PGconn, decltype(&PQfinish)> connection_;
  };

 private:
  // The server whose script state is `given`, or one of its own when it is null or empty.
  explicit TestPostgres(const char* given) {
    std::filesystem::path state;
    if (given != nullptr && *given) {
      state = given;
    } else {
      own_ = std::make_unique<zopiru::testing::TempDir>();
      state = own_->path();
      if (run("start", state) != 0) throw std::runtime_error("postgres.sh start failed");
    }
    state_ = state;
    if (std::ifstream why(state / "unavailable"); why) {
      std::getline(why, unavailable_);
      if (unavailable_.empty()) unavailable_ = "no PostgreSQL server";
      return;
    }
    std::ifstream conninfo(state / "conninfo");
    if (!std::getline(conninfo, base_) || base_.empty()) {
      throw std::runtime_error("no PostgreSQL address in " + (state / "conninfo").string() +
                               ": the fixture postgres.start failed or did not run");
    }
  }
  static int run(const char* command, const std::filesystem::path& state) {
    const std::string line = std::string("bash '") + ZOPIRU_POSTGRES_SCRIPT + "' " + command +
                             " '" + state.string() + "' >/dev/null";
    return std::system(line.c_str());
  }

  std::unique_ptr<zopiru::testing::TempDir> own_;
  std::filesystem::path state_;
  std::string base_;
  std::string unavailable_;
};

}  // namespace store_testing
