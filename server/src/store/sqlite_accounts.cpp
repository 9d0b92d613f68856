// Accounts, their two-factor records and their sessions.
#include <string>

#include "sqlite_store_impl.h"
#include "zopiru/server/limits.h"

namespace zopiru::server::sqlite_backend {

namespace {

// A name counts as taken while an account holds it or once it has been retired, so a deleted
// account's name is never given again. The query yields one row holding 0 or 1.
constexpr char kNameTaken[] =
    "SELECT EXISTS (SELECT 1 FROM accounts WHERE name = ?1)"
    " OR EXISTS (SELECT 1 FROM retired_names WHERE name = ?1)";
constexpr char kInsertAccount[] =
    "INSERT INTO accounts (name, display_name, personal_message, avatar_kind, avatar_id,"
    " avatar_type, password_hash, recovery_hash, created)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";
// The profile's six columns come first, so read_profile(row, 0) reads them, and the hashes and
// creation time sit at columns 6, 7 and 8.
constexpr char kSelectAccount[] =
    "SELECT " ZOPIRU_PROFILE_COLUMNS ", password_hash, recovery_hash, created"
    " FROM accounts WHERE name = ?1";
constexpr char kSelectProfile[] = "SELECT " ZOPIRU_PROFILE_COLUMNS " FROM accounts WHERE name = ?1";
constexpr char kSetDisplayName[] = "UPDATE accounts SET display_name = ?2 WHERE name = ?1";
constexpr char kSetPersonalMessage[] = "UPDATE accounts SET personal_message = ?2 WHERE name = ?1";
constexpr char kSetAvatar[] =
    "UPDATE accounts SET avatar_kind = ?2, avatar_id = ?3, avatar_type = ?4 WHERE name = ?1";
constexpr char kDeleteAvatarImage[] = "DELETE FROM avatar_images WHERE name = ?1";
constexpr char kUpsertAvatarImage[] =
    "INSERT INTO avatar_images (name, version, type, bytes) VALUES (?1, ?2, ?3, ?4)"
    " ON CONFLICT (name) DO UPDATE SET version = excluded.version, type = excluded.type,"
    " bytes = excluded.bytes";
// Only the image the account shows: its descriptor and its row change together.
constexpr char kSelectAvatarImage[] =
    "SELECT i.version, i.type, i.bytes FROM avatar_images i JOIN accounts a ON a.name = i.name"
    " WHERE i.name = ?1 AND a.avatar_kind = 'image' AND a.avatar_id = i.version";
constexpr char kSetPassword[] = "UPDATE accounts SET password_hash = ?2 WHERE name = ?1";
// Everyone linked to the account through a contact or an invitation in either direction. UNION
// drops duplicates, so someone who is both a contact and an invitee appears once.
constexpr char kSelectLinked[] =
    "SELECT other FROM contacts WHERE name = ?1"
    " UNION SELECT inviter FROM invitations WHERE invitee = ?1"
    " UNION SELECT invitee FROM invitations WHERE inviter = ?1";
// Every row of the account goes with it (the tables' ON DELETE CASCADE).
constexpr char kDeleteAccount[] = "DELETE FROM accounts WHERE name = ?1 RETURNING 1";
constexpr char kRetireName[] =
    "INSERT INTO retired_names (name) VALUES (?1) ON CONFLICT (name) DO NOTHING";

constexpr char kSelectTotp[] =
    "SELECT secret, enabled, used_step, failures, paused_until FROM totp WHERE name = ?1";
constexpr char kUpsertTotp[] =
    "INSERT INTO totp (name, secret, enabled, used_step, failures, paused_until)"
    " VALUES (?1, ?2, ?3, ?4, ?5, ?6)"
    " ON CONFLICT (name) DO UPDATE SET secret = excluded.secret, enabled = excluded.enabled,"
    " used_step = excluded.used_step, failures = excluded.failures,"
    " paused_until = excluded.paused_until";
constexpr char kDeleteTotp[] = "DELETE FROM totp WHERE name = ?1";
constexpr char kSetCodeMemory[] =
    "UPDATE totp SET used_step = ?2, failures = ?3, paused_until = ?4 WHERE name = ?1";
// The enabled = 0 condition makes the RETURNING row appear only on the call that switches the
// record on. A second call, or an account with no record, gets no row.
constexpr char kEnableTotp[] =
    "UPDATE totp SET enabled = 1 WHERE name = ?1 AND enabled = 0 RETURNING 1";

// Sessions that had expired when a new one of the account opened: never answered again.
constexpr char kPurgeSessions[] = "DELETE FROM sessions WHERE name = ?1 AND expires <= ?2";
constexpr char kInsertSession[] =
    "INSERT INTO sessions (digest, name, expires) VALUES (?1, ?2, ?3)";
// An expired session reads as absent even before open_session purges it.
constexpr char kSelectSession[] = "SELECT name FROM sessions WHERE digest = ?1 AND expires > ?2";
constexpr char kDeleteSession[] = "DELETE FROM sessions WHERE digest = ?1";
constexpr char kDeleteSessions[] = "DELETE FROM sessions WHERE name = ?1";

// Empty when no account has the name, so a change aimed at a missing account reads back as nothing
// rather than as an error.
sql::Result<std::optional<Profile>> profile_of(Connection& c, std::string_view name) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectProfile, name));
  ZOPIRU_TRY_ASSIGN(bool found, row->step());
  if (!found) return std::optional<Profile>();
  ZOPIRU_TRY_ASSIGN(Profile profile, read_profile(row, 0));
  return std::optional<Profile>(std::move(profile));
}

