// One connection to PostgreSQL through libpq, with the statements it has prepared.
//
// A call's statements go as one batch (`Batch`): sent together in libpq's pipeline mode and
// answered together, one round trip. Unless the batch begins a transaction of its own (BEGIN),
// its statements are one transaction, committed at its end, or undone whole when one fails
// (the statements after a failing one are not run). Each statement still reads what was
// committed when it starts (READ COMMITTED): a lock taken by one is seen by the next.
//
// Each SQL text is prepared once per connection, under its address: texts must be constants.
// Parameters ($1, $2, ...) go in binary, typed from the C++ values bound to them the first
// time; results come back in binary.
//
// A connection is used by one thread at a time (whoever holds it from the pool).
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "zopiru/base/bytes.h"
#include "zopiru/base/c_handle.h"
#include "zopiru/base/expected.h"

namespace zopiru::server::postgres_backend {

// A failure: the server's (with its SQLSTATE) or the connection's (state empty). The message
// is the server's primary message only: its details may quote the values of a row.
struct Error {
  std::string message;
  std::string state;
};

template <class T>
using Result = base::Expected<T, Error>;

// The types of what is bound and read (pg_type's OIDs).
namespace types {
inline constexpr Oid kBool = 16;
inline constexpr Oid kBytea = 17;
inline constexpr Oid kInt8 = 20;
inline constexpr Oid kInt2 = 21;
inline constexpr Oid kInt4 = 23;
inline constexpr Oid kText = 25;
inline constexpr Oid kTextArray = 1009;
inline constexpr Oid kInt8Array = 1016;
}  // namespace types

// The rows one statement answered.
class Rows {
 public:
  Rows() = default;
  explicit Rows(PGresult* result) : result_(result) {}

  int size() const { return result_ ? PQntuples(result_.get()) : 0; }
  bool empty() const { return size() == 0; }
  bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }

  // A column of type bigint, integer, smallint or boolean.
  Result<int64_t> integer(int row, int column) const;
  Result<bool> boolean(int row, int column) const;
  Result<std::string> text(int row, int column) const;
  Result<base::Bytes> bytes(int row, int column) const;

 private:
  Result<std::string_view> raw(int row, int column) const;

  base::CHandle<PGresult, PQclear> result_;
};

// Statements to send together, each with its parameters. Bound text and bytes are not copied:
// they must outlive the batch's run.
class Batch {
 public:
  // Integers (as bigint), bool, text (anything a string_view takes), bytes (ByteView), an
  // optional text (NULL when empty), arrays of integers or of texts.
  template <class... Args>
  Batch& add(const char* sql, const Args&... args) {
    Item item{sql, {}};
    (item.params.push_back(param(args)), ...);
    items_.push_back(std::move(item));
    return *this;
  }

  struct Param {
    Oid type = 0;
    const char* data = nullptr;  // nullptr: NULL
    int length = 0;
  };
  struct Item {
    const char* sql;
    std::vector<Param> params;
  };
  const std::vector<Item>& items() const { return items_; }

 private:
  template <class T>
  Param param(const T& value) {
    if constexpr (std::is_same_v<T, bool>) {
      return own(types::kBool, std::string(1, value ? '\1' : '\0'));
    } else if constexpr (std::is_integral_v<T>) {
      return integer(static_cast<int64_t>(value));
    } else if constexpr (std::is_same_v<T, base::ByteView>) {
      return {types::kBytea, reinterpret_cast<const char*>(value.data()),
              static_cast<int>(value.size())};
    } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
      return value ? param(std::string_view(*value)) : Param{types::kText, nullptr, 0};
    } else if constexpr (std::is_same_v<T, std::vector<int64_t>>) {
      return integers(value);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      return texts(value);
    } else {
      static_assert(std::is_convertible_v<const T&, std::string_view>, "no such parameter");
      const std::string_view text = value;
      return {types::kText, text.data(), static_cast<int>(text.size())};
    }
  }

  Param own(Oid type, std::string bytes);
  Param integer(int64_t value);
  Param integers(const std::vector<int64_t>& values);
  Param texts(const std::vector<std::string>& values);

  std::vector<Item> items_;
  // Encoded integers and arrays; a deque keeps each where it was as others are added.
  std::deque<std::string> owned_;
};

// What a connection's transactions may do: a reader's refuse to write.
enum class Access { read_write, read_only };

class Connection {
 public:
  // Connects, blocking; `conninfo` is the operator's address, `connect_timeout` its default.
  // Sets the session as the calls assume it (see postgres_store.h).
  static Result<Connection> open(const std::string& conninfo, Access access,
                                 int connect_timeout_seconds);

  Connection(Connection&&) = default;
  Connection& operator=(Connection&&) = default;

  // Runs the batch: one Rows per statement, in order, or the first failure.
  Result<std::vector<Rows>> run(const Batch& batch);

  // One statement, in a transaction of its own (or in the one a batch began).
  template <class... Args>
  Result<Rows> run(const char* sql, const Args&... args) {
    Batch batch;
    batch.add(sql, args...);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, run(batch));
    return std::move(rows.front());
  }

  // Before any batch (setting up, migrating): a script of statements without parameters, and
  // one query without parameters.
  Result<void> script(const std::string& sql);
  Result<Rows> query(const std::string& sql);

  // True while the connection can take a call: connected, in no transaction, and the server
  // sent nothing while it was idle (what it sends then is its goodbye: it is going down, or
  // ended this session).
  bool usable();
  // Ends a transaction a failed call left open. False when the connection cannot be used again.
  bool settle();

 private:
  struct Prepared {
    std::string name;
    std::vector<Oid> types;
    bool ready = false;
  };

  explicit Connection(PGconn* connection) : connection_(connection) {}
  Error failure(std::string_view what) const;
  Prepared& prepared(const Batch::Item& item);

  base::CHandle<PGconn, PQfinish> connection_;
  std::unordered_map<const char*, Prepared> statements_;
  // Set when an answer did not come as the protocol says: the connection is not used again.
  bool lost_ = false;
};

}  // namespace zopiru::server::postgres_backend
