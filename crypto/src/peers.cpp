/*
 * Keeps one signature key per contact in zopiru_peers of the sessions database, and reads user
 * names out of basic credentials. Both record_peer_key and peer_fingerprint go through
 * recorded_key. record_peer_key compares the new key with the recorded one, then inserts or
 * overwrites the row.
 */
#include "peers.h"

#include <algorithm>

#include "identity.h"
#include "mls/leaf_node.h"
#include "zopiru/base/clock.h"
#include "zopiru/base/utf8.h"

namespace zopiru::e2e {
namespace {

base::sqlite::Result<std::optional<base::Bytes>> recorded_key(E2eStore& store,
                                                              std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(auto select, sessions_db(store).prepare(
                                     "SELECT sig_public FROM zopiru_peers WHERE username = ?1"));
  ZOPIRU_TRY(select.bind(1, peer));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  // No row means the contact has never been recorded, which is not an error.
  if (!found) return std::optional<base::Bytes>();
  ZOPIRU_TRY_ASSIGN(base::ByteView key, select.column_blob(0));
  return std::optional<base::Bytes>(base::to_public(key));
}

}  // namespace

Result<bool> record_peer_key(E2eStore& store, std::string_view peer, base::ByteView key) {
  ZOPIRU_TRY_ASSIGN(auto known, recorded_key(store, peer));
  // An unchanged key returns before any write, so first_seen keeps its earlier time.
  if (known && std::ranges::equal(*known, key)) return false;
  // A known contact's row is overwritten, key and time together; an unknown contact gets a new
  // row.
  const char* sql = known ? "UPDATE zopiru_peers SET sig_public = ?2, first_seen = ?3"
                            " WHERE username = ?1"
                          : "INSERT INTO zopiru_peers (username, sig_public, first_seen)"
                            " VALUES (?1, ?2, ?3)";
  ZOPIRU_TRY_ASSIGN(auto write, sessions_db(store).prepare(sql));
  ZOPIRU_TRY(write.bind(1, peer));
  ZOPIRU_TRY(write.bind(2, key));
  ZOPIRU_TRY(write.bind(3, base::now_seconds()));
  ZOPIRU_TRY(write.run());
  // True only when a different key was recorded before; a first key is not reported as a change.
  return known.has_value();
}

Result<std::optional<std::string>> peer_fingerprint(E2eStore& store, std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(auto key, recorded_key(store, peer));
  // Without a recorded key there is nothing to fingerprint, so no fingerprint is computed.
  if (!key) return std::optional<std::string>();
  return std::optional<std::string>(compute_fingerprint(*key));
}

Result<std::string> credential_username(const mls::Credential& credential) {
  auto identity = mls::basic_identity(credential);
  if (!identity) return fail("identité", identity.error().to_string());
  // The identity's bytes are taken as the name unchanged; a name that is not valid UTF-8 fails
  // here rather than reaching the caller.
  std::string name(identity->begin(), identity->end());
  if (!base::is_valid_utf8(name)) return fail("identité illisible");
  return name;
}

}  // namespace zopiru::e2e