// Runs the profile statement only to learn whether a row exists: step() is true when there is a
// first row.
sql::Result<bool> has_account(Connection& c, std::string_view name) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectProfile, name));
  return row->step();
}

sql::Result<void> write_totp(Connection& c, std::string_view name, const Totp& totp) {
  return c.run(kUpsertTotp, name, totp.key, totp.enabled, totp.used_step,
               static_cast<int64_t>(totp.failures), totp.paused_until);
}

// Empty when the account has no two-factor record. enabled is stored as 0 or 1, and failures is
// narrowed back to int after write_totp widened it to 64 bits.
sql::Result<std::optional<Totp>> totp_of(Connection& c, std::string_view name) {
  ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectTotp, name));
  ZOPIRU_TRY_ASSIGN(bool found, row->step());
  if (!found) return std::optional<Totp>();
  Totp totp;
  ZOPIRU_TRY_ASSIGN(totp.key, row.text(0));
  ZOPIRU_TRY_ASSIGN(int64_t enabled, row.integer(1));
  totp.enabled = enabled != 0;
  ZOPIRU_TRY_ASSIGN(totp.used_step, row.integer(2));
  ZOPIRU_TRY_ASSIGN(int64_t failures, row.integer(3));
  totp.failures = static_cast<int>(failures);
  ZOPIRU_TRY_ASSIGN(totp.paused_until, row.integer(4));
  return std::optional<Totp>(std::move(totp));
}

}  // namespace

// ---- shared with the other subjects

const char* avatar_kind_name(Avatar::Kind kind) {
  // Gives the three words allowed by the accounts table's CHECK. none falls out of the switch, so
  // a value outside the enum also maps to none.
  switch (kind) {
    case Avatar::Kind::preset: return "preset";
    case Avatar::Kind::image: return "image";
    case Avatar::Kind::none: break;
  }
  return "none";
}

sql::Result<Profile> read_profile(Use& row, int first) {
  Profile profile;
  ZOPIRU_TRY_ASSIGN(profile.username, row.text(first));
  ZOPIRU_TRY_ASSIGN(profile.display_name, row.text(first + 1));
  ZOPIRU_TRY_ASSIGN(profile.personal_message, row.text(first + 2));
  ZOPIRU_TRY_ASSIGN(std::string kind, row.text(first + 3));
  // Any other word reads as none, mirroring avatar_kind_name.
  profile.avatar.kind = kind == "preset" ? Avatar::Kind::preset
                        : kind == "image" ? Avatar::Kind::image
                                          : Avatar::Kind::none;
  ZOPIRU_TRY_ASSIGN(profile.avatar.id, row.text(first + 4));
  ZOPIRU_TRY_ASSIGN(profile.avatar.type, row.text(first + 5));
  return profile;
}

// ---- accounts

StoreResult<bool> SqliteStore::add_user(const User& user) {
  const Profile& p = user.profile;
  // Returns false, writing nothing, when the name is held or retired. Otherwise it inserts the
  // account, along with its two-factor record when the user brings one.
  return write([&](Connection& c) -> sql::Result<bool> {
    {
      ZOPIRU_TRY_ASSIGN(Use taken, c.use(kNameTaken, p.username));
      ZOPIRU_TRY(taken->step_row());
      ZOPIRU_TRY_ASSIGN(int64_t is_taken, taken.integer(0));
      if (is_taken != 0) return false;
    }
    ZOPIRU_TRY(c.run(kInsertAccount, p.username, p.display_name, p.personal_message,
                     avatar_kind_name(p.avatar.kind), p.avatar.id, p.avatar.type,
                     user.password_hash, user.recovery_hash, user.created));
    if (user.totp) ZOPIRU_TRY(write_totp(c, p.username, *user.totp));
    return true;
  });
}

