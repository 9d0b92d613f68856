// A member's view of one MLS group, and every operation on it: creating a group, adding and
// removing members in a commit (with the Welcome for the new ones), joining from a Welcome,
// sending application messages, and processing what the other members send.
//
// The group state is a value. An operation either succeeds, and then the group and its
// stored state have moved on together, or fails and leaves both as they were. Processing a
// commit changes nothing: it yields a StagedCommit, and only merging it moves the group to
// the next epoch. A commit this member makes stays pending until merged or cleared.
//
// Every operation that changes the group writes it to the storage given, in one call of the
// storage (all or nothing), before it answers: what a crash leaves is the state of before or
// of after. Reading or sending a message writes the ratchets only; creating, joining and
// merging write the whole state.
//
// The signer is given to each operation that signs; the group keeps no private signature
// key. Errors name their kind (mls::Error): WrongGroup, WrongEpoch, UnknownMember,
// WireFormatRefused, InvalidProposal, InvalidCommit, InvalidWelcome, NoMatchingKeyPackage,
// MissingPsk, PendingCommit, ... and those of the layers below.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "mls/error.h"
#include "mls/group_config.h"
#include "mls/group_state.h"
#include "mls/key_package.h"
#include "mls/messages.h"
#include "mls/signature_key.h"
#include "mls/storage.h"

namespace mls {

// A member as the group's tree shows it.
struct MemberInfo {
  uint32_t leaf_index = 0;
  Credential credential;
  Bytes signature_key;
  Bytes encryption_key;
};

// The external pre-shared keys the application holds, by PSK id; nullopt for an unknown id.
using PskLookup = std::function<std::optional<SecretBytes>(ByteView psk_id)>;

// What the creator puts in its own leaf and in the group's context.
struct GroupOptions {
  std::optional<Bytes> group_id;  // 16 random bytes when unset
  Capabilities capabilities = default_capabilities();
  std::optional<Lifetime> lifetime;  // default_lifetime(unix_now()) when unset
  std::vector<Extension> leaf_extensions;
  std::vector<Extension> group_context_extensions;
};

// What a commit puts in by value, beside the proposals received in the epoch (by reference,
// unless `include_received` is false): those that fit together, one Update or Remove per
// leaf (a Remove preferred, else the latest Update), none for a leaf the commit removes.
struct CommitOptions {
  std::vector<KeyPackage> add;
  std::vector<uint32_t> remove;  // leaf indices
  std::vector<Bytes> external_psks;  // PSK ids, found through `psks`
  std::optional<std::vector<Extension>> group_context_extensions;
  bool include_received = true;
  // A path even where no proposal asks for one (a commit with no proposal always has one).
  bool force_path = false;
  PskLookup psks;
};

struct CommitOutput {
  MLSMessage commit;
  std::optional<MLSMessage> welcome;  // when members were added
  MLSMessage group_info;              // of the new epoch, signed
};

// ---- What processing a message yields ----------------------------------------------------

struct ApplicationData {
  Bytes data;
};

// A proposal received; `Group::store_proposal` keeps it for a later commit.
struct ReceivedProposal {
  Bytes ref;  // its ProposalRef
  Proposal proposal;
  Sender sender;
  uint64_t epoch = 0;  // the only one in which it may be committed
};

namespace group_detail {
struct Access;
}

// The next state of the group after a commit, not yet merged.
class StagedCommit {
 public:
  // Whether the commit removes this member from the group; merging it then forgets the
  // group.
  bool removes_self() const { return removes_self_; }
  uint64_t epoch() const { return next_.context.epoch; }
  // The proposals the commit applied, in its order.
  const std::vector<Proposal>& proposals() const { return proposals_; }
  // The members of the next epoch, in leaf order; none when the commit removes this member,
  // who does not learn that epoch.
  std::vector<MemberInfo> members() const;

 private:
  friend class Group;
  friend struct group_detail::Access;
  GroupState next_;
  std::vector<Proposal> proposals_;
  bool removes_self_ = false;
};

struct ProcessedMessage {
  uint64_t epoch = 0;
  uint32_t sender = 0;  // the sender's leaf
  Credential credential;
  Bytes signature_key;
  Bytes authenticated_data;
  std::variant<ApplicationData, ReceivedProposal, StagedCommit> content;
};

struct ProcessOptions {
  PskLookup psks;  // for commits that inject external PSKs
};

// What the framing of a PublicMessage or PrivateMessage tells before it is processed.
struct ProtocolMessage {
  WireFormat wire_format;
  Bytes group_id;
  uint64_t epoch = 0;
};
// Fails with WireFormatRefused, naming the wire format, for a Welcome, a GroupInfo or a
// KeyPackage.
Result<ProtocolMessage> protocol_message(const MLSMessage& message);

class StagedWelcome;

class Group {
 public:
  // A one-member group of `credential`, signed with `signer`, stored before it is answered.
  // Fails with InvalidValue when the options cannot be encoded or a group of that id is
  // stored already, StorageError when the storage fails.
  static Result<Group> create(Storage& storage, const GroupConfig& config,
                              const Credential& credential, const SignatureKeyPair& signer,
                              const GroupOptions& options = {});

  // The stored group of that id. Fails with NoSuchGroup when none is stored, StorageError
  // when the storage fails or holds a damaged state.
  static Result<Group> load(Storage& storage, ByteView group_id);

