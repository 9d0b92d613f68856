#include "rotate.h"

#include "sessions.h"

namespace zopiru::e2e {
namespace {

mls::sqlite::Result<std::vector<std::string>> peers_with_sessions(mls::sqlite::Db& db) {
  MLS_TRY_ASSIGN(auto select, db.prepare("SELECT DISTINCT peer FROM zopiru_sessions"));
  std::vector<std::string> peers;
  for (;;) {
    MLS_TRY_ASSIGN(bool row, select.step());
    if (!row) return peers;
    MLS_TRY_ASSIGN(std::string_view peer, select.column_text(0));
    peers.emplace_back(peer);
  }
}

mls::sqlite::Result<void> record_identity_key(mls::sqlite::Db& db, mls::ByteView key) {
  MLS_TRY_ASSIGN(auto update, db.prepare("UPDATE zopiru_identity SET sig_public = ?1 WHERE id = 1"));
  MLS_TRY(update.bind(1, key));
  return update.run();
}

}  // namespace

Result<std::vector<std::string>> rotate(E2eStore& store) {
  MLS_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  MLS_TRY_ASSIGN(std::vector<std::string> peers, peers_with_sessions(sessions_db(store)));
  for (const std::string& peer : peers) MLS_TRY(reset(store, peer));
  MLS_TRY_ASSIGN(mls::SignatureKeyPair pair, new_identity_pair(store.storage));
  MLS_TRY(record_identity_key(sessions_db(store), pair.public_key));
  // The old private key must not outlive its use; a failure to delete it is not worth
  // keeping the old identity for.
  (void)store.storage.delete_signature_key_pair(store.signer.public_key);
  MLS_TRY(tx.commit());

  store.credential = Credential{store.credential.identity, pair.public_key};
  store.signer = std::move(pair);  // the old private key is wiped as it is replaced
  return peers;
}

}  // namespace zopiru::e2e