StoreResult<std::optional<User>> SqliteStore::user(std::string_view name) {
  return read_together([&](Connection& c) -> sql::Result<std::optional<User>> {
    User user;
    {
      ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectAccount, name));
      ZOPIRU_TRY_ASSIGN(bool found, row->step());
      if (!found) return std::optional<User>();
      ZOPIRU_TRY_ASSIGN(user.profile, read_profile(row, 0));
      ZOPIRU_TRY_ASSIGN(user.password_hash, row.text(6));
      ZOPIRU_TRY_ASSIGN(user.recovery_hash, row.text(7));
      ZOPIRU_TRY_ASSIGN(user.created, row.integer(8));
    }
    // user.totp stays empty when no record exists. A record that is present is returned whether or
    // not it is enabled.
    ZOPIRU_TRY_ASSIGN(user.totp, totp_of(c, name));
    return std::optional<User>(std::move(user));
  });
}

StoreResult<std::optional<Profile>> SqliteStore::update_profile(
    std::string_view name, const std::optional<std::string>& display_name,
    const std::optional<std::string>& personal_message,
    const std::optional<std::string>& avatar_preset) {
  return write([&](Connection& c) -> sql::Result<std::optional<Profile>> {
    // Each field changes only when it is given; an absent optional leaves the column as it is.
    if (display_name) ZOPIRU_TRY(c.run(kSetDisplayName, name, *display_name));
    if (personal_message) ZOPIRU_TRY(c.run(kSetPersonalMessage, name, *personal_message));
    // Choosing a preset deletes any uploaded image, so avatar_image cannot serve a picture the
    // account no longer shows. The avatar's type is set to empty.
    if (avatar_preset) {
      ZOPIRU_TRY(c.run(kSetAvatar, name, "preset", *avatar_preset, ""));
      ZOPIRU_TRY(c.run(kDeleteAvatarImage, name));
    }
    // If no account has the name, the updates touched no rows and this returns an empty optional.
    return profile_of(c, name);
  });
}

StoreResult<std::optional<Profile>> SqliteStore::set_avatar_image(std::string_view name,
                                                                  const AvatarImage& image) {
  return write([&](Connection& c) -> sql::Result<std::optional<Profile>> {
    // Checked first, so a missing account yields an empty optional and no image row is ever
    // attempted.
    ZOPIRU_TRY_ASSIGN(bool exists, has_account(c, name));
    if (!exists) return std::optional<Profile>();
    // The descriptor and the image row take the same version. kSelectAvatarImage's join on
    // avatar_id = version needs this match for the image to be served.
    ZOPIRU_TRY(c.run(kSetAvatar, name, "image", image.version, image.type));
    ZOPIRU_TRY(c.run(kUpsertAvatarImage, name, image.version, image.type,
                     base::ByteView(image.bytes)));
    return profile_of(c, name);
  });
}

StoreResult<std::optional<AvatarImage>> SqliteStore::avatar_image(std::string_view name) {
  return read([&](Connection& c) -> sql::Result<std::optional<AvatarImage>> {
    ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectAvatarImage, name));
    ZOPIRU_TRY_ASSIGN(bool found, row->step());
    if (!found) return std::optional<AvatarImage>();
    AvatarImage image;
    ZOPIRU_TRY_ASSIGN(image.version, row.text(0));
    ZOPIRU_TRY_ASSIGN(image.type, row.text(1));
    ZOPIRU_TRY_ASSIGN(image.bytes, row.bytes(2));
    return std::optional<AvatarImage>(std::move(image));
  });
}

// A new password also removes two-factor and ends every session of the account, so no session
// opened before the recovery survives it.
StoreResult<void> SqliteStore::recover(std::string_view name, std::string_view password_hash) {
  return write([&](Connection& c) -> sql::Result<void> {
    ZOPIRU_TRY(c.run(kSetPassword, name, password_hash));
    ZOPIRU_TRY(c.run(kDeleteTotp, name));
    return c.run(kDeleteSessions, name);
  });
}

