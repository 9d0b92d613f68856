// Accounts, their two-factor records and their sessions.
#include <string>

#include "pg_store_impl.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::postgres_backend {

namespace {

// A second insert of a name waits for the first's transaction, then does nothing. The
// two-factor record goes in only with an account this call made.
constexpr char kInsertAccountOnce[] =
    "WITH made AS (INSERT INTO accounts (name, display_name, personal_message, avatar_kind,"
    " avatar_id, avatar_type, password_hash, recovery_hash, created)"
    " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9) ON CONFLICT (name) DO NOTHING RETURNING name),"
    " two_factor AS (INSERT INTO totp (name, secret, enabled, used_step, failures, paused_until)"
    " SELECT name, $10, $11, $12, $13, $14 FROM made WHERE $10 IS NOT NULL)"
    " SELECT count(*) FROM made";
// A name retired by a deletion that committed while the insert waited for it: the insert
// read the retired names before that commit, this statement after it.
constexpr char kUndoRetiredName[] =
    "DELETE FROM accounts WHERE name = $1"
    " AND EXISTS (SELECT 1 FROM retired_names WHERE name = $1) RETURNING 1";
// Columns 0 to 5 are the profile (read_profile takes six from `first`), 6 the password hash, 7 the
// recovery hash, 8 the creation time and 9 to 13 the two-factor record. The LEFT JOIN still
// returns the account without a totp row, with those last five columns null.
constexpr char kSelectUser[] =
    "SELECT " ZOPIRU_PG_PROFILE_COLUMNS ", a.password_hash, a.recovery_hash, a.created,"
    " t.secret, t.enabled, t.used_step, t.failures, t.paused_until"
    " FROM accounts a LEFT JOIN totp t ON t.name = a.name WHERE a.name = $1";
// A null $2 or $3 keeps that column through coalesce. A non-null $4 makes the avatar a preset with
// that id and an empty type, and deletes the account's stored image in the same statement. An
// unknown name updates nothing and returns no row.
constexpr char kUpdateProfile[] =
    "WITH changed AS (UPDATE accounts a SET display_name = coalesce($2, a.display_name),"
    " personal_message = coalesce($3, a.personal_message),"
    " avatar_kind = CASE WHEN $4 IS NULL THEN a.avatar_kind ELSE 'preset' END,"
    " avatar_id = coalesce($4, a.avatar_id),"
    " avatar_type = CASE WHEN $4 IS NULL THEN a.avatar_type ELSE '' END"
    " WHERE a.name = $1 RETURNING " ZOPIRU_PG_PROFILE_COLUMNS "),"
    " dropped AS (DELETE FROM avatar_images WHERE name = $1 AND $4 IS NOT NULL)"
    " SELECT * FROM changed";
// The image insert selects from `changed`, so for an unknown name nothing is written and no row
// returns. The conflict on name replaces the account's previous image, so an account has one image
// row at most.
constexpr char kSetAvatarImage[] =
    "WITH changed AS (UPDATE accounts a SET avatar_kind = 'image', avatar_id = $2,"
    " avatar_type = $3 WHERE a.name = $1 RETURNING " ZOPIRU_PG_PROFILE_COLUMNS "),"
    " kept AS (INSERT INTO avatar_images (name, version, type, bytes)"
    " SELECT name, $2, $3, $4 FROM changed ON CONFLICT (name) DO UPDATE"
    " SET version = excluded.version, type = excluded.type, bytes = excluded.bytes)"
    " SELECT * FROM changed";
// Only the image the account shows: its descriptor and its row change together.
constexpr char kSelectShownImage[] =
    "SELECT i.version, i.type, i.bytes FROM avatar_images i JOIN accounts a ON a.name = i.name"
    " WHERE i.name = $1 AND a.avatar_kind = 'image' AND a.avatar_id = i.version";
constexpr char kSetPasswordHash[] = "UPDATE accounts SET password_hash = $2 WHERE name = $1";

// The account's row locked first: no call can link it to another account until it is gone.
constexpr char kLockForDeletion[] = "SELECT 1 FROM accounts WHERE name = $1 FOR UPDATE";
// Names tied to the account by a contact row or by an invitation in either direction. UNION drops
// duplicates, so a name that is both a contact and an inviter comes back once.
constexpr char kSelectLinkedNames[] =
    "SELECT other FROM contacts WHERE name = $1"
    " UNION SELECT inviter FROM invitations WHERE invitee = $1"
    " UNION SELECT invitee FROM invitations WHERE inviter = $1";
// Only an existing account's name is retired, because the SELECT yields nothing otherwise. A name
// that is already retired keeps its single row.
constexpr char kRetireExistingName[] =
    "INSERT INTO retired_names (name) SELECT name FROM accounts WHERE name = $1"
    " ON CONFLICT (name) DO NOTHING";
// Every row of the account goes with it (the tables' ON DELETE CASCADE).
constexpr char kDeleteAccountRow[] = "DELETE FROM accounts WHERE name = $1 RETURNING 1";

// The row stays locked until the transaction commits. Two record_code calls for one account
// therefore run one after the other and cannot both accept the same step.
constexpr char kLockTotp[] =
    "SELECT secret, enabled, used_step, failures, paused_until FROM totp WHERE name = $1"
    " FOR UPDATE";
constexpr char kUpsertTotpRow[] =
    "INSERT INTO totp (name, secret, enabled, used_step, failures, paused_until)"
    " VALUES ($1, $2, $3, $4, $5, $6)"
    " ON CONFLICT (name) DO UPDATE SET secret = excluded.secret, enabled = excluded.enabled,"
    " used_step = excluded.used_step, failures = excluded.failures,"
    " paused_until = excluded.paused_until";
constexpr char kDeleteTotpRow[] = "DELETE FROM totp WHERE name = $1";
// Only the replay and throttling fields change: the secret and the enabled flag stay as they are.
constexpr char kSetCodesMemory[] =
    "UPDATE totp SET used_step = $2, failures = $3, paused_until = $4 WHERE name = $1";
// Matches only a record that is still disabled. A second call, or a call for an account with no
// record, returns no row.
constexpr char kEnableWaitingTotp[] =
    "UPDATE totp SET enabled = 1 WHERE name = $1 AND enabled = 0 RETURNING 1";

// Sessions that had expired when a new one of the account opened: never answered again.
constexpr char kPurgeExpiredSessions[] = "DELETE FROM sessions WHERE name = $1 AND expires <= $2";
constexpr char kInsertSessionRow[] =
    "INSERT INTO sessions (digest, name, expires) VALUES ($1, $2, $3)";
// The comparison is strict, so at `now == expires` the session is no longer found.
constexpr char kSelectSessionName[] =
    "SELECT name FROM sessions WHERE digest = $1 AND expires > $2";
constexpr char kDeleteSessionRow[] = "DELETE FROM sessions WHERE digest = $1";
constexpr char kDeleteAccountSessions[] = "DELETE FROM sessions WHERE name = $1";

// The two-factor record in the columns from `first` on: key, enabled, used step, failures,
// paused until.
Result<Totp> read_totp(const Rows& rows, int first) {
  Totp totp;
  ZOPIRU_TRY_ASSIGN(totp.key, rows.text(0, first));
  ZOPIRU_TRY_ASSIGN(totp.enabled, rows.boolean(0, first + 1));
  ZOPIRU_TRY_ASSIGN(totp.used_step, rows.integer(0, first + 2));
  // The column comes back as a 64-bit integer and is narrowed to the struct's int.
  ZOPIRU_TRY_ASSIGN(int64_t failures, rows.integer(0, first + 3));
  totp.failures = static_cast<int>(failures);
  ZOPIRU_TRY_ASSIGN(totp.paused_until, rows.integer(0, first + 4));
  return totp;
}

// No row means the UPDATE matched no account. Otherwise the profile is the first row's first six
// columns.
Result<std::optional<Profile>> optional_profile(const Rows& rows) {
  if (rows.empty()) return std::optional<Profile>();
  ZOPIRU_TRY_ASSIGN(Profile profile, read_profile(rows, 0, 0));
  return std::optional<Profile>(std::move(profile));
}

}  // namespace

