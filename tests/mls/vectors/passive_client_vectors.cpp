// The passive-client kinds: join from a Welcome with the given key package's private keys,
// then follow every commit (and the proposals it names), comparing epoch authenticators.
#include <map>

#include "group_vectors.h"
#include "mls/group.h"
#include "mls/memory_storage.h"
#include "mls/primitives.h"

namespace vectors {
namespace {

using mls::Bytes;

// The whole field is decoded as one MLSMessage; bad hex throws, while a bad encoding is returned
// as an error.
mls::Result<mls::MLSMessage> message(const Json& field) {
  return mls::tls::decode<mls::MLSMessage>(hex(field));
}

// Extracts the body of wire format T, failing with the given label when the message carries
// another kind.
template <class T>
mls::Result<T> body(const Json& field, const char* what) {
  ZOPIRU_TRY_ASSIGN(mls::MLSMessage m, message(field));
  auto* value = std::get_if<T>(&m.body);
  ZOPIRU_TRY(expect(value != nullptr, std::string(what) + " wire format"));
  return std::move(*value);
}

}  // namespace

mls::Result<void> passive_client_case(const Json& c) {
  mls::MemoryStorage storage;

  ZOPIRU_TRY_ASSIGN(auto kp, body<mls::KeyPackage>(c.at("key_package"), "key_package"));
  // The ref is left empty here and computed on the next line from the decoded key package.
  mls::KeyPackageBundle bundle{kp, {}, mls::to_secret(hex(c.at("init_priv"))),
                               mls::to_secret(hex(c.at("encryption_priv")))};
  ZOPIRU_TRY_ASSIGN(bundle.ref, mls::key_package_ref(kp));
  ZOPIRU_TRY_ASSIGN(Bytes signature_pub,
                    mls::primitives::ed25519_public_from_private(hex(c.at("signature_priv"))));
  ZOPIRU_TRY_ASSIGN(Bytes init_pub,
                    mls::primitives::x25519_public_from_private(bundle.init_private));
  ZOPIRU_TRY_ASSIGN(Bytes leaf_pub,
                    mls::primitives::x25519_public_from_private(bundle.encryption_private));
  // Rejects a case whose private keys do not match the key package's public keys, so that a later
  // failure to join cannot come from mismatched inputs.
  ZOPIRU_TRY(expect(signature_pub == kp.leaf_node.signature_key &&
                        init_pub == kp.init_key && leaf_pub == kp.leaf_node.encryption_key,
                    "private keys"));
  // stage_welcome is given no key package, only storage, so the bundle is written first.
  ZOPIRU_TRY(storage.write_key_package_bundle(bundle));

  std::map<Bytes, Bytes> external;
  // A repeated psk_id keeps the last value.
  for (const Json& p : c.at("external_psks")) external[hex(p.at("psk_id"))] = hex(p.at("psk"));
  // Unknown ids yield nullopt; the lambda captures external by reference, which lives for the
  // whole case.
  mls::PskLookup psks = [&](mls::ByteView id) -> std::optional<mls::SecretBytes> {
    auto it = external.find(Bytes(id.begin(), id.end()));
    if (it == external.end()) return std::nullopt;
    return mls::to_secret(it->second);
  };
  // The generators' commits are PublicMessages, and some inject resumption PSKs of earlier
  // epochs.
  mls::GroupConfig config;
  config.incoming = mls::GroupConfig::Incoming::any;
  config.resumption_psks_kept = 8;
  // Their key packages never expire.
  config.max_leaf_lifetime = UINT64_MAX;

  // Stays nullopt when the case gives a null ratchet_tree.
  std::optional<mls::RatchetTreeNodes> tree;
  if (!c.at("ratchet_tree").is_null()) {
    ZOPIRU_TRY_ASSIGN(tree, mls::tls::decode<mls::RatchetTreeNodes>(hex(c.at("ratchet_tree"))));
  }
  ZOPIRU_TRY_ASSIGN(auto welcome, body<mls::Welcome>(c.at("welcome"), "welcome"));
  // Joining takes two steps: stage the Welcome, then turn the staged result into a group backed by
  // the same storage.
  ZOPIRU_TRY_ASSIGN(auto staged, mls::Group::stage_welcome(storage, config, welcome, tree, psks));
  ZOPIRU_TRY_ASSIGN(mls::Group group, std::move(staged).into_group(storage));
  ZOPIRU_TRY(expect_bytes(group.epoch_authenticator(), c.at("initial_epoch_authenticator"),
                          "initial epoch authenticator"));

  for (const Json& e : c.at("epochs")) {
    // Built before the commit merges, so the label names the epoch the commit is applied in.
    const std::string at = " of epoch " + std::to_string(group.epoch());
    for (const Json& p : e.at("proposals")) {
      ZOPIRU_TRY_ASSIGN(mls::MLSMessage m, message(p));
      ZOPIRU_TRY_ASSIGN(auto processed, group.process_message(storage, m, {psks}));
      auto* proposal = std::get_if<mls::ReceivedProposal>(&processed.content);
      ZOPIRU_TRY(expect(proposal != nullptr, "proposal" + at));
      // Each proposal is stored before the commit that names it is processed.
      ZOPIRU_TRY(group.store_proposal(storage, *proposal));
    }
    ZOPIRU_TRY_ASSIGN(mls::MLSMessage m, message(e.at("commit")));
    ZOPIRU_TRY_ASSIGN(auto processed, group.process_message(storage, m, {psks}));
    auto* commit = std::get_if<mls::StagedCommit>(&processed.content);
    ZOPIRU_TRY(expect(commit != nullptr, "commit" + at));
    // Merging advances the epoch, so the authenticator compared next is the new epoch's.
    ZOPIRU_TRY(group.merge_staged_commit(storage, std::move(*commit)));
    ZOPIRU_TRY(expect_bytes(group.epoch_authenticator(), e.at("epoch_authenticator"),
                            "epoch authenticator" + at));
  }
  // What was stored is what the member holds.
  ZOPIRU_TRY_ASSIGN(mls::Group reloaded, mls::Group::load(storage, group.group_id()));
  // A group loaded from storage must hold the same epoch authenticator as the in-memory one.
  return expect(mls::ct_equal(reloaded.epoch_authenticator(), group.epoch_authenticator()),
                "stored state");
}

}  // namespace vectors
