/*
 * Manages the table of two-member MLS groups per contact and the operations on it. `start` checks
 * a contact's key package before taking the write lock. It then records the contact's key, creates
 * the group with the contact added and stores its row, and commits only once the Welcome is
 * encoded. `find_session` ranks a contact's rows so that both ends settle on one group, while
 * `reset`, `reset_group` and `forget_session` drop group states together with their rows. All SQL
 * runs on `sessions_db`, the connection a caller's `WriteTransaction` holds, so
 * `record_joined_session` and `forget_session`, which begin no transaction, become part of
 * whatever step calls them.
 */
#include "sessions.h"

#include <algorithm>
#include <vector>

#include "history.h"
#include "mls/key_package.h"
#include "peers.h"
#include "profile.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e {
namespace {

using base::sqlite::Db;

// `verb` is put ahead of the column list. With "INSERT", a repeated group id (the primary key) is
// a database error; with "INSERT OR IGNORE", the row already there stays as it is. created_at is
// this device's clock in nanoseconds.
base::sqlite::Result<void> insert_session(Db& db, const char* verb, base::ByteView group_id,
                                           std::string_view peer, std::string_view creator) {
  ZOPIRU_TRY_ASSIGN(auto insert,
                    db.prepare(std::string(verb) +
                               " INTO zopiru_sessions (group_id, peer, creator, created_at)"
                               " VALUES (?1, ?2, ?3, ?4)"));
  ZOPIRU_TRY(insert.bind(1, group_id));
  ZOPIRU_TRY(insert.bind(2, peer));
  ZOPIRU_TRY(insert.bind(3, creator));
  ZOPIRU_TRY(insert.bind(4, base::now_nanos()));
  return insert.run();
}

base::sqlite::Result<std::vector<base::Bytes>> groups_of(Db& db, std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(auto select,
                    db.prepare("SELECT group_id FROM zopiru_sessions WHERE peer = ?1"));
  ZOPIRU_TRY(select.bind(1, peer));
  std::vector<base::Bytes> ids;
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, select.step());
    if (!row) return ids;
    ZOPIRU_TRY_ASSIGN(base::ByteView id, select.column_blob(0));
    // Each id is held as owned Bytes so that it outlives the statement, whose blob view belongs to
    // the current row.
    ids.push_back(base::to_public(id));
  }
}

// Its whole state goes, even one too damaged to load: it holds secrets, and nothing will use
// it again.
void delete_group_state(E2eStore& store, base::ByteView group_id) {
  (void)mls::Group::delete_state(store.storage, group_id);
}

// The decoded, validated key package of `peer` for a new session.
Result<mls::KeyPackage> contact_key_package(std::string_view peer, const base::Bytes& bytes) {
  // The checks run in this order: the bytes are decoded, the package is validated as MLS 1.0, its
  // credential's user name is compared with `peer`, and its cipher suite is compared with
  // kCipherSuite.
  auto kp = mls::tls::decode<mls::KeyPackage>(bytes);
  if (!kp) return fail("KeyPackage illisible", kp.error().to_string());
  mls::KeyPackageCheck check;
  check.version = mls::ProtocolVersion::mls10;
  if (auto valid = mls::validate_key_package(*kp, check); !valid) {
    return fail("KeyPackage invalide", valid.error().to_string());
  }
  ZOPIRU_TRY_ASSIGN(std::string owner, credential_username(kp->leaf_node.credential));
  // A package that decodes and validates is still refused when its credential names another user.
  if (owner != peer) return fail("le KeyPackage reçu n'appartient pas à ce contact");
  if (kp->cipher_suite != kCipherSuite) return fail("suite cryptographique inattendue");
  return std::move(*kp);
}

}  // namespace

Result<std::optional<base::Bytes>> find_session(E2eStore& store, std::string_view peer) {
  const std::string_view own = store.username;
  const std::string_view first = std::min(peer, own);  // byte-wise: char_traits<char> is
  // Between "alice" and "bob", `first` is "alice" on both devices. Alice's row for a group she
  // started has creator "alice", and Bob's row for the group he joined from her Welcome also has
  // creator "alice", because record_joined_session stores the peer as creator. Her groups
  // therefore rank first on both ends.
  ZOPIRU_TRY_ASSIGN(auto select,
                    sessions_db(store).prepare(
                        "SELECT group_id FROM zopiru_sessions WHERE peer = ?1"
                        " ORDER BY (creator = ?2) DESC, created_at DESC, group_id DESC LIMIT 1"));
  ZOPIRU_TRY(select.bind(1, peer));
  ZOPIRU_TRY(select.bind(2, first));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  if (!found) return std::optional<base::Bytes>();
  ZOPIRU_TRY_ASSIGN(base::ByteView id, select.column_blob(0));
  return std::optional<base::Bytes>(base::to_public(id));
}

