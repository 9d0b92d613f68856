#include "rotate.h"

#include "sessions.h"

namespace zopiru::e2e {
namespace {

base::sqlite::Result<std::vector<std::string>> peers_with_sessions(base::sqlite::Db& db) {
  ZOPIRU_TRY_ASSIGN(auto select, db.prepare("SELECT DISTINCT peer FROM zopiru_sessions"));
  std::vector<std::string> peers;
  for (;;) {
    ZOPIRU_TRY_ASSIGN(bool row, select.step());
    if (!row) return peers;
    ZOPIRU_TRY_ASSIGN(std::string_view peer, select.column_text(0));
    peers.emplace_back(peer);
  }
}

base::sqlite::Result<void> record_identity_key(base::sqlite::Db& db, base::ByteView key) {
  ZOPIRU_TRY_ASSIGN(auto update,
                    db.prepare("UPDATE zopiru_identity SET sig_public = ?1 WHERE id = 1"));
  ZOPIRU_TRY(update.bind(1, key));
  return update.run();
}

}  // namespace

Result<std::vector<std::string>> rotate(E2eStore& store) {
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(std::vector<std::string> peers, peers_with_sessions(sessions_db(store)));
  for (const std::string& peer : peers) ZOPIRU_TRY(reset(store, peer));
  ZOPIRU_TRY_ASSIGN(mls::SignatureKeyPair pair, new_identity_pair(store.storage));
  ZOPIRU_TRY(record_identity_key(sessions_db(store), pair.public_key));
  // The old private key must not outlive its use; a failure to delete it is not worth
  // keeping the old identity for.
  (void)store.storage.delete_signature_key_pair(store.signer.public_key);
  ZOPIRU_TRY(tx.commit());

  store.credential = Credential{store.credential.identity, pair.public_key};
  store.signer = std::move(pair);  // the old private key is wiped as it is replaced
  return peers;
}

}  // namespace zopiru::e2e
