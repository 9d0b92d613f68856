// The store on PostgreSQL: the calls of store.h over two pools of connections (pg_pool.h), one
// for the calls that write and one for those that only read, so that a read (the relay's
// `relation`, above all) never waits for a connection that a write holds through its flush.
// Its calls are defined by subject: accounts, two-factor and sessions (pg_accounts.cpp);
// contacts, invitations and blocks (pg_contacts.cpp); key packages and waiting envelopes
// (pg_queues.cpp); the guessing brakes' windows (pg_rates.cpp); opening and migrating
// (pg_store.cpp).
//
// How a call holds under other connections' calls at the same moment (each statement reads
// what was committed when it starts):
// - A change that depends on what an account holds (its queue's length, its key packages'
//   count) first locks the account's row (FOR NO KEY UPDATE, which a reference to the account
//   from another table does not wait for), then reads, in a later statement, what it depends
//   on.
// - A change that depends on how two accounts stand locks both rows, always in the order of
//   their names, so that two such calls wait for each other in turn, never in a circle.
// - A claim takes the oldest package that no other claim holds (SKIP LOCKED).
// - A name is taken by inserting it (a second insert of it waits for the first to end), then
//   checked against the retired names in a later statement.
// A call that the database ended to break a deadlock, or for a conflict of serialisation, is
// run again (its transaction was undone whole).
#pragma once

#include <atomic>

#include <type_traits>
#include <utility>
#include <vector>

#include "pg_connection.h"
#include "pg_pool.h"
#include "zopiru/server/store.h"

namespace zopiru::server::postgres_backend {

// The columns of a profile, in the order read_profile reads them, from the table `accounts`
// named `a`.
#define ZOPIRU_PG_PROFILE_COLUMNS \
  "a.name, a.display_name, a.personal_message, a.avatar_kind, a.avatar_id, a.avatar_type"

inline constexpr char kBegin[] = "BEGIN";
inline constexpr char kBeginReading[] = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
inline constexpr char kCommit[] = "COMMIT";
inline constexpr char kRollback[] = "ROLLBACK";

// The profile in the row's columns from `first` on (ZOPIRU_PG_PROFILE_COLUMNS).
Result<Profile> read_profile(const Rows& rows, int row, int first);
const char* avatar_kind_text(Avatar::Kind kind);

// Each row's first column.
Result<std::vector<std::string>> first_texts(const Rows& rows);

class PostgresStore final : public Store {
 public:
  // `first` (open, migrated) serves writes; each pool holds `connections` at most.
  PostgresStore(const std::string& conninfo, int connections, int connect_timeout_seconds,
                Connection first);

  StoreResult<bool> add_user(const User& user) override;
  StoreResult<std::optional<User>> user(std::string_view name) override;
  StoreResult<std::optional<Profile>> update_profile(
      std::string_view name, const std::optional<std::string>& display_name,
      const std::optional<std::string>& personal_message,
      const std::optional<std::string>& avatar_preset) override;
  StoreResult<std::optional<Profile>> set_avatar_image(std::string_view name,
                                                       const AvatarImage& image) override;
  StoreResult<std::optional<AvatarImage>> avatar_image(std::string_view name) override;
  StoreResult<void> recover(std::string_view name, std::string_view password_hash) override;
  StoreResult<std::vector<std::string>> delete_user(std::string_view name) override;

  StoreResult<void> set_totp(std::string_view name, const std::optional<Totp>& totp) override;
  StoreResult<bool> record_code(std::string_view name, std::optional<int64_t> step, Millis now,
                                int tries, Millis pause) override;
  StoreResult<bool> enable_totp(std::string_view name) override;

  StoreResult<void> open_session(std::string_view digest, std::string_view name,
                                 Millis expires) override;
  StoreResult<std::optional<std::string>> session(std::string_view digest, Millis now) override;
  StoreResult<void> close_session(std::string_view digest) override;
  StoreResult<void> close_sessions(std::string_view name) override;

  StoreResult<Relation> relation(std::string_view a, std::string_view b) override;
  StoreResult<Circle> circle(std::string_view name) override;
  StoreResult<ContactList> contact_list(std::string_view name) override;
  StoreResult<InviteOutcome> invite(std::string_view from, std::string_view to) override;
  StoreResult<AcceptOutcome> accept(std::string_view name, std::string_view inviter) override;
  StoreResult<bool> unlink(std::string_view a, std::string_view b) override;
  StoreResult<void> block(std::string_view name, std::string_view other) override;
  StoreResult<void> unblock(std::string_view name, std::string_view other) override;

  StoreResult<KeyPackageCount> key_package_count(std::string_view name) override;
  StoreResult<bool> publish_key_packages(std::string_view name,
                                         const std::vector<std::string>& packages,
                                         const std::optional<std::string>& last_resort,
                                         bool replace, std::size_t max) override;
  StoreResult<std::optional<Claimed>> claim_key_package(std::string_view owner) override;

  StoreResult<std::optional<int64_t>> enqueue(std::string_view to, std::string_view from,
                                              std::string_view payload,
                                              std::size_t max) override;
  StoreResult<std::vector<Waiting>> waiting(std::string_view to, int64_t after,
                                            std::size_t limit) override;
  StoreResult<void> remove_waiting(std::string_view to, const std::vector<int64_t>& ids) override;

  StoreResult<void> ping() override;

  bool keeps_rate_windows() const override { return true; }
  StoreResult<RateWindow> rate_window(std::string_view brake, std::string_view key,
                                      Millis now) override;
  StoreResult<RateCount> count_rate_event(std::string_view brake, std::string_view key,
                                          Millis now, Millis window, int64_t up_to) override;

 private:
  template <class Body>
  using ValueOf = typename std::invoke_result_t<Body&, Connection&>::value_type;

  // Tries of a call that the database ended to break a deadlock or a serialisation conflict.
  static constexpr int kTries = 3;

  // Runs `body(connection)` on a connection: the call's statements, in one transaction (a
  // batch's own, or one the body begins and commits). A reader's connection refuses to write.
  template <class Body>
  StoreResult<ValueOf<Body>> read(Body&& body) {
    return call(readers_, body);
  }
  template <class Body>
  StoreResult<ValueOf<Body>> write(Body&& body) {
    return call(writers_, body);
  }

  template <class Body>
  StoreResult<ValueOf<Body>> call(Pool& pool, Body& body) {
    for (int attempt = 1;; ++attempt) {
      Result<ValueOf<Body>> result = on_a_connection(pool, body);
      if (result) {
        if constexpr (std::is_void_v<ValueOf<Body>>) {
          return {};
        } else {
          return std::move(result).value();
        }
      }
      if (attempt < kTries && undone_whole(result.error())) continue;
      return base::unexpected(StoreError{"postgresql: " + result.error().message});
    }
  }

  template <class Body>
  static Result<ValueOf<Body>> on_a_connection(Pool& pool, Body& body) {
    ZOPIRU_TRY_ASSIGN(Pool::Lease lease, pool.take());
    return body(*lease);
  }

  // Deadlock detected, serialisation failure: the database undid the transaction.
  static bool undone_whole(const Error& error) {
    return error.state == "40P01" || error.state == "40001";
  }

  Pool writers_;
  Pool readers_;
  std::atomic<uint64_t> rate_events_{0};  // counted by this instance: the sweep's turn
};

}  // namespace zopiru::server::postgres_backend
