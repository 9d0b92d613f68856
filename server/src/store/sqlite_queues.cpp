// Key packages, and the envelopes waiting for accounts that are away.
#include <limits>

#include "sqlite_store_impl.h"

namespace zopiru::server::sqlite_backend {

namespace {

// Returns both counts in one row: the number of ordinary packages, and 0 or 1 for the last-resort
// package.
constexpr char kCountKeyPackages[] =
    "SELECT (SELECT count(*) FROM key_packages WHERE owner = ?1),"
    " EXISTS (SELECT 1 FROM last_resort_packages WHERE owner = ?1)";
constexpr char kCountOrdinaryPackages[] = "SELECT count(*) FROM key_packages WHERE owner = ?1";
constexpr char kDeleteKeyPackages[] = "DELETE FROM key_packages WHERE owner = ?1";
constexpr char kInsertKeyPackage[] =
    "INSERT INTO key_packages (owner, seq, package) VALUES (?1, ?2, ?3)";
// Each owner has at most one last-resort package; publishing again replaces it.
constexpr char kUpsertLastResort[] =
    "INSERT INTO last_resort_packages (owner, package) VALUES (?1, ?2)"
    " ON CONFLICT (owner) DO UPDATE SET package = excluded.package";
constexpr char kDeleteLastResort[] = "DELETE FROM last_resort_packages WHERE owner = ?1";
// Removes the owner's package with the lowest seq and returns it, so packages are handed out in
// the order they were published.
constexpr char kTakeOldestPackage[] =
    "DELETE FROM key_packages WHERE owner = ?1"
    " AND seq = (SELECT min(seq) FROM key_packages WHERE owner = ?1) RETURNING package";
constexpr char kSelectLastResort[] = "SELECT package FROM last_resort_packages WHERE owner = ?1";

constexpr char kCountWaiting[] = "SELECT count(*) FROM envelopes WHERE recipient = ?1";
constexpr char kInsertEnvelope[] =
    "INSERT INTO envelopes (id, recipient, sender, payload) VALUES (?1, ?2, ?3, ?4)";
// Pages by id: `after` is exclusive, so passing the last id seen continues from there.
constexpr char kSelectWaiting[] =
    "SELECT id, sender, payload FROM envelopes WHERE recipient = ?1 AND id > ?2"
    " ORDER BY id LIMIT ?3";
constexpr char kDeleteWaiting[] = "DELETE FROM envelopes WHERE recipient = ?1 AND id = ?2";

sql::Result<int64_t> count_of(Connection& c, const char* query, std::string_view name) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(query, name));
  ZOPIRU_TRY(row->step_row());
  return row.integer(0);
}

// Clamps to int64_t's maximum, because a larger size_t would turn negative in the cast. For
// example, SIZE_MAX binds as INT64_MAX.
int64_t as_limit(std::size_t n) {
  constexpr auto most = static_cast<std::size_t>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(n < most ? n : most);
}

}  // namespace

// ---- key packages

StoreResult<KeyPackageCount> SqliteStore::key_package_count(std::string_view name) {
  return read([&](Connection& c) -> sql::Result<KeyPackageCount> {
    ZOPIRU_TRY_ASSIGN(Use row, c.use(kCountKeyPackages, name));
    ZOPIRU_TRY(row->step_row());
    KeyPackageCount count;
    ZOPIRU_TRY_ASSIGN(count.count, row.integer(0));
    ZOPIRU_TRY_ASSIGN(int64_t last_resort, row.integer(1));
    count.last_resort = last_resort != 0;
    return count;
  });
}

StoreResult<bool> SqliteStore::publish_key_packages(std::string_view name,
                                                    const std::vector<std::string>& packages,
                                                    const std::optional<std::string>& last_resort,
                                                    bool replace, std::size_t max) {
  return write([&](Connection& c) -> sql::Result<bool> {
    int64_t held = 0;
    // With replace, held stays 0, so only the new batch is checked against max, and the check
    // comes before the old packages are deleted.
    if (!replace) {
      ZOPIRU_TRY_ASSIGN(held, count_of(c, kCountOrdinaryPackages, name));
    }
    // For example, with held 3 and max 5, two packages give 5, which is accepted; three give 6, so
    // the call returns false and nothing is written.
    if (static_cast<std::size_t>(held) + packages.size() > max) return false;
    if (replace) ZOPIRU_TRY(c.run(kDeleteKeyPackages, name));
    if (!packages.empty()) {
      const auto n = static_cast<int64_t>(packages.size());
      // Advancing by n reserves n sequence numbers at once. For example, with the counter at 10
      // and n 3, last is 13 and the packages get 11, 12 and 13.
      ZOPIRU_TRY_ASSIGN(int64_t last, advance_counter(c, "key_package", n));
      int64_t seq = last - n;
      for (const std::string& package : packages) {
        ZOPIRU_TRY(c.run(kInsertKeyPackage, name, ++seq, package));
      }
    }
    // A given last-resort package replaces the stored one. With replace and none given, the old
    // one is deleted; otherwise it is kept.
    if (last_resort) {
      ZOPIRU_TRY(c.run(kUpsertLastResort, name, *last_resort));
    } else if (replace) {
      ZOPIRU_TRY(c.run(kDeleteLastResort, name));
    }
    return true;
  });
}

