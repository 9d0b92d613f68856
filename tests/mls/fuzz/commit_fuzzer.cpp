// Commit processing under libFuzzer: each input is taken as a Commit, which a member of a
// three-member group signs and frames as a PublicMessage of the current epoch; another
// member processes it. Signing in the harness lets mutated commits past the signature and
// membership tag, into the checks of proposal lists, trees and paths. The confirmation tag
// is left wrong, so nothing is ever merged and the group stays as set up.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "mls/framing.h"
#include "mls/group.h"
#include "mls/memory_storage.h"
#include "mls/primitives.h"

namespace {

template <class T>
T must(mls::Result<T> r) {
  if (!r) __builtin_trap();
  return std::move(r).value();
}

struct Member {
  explicit Member(std::string_view name) {
    auto pair = must(mls::primitives::ed25519_generate());
    signer = {std::move(pair.private_key), std::move(pair.public_key)};
    credential = {mls::Credential::Basic{mls::Bytes(name.begin(), name.end())}};
  }
  mls::MemoryStorage storage;
  mls::SignatureKeyPair signer;
  mls::Credential credential;
};

struct Setup {
  Setup() {
    mls::GroupConfig config;
    config.incoming = mls::GroupConfig::Incoming::any;
    config.ratchet_tree_in_welcome = true;
    mls::Group a = must(mls::Group::create(alice.storage, config, alice.credential, alice.signer));
    std::vector<mls::KeyPackage> joiners;
    for (Member* m : {&bob, &carl}) {
      mls::KeyPackageOptions options;
      joiners.push_back(
          must(mls::create_key_package(m->storage, m->credential, m->signer, options)).key_package);
    }
    auto out = must(a.add_members(alice.storage, alice.signer, joiners));
    if (!a.merge_pending_commit(alice.storage)) __builtin_trap();
    auto staged = must(mls::Group::stage_welcome(bob.storage, config,
                                                 std::get<mls::Welcome>(out.welcome->body)));
    b.emplace(must(std::move(staged).into_group(bob.storage)));
    context = must(mls::tls::encode(a.context()));
    membership_key = a.state().membership_key;
    group_id = a.group_id();
    epoch = a.epoch();
    signing_key = must(alice.signer.key());
  }

  Member alice{"alice"}, bob{"bob"}, carl{"carl"};
  std::optional<mls::Group> b;
  mls::Bytes context;
  mls::SecretBytes membership_key;
  mls::Bytes group_id;
  uint64_t epoch = 0;
  std::shared_ptr<const mls::primitives::Ed25519Key> signing_key;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  auto commit = mls::tls::decode<mls::Commit>(mls::ByteView(data, size));
  if (!commit) return 0;
  mls::FramedContent content{setup.group_id, setup.epoch, {mls::Sender::Member{0}}, {},
                             std::move(*commit)};
  auto ac = mls::sign_content(mls::WireFormat::mls_public_message, std::move(content),
                              setup.context, *setup.signing_key);
  if (!ac) return 0;
  ac->auth.confirmation_tag = mls::Bytes(32, 0);
  auto message = mls::protect_public(std::move(*ac), setup.context, setup.membership_key);
  if (!message) return 0;
  mls::Group bob = *setup.b;
  auto processed = bob.process_message(setup.bob.storage,
                                       mls::MLSMessage{mls::ProtocolVersion::mls10, *message});
  // The harness never knows the confirmation key a fuzzed commit leads to: only a commit
  // removing the member itself (whose secrets it cannot learn) may be staged.
  if (processed) {
    const auto* staged = std::get_if<mls::StagedCommit>(&processed->content);
    if (staged == nullptr || !staged->removes_self()) __builtin_trap();
  }
  return 0;
}