// ---- shared with the other subjects

const char* avatar_kind_text(Avatar::Kind kind) {
  // These texts are the ones read_profile maps back. Kind::none, or any value outside the enum,
  // falls out of the switch and gives "none".
  switch (kind) {
    case Avatar::Kind::preset: return "preset";
    case Avatar::Kind::image: return "image";
    case Avatar::Kind::none: break;
  }
  return "none";
}

Result<Profile> read_profile(const Rows& rows, int row, int first) {
  Profile profile;
  ZOPIRU_TRY_ASSIGN(profile.username, rows.text(row, first));
  ZOPIRU_TRY_ASSIGN(profile.display_name, rows.text(row, first + 1));
  ZOPIRU_TRY_ASSIGN(profile.personal_message, rows.text(row, first + 2));
  ZOPIRU_TRY_ASSIGN(std::string kind, rows.text(row, first + 3));
  // Any stored kind other than "preset" or "image" reads as none.
  profile.avatar.kind = kind == "preset" ? Avatar::Kind::preset
                        : kind == "image" ? Avatar::Kind::image
                                          : Avatar::Kind::none;
  ZOPIRU_TRY_ASSIGN(profile.avatar.id, rows.text(row, first + 4));
  ZOPIRU_TRY_ASSIGN(profile.avatar.type, rows.text(row, first + 5));
  return profile;
}

