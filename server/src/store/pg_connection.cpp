/*
 * Wraps a libpq connection for the server's store. Opening sets a connect timeout, the client
 * encoding and session settings, and can make the session read-only. Batch turns values into
 * binary parameters and keeps their bytes. run sends a batch's statements through pipeline mode,
 * preparing each SQL text the first time it is seen, then reads the answers back in the order they
 * were queued. Rows decodes the binary results by column type. After a failed send or an
 * out-of-step read the connection marks itself lost, and run, usable and settle refuse it from
 * then on.
 */
#include "pg_connection.h"

#include <poll.h>

#include <cerrno>

namespace zopiru::server::postgres_backend {

namespace {

// Binary formats are big-endian.
void put_be(std::string& out, uint64_t value, int bytes) {
  // Writes the low `bytes` bytes of value, most significant first: value 258 with 4 bytes gives 00
  // 00 01 02.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// Reads the bytes as an unsigned big-endian number, so 01 02 gives 258; callers pass at most 8
// bytes.
uint64_t get_be(std::string_view in) {
  uint64_t value = 0;
  for (char c : in) value = (value << 8) | static_cast<uint8_t>(c);
  return value;
}

// A one-dimensional array without NULLs, in PostgreSQL's binary form: dimensions, flags, the
// elements' type, the length and first index, then each element's length and bytes.
template <class Elements, class Put>
std::string binary_array(Oid element_type, const Elements& elements, Put put_element) {
  std::string out;
  // Header words in order: one dimension, a zero flag for no NULLs, the element type, the element
  // count and a lower bound of 1.
  put_be(out, 1, 4);
  put_be(out, 0, 4);
  put_be(out, element_type, 4);
  put_be(out, elements.size(), 4);
  put_be(out, 1, 4);
  for (const auto& element : elements) put_element(out, element);
  return out;
}

// The first line of libpq's message for a failure of the connection itself.
std::string first_line(const char* message) {
  // A null message counts as empty, and an empty first line falls back to a generic text; "timeout
  // expired\nmore" gives "timeout expired".
  std::string_view text = message != nullptr ? message : "";
  text = text.substr(0, text.find('\n'));
  return text.empty() ? "the connection failed" : std::string(text);
}

// Prefers the server's primary message and SQLSTATE; without a primary field it uses the first
// line of the whole message, and the state is empty when absent.
Error result_error(const PGresult* result) {
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  return Error{primary != nullptr ? primary : first_line(PQresultErrorMessage(result)),
               state != nullptr ? state : ""};
}

// Sets up the session as the calls assume it, whatever the server's defaults: each statement
// sees what was committed when it starts, and a commit waits for its flush (`local` and the
// standby settings flush too; only `off` does not).
constexpr char kSessionSettings[] =
    "SELECT set_config('default_transaction_isolation', 'read committed', false),"
    " set_config('synchronous_commit', CASE current_setting('synchronous_commit')"
    " WHEN 'off' THEN 'on' ELSE current_setting('synchronous_commit') END, false)";
// Applied by open only for read-only access, after the session settings, so every later
// transaction on the session is read-only.
constexpr char kReadOnly[] = "SET default_transaction_read_only = on";
// settle sends this through run, so the rollback goes through the pipeline like any batch.
constexpr char kUndo[] = "ROLLBACK";

}  // namespace

// ---- rows

Result<std::string_view> Rows::raw(int row, int column) const {
  // Checks bounds and NULL before asking libpq, so a view is only built for a value that is
  // present.
  if (row >= size() || column >= PQnfields(result_.get())) {
    return base::unexpected(Error{"no such row or column", ""});
  }
  if (null(row, column)) return base::unexpected(Error{"a column is NULL", ""});
  // Uses the reported length rather than a terminator because binary values can contain zero
  // bytes.
  return std::string_view(PQgetvalue(result_.get(), row, column),
                          static_cast<size_t>(PQgetlength(result_.get(), row, column)));
}

Result<int64_t> Rows::integer(int row, int column) const {
  ZOPIRU_TRY_ASSIGN(std::string_view bytes, raw(row, column));
  const Oid type = PQftype(result_.get(), column);
  // The byte width follows the column's declared type; a bool reads as a one-byte integer, 0 or 1.
  const size_t size = type == types::kInt8   ? 8
                      : type == types::kInt4 ? 4
                      : type == types::kInt2 ? 2
                      : type == types::kBool ? 1
                                             : 0;
  if (size == 0 || bytes.size() != size) {
    return base::unexpected(Error{"a column is not an integer", ""});
  }
  const uint64_t value = get_be(bytes);
  // Sign-extend the narrower types.
  const int shift = static_cast<int>(64 - 8 * size);
  // An int2 of FF FE gives 0xFFFE; the shift is 48, so moving it to the top and arithmetically
  // back gives -2.
  return static_cast<int64_t>(value << shift) >> shift;
}

Result<bool> Rows::boolean(int row, int column) const {
  ZOPIRU_TRY_ASSIGN(int64_t value, integer(row, column));
  return value != 0;
}

Result<std::string> Rows::text(int row, int column) const {
  ZOPIRU_TRY_ASSIGN(std::string_view bytes, raw(row, column));
  return std::string(bytes);
}

Result<base::Bytes> Rows::bytes(int row, int column) const {
  ZOPIRU_TRY_ASSIGN(std::string_view bytes, raw(row, column));
  const base::ByteView view = base::view(bytes);
  return base::Bytes(view.begin(), view.end());
}

// ---- batches

Batch::Param Batch::own(Oid type, std::string bytes) {
  // The returned Param points into the kept string, so its bytes stay valid only while owned_
  // holds them.
  const std::string& kept = owned_.emplace_back(std::move(bytes));
  return {type, kept.data(), static_cast<int>(kept.size())};
}

Batch::Param Batch::integer(int64_t value) {
  std::string bytes;
  // Every integer is sent as a signed 8-byte int8, so statements bind these parameters as int8.
  put_be(bytes, static_cast<uint64_t>(value), 8);
  return own(types::kInt8, std::move(bytes));
}

Batch::Param Batch::integers(const std::vector<int64_t>& values) {
  return own(types::kInt8Array,
             binary_array(types::kInt8, values, [](std::string& out, int64_t value) {
               // Each element is its 4-byte length, always 8, then the value.
               put_be(out, 8, 4);
               put_be(out, static_cast<uint64_t>(value), 8);
             }));
}

Batch::Param Batch::texts(const std::vector<std::string>& values) {
  return own(types::kTextArray,
             binary_array(types::kText, values, [](std::string& out, const std::string& value) {
               // Each element's length is the byte count of the string, which is sent as is in the
               // session's UTF8 encoding.
               put_be(out, value.size(), 4);
               out += value;
             }));
}

// ---- the connection

Result<Connection> Connection::open(const std::string& conninfo, Access access,
                                    int connect_timeout_seconds) {
  // Before the address: its own settings win. After it: the session's encoding, which the
  // calls' texts are in.
  const std::string timeout = std::to_string(connect_timeout_seconds);
  const char* keywords[] = {"connect_timeout", "dbname", "fallback_application_name",
                            "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), conninfo.c_str(), "zopiru-server", "UTF8", nullptr};
  // The last argument lets the dbname value hold a whole connection string, which is what places
  // conninfo between the other keywords.
  Connection connection(PQconnectdbParams(keywords, values, 1));
  // A null handle only comes from a failed allocation; a failed connection still returns an
  // object, checked next.
  if (!connection.connection_) return base::unexpected(Error{"out of memory", ""});
  if (PQstatus(connection.connection_.get()) != CONNECTION_OK) {
    // The message is read from the held connection before it is freed when this function returns.
    return base::unexpected(connection.failure("connecting"));
  }
  // The server's notices would go to standard error, which is the server's log: nothing the
  // calls do needs them.
  PQsetNoticeProcessor(connection.connection_.get(), [](void*, const char*) {}, nullptr);
  // Both settings use session scope, so they hold for every later statement on this connection.
  ZOPIRU_TRY(connection.query(kSessionSettings));
  if (access == Access::read_only) ZOPIRU_TRY(connection.query(kReadOnly));
  return connection;
}

Error Connection::failure(std::string_view what) const {
  // Connection-level failures carry no SQLSTATE, so the state is left empty.
  return Error{std::string(what) + ": " + first_line(PQerrorMessage(connection_.get())), ""};
}

Result<void> Connection::script(const std::string& sql) {
  // PQexec accepts several statements separated by semicolons, which query's PQexecParams does
  // not.
  base::CHandle<PGresult, PQclear> result(PQexec(connection_.get(), sql.c_str()));
  if (!result) return base::unexpected(failure("sending"));
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return base::unexpected(result_error(result.get()));
  }
  return {};
}

Result<Rows> Connection::query(const std::string& sql) {
  // No parameters; the final 1 asks for binary results, which Rows decodes.
  PGresult* result =
      PQexecParams(connection_.get(), sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 1);
  if (result == nullptr) return base::unexpected(failure("sending"));
  // Rows takes ownership before the status check, so the result is freed on the error path too.
  Rows rows(result);
  const ExecStatusType status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    return base::unexpected(result_error(result));
  }
  return rows;
}

Connection::Prepared& Connection::prepared(const Batch::Item& item) {
  // Keyed by SQL text; the first sighting names the statement from the map's size, so the first is
  // "z1" and the second "z2".
  auto [it, added] = statements_.try_emplace(item.sql);
  Prepared& statement = it->second;
  if (added) {
    statement.name = "z" + std::to_string(statements_.size());
    // The parameter types are fixed by the first item seen; later items with the same SQL must
    // match them, which run checks.
    for (const Batch::Param& param : item.params) statement.types.push_back(param.type);
  }
  return statement;
}

Result<std::vector<Rows>> Connection::run(const Batch& batch) {
  PGconn* c = connection_.get();
  if (lost_ || PQstatus(c) != CONNECTION_OK) {
    return base::unexpected(Error{"the connection to the database was lost", ""});
  }
  // Pipeline mode is entered once and left on, so later runs reuse it.
  if (PQpipelineStatus(c) == PQ_PIPELINE_OFF && PQenterPipelineMode(c) != 1) {
    return base::unexpected(failure("pipeline"));
  }

  // What was sent, in order: a statement to prepare, or an item of the batch to run.
  struct Sent {
    Prepared* prepare;
    size_t item;
  };
  std::vector<Sent> sent;
  const auto& items = batch.items();
  for (size_t i = 0; i < items.size(); ++i) {
    const Batch::Item& item = items[i];
    Prepared& statement = prepared(item);
    bool same_types = statement.types.size() == item.params.size();
    for (size_t p = 0; same_types && p < item.params.size(); ++p) {
      same_types = statement.types[p] == item.params[p].type;
    }
    if (!same_types) {
      lost_ = true;  // what was queued so far would be answered to nobody
      return base::unexpected(Error{"a statement bound to values of other types", ""});
    }
    const int n = static_cast<int>(item.params.size());
    if (!statement.ready) {
      if (PQsendPrepare(c, statement.name.c_str(), item.sql, n, statement.types.data()) != 1) {
        lost_ = true;
        return base::unexpected(failure("sending"));
      }
      // Once in a batch, even when the batch runs it twice; unless its answer says otherwise.
      statement.ready = true;
      sent.push_back({&statement, 0});
    }
    std::vector<const char*> values;
    std::vector<int> lengths;
    // Every parameter is sent in binary format, and the final 1 asks for binary results.
    std::vector<int> formats(item.params.size(), 1);
    for (const Batch::Param& param : item.params) {
      values.push_back(param.data);
      lengths.push_back(param.length);
    }
    if (PQsendQueryPrepared(c, statement.name.c_str(), n, values.data(), lengths.data(),
                            formats.data(), 1) != 1) {
      lost_ = true;
      return base::unexpected(failure("sending"));
    }
    sent.push_back({nullptr, i});
  }
  // The sync makes the server run what was queued and closes this batch's answers with a sync
  // result.
  if (PQpipelineSync(c) != 1) {
    lost_ = true;
    return base::unexpected(failure("sending"));
  }

  // Each statement's answer is one result then a null; after a failure, the statements left
  // are answered as skipped; last comes the sync.
  std::vector<Rows> rows(items.size());
  std::optional<Error> failed;
  for (const Sent& s : sent) {
    PGresult* result = PQgetResult(c);
    if (result == nullptr) {
      lost_ = true;
      return base::unexpected(failure("reading"));
    }
    Rows answer(result);
    const ExecStatusType status = PQresultStatus(result);
    const bool done = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    if (s.prepare != nullptr) {
      // A failed or skipped prepare clears ready, so the next batch prepares the statement again.
      s.prepare->ready = done;
    } else if (done) {
      rows[s.item] = std::move(answer);
    }
    // Only the first real error is kept; statements skipped after it report
    // PGRES_PIPELINE_ABORTED.
    if (!done && status != PGRES_PIPELINE_ABORTED && !failed) failed = result_error(result);
    // Each queued statement's answer must be followed by a null; anything else means the reading
    // has lost step with what was sent.
    if (base::CHandle<PGresult, PQclear> extra(PQgetResult(c)); extra) {
      lost_ = true;
      return base::unexpected(Error{"an answer of the database out of turn", ""});
    }
  }
  base::CHandle<PGresult, PQclear> sync(PQgetResult(c));
  if (!sync || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    lost_ = true;
    return base::unexpected(failed ? *failed : failure("reading"));
  }
  // The pipeline was read through to its sync, so the connection stays usable even though the
  // batch failed.
  if (failed) return base::unexpected(std::move(*failed));
  return rows;
}

bool Connection::usable() {
  PGconn* c = connection_.get();
  // A connection inside a transaction, lost or broken is not handed out.
  if (lost_ || PQstatus(c) != CONNECTION_OK || PQtransactionStatus(c) != PQTRANS_IDLE) {
    return false;
  }
  // A zero timeout only peeks: anything readable on an idle connection, including the end of a
  // closed socket, makes it unusable.
  pollfd fd{PQsocket(c), POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&fd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready == 0;
}

bool Connection::settle() {
  PGconn* c = connection_.get();
  if (lost_ || PQstatus(c) != CONNECTION_OK) return false;
  switch (PQtransactionStatus(c)) {
    case PQTRANS_IDLE:
      return true;
    case PQTRANS_INTRANS:
    case PQTRANS_INERROR:
      // Succeeds only if the rollback ran and the session is back to idle.
      return static_cast<bool>(run(kUndo)) && PQtransactionStatus(c) == PQTRANS_IDLE;
    default:
      // Active or unknown states are not settled here.
      return false;
  }
}

}  // namespace zopiru::server::postgres_backend