StoreResult<std::optional<Claimed>> SqliteStore::claim_key_package(std::string_view owner) {
  return write([&](Connection& c) -> sql::Result<std::optional<Claimed>> {
    Claimed claimed;
    {
      ZOPIRU_TRY_ASSIGN(Use taken, c.use(kTakeOldestPackage, owner));
      ZOPIRU_TRY_ASSIGN(bool found, taken->step());
      if (found) {
        ZOPIRU_TRY_ASSIGN(claimed.key_package, taken.text(0));
      } else {
        // The last-resort package is read, not deleted, so it can be handed out again; remaining
        // keeps Claimed's default in this case.
        ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectLastResort, owner));
        ZOPIRU_TRY_ASSIGN(bool has_last, row->step());
        if (!has_last) return std::optional<Claimed>();
        ZOPIRU_TRY_ASSIGN(claimed.key_package, row.text(0));
        return std::optional<Claimed>(std::move(claimed));
      }
    }
    // Counted after the deletion, so this is how many ordinary packages are left.
    ZOPIRU_TRY_ASSIGN(claimed.remaining, count_of(c, kCountOrdinaryPackages, owner));
    return std::optional<Claimed>(std::move(claimed));
  });
}

// ---- waiting envelopes

StoreResult<std::optional<int64_t>> SqliteStore::enqueue(std::string_view to, std::string_view from,
                                                         std::string_view payload,
                                                         std::size_t max) {
  return write([&](Connection& c) -> sql::Result<std::optional<int64_t>> {
    ZOPIRU_TRY_ASSIGN(int64_t held, count_of(c, kCountWaiting, to));
    // A full queue yields nullopt rather than an error; a max of 0 refuses every envelope.
    if (static_cast<std::size_t>(held) >= max) return std::optional<int64_t>();
    // Ids come from the shared "envelope" counter, so they rise across all recipients, which the
    // id-ordered paging in waiting relies on.
    ZOPIRU_TRY_ASSIGN(int64_t id, advance_counter(c, "envelope", 1));
    ZOPIRU_TRY(c.run(kInsertEnvelope, id, to, from, base::view(payload)));
    return std::optional<int64_t>(id);
  });
}

StoreResult<std::vector<Waiting>> SqliteStore::waiting(std::string_view to, int64_t after,
                                                       std::size_t limit) {
  return read([&](Connection& c) -> sql::Result<std::vector<Waiting>> {
    std::vector<Waiting> out;
    ZOPIRU_TRY_ASSIGN(Use rows, c.use(kSelectWaiting, to, after, as_limit(limit)));
    for (;;) {
      ZOPIRU_TRY_ASSIGN(bool row, rows->step());
      if (!row) return out;
      Waiting w;
      ZOPIRU_TRY_ASSIGN(w.id, rows.integer(0));
      ZOPIRU_TRY_ASSIGN(w.from, rows.text(1));
      ZOPIRU_TRY_ASSIGN(base::ByteView payload, rows->column_blob(2));
      // Copied into the owned payload before the next step moves the statement on.
      w.payload.assign(payload.begin(), payload.end());
      out.push_back(std::move(w));
    }
  });
}

StoreResult<void> SqliteStore::remove_waiting(std::string_view to,
                                              const std::vector<int64_t>& ids) {
  // No ids means no write transaction at all.
  if (ids.empty()) return {};
  return write([&](Connection& c) -> sql::Result<void> {
    // The recipient must match as well, so an id that belongs to another account deletes nothing.
    for (int64_t id : ids) ZOPIRU_TRY(c.run(kDeleteWaiting, to, id));
    return {};
  });
}

}  // namespace zopiru::server::sqlite_backend