// Column 0 of every row, in row order. The first cell that cannot be read fails the whole result.
Result<std::vector<std::string>> first_texts(const Rows& rows) {
  std::vector<std::string> out;
  for (int row = 0; row < rows.size(); ++row) {
    ZOPIRU_TRY_ASSIGN(std::string text, rows.text(row, 0));
    out.push_back(std::move(text));
  }
  return out;
}

// ---- accounts

StoreResult<bool> PostgresStore::add_user(const User& user) {
  const Profile& p = user.profile;
  // Without a two-factor record, the totp parameters come from a default Totp. `key` stays null,
  // and kInsertAccountOnce then skips the totp insert.
  const Totp none;
  const Totp& totp = user.totp ? *user.totp : none;
  const std::optional<std::string> key =
      user.totp ? std::optional<std::string>(totp.key) : std::nullopt;
  return write([&](Connection& c) -> Result<bool> {
    Batch batch;
    batch
        .add(kInsertAccountOnce, p.username, p.display_name, p.personal_message,
             avatar_kind_text(p.avatar.kind), p.avatar.id, p.avatar.type, user.password_hash,
             user.recovery_hash, user.created, key, static_cast<int64_t>(totp.enabled),
             totp.used_step, static_cast<int64_t>(totp.failures), totp.paused_until)
        .add(kUndoRetiredName, p.username);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
    ZOPIRU_TRY_ASSIGN(int64_t made, rows[0].integer(0, 0));
    // Both conditions must hold: the insert made its row (count 1, not 0 after a name conflict),
    // and kUndoRetiredName deleted nothing. A duplicate name gives 0. A name retired meanwhile is
    // deleted again. Both cases return false.
    return made == 1 && rows[1].empty();
  });
}

StoreResult<std::optional<User>> PostgresStore::user(std::string_view name) {
  return read([&](Connection& c) -> Result<std::optional<User>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSelectUser, name));
    if (rows.empty()) return std::optional<User>();
    User user;
    ZOPIRU_TRY_ASSIGN(user.profile, read_profile(rows, 0, 0));
    ZOPIRU_TRY_ASSIGN(user.password_hash, rows.text(0, 6));
    ZOPIRU_TRY_ASSIGN(user.recovery_hash, rows.text(0, 7));
    ZOPIRU_TRY_ASSIGN(user.created, rows.integer(0, 8));
    // The LEFT JOIN leaves the secret null when the account has no totp row, so a null column 9
    // means no two-factor record.
    if (!rows.null(0, 9)) {
      ZOPIRU_TRY_ASSIGN(user.totp, read_totp(rows, 9));
    }
    return std::optional<User>(std::move(user));
  });
}