  // Deletes the stored state of the group of that id; deleting an absent group succeeds.
  static Result<void> delete_state(Storage& storage, ByteView group_id);

  // Reads a Welcome: finds which stored key package it is for, opens it, checks the
  // GroupInfo's signature and confirmation tag and the whole tree (from the GroupInfo's
  // ratchet_tree extension, else `tree`). Stores nothing. Fails with NoMatchingKeyPackage,
  // MissingPsk, InvalidWelcome (a group already joined among them), InvalidTree,
  // InvalidSignature, ...
  static Result<StagedWelcome> stage_welcome(Storage& storage, const GroupConfig& config,
                                             const Welcome& welcome,
                                             const std::optional<RatchetTreeNodes>& tree = {},
                                             const PskLookup& psks = {});

  // ---- Reading ------------------------------------------------------------------------------

  const Bytes& group_id() const { return state_.context.group_id; }
  uint64_t epoch() const { return state_.context.epoch; }
  const GroupContext& context() const { return state_.context; }
  const GroupConfig& config() const { return state_.config; }
  uint32_t own_leaf() const { return state_.tree_private.leaf; }
  ByteView epoch_authenticator() const { return state_.epoch_authenticator; }
  bool has_pending_commit() const { return state_.pending_commit != nullptr; }
  const std::vector<CachedProposal>& stored_proposals() const { return state_.proposals; }
  const GroupState& state() const { return state_; }

  // The members in leaf order.
  std::vector<MemberInfo> members() const;
  // MLS-Exporter(label, context, length) of the current epoch.
  Result<SecretBytes> export_secret(std::string_view label, ByteView context,
                                    uint16_t length) const;
  // A signed GroupInfo of the current epoch, with the tree when `with_tree`.
  Result<GroupInfo> group_info(const SignatureKeyPair& signer, bool with_tree) const;

  // ---- Sending ------------------------------------------------------------------------------

  // A PrivateMessage carrying `data`, encrypted with the next generation of this member's
  // application ratchet and padded as the settings say. Refused (PendingCommit) while a
  // commit of this member awaits merging, and while proposals received in the epoch await a
  // commit (InvalidProposal).
  Result<MLSMessage> create_message(Storage& storage, const SignatureKeyPair& signer,
                                    ByteView data, ByteView authenticated_data = {});

  // A commit of `options` (and the proposals received in the epoch), with the Welcome for
  // the members it adds and the new epoch's GroupInfo. The group stays in its epoch, the
  // commit pending, until `merge_pending_commit`. Fails with PendingCommit when another
  // commit is pending, InvalidKeyPackage for a key package to add, InvalidProposal for a list
  // that cannot be committed.
  Result<CommitOutput> commit(Storage& storage, const SignatureKeyPair& signer,
                              const CommitOptions& options);
  // A commit adding these members.
  Result<CommitOutput> add_members(Storage& storage, const SignatureKeyPair& signer,
                                   std::span<const KeyPackage> key_packages);

  // Moves to the epoch of the pending commit (PendingCommit when there is none).
  Result<void> merge_pending_commit(Storage& storage);
  // Drops the pending commit; the group stays in its epoch.
  Result<void> clear_pending_commit(Storage& storage);

  // ---- Receiving ----------------------------------------------------------------------------

  // Decrypts (or checks the membership tag of) and verifies a message of this group, and
  // says what it carries. Application messages of the past epochs kept are read too. The
  // secrets a message consumed are stored before this answers, so the same message is
  // refused the second time. Fails with WrongGroup, WrongEpoch, WireFormatRefused,
  // UnknownMember, KeyConsumed, GenerationTooFar, DecryptionFailed, InvalidSignature,
  // InvalidMac, InvalidProposal, InvalidCommit, MissingPsk, ...
  Result<ProcessedMessage> process_message(Storage& storage, const MLSMessage& message,
                                           const ProcessOptions& options = {});

  // Keeps a received proposal for a later commit; WrongEpoch once the group moved on.
  Result<void> store_proposal(Storage& storage, const ReceivedProposal& proposal);

  // Moves to the epoch a processed commit staged. A commit that removes this member
  // forgets the group instead: it is deleted from the storage and this value must no
  // longer be used. Fails with WrongEpoch when the group moved since the commit was
  // processed.
  Result<void> merge_staged_commit(Storage& storage, StagedCommit commit);

 private:
  friend class StagedWelcome;
  friend struct group_detail::Access;
  explicit Group(GroupState state) : state_(std::move(state)) {}

  GroupState state_;
};

// A Welcome read and checked, not yet joined.
class StagedWelcome {
 public:
  const GroupContext& context() const { return state_.context; }
  uint32_t own_leaf() const { return state_.tree_private.leaf; }
  std::vector<MemberInfo> members() const;

  // The group joined: stored, with the key package's private bundle deleted in the same
  // storage call unless the package is a last-resort one. Fails with InvalidWelcome when the
  // group was joined since the Welcome was staged, NoMatchingKeyPackage when an ordinary
  // package served another Welcome meanwhile.
  Result<Group> into_group(Storage& storage) &&;

 private:
  friend class Group;
  friend struct group_detail::Access;
  GroupState state_;
  Bytes key_package_ref;
  bool last_resort = false;
};

}  // namespace mls