Result<bool> has_session(E2eStore& store, std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(auto found, find_session(store, peer));
  return found.has_value();
}

Result<mls::Group> load_group(E2eStore& store, base::ByteView group_id) {
  auto group = mls::Group::load(store.storage, group_id);
  if (group) return std::move(*group);
  if (group.error().kind == mls::ErrorKind::NoSuchGroup) return fail("groupe introuvable");
  return fail("lecture du groupe", group.error().to_string());
}

Result<Started> start(E2eStore& store, std::string_view peer, const base::Bytes& key_package) {
  // The package is checked before the write lock is taken, so a bad package fails without waiting
  // for other writers.
  ZOPIRU_TRY_ASSIGN(mls::KeyPackage kp, contact_key_package(peer, key_package));

  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(bool key_changed, record_peer_key(store, peer, kp.leaf_node.signature_key));
  // A key change is written to the history in the same step, so it rolls back with everything else
  // if the group cannot be made.
  if (key_changed) ZOPIRU_TRY(keep_key_change(tx.db(), peer));
  const CreateConfig config = create_config();
  auto group = mls::Group::create(store.storage, config.group, store.credential.basic(),
                                  store.signer, config.leaf);
  if (!group) return fail("création du groupe", group.error().to_string());
  auto added = group->add_members(store.storage, store.signer, std::span(&kp, 1));
  if (!added) return fail("ajout du contact", added.error().to_string());
  if (auto merged = group->merge_pending_commit(store.storage); !merged) {
    return fail("validation du groupe", merged.error().to_string());
  }
  ZOPIRU_TRY(insert_session(sessions_db(store), "INSERT", group->group_id(), peer, store.username));
  // The row was already inserted, but the transaction is not yet committed, so a missing Welcome
  // still undoes it.
  if (!added->welcome) return fail("Welcome", "InvalidValue: none was made");
  auto welcome = mls::tls::encode(*added->welcome);
  if (!welcome) return fail("Welcome", welcome.error().to_string());
  // Nothing of the session is kept unless the contact can be sent its Welcome.
  ZOPIRU_TRY(tx.commit());
  return Started{key_changed, std::move(*welcome)};
}

Result<void> reset(E2eStore& store, std::string_view peer) {
  // The ids are read in full, under the write lock, before anything is deleted, so no other
  // process can add a session between the read and the DELETE.
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(auto ids, groups_of(sessions_db(store), peer));
  for (const base::Bytes& id : ids) delete_group_state(store, id);
  ZOPIRU_TRY_ASSIGN(auto remove,
                    sessions_db(store).prepare("DELETE FROM zopiru_sessions WHERE peer = ?1"));
  ZOPIRU_TRY(remove.bind(1, peer));
  ZOPIRU_TRY(remove.run());
  ZOPIRU_TRY(tx.commit());
  return {};
}

Result<void> reset_group(E2eStore& store, std::string_view peer, const base::Bytes& group_id) {
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(auto owner, session_peer(store, group_id));
  // A group id with no row, or with another contact's row, ends the step successfully with nothing
  // changed.
  if (!owner || *owner != peer) return {};
  ZOPIRU_TRY(forget_session(store, group_id));
  ZOPIRU_TRY(tx.commit());
  return {};
}

base::sqlite::Result<void> record_joined_session(E2eStore& store, base::ByteView group_id,
                                                  std::string_view peer) {
  // The contact made the group whose Welcome was joined, so the contact is recorded as its
  // creator.
  return insert_session(sessions_db(store), "INSERT OR IGNORE", group_id, peer, peer);
}

base::sqlite::Result<std::optional<std::string>> session_peer(E2eStore& store,
                                                              base::ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(auto select, sessions_db(store).prepare(
                                     "SELECT peer FROM zopiru_sessions WHERE group_id = ?1"));
  ZOPIRU_TRY(select.bind(1, group_id));
  ZOPIRU_TRY_ASSIGN(bool found, select.step());
  if (!found) return std::optional<std::string>();
  ZOPIRU_TRY_ASSIGN(std::string_view peer, select.column_text(0));
  return std::optional<std::string>(peer);
}

base::sqlite::Result<void> forget_session(E2eStore& store, base::ByteView group_id) {
  // The state goes before the row, and a failure to delete it is ignored. This function begins no
  // transaction, so its two deletions are all-or-nothing only inside a caller's WriteTransaction,
  // as in reset_group.
  delete_group_state(store, group_id);
  ZOPIRU_TRY_ASSIGN(auto remove,
                    sessions_db(store).prepare("DELETE FROM zopiru_sessions WHERE group_id = ?1"));
  ZOPIRU_TRY(remove.bind(1, group_id));
  return remove.run();
}

}  // namespace zopiru::e2e