// Returns nullopt for an unknown name. Each absent optional leaves its field unchanged.
StoreResult<std::optional<Profile>> PostgresStore::update_profile(
    std::string_view name, const std::optional<std::string>& display_name,
    const std::optional<std::string>& personal_message,
    const std::optional<std::string>& avatar_preset) {
  return write([&](Connection& c) -> Result<std::optional<Profile>> {
    ZOPIRU_TRY_ASSIGN(Rows rows,
                      c.run(kUpdateProfile, name, display_name, personal_message, avatar_preset));
    return optional_profile(rows);
  });
}

// Returns nullopt when no account has this name, because the statement then writes nothing.
StoreResult<std::optional<Profile>> PostgresStore::set_avatar_image(std::string_view name,
                                                                    const AvatarImage& image) {
  return write([&](Connection& c) -> Result<std::optional<Profile>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSetAvatarImage, name, image.version, image.type,
                                       base::ByteView(image.bytes)));
    return optional_profile(rows);
  });
}

// Returns nullopt when the account is unknown, shows a preset or no avatar, or shows a version
// other than the stored row's.
StoreResult<std::optional<AvatarImage>> PostgresStore::avatar_image(std::string_view name) {
  return read([&](Connection& c) -> Result<std::optional<AvatarImage>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSelectShownImage, name));
    if (rows.empty()) return std::optional<AvatarImage>();
    AvatarImage image;
    ZOPIRU_TRY_ASSIGN(image.version, rows.text(0, 0));
    ZOPIRU_TRY_ASSIGN(image.type, rows.text(0, 1));
    ZOPIRU_TRY_ASSIGN(image.bytes, rows.bytes(0, 2));
    return std::optional<AvatarImage>(std::move(image));
  });
}

// One batch sets the new hash, removes the two-factor record and ends every session of the
// account. Codes and sessions from before the recovery stop working.
StoreResult<void> PostgresStore::recover(std::string_view name, std::string_view password_hash) {
  return write([&](Connection& c) -> Result<void> {
    Batch batch;
    batch.add(kSetPasswordHash, name, password_hash)
        .add(kDeleteTotpRow, name)
        .add(kDeleteAccountSessions, name);
    ZOPIRU_TRY(c.run(batch));
    return {};
  });
}

// The order matters. The lock comes first. The linked names are read before the delete cascades
// away their contact and invitation rows. The name is retired before its account row goes.
StoreResult<std::vector<std::string>> PostgresStore::delete_user(std::string_view name) {
  return write([&](Connection& c) -> Result<std::vector<std::string>> {
    Batch batch;
    batch.add(kLockForDeletion, name)
        .add(kSelectLinkedNames, name)
        .add(kRetireExistingName, name)
        .add(kDeleteAccountRow, name);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(batch));
    // rows[3] is the delete's RETURNING. If it is empty, no account had this name, and the call
    // returns an empty list even when link rows were found.
    if (rows[3].empty()) return std::vector<std::string>();
    return first_texts(rows[1]);
  });
}

// ---- two-factor authentication

StoreResult<void> PostgresStore::set_totp(std::string_view name, const std::optional<Totp>& totp) {
  // nullopt removes the record. A present record replaces any existing one as a whole, through the
  // upsert.
  return write([&](Connection& c) -> Result<void> {
    if (!totp) {
      ZOPIRU_TRY(c.run(kDeleteTotpRow, name));
    } else {
      ZOPIRU_TRY(c.run(kUpsertTotpRow, name, totp->key, static_cast<int64_t>(totp->enabled),
                       totp->used_step, static_cast<int64_t>(totp->failures),
                       totp->paused_until));
    }
    return {};
  });
}

