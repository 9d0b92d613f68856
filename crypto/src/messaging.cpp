#include "messaging.h"

#include <algorithm>
#include <string>
#include <vector>

#include "history.h"
#include "joined_groups.h"
#include "mls/group.h"
#include "peers.h"
#include "profile.h"
#include "sessions.h"
#include "two_of_us.h"

namespace zopiru::e2e {
namespace {

bool is_db_error(const E2eError& error) {
  return std::holds_alternative<E2eError::Db>(error.value);
}

// What a message that the group accepted carries, once its sender is known to be `peer`.
Result<Received> take_processed(E2eStore& store, mls::Group& group, std::string_view peer,
                                mls::ProcessedMessage processed) {
  ZOPIRU_TRY_ASSIGN(std::string sender, credential_username(processed.credential));
  if (sender != peer) return fail("signature d'un autre compte");
  if (auto* data = std::get_if<mls::ApplicationData>(&processed.content)) {
    return Decrypted{std::move(data->data)};
  }
  if (auto* staged = std::get_if<mls::StagedCommit>(&processed.content)) {
    // Anyone added would read all that this side writes next, in a conversation shown as
    // the two of them; a new key would sign texts that the fingerprints do not vouch for.
    // Refused as unreadable, so that the page asks for a new session.
    if (!keeps_the_two_of_us(*staged, group.members(), store.username, peer)) return Unreadable{};
    if (auto merged = group.merge_staged_commit(store.storage, std::move(*staged)); !merged) {
      return fail("mise à jour du groupe", merged.error().to_string());
    }
  }
  return Ignored{};
}

Result<Received> receive_message(E2eStore& store, std::string_view peer,
                                 const mls::MLSMessage& message) {
  auto framing = mls::protocol_message(message);
  if (!framing) return fail("message MLS attendu", framing.error().to_string());

  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(auto owner, session_peer(store, framing->group_id));
  if (!owner) return UnknownSession{framing->group_id};
  if (*owner != peer) return fail("message d'une autre conversation");
  ZOPIRU_TRY_ASSIGN(mls::Group group, load_group(store, framing->group_id));
  auto processed = group.process_message(store.storage, message);
  if (!processed) return Unreadable{};

  // The message's secret is spent now. It stays spent whatever the message turns out to be,
  // so the same bytes are never read twice; only a failure of the store undoes it, or a
  // refused commit, which leaves the session exactly as it was.
  Result<Received> outcome = take_processed(store, group, peer, std::move(*processed));
  if (!outcome && is_db_error(outcome.error())) return outcome;
  if (outcome && std::holds_alternative<Unreadable>(*outcome)) return outcome;
  if (auto* message = outcome ? std::get_if<Decrypted>(&*outcome) : nullptr) {
    const auto& bytes = message->plaintext;
    // No client sends a longer text. Spent like any other, so that the same bytes are refused
    // once; kept, a flood of them would weigh on every later showing of the conversation.
    if (bytes.size() > kPlaintextMaxBytes) {
      ZOPIRU_TRY(tx.commit());
      return fail("message trop long");
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    ZOPIRU_TRY(keep(tx.db(), peer, Direction::received, text));
  }
  ZOPIRU_TRY(tx.commit());
  return outcome;
}

// The signature key of the member other than this account, who must be `peer`.
Result<base::Bytes> contact_key(const std::vector<mls::MemberInfo>& members, std::string_view own,
                                std::string_view peer) {
  ZOPIRU_TRY_ASSIGN(const mls::MemberInfo* contact, the_contact(members, own, peer));
  if (contact == nullptr) {
    return fail("Welcome refusé : le groupe ne correspond pas à cette conversation");
  }
  return contact->signature_key;
}

Result<Received> receive_welcome(E2eStore& store, std::string_view peer,
                                 const mls::MLSMessage& message) {
  const auto* welcome = std::get_if<mls::Welcome>(&message.body);
  if (welcome == nullptr) return fail("Welcome attendu");

  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  auto staged = mls::Group::stage_welcome(store.storage, join_config(), *welcome);
  if (!staged) return UnknownSession{};
  ZOPIRU_TRY_ASSIGN(bool again, joined_before(store, staged->context().group_id));
  if (again) return UnknownSession{};
  // A key package made before a rotation names the old key, which can no longer sign in
  // that group: the contact would refuse everything this side sends there.
  const std::vector<mls::MemberInfo> members = staged->members();
  const auto own = std::ranges::find(members, staged->own_leaf(), &mls::MemberInfo::leaf_index);
  if (own == members.end() || own->signature_key != store.signer.public_key) {
    return UnknownSession{};
  }
  // Checked before the group is stored: a refused Welcome leaves no group behind, and the
  // key package it names stays usable for the contact's genuine one.
  ZOPIRU_TRY_ASSIGN(base::Bytes key, contact_key(members, store.username, peer));
  auto group = std::move(*staged).into_group(store.storage);
  if (!group) return fail("entrée dans le groupe", group.error().to_string());
  ZOPIRU_TRY(remember_joined(store, group->group_id()));
  ZOPIRU_TRY_ASSIGN(bool key_changed, record_peer_key(store, peer, key));
  if (key_changed) ZOPIRU_TRY(keep_key_change(tx.db(), peer));
  ZOPIRU_TRY(record_joined_session(store, group->group_id(), peer));
  ZOPIRU_TRY(tx.commit());
  return Joined{key_changed};
}

}  // namespace

Result<Sealed> encrypt(E2eStore& store, std::string_view peer, std::string_view plaintext) {
  if (plaintext.size() > kPlaintextMaxBytes) return fail("message trop long");
  ZOPIRU_TRY_ASSIGN(auto tx, WriteTransaction::begin(store));
  ZOPIRU_TRY_ASSIGN(auto group_id, find_session(store, peer));
  if (!group_id) return fail("pas de session");
  ZOPIRU_TRY_ASSIGN(mls::Group group, load_group(store, *group_id));
  auto message = group.create_message(store.storage, store.signer, base::view(plaintext));
  if (!message) return fail("chiffrement", message.error().to_string());
  auto encoded = mls::tls::encode(*message);
  if (!encoded) return fail("chiffrement", encoded.error().to_string());
  ZOPIRU_TRY_ASSIGN(std::optional<int64_t> kept, keep(tx.db(), peer, Direction::sent, plaintext));
  // The generation used is stored before the bytes leave: a later call never reuses it.
  ZOPIRU_TRY(tx.commit());
  return Sealed{std::move(*encoded), kept};
}

Result<Received> receive(E2eStore& store, std::string_view peer, std::string_view t,
                         const base::Bytes& data) {
  if (data.size() > kMessageMaxBytes) {
    return fail("message illisible", "trop grand : " + std::to_string(data.size()) +
                                         " octets, au plus " + std::to_string(kMessageMaxBytes));
  }
  auto message = mls::tls::decode<mls::MLSMessage>(data);
  if (!message) return fail("message illisible", message.error().to_string());
  if (t == "m") return receive_message(store, peer, *message);
  if (t == "w") return receive_welcome(store, peer, *message);
  return fail("type de message inconnu");
}

}  // namespace zopiru::e2e
