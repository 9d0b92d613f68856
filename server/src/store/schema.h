// The store's tables, written once for every back end: plain tables of TEXT, INTEGER, BIGINT
// and bytes, integer keys the store assigns itself (never a database's own row numbers), and
// nothing one database has that the other cannot mirror. The back ends differ only in the
// words a `Dialect` names.
//
// The tables:
//   store_schema          the schema's version (one row)
//   counters              the last number given per sequence: envelopes, invitations, key
//                         packages (their order); numbers only grow, even past a deletion.
//                         On PostgreSQL, a sequence per counter instead (Dialect::counters)
//   accounts              one row per account: profile, picture descriptor, secrets' digests
//   retired_names         names of deleted accounts, never given again
//   avatar_images         the uploaded picture of an account whose picture is one
//   totp                  an account's two-factor key and its codes' memory
//   sessions              session tokens by digest, with their account and expiry
//   contacts              one row per direction: (a, b) and (b, a)
//   invitations           inviter -> invitee, in the order sent
//   blocks                name blocks other
//   key_packages          an account's ordinary packages, oldest (lowest seq) first
//   last_resort_packages  an account's last-resort package
//   envelopes             envelopes waiting for their recipient, by id (the order kept)
//   rate_windows          the guessing brakes' windows (rate_limit.h), where instances share
//                         them (PostgreSQL); one instance alone keeps them in memory
// Every row that belongs to an account goes with it (ON DELETE CASCADE), both ways for the
// tables that link two accounts.
#pragma once

#include <string>
#include <vector>

namespace zopiru::server::store_schema {

struct Dialect {
  const char* bytes;       // a column of bytes
  const char* id_key;      // a 64-bit integer primary key whose values the store gives
  const char* counters;    // what makes the counters (kSqliteCounters, kPostgresCounters)
};

// SQLite: a table, a row per counter, advanced inside the writing transaction. There is one
// writer: the row's lock costs nothing.
inline constexpr char kSqliteCounters[] =
    "CREATE TABLE counters (name TEXT PRIMARY KEY, value BIGINT NOT NULL);"
    "INSERT INTO counters (name, value) VALUES"
    " ('envelope', 0), ('invitation', 0), ('key_package', 0);";
// PostgreSQL: a sequence per counter, named after it. A sequence gives its numbers outside of
// any transaction; a counter's row would stay locked by each writer until its commit, and the
// writers of every connection would wait in line for each other's flush. A number taken by a
// transaction that commits is never given again, a crash of the server included.
inline constexpr char kPostgresCounters[] =
    "CREATE SEQUENCE envelope_counter;"
    "CREATE SEQUENCE invitation_counter;"
    "CREATE SEQUENCE key_package_counter;";

// SQLite's INTEGER PRIMARY KEY is 64-bit and keys the table itself (no second index).
inline constexpr Dialect kSqlite{"BLOB", "INTEGER PRIMARY KEY", kSqliteCounters};
inline constexpr Dialect kPostgres{"BYTEA", "BIGINT PRIMARY KEY", kPostgresCounters};

// The one-row table (id = 1, version) that records the schema's version.
inline constexpr const char* kVersionTable = "store_schema";

// The SQL that takes the schema from version i to i + 1, for each i from 0.
std::vector<std::string> steps(const Dialect& dialect);

}  // namespace zopiru::server::store_schema