// Returns true only for an accepted code. No record, an active pause or a rejected code each give
// false.
StoreResult<bool> PostgresStore::record_code(std::string_view name, std::optional<int64_t> step,
                                             Millis now, int tries, Millis pause) {
  return write([&](Connection& c) -> Result<bool> {
    Batch read;
    // The explicit BEGIN keeps the FOR UPDATE lock from the read until the COMMIT in the write
    // batch below.
    read.add(kBegin).add(kLockTotp, name);
    ZOPIRU_TRY_ASSIGN(std::vector<Rows> rows, c.run(read));
    if (rows[1].empty()) {
      ZOPIRU_TRY(c.run(kCommit));
      return false;
    }
    ZOPIRU_TRY_ASSIGN(Totp totp, read_totp(rows[1], 0));
    // While paused, the code is refused without being counted as a failure.
    if (totp.paused_until > now) {
      ZOPIRU_TRY(c.run(kCommit));
      return false;
    }
    // The step must be strictly above the last used one, so a replayed or older code is refused. A
    // missing step counts as a failure.
    const bool accepted = step && *step > totp.used_step;
    if (accepted) {
      totp.used_step = *step;
      totp.failures = 0;
    } else if (++totp.failures >= tries) {
      totp.failures = 0;
      totp.paused_until = now + pause;
    }
    // The new counters and the COMMIT go together, and the COMMIT releases the row lock.
    Batch write;
    write
        .add(kSetCodesMemory, name, totp.used_step, static_cast<int64_t>(totp.failures),
             totp.paused_until)
        .add(kCommit);
    ZOPIRU_TRY(c.run(write));
    return accepted;
  });
}

// True only when this call turned a waiting record on.
StoreResult<bool> PostgresStore::enable_totp(std::string_view name) {
  return write([&](Connection& c) -> Result<bool> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kEnableWaitingTotp, name));
    return !rows.empty();
  });
}

// ---- sessions

StoreResult<void> PostgresStore::open_session(std::string_view digest, std::string_view name,
                                              Millis expires) {
  // `opened` is the expiry minus the full session lifetime. For example, expires 5000 with a 3000
  // ms lifetime gives 2000. The account's sessions that expired at or before that moment are
  // deleted before the new row goes in.
  const Millis opened = expires - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      limits::kSessionLifetime).count();
  return write([&](Connection& c) -> Result<void> {
    Batch batch;
    batch.add(kPurgeExpiredSessions, name, opened).add(kInsertSessionRow, digest, name, expires);
    ZOPIRU_TRY(c.run(batch));
    return {};
  });
}

// Returns nullopt when the digest is unknown or its session has expired by `now`.
StoreResult<std::optional<std::string>> PostgresStore::session(std::string_view digest,
                                                               Millis now) {
  return read([&](Connection& c) -> Result<std::optional<std::string>> {
    ZOPIRU_TRY_ASSIGN(Rows rows, c.run(kSelectSessionName, digest, now));
    if (rows.empty()) return std::optional<std::string>();
    ZOPIRU_TRY_ASSIGN(std::string name, rows.text(0, 0));
    return std::optional<std::string>(std::move(name));
  });
}

// An unknown digest deletes nothing and still succeeds.
StoreResult<void> PostgresStore::close_session(std::string_view digest) {
  return write([&](Connection& c) -> Result<void> {
    ZOPIRU_TRY(c.run(kDeleteSessionRow, digest));
    return {};
  });
}

// Ends every session of the account, whatever its expiry.
StoreResult<void> PostgresStore::close_sessions(std::string_view name) {
  return write([&](Connection& c) -> Result<void> {
    ZOPIRU_TRY(c.run(kDeleteAccountSessions, name));
    return {};
  });
}

}  // namespace zopiru::server::postgres_backend
