// The guessing brakes' windows, shared by the instances on one database: a try refused by one
// instance is refused by all, and an account's or an address's tries count together wherever
// the load balancer sends them.
#include "pg_store_impl.h"

namespace zopiru::server::postgres_backend {

namespace {

// One statement, so that two instances counting the same key at once both count: the row's lock
// orders them. An ended window starts again at 1; a full one is left as it is (no row back).
constexpr char kCountEvent[] =
    "INSERT INTO rate_windows AS w (brake, key, count, ends) VALUES ($1, $2, 1, $3 + $4)"
    " ON CONFLICT (brake, key) DO UPDATE SET"
    " count = CASE WHEN w.ends <= $3 THEN 1 ELSE w.count + 1 END,"
    " ends = CASE WHEN w.ends <= $3 THEN $3 + $4 ELSE w.ends END"
    " WHERE w.ends <= $3 OR w.count < $5"
    " RETURNING count, ends";
constexpr char kReadWindow[] =
    "SELECT count, ends FROM rate_windows WHERE brake = $1 AND key = $2 AND ends > $3";
constexpr char kSweep[] = "DELETE FROM rate_windows WHERE ends <= $1";

// Windows that ended are removed once every so many events counted here: the table holds what
// is open, plus what ended since the last sweep.
constexpr uint64_t kSweepEvery = 256;

Result<RateWindow> window_in(const Rows& rows) {
  RateWindow window;
  if (rows.empty()) return window;
  ZOPIRU_TRY_ASSIGN(window.count, rows.integer(0, 0));
  ZOPIRU_TRY_ASSIGN(window.ends, rows.integer(0, 1));
  return window;
}

}  // namespace

StoreResult<RateWindow> PostgresStore::rate_window(std::string_view brake, std::string_view key,
                                                   Millis now) {
  return read([&](Connection& c) -> Result<RateWindow> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kReadWindow, brake, key, now));
    return window_in(rows);
  });
}

StoreResult<Store::RateCount> PostgresStore::count_rate_event(std::string_view brake,
                                                              std::string_view key, Millis now,
                                                              Millis window, int64_t up_to) {
  const bool sweep = ++rate_events_ % kSweepEvery == 0;
  return write([&](Connection& c) -> Result<RateCount> {
    if (sweep) ZOPIRU_TRY(c.run(kSweep, now));
    ZOPIRU_TRY_ASSIGN(Rows counted, c.run(kCountEvent, brake, key, now, window, up_to));
    if (!counted.empty()) {
      ZOPIRU_TRY_ASSIGN(RateWindow after, window_in(counted));
      return RateCount{after, true};
    }
    ZOPIRU_TRY_ASSIGN(Rows full, c.run(kReadWindow, brake, key, now));
    ZOPIRU_TRY_ASSIGN(RateWindow as_is, window_in(full));
    return RateCount{as_is, false};
  });
}

}  // namespace zopiru::server::postgres_backend