StoreResult<std::vector<std::string>> SqliteStore::delete_user(std::string_view name) {
  // Linked names are read before the delete because the cascade removes the contact and invitation
  // rows that name them. An unknown account returns an empty list and retires nothing.
  auto deleted = write([&](Connection& c) -> sql::Result<std::vector<std::string>> {
    std::vector<std::string> linked;
    {
      ZOPIRU_TRY_ASSIGN(Use rows, c.use(kSelectLinked, name));
      for (;;) {
        ZOPIRU_TRY_ASSIGN(bool row, rows->step());
        if (!row) break;
        ZOPIRU_TRY_ASSIGN(std::string other, rows.text(0));
        linked.push_back(std::move(other));
      }
    }
    {
      ZOPIRU_TRY_ASSIGN(Use deleted, c.use(kDeleteAccount, name));
      ZOPIRU_TRY_ASSIGN(bool existed, deleted->step());
      if (!existed) return std::vector<std::string>();
    }
    ZOPIRU_TRY(c.run(kRetireName, name));
    return linked;
  });
  // Runs after the write whether or not it succeeded. It clears the whole cache, since the
  // deletion touches every pair of the account.
  relations_.forget_all();
  return deleted;
}

// ---- two-factor authentication

StoreResult<void> SqliteStore::set_totp(std::string_view name, const std::optional<Totp>& totp) {
  return write([&](Connection& c) -> sql::Result<void> {
    // An empty optional removes the record; a value replaces it whole through the upsert.
    if (!totp) return c.run(kDeleteTotp, name);
    return write_totp(c, name, *totp);
  });
}

// Returns true only when the code's step is newer than the last step used. A missing record or a
// running pause refuses the code without changing the stored memory.
StoreResult<bool> SqliteStore::record_code(std::string_view name, std::optional<int64_t> step,
                                           Millis now, int tries, Millis pause) {
  return write([&](Connection& c) -> sql::Result<bool> {
    ZOPIRU_TRY_ASSIGN(std::optional<Totp> totp, totp_of(c, name));
    if (!totp || totp->paused_until > now) return false;
    // A step equal to or older than used_step is a replay and counts as a failure, as does an
    // absent step. Example: with used_step 100, step 100 is refused, while step 101 is accepted
    // and remembered.
    const bool accepted = step && *step > totp->used_step;
    if (accepted) {
      totp->used_step = *step;
      totp->failures = 0;
    } else if (++totp->failures >= tries) {
      totp->failures = 0;
      totp->paused_until = now + pause;
    }
    // Written on every path past the pause check, accepted or not, so the failure count persists
    // across calls.
    ZOPIRU_TRY(c.run(kSetCodeMemory, name, totp->used_step, static_cast<int64_t>(totp->failures),
                     totp->paused_until));
    return accepted;
  });
}

StoreResult<bool> SqliteStore::enable_totp(std::string_view name) {
  return write([&](Connection& c) -> sql::Result<bool> {
    ZOPIRU_TRY_ASSIGN(Use enabled, c.use(kEnableTotp, name));
    return enabled->step();
  });
}

// ---- sessions

StoreResult<void> SqliteStore::open_session(std::string_view digest, std::string_view name,
                                            Millis expires) {
  // The opening time is taken as expires minus kSessionLifetime. Example: with a lifetime of 1000
  // ms and expires 5000, opened is 4000, and the account's sessions that expired at or before 4000
  // are purged.
  const Millis opened = expires - std::chrono::duration_cast<std::chrono::milliseconds>(
                                      limits::kSessionLifetime).count();
  return write([&](Connection& c) -> sql::Result<void> {
    ZOPIRU_TRY(c.run(kPurgeSessions, name, opened));
    return c.run(kInsertSession, digest, name, expires);
  });
}

StoreResult<std::optional<std::string>> SqliteStore::session(std::string_view digest, Millis now) {
  return read([&](Connection& c) -> sql::Result<std::optional<std::string>> {
    ZOPIRU_TRY_ASSIGN(Use row, c.use(kSelectSession, digest, now));
    ZOPIRU_TRY_ASSIGN(bool found, row->step());
    if (!found) return std::optional<std::string>();
    ZOPIRU_TRY_ASSIGN(std::string name, row.text(0));
    return std::optional<std::string>(std::move(name));
  });
}

StoreResult<void> SqliteStore::close_session(std::string_view digest) {
  return write([&](Connection& c) { return c.run(kDeleteSession, digest); });
}

StoreResult<void> SqliteStore::close_sessions(std::string_view name) {
  return write([&](Connection& c) { return c.run(kDeleteSessions, name); });
}

}  // namespace zopiru::server::sqlite_backend
