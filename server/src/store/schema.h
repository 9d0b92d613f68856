// The store's tables, written once for every back end: plain tables of TEXT, INTEGER, BIGINT
// and bytes, integer keys the store assigns itself (never a database's own row numbers), and
// nothing one database has that the other cannot mirror. The back ends differ only in the
// words a `Dialect` names.
//
// The tables:
//   store_schema          the schema's version (one row)
//   counters              the last number given per sequence: envelopes, invitations, key
//                         packages (their order); numbers only grow, even past a deletion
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
// Every row that belongs to an account goes with it (ON DELETE CASCADE), both ways for the
// tables that link two accounts.
#pragma once

#include <string>
#include <vector>

namespace zopiru::server::store_schema {

struct Dialect {
  const char* bytes;       // a column of bytes
  const char* id_key;      // a 64-bit integer primary key whose values the store gives
};

// SQLite's INTEGER PRIMARY KEY is 64-bit and keys the table itself (no second index).
inline constexpr Dialect kSqlite{"BLOB", "INTEGER PRIMARY KEY"};
inline constexpr Dialect kPostgres{"BYTEA", "BIGINT PRIMARY KEY"};

// The one-row table (id = 1, version) that records the schema's version.
inline constexpr const char* kVersionTable = "store_schema";

// The SQL that takes the schema from version i to i + 1, for each i from 0.
std::vector<std::string> steps(const Dialect& dialect);

}  // namespace zopiru::server::store_schema
