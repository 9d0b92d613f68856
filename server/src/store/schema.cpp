/*
 * Builds the migration SQL. Each version function returns one batch of statements, with the back
 * end's words for bytes, store-given keys and counters taken from the Dialect. steps lists the
 * batches so that step i takes the schema from version i to i + 1.
 */
#include "schema.h"

namespace zopiru::server::store_schema {

namespace {

// An account's row in a table that links it: gone with the account.
constexpr const char* kAccount = " TEXT NOT NULL REFERENCES accounts (name) ON DELETE CASCADE";

// Version 1 creates every table except rate_windows. The pieces are joined with nothing between
// them, so each piece must end its statement with a semicolon before the next begins.
std::string version_1(const Dialect& d) {
  // Held as a std::string so that a literal plus `account` is a string concatenation. Two bare
  // literals joined with + would be pointer arithmetic and would not compile.
  const std::string account = kAccount;
  return std::string() +
         "CREATE TABLE store_schema (id INTEGER PRIMARY KEY CHECK (id = 1),"
         " version BIGINT NOT NULL);" +

         d.counters +

         "CREATE TABLE accounts ("
         " name TEXT PRIMARY KEY,"
         " display_name TEXT NOT NULL,"
         " personal_message TEXT NOT NULL,"
         " avatar_kind TEXT NOT NULL CHECK (avatar_kind IN ('none', 'preset', 'image')),"
         " avatar_id TEXT NOT NULL,"
         " avatar_type TEXT NOT NULL,"
         " password_hash TEXT NOT NULL,"
         " recovery_hash TEXT NOT NULL,"
         " created BIGINT NOT NULL);"

         "CREATE TABLE retired_names (name TEXT PRIMARY KEY);"

         "CREATE TABLE avatar_images (name" + account + " PRIMARY KEY,"
         " version TEXT NOT NULL, type TEXT NOT NULL, bytes " + d.bytes + " NOT NULL);"

         "CREATE TABLE totp (name" + account + " PRIMARY KEY,"
         " secret TEXT NOT NULL,"
         " enabled INTEGER NOT NULL CHECK (enabled IN (0, 1)),"
         " used_step BIGINT NOT NULL,"
         " failures INTEGER NOT NULL,"
         " paused_until BIGINT NOT NULL);"

         "CREATE TABLE sessions (digest TEXT PRIMARY KEY, name" + account + ","
         " expires BIGINT NOT NULL);"
         "CREATE INDEX sessions_by_name ON sessions (name);"

         "CREATE TABLE contacts (name" + account + ", other" + account + ","
         " PRIMARY KEY (name, other));"
         "CREATE INDEX contacts_by_other ON contacts (other);"

         "CREATE TABLE invitations (inviter" + account + ", invitee" + account + ","
         " seq BIGINT NOT NULL, PRIMARY KEY (inviter, invitee));"
         "CREATE INDEX invitations_by_invitee ON invitations (invitee, seq);"

         "CREATE TABLE blocks (name" + account + ", other" + account + ","
         " PRIMARY KEY (name, other));"
         "CREATE INDEX blocks_by_other ON blocks (other);"

         "CREATE TABLE key_packages (owner" + account + ", seq BIGINT NOT NULL,"
         " package TEXT NOT NULL, PRIMARY KEY (owner, seq));"

         "CREATE TABLE last_resort_packages (owner" + account + " PRIMARY KEY,"
         " package TEXT NOT NULL);"

         "CREATE TABLE envelopes (id " + d.id_key + ", recipient" + account + ","
         " sender" + account + ", payload " + d.bytes + " NOT NULL);"
         "CREATE INDEX envelopes_by_recipient ON envelopes (recipient, id);"
         "CREATE INDEX envelopes_by_sender ON envelopes (sender);";
}

// The guessing brakes' windows, for instances that share them.
std::string version_2(const Dialect&) {
  // Version 2 adds only the rate windows. The index on ends serves queries that pick windows by
  // their end time rather than by brake and key.
  return "CREATE TABLE rate_windows (brake TEXT NOT NULL, key TEXT NOT NULL,"
         " count BIGINT NOT NULL, ends BIGINT NOT NULL, PRIMARY KEY (brake, key));"
         "CREATE INDEX rate_windows_by_end ON rate_windows (ends);";
}

}  // namespace

// The order is the schema's history: a new version goes at the end. A database already past a step
// starts from a later index, so an edit to an existing step would never reach it.
std::vector<std::string> steps(const Dialect& dialect) {
  return {version_1(dialect), version_2(dialect)};
}

}  // namespace zopiru::server::store_schema
