// What the group's source files share (internal): the epoch change, proposal lists, PSKs.
#pragma once

#include <span>
#include <vector>

#include "mls/group.h"
#include "mls/key_schedule.h"

namespace mls::group_detail {

// The way into the private parts of the group's classes for the functions below.
struct Access {
  static GroupState& next(StagedCommit& c) { return c.next_; }
  static std::vector<Proposal>& proposals(StagedCommit& c) { return c.proposals_; }
  static bool& removes_self(StagedCommit& c) { return c.removes_self_; }
  static GroupState& state(StagedWelcome& w) { return w.state_; }
  static Bytes& key_package_ref(StagedWelcome& w) { return w.key_package_ref; }
  static bool& last_resort(StagedWelcome& w) { return w.last_resort; }
  static Group group(GroupState state) { return Group(std::move(state)); }
};

inline Result<Bytes> encode_context(const GroupContext& context) {
  return tls::encode(context);
}

// The members of a tree, as MemberInfo, in leaf order.
std::vector<MemberInfo> members_of(const RatchetTree& tree);

// The state of the epoch that `context`, `tree` and `secrets` begin, following `previous`
// (whose epoch becomes a past epoch as far as the settings keep them). `previous` is null
// for the first epoch a member sees (creation, join).
struct EpochStart {
  GroupContext context;
  RatchetTree tree;
  TreeKemPrivate tree_private;
  EpochSecrets secrets;
  Bytes confirmation_tag;
};
Result<GroupState> enter_epoch(const GroupConfig& config, EpochStart start,
                               const GroupState* previous);

// A proposal of a commit with who proposed it.
struct ListedProposal {
  Proposal proposal;
  uint32_t sender;  // leaf index
};

// What applying a commit's proposal list did.
struct AppliedProposals {
  std::vector<uint32_t> added_leaves;       // in the order of the Adds
  std::vector<const KeyPackage*> added;     // their key packages (into the list)
  std::vector<PreSharedKeyID> psks;         // in the order of the PSK proposals
  bool path_required = false;
  bool removes(uint32_t leaf) const;
  std::vector<uint32_t> removed;
};

// Checks a regular (non-external) commit's proposal list against the tree and context of
// the epoch and applies it to `tree` and `context` (the next epoch's copies): the group
// context extensions, then Updates, Removes (the tree truncated after), Adds in order, and
// the list of PSKs. Added key packages' leaves are held to `lifetime` (its time only for the
// committer; a receiver does not hold them to its own clock). Fails with InvalidProposal, or
// with the failing check's own kind (InvalidKeyPackage, InvalidLeafNode, Unsupported, ...).
Result<AppliedProposals> apply_proposals(std::span<const ListedProposal> list,
                                         uint32_t committer, RatchetTree& tree,
                                         GroupContext& context, const LifetimeRule& lifetime);

// The checks a single proposal passes when it arrives, before any commit names it.
Result<void> check_received_proposal(const Proposal& proposal, uint32_t sender,
                                     const GroupState& state);

// The PSK secret of a list of PSK ids: external ones from `lookup`, resumption ones of this
// group from `state` (null for a joiner, who holds none). Fails with MissingPsk.
Result<SecretBytes> psk_secret(std::span<const PreSharedKeyID> ids, const GroupState* state,
                               const PskLookup& lookup);

// The rules every PSK list follows (commit or Welcome): nonces of Nh bytes, no id twice, no
// resumption PSK for a re-initialisation or a branch (which this layer does not do).
Result<void> check_psk_ids(std::span<const PreSharedKeyID> ids);

// The commit staged from `ac` (a verified commit of the current epoch of `state`, sent by
// leaf `committer`).
Result<StagedCommit> stage_commit(const GroupState& state, const AuthenticatedContent& ac,
                                  uint32_t committer, const ProcessOptions& options);

}  // namespace mls::group_detail
