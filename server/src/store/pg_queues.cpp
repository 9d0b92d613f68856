// Key packages, and the envelopes waiting for accounts that are away.
#include <limits>

#include "pg_store_impl.h"

namespace zopiru::server::postgres_backend {

namespace {

// The account's row, so that what depends on how much the account holds is read and changed
// by one call at a time. References to the account from other tables (an envelope it sends, a
// contact) do not wait for this lock.
constexpr char kLockAccount[] = "SELECT 1 FROM accounts WHERE name = $1 FOR NO KEY UPDATE";

constexpr char kCountPackages[] =
    "SELECT (SELECT count(*) FROM key_packages WHERE owner = $1),"
    " EXISTS (SELECT 1 FROM last_resort_packages WHERE owner = $1)";
constexpr char kCountOrdinaryOnes[] = "SELECT count(*) FROM key_packages WHERE owner = $1";
constexpr char kDeleteOrdinaryOnes[] = "DELETE FROM key_packages WHERE owner = $1";
// Numbered in the order given: the rows come out of unnest in order, and take their numbers
// one after another.
constexpr char kInsertPackages[] =
    "INSERT INTO key_packages (owner, seq, package)"
    " SELECT $1, nextval('key_package_counter'), package FROM unnest($2) AS given (package)";
constexpr char kUpsertLastResortOne[] =
    "INSERT INTO last_resort_packages (owner, package) VALUES ($1, $2)"
    " ON CONFLICT (owner) DO UPDATE SET package = excluded.package";
constexpr char kDeleteLastResortOne[] = "DELETE FROM last_resort_packages WHERE owner = $1";
// The oldest package that no other claim holds at this moment; else the last-resort one, which
// stays. The count left is read from the snapshot the claim started from, less its own.
constexpr char kClaimPackage[] =
    "WITH taken AS (DELETE FROM key_packages WHERE owner = $1"
    " AND seq = (SELECT seq FROM key_packages WHERE owner = $1 ORDER BY seq LIMIT 1"
    " FOR UPDATE SKIP LOCKED) RETURNING package)"
    " SELECT package, (SELECT count(*) FROM key_packages WHERE owner = $1) - 1 FROM taken"
    " UNION ALL SELECT package, 0 FROM last_resort_packages"
    " WHERE owner = $1 AND NOT EXISTS (SELECT 1 FROM taken)";

// Counted after the addressee's row was locked (kLockAccount), in a statement of its own, so
// that the count includes every envelope kept by a call that held the lock before. The ids of
// one addressee's envelopes so grow in the order their calls committed.
constexpr char kKeepEnvelope[] =
    "INSERT INTO envelopes (id, recipient, sender, payload)"
    " SELECT nextval('envelope_counter'), $1, $2, $3"
    " WHERE (SELECT count(*) FROM envelopes WHERE recipient = $1) < $4 RETURNING id";
constexpr char kSelectWaitingAfter[] =
    "SELECT id, sender, payload FROM envelopes WHERE recipient = $1 AND id > $2"
    " ORDER BY id LIMIT $3";
constexpr char kDeleteWaitingIds[] = "DELETE FROM envelopes WHERE recipient = $1 AND id = ANY ($2)";

int64_t clamped(std::size_t n) {
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n < most ? n : most);
}

}  // namespace

// ---- key packages

StoreResult<KeyPackageCount> PostgresStore::key_package_count(std::string_view name) {
  return read([&](Connection& c) -> Result<KeyPackageCount> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kCountPackages, name));
    KeyPackageCount count;
    ZOPIRU_TRY_ASSIGN(count.count, rows.integer(0, 0));
    ZOPIRU_TRY_ASSIGN(count.last_resort, rows.boolean(0, 1));
    return count;
  });
}

StoreResult<bool> PostgresStore::publish_key_packages(
    std::string_view name, const std::vector<std::string>& packages,
    const std::optional<std::string>& last_resort, bool replace, std::size_t max) {
  return write([&](Connection& c) -> Result<bool> {
    Batch lock;
    lock.add(kBegin).add(kLockAccount, name);
    if (!replace) lock.add(kCountOrdinaryOnes, name);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> read, c.run(lock));
    int64_t held = 0;
    if (!replace) {
      ZOPIRU_TRY_ASSIGN(held, read[2].integer(0, 0));
    }
    if (static_cast<std::size_t>(held) + packages.size() > max) {
      ZOPIRU_TRY(c.run(kRollback));
      return false;
    }
    Batch change;
    if (replace) change.add(kDeleteOrdinaryOnes, name);
    if (!packages.empty()) change.add(kInsertPackages, name, packages);
    if (last_resort) {
      change.add(kUpsertLastResortOne, name, *last_resort);
    } else if (replace) {
      change.add(kDeleteLastResortOne, name);
    }
    change.add(kCommit);
    ZOPIRU_TRY(c.run(change));
    return true;
  });
}

StoreResult<std::optional<Claimed>> PostgresStore::claim_key_package(std::string_view owner) {
  return write([&](Connection& c) -> Result<std::optional<Claimed>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kClaimPackage, owner));
    if (rows.empty()) return std::optional<Claimed>();
    Claimed claimed;
    ZOPIRU_TRY_ASSIGN(claimed.key_package, rows.text(0, 0));
    ZOPIRU_TRY_ASSIGN(claimed.remaining, rows.integer(0, 1));
    return std::optional<Claimed>(std::move(claimed));
  });
}

// ---- waiting envelopes

StoreResult<std::optional<int64_t>> PostgresStore::enqueue(std::string_view to,
                                                           std::string_view from,
                                                           std::string_view payload,
                                                           std::size_t max) {
  return write([&](Connection& c) -> Result<std::optional<int64_t>> {
    Batch batch;
    batch.add(kLockAccount, to).add(kKeepEnvelope, to, from, base::view(payload), clamped(max));
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
    if (rows[1].empty()) return std::optional<int64_t>();
    ZOPIRU_TRY_ASSIGN(int64_t id, rows[1].integer(0, 0));
    return std::optional<int64_t>(id);
  });
}

StoreResult<std::vector<Waiting>> PostgresStore::waiting(std::string_view to, int64_t after,
                                                         std::size_t limit) {
  return read([&](Connection& c) -> Result<std::vector<Waiting>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSelectWaitingAfter, to, after, clamped(limit)));
    std::vector<Waiting> out;
    for (int row = 0; row < rows.size(); ++row) {
      Waiting w;
      ZOPIRU_TRY_ASSIGN(w.id, rows.integer(row, 0));
      ZOPIRU_TRY_ASSIGN(w.from, rows.text(row, 1));
      ZOPIRU_TRY_ASSIGN(w.payload, rows.text(row, 2));
      out.push_back(std::move(w));
    }
    return out;
  });
}

StoreResult<void> PostgresStore::remove_waiting(std::string_view to,
                                                const std::vector<int64_t>& ids) {
  if (ids.empty()) return {};
  return write([&](Connection& c) -> Result<void> {
    ZOPIRU_TRY(c.run(kDeleteWaitingIds, to, ids));
    return {};
  });
}

}  // namespace zopiru::server::postgres_backend
