// One connection to the store's file with the statements it has prepared: each SQL text is
// prepared once per connection and kept, so that a call costs binding and stepping only.
//
// A connection is used by one thread at a time (the writer's thread, or whoever holds it from
// the readers' pool); nothing here locks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "zopiru/base/bytes.h"
#include "zopiru/base/sqlite.h"

namespace zopiru::server::sqlite_backend {

namespace sql = base::sqlite;

// A prepared statement in use, its parameters bound. Reset when dropped, so that no statement
// keeps a read snapshot or a lock past its call. Bound text and bytes are not copied: they must
// outlive the use.
class Use {
 public:
  explicit Use(sql::Statement& statement) : statement_(&statement) {}
  Use(Use&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Use& operator=(Use&&) = delete;
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  ~Use() {
    if (statement_ != nullptr) (void)statement_->reset();
  }

  sql::Statement* operator->() { return statement_; }

  // The row's column as an owned value.
  sql::Result<std::string> text(int column) const;
  sql::Result<base::Bytes> bytes(int column) const;
  sql::Result<int64_t> integer(int column) const { return statement_->column_int64(column); }

 private:
  sql::Statement* statement_;
};

class Connection {
 public:
  explicit Connection(sql::Db db) : db_(std::move(db)) {}
  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  sql::Db& db() { return db_; }

  // The statement of `text`, its parameters bound to `args` in order (?1, ?2, ...): integers,
  // text, or bytes (ByteView). `text` must be a constant: the statement is kept under its
  // address.
  template <class... Args>
  sql::Result<Use> use(const char* text, const Args&... args) {
    ZOPIRU_TRY_ASSIGN(sql::Statement * statement, prepared(text));
    Use use(*statement);
    int index = 0;
    sql::Result<void> bound;
    [[maybe_unused]] const auto bind_next = [&](const auto& arg) {
      if (bound) bound = bind_one(*statement, ++index, arg);
    };
    (bind_next(args), ...);
    if (!bound) return base::unexpected(std::move(bound).error());
    return use;
  }

  // Runs a statement that yields no row (or whose rows do not matter).
  template <class... Args>
  sql::Result<void> run(const char* text, const Args&... args) {
    ZOPIRU_TRY_ASSIGN(Use use, this->use(text, args...));
    return use->run();
  }

 private:
  sql::Result<sql::Statement*> prepared(const char* text);

  static sql::Result<void> bind_one(sql::Statement& s, int index, int64_t value) {
    return s.bind(index, value);
  }
  static sql::Result<void> bind_one(sql::Statement& s, int index, std::string_view value) {
    return s.bind(index, value);
  }
  static sql::Result<void> bind_one(sql::Statement& s, int index, base::ByteView value) {
    return s.bind(index, value);
  }

  sql::Db db_;
  std::unordered_map<const char*, sql::Statement> statements_;
};

}  // namespace zopiru::server::sqlite_backend
