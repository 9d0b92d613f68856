// The store on SQLite: the calls of store.h over a writer (sqlite_writer.h) and a pool of
// readers (sqlite_readers.h). Its calls are defined by subject: accounts, two-factor and
// sessions (sqlite_accounts.cpp); contacts, invitations and blocks (sqlite_contacts.cpp); key
// packages and waiting envelopes (sqlite_queues.cpp); opening the file (sqlite_store.cpp).
#pragma once

#include <type_traits>
#include <utility>
#include <vector>

#include "relation_cache.h"
#include "sqlite_connection.h"
#include "sqlite_readers.h"
#include "sqlite_writer.h"
#include "zopiru/server/store.h"

namespace zopiru::server::sqlite_backend {

// The columns of a profile, in the order read_profile reads them.
#define ZOPIRU_PROFILE_COLUMNS \
  "name, display_name, personal_message, avatar_kind, avatar_id, avatar_type"

inline constexpr char kReadBegin[] = "BEGIN";
inline constexpr char kReadCommit[] = "COMMIT";
inline constexpr char kReadRollback[] = "ROLLBACK";

// The profile in the row's columns from `first` on (ZOPIRU_PROFILE_COLUMNS).
sql::Result<Profile> read_profile(Use& row, int first);
const char* avatar_kind_name(Avatar::Kind kind);

// How two accounts stand, read on `connection` (a reader's, or the writer's inside a call).
sql::Result<Relation> read_relation(Connection& connection, std::string_view a,
                                    std::string_view b);

// The next `count` numbers of the sequence `name` (a row of `counters`): answers the last.
sql::Result<int64_t> advance_counter(Connection& connection, std::string_view name,
                                     int64_t count);

// The file's lock, held as long as the store is open (see lock_file).
class FileLock {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock();

 private:
  int fd_;
};

class SqliteStore final : public Store {
 public:
  SqliteStore(FileLock lock, Connection writer, std::vector<Connection> readers);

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
  std::optional<Relation> relation_at_hand(std::string_view a, std::string_view b) override;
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

 private:
  template <class Body>
  using ValueOf = typename std::invoke_result_t<Body&, Connection&>::value_type;

  template <class T>
  static StoreResult<T> answer(sql::Result<T>&& result) {
    if (!result) return base::unexpected(StoreError{result.error().to_string()});
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(result).value();
    }
  }

  // Runs `body(connection)` on a reader: one statement, or several that may each see a later
  // commit than the one before.
  template <class Body>
  StoreResult<ValueOf<Body>> read(Body&& body) {
    auto lease = readers_.take();
    return answer(body(*lease));
  }

  // The same, in one read transaction: every statement of `body` sees the same commit.
  template <class Body>
  StoreResult<ValueOf<Body>> read_together(Body&& body) {
    auto lease = readers_.take();
    auto result = in_read_transaction(*lease, body);
    return answer(std::move(result));
  }

  template <class Body>
  static sql::Result<ValueOf<Body>> in_read_transaction(Connection& connection, Body& body) {
    ZOPIRU_TRY(connection.run(kReadBegin));
    auto result = body(connection);
    auto ended = connection.run(result ? kReadCommit : kReadRollback);
    if (!result) return result;
    if (!ended) return base::unexpected(std::move(ended).error());
    return result;
  }

  // Runs `body(connection)` through the writer, as one atomic change; returns once durable.
  template <class Body>
  StoreResult<ValueOf<Body>> write(Body&& body) {
    TypedJob<ValueOf<Body>, std::remove_reference_t<Body>> job(body);
    writer_.submit(job);
    return answer(std::move(job).take());
  }

  FileLock lock_;
  ReaderPool readers_;
  Writer writer_;
  // This process alone writes the file: every change of a relation passes here.
  RelationCache relations_;
};

}  // namespace zopiru::server::sqlite_backend
