// Commits: making one (with its Welcome and GroupInfo), staging one received, and the change
// of epoch both lead to.
#include <algorithm>
#include <map>
#include <string>

#include "group_internal.h"
#include "mls/crypto.h"
#include "mls/framing.h"
#include "mls/leaf_node.h"
#include "mls/primitives.h"
#include "mls/welcome.h"

namespace mls {
namespace group_detail {
namespace {

// Moves the group from one epoch to the next, both for a commit this member makes and for one it
// receives. enter_epoch builds each new GroupState from an EpochStart and pushes the epoch just
// left onto the front of the kept past epochs and resumption psks. stage_commit resolves a
// received commit's proposals, applies them to copies of the tree and context, recovers the path
// and checks the confirmation tag before entering the next epoch. Group::commit chooses proposals,
// builds a path, signs and frames the commit, and keeps the next state as pending beside the
// current one. A merge then replaces state_ with the pending or staged state, after carrying in
// ratchets consumed in the meantime.
template <class T>
void keep_newest(std::deque<T>& list, uint32_t kept) {
  while (list.size() > kept) list.pop_back();
}

// The tree's members as a past epoch remembers them.
std::vector<PastMember> past_members(const RatchetTree& tree) {
  // Keeps each member's leaf index, credential and signature key, enough for past_sender to check
  // a late message after the tree has changed.
  std::vector<PastMember> out;
  for (const Member& m : tree.members()) {
    out.push_back({m.index, m.leaf->credential, m.leaf->signature_key});
  }
  return out;
}

}  // namespace

// Lists the occupied leaves in the order tree.members() yields them, with each leaf's credential,
// signature key and encryption key.
std::vector<MemberInfo> members_of(const RatchetTree& tree) {
  std::vector<MemberInfo> out;
  for (const Member& m : tree.members()) {
    out.push_back({m.index, m.leaf->credential, m.leaf->signature_key, m.leaf->encryption_key});
  }
  return out;
}

// Builds the state of a new epoch, consuming the EpochStart; previous is the state just left, or
// null for a new group.
Result<GroupState> enter_epoch(const GroupConfig& config, EpochStart start,
                               const GroupState* previous) {
  GroupState s;
  s.config = config;
  s.context = std::move(start.context);
  s.tree = std::move(start.tree);
  s.tree_private = std::move(start.tree_private);
  // The interim transcript hash follows from the confirmed hash and the confirmation tag, so both
  // must already be final in start.
  ZOPIRU_TRY_ASSIGN(s.interim_transcript_hash,
                    make_interim_transcript_hash(s.context.confirmed_transcript_hash,
                                                 start.confirmation_tag));
  s.confirmation_tag = std::move(start.confirmation_tag);
  EpochSecrets& e = start.secrets;
  s.init_secret = std::move(e.init_secret);
  s.sender_data_secret = std::move(e.sender_data_secret);
  s.exporter_secret = std::move(e.exporter_secret);
  s.membership_key = std::move(e.membership_key);
  s.epoch_authenticator = std::move(e.epoch_authenticator);
  s.resumption_psk = std::move(e.resumption_psk);
  // Sending and receiving ratchets start over from the new encryption secret, sized to the new
  // tree's leaf count.
  s.secret_tree = SecretTree(std::move(e.encryption_secret), s.tree.leaf_count(),
                             config.sender_ratchet);
  if (previous != nullptr) {
    // Past epochs are kept newest first: the one just left goes on the front, and keep_newest pops
    // from the back. Example: with past_epochs_kept 2 and epochs 4 and 3 kept, leaving epoch 5
    // gives 5, 4, 3, then 5, 4. With 0 kept nothing is pushed and any carried over are dropped.
    s.past_epochs = previous->past_epochs;
    if (config.past_epochs_kept > 0) {
      ZOPIRU_TRY_ASSIGN(Bytes context, encode_context(previous->context));
      // The record holds previous's ratchets as they are at this call; carry_ratchets later brings
      // in keys used after it.
      s.past_epochs.push_front(PastEpoch{previous->context.epoch, std::move(context),
                                         previous->sender_data_secret, previous->secret_tree,
                                         past_members(previous->tree)});
    }
    keep_newest(s.past_epochs, config.past_epochs_kept);
    // The psk of the epoch just left is always pushed before trimming, so with
    // resumption_psks_kept 0 the list ends empty.
    s.resumption_psks = previous->resumption_psks;
    s.resumption_psks.emplace_front(previous->context.epoch, previous->resumption_psk);
    keep_newest(s.resumption_psks, config.resumption_psks_kept);
  }
  return s;
}

// Stages a received commit into a new StagedCommit; state itself is only read.
Result<StagedCommit> stage_commit(const GroupState& state, const AuthenticatedContent& ac,
                                  uint32_t committer, const ProcessOptions& options) {
  const auto& commit = std::get<Commit>(ac.content.content);
  std::vector<ListedProposal> list;
  // Each proposal is paired with its sender's leaf. One sent by value is credited to the
  // committer. One named by ref is credited to its original member sender and must be among this
  // epoch's kept proposals.
  for (const ProposalOrRef& p : commit.proposals) {
    if (const auto* value = std::get_if<Proposal>(&p.value)) {
      list.push_back({*value, committer});
      continue;
    }
    const auto& ref = std::get<ProposalRef>(p.value);
    auto cached = std::find_if(state.proposals.begin(), state.proposals.end(),
                               [&](const CachedProposal& c) { return c.ref == ref; });
    if (cached == state.proposals.end()) {
      return fail(ErrorKind::InvalidProposal, "a commit names a proposal not received");
    }
    const auto* member = std::get_if<Sender::Member>(&cached->sender.value);
    if (member == nullptr) return fail(ErrorKind::Unsupported, "proposal of an external sender");
    list.push_back({cached->proposal, member->leaf_index});
  }

  StagedCommit out;
  for (const auto& p : list) Access::proposals(out).push_back(p.proposal);
  RatchetTree tree = state.tree;
  GroupContext context = state.context;
  // Proposals are applied to copies of the tree and to a context already at the next epoch. No
  // current time is given for leaf lifetime checks, unlike when this member makes a commit.
  context.epoch += 1;
  ZOPIRU_TRY_ASSIGN(AppliedProposals applied,
                    apply_proposals(list, committer, tree, context,
                                    {state.config.max_leaf_lifetime, std::nullopt}));
  // A commit may carry a path even when none is required, but when apply_proposals requires one it
  // must be there.
  if (applied.path_required && !commit.path) {
    return fail(ErrorKind::InvalidCommit, "a path is required and missing");
  }
  if (applied.removes(state.tree_private.leaf)) {
    // Removed: the new epoch's secrets are not for this member to learn.
    Access::removes_self(out) = true;
    // Only the next context is filled; merge_staged_commit checks its group id and epoch and then
    // deletes the group.
    Access::next(out).context = std::move(context);
    return out;
  }

  TreeKemPrivate tree_private = state.tree_private;
  // TreeKemPrivate is pruned against the updated tree before the path is decapsulated or the state
  // is kept.
  tree_private.prune(tree);
  SecretBytes commit_secret;
  // With a path, decap yields the commit secret and new private keys. Without one, the commit
  // secret stays empty and the tree hash of the changed tree is computed here.
  if (commit.path) {
    ZOPIRU_TRY_ASSIGN(DecapResult decapped, decap(tree, committer, *commit.path, tree_private,
                                                  context, applied.added_leaves));
    commit_secret = std::move(decapped.commit_secret);
    tree_private = std::move(decapped.private_state);
  } else {
    ZOPIRU_TRY_ASSIGN(context.tree_hash, tree.tree_hash());
  }
  // PSKs named by the proposals are resolved from the current state and the caller's options.psks.
  ZOPIRU_TRY_ASSIGN(SecretBytes psk, psk_secret(applied.psks, &state, options.psks));

  // The transcript hash covers the signed commit content, so the next context, and with it every
  // next secret, depends on this exact message.
  ZOPIRU_TRY_ASSIGN(context.confirmed_transcript_hash,
                    make_confirmed_transcript_hash(state.interim_transcript_hash, ac));
  ZOPIRU_TRY_ASSIGN(Bytes encoded, encode_context(context));
  ZOPIRU_TRY_ASSIGN(EpochSecrets secrets,
                    next_epoch_secrets(state.init_secret, commit_secret, psk, encoded));
  // The tag must be present and match one made with the next epoch's confirmation key; a missing
  // tag fails like a wrong one.
  if (!ac.auth.confirmation_tag ||
      !verify_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash,
                               *ac.auth.confirmation_tag)) {
    return fail(ErrorKind::InvalidMac, "confirmation tag");
  }
  // Entering with &state records the current epoch as a past one, with whatever ratchets state
  // holds. process_message passes a copy whose ratchets already lack the key this commit used.
  ZOPIRU_TRY_ASSIGN(Access::next(out),
                    enter_epoch(state.config,
                                EpochStart{std::move(context), std::move(tree),
                                           std::move(tree_private), std::move(secrets),
                                           *ac.auth.confirmation_tag},
                                &state));
  return out;
}

}  // namespace group_detail

using namespace group_detail;

namespace {

// The leaf an Update or Remove applies to, if it is one.
std::optional<uint32_t> touched_leaf(const Proposal& p, uint32_t sender) {
  // An Update always applies to its sender's own leaf; any kind other than Update or Remove
  // touches none.
  if (std::holds_alternative<Update>(p.value)) return sender;
  if (const auto* r = std::get_if<Remove>(&p.value)) return r->removed;
  return std::nullopt;
}

// The received proposals a commit of `self` can carry together with its own Removes: one
// Update or Remove per leaf, a Remove preferred, then the latest Update; none that touches a
// leaf the commit removes itself, removes the committer, or comes from outside the group.
std::vector<const CachedProposal*> committable(const std::vector<CachedProposal>& received,
                                               uint32_t self,
                                               const std::vector<uint32_t>& own_removes) {
  // Proposals touching no leaf pass through in the order received. For the rest, each leaf keeps
  // one choice in per_leaf, and the choices follow in ascending leaf order.
  std::map<uint32_t, const CachedProposal*> per_leaf;
  std::vector<const CachedProposal*> out;
  for (const CachedProposal& c : received) {
    const auto* member = std::get_if<Sender::Member>(&c.sender.value);
    // Proposals from outside the group are dropped, so the std::get in stage_proposals always
    // finds a member sender.
    if (member == nullptr) continue;
    auto leaf = touched_leaf(c.proposal, member->leaf_index);
    if (!leaf) {
      out.push_back(&c);
      continue;
    }
    // Drops any proposal touching the committer's own leaf, or a leaf this same commit removes by
    // value.
    if (*leaf == self ||
        std::find(own_removes.begin(), own_removes.end(), *leaf) != own_removes.end()) {
      continue;
    }
    const CachedProposal*& chosen = per_leaf[*leaf];
    bool is_remove = std::holds_alternative<Remove>(c.proposal.value);
    // A proposal replaces the leaf's choice unless the choice is a Remove and the new one is not.
    // Example for leaf 3 receiving Update A, Remove B, Update C: A is chosen, then B replaces it,
    // and C leaves B in place; a second Remove would replace B.
    if (chosen == nullptr || is_remove || !std::holds_alternative<Remove>(chosen->proposal.value)) {
      chosen = &c;
    }
  }
  for (const auto& [leaf, c] : per_leaf) out.push_back(c);
  return out;
}

// The next state was made when the commit was; messages of this epoch (and of the past
// ones) read since have consumed keys that the next state's past epochs must not hold.
void carry_ratchets(GroupState& next, const GroupState& current) {
  // Each past epoch in next takes the ratchets current holds for the same epoch: the current
  // epoch's own secret tree, or current's kept past entry. An epoch current no longer keeps stays
  // as next has it.
  for (PastEpoch& past : next.past_epochs) {
    if (past.epoch == current.context.epoch) {
      past.secret_tree = current.secret_tree;
      continue;
    }
    for (const PastEpoch& now : current.past_epochs) {
      if (now.epoch == past.epoch) past.secret_tree = now.secret_tree;
    }
  }
}

// A commit's proposals: those received (by reference), then this member's own (by value).
// `list` is the same proposals as the epoch change applies them; what is applied points into
// it, so it outlives the commit's making.
struct ProposalList {
  // The proposals as the commit carries them: refs for received ones, values for this member's
  // own.
  Commit commit;
  // The same proposals in the same order, each with the leaf it is credited to.
  std::vector<ListedProposal> list;
};

// Received proposals come first, when asked for, then this member's by value in a fixed order:
// group context extensions, Removes, Adds, external PSKs. The Removes are passed to committable so
// that no received proposal touches a leaf this commit removes.
Result<ProposalList> stage_proposals(const GroupState& state, uint32_t self,
                                     const CommitOptions& options) {
  ProposalList out;
  if (options.include_received) {
    for (const CachedProposal* c : committable(state.proposals, self, options.remove)) {
      out.commit.proposals.push_back({c->ref});
      out.list.push_back({c->proposal, std::get<Sender::Member>(c->sender.value).leaf_index});
    }
  }
  auto by_value = [&](Proposal p) {
    out.commit.proposals.push_back({p});
    out.list.push_back({std::move(p), self});
  };
  if (options.group_context_extensions) {
    by_value({GroupContextExtensions{*options.group_context_extensions}});
  }
  for (uint32_t leaf : options.remove) by_value({Remove{leaf}});
  for (const KeyPackage& kp : options.add) by_value({Add{kp}});
  for (const Bytes& id : options.external_psks) {
    PreSharedKeyID psk{PreSharedKeyID::External{id}, {}};
    // Each external PSK gets a fresh random nonce of hash length.
    ZOPIRU_TRY_ASSIGN(SecretBytes nonce, primitives::random_secret(kHashLength));
    psk.psk_nonce = to_public(nonce);
    by_value({PreSharedKey{std::move(psk)}});
  }
  return out;
}

// The next epoch's tree, context and private keys once the proposals are applied, and the
// path that brings the other members there, when the proposals need one or the caller asks.
struct NextTree {
  RatchetTree tree;
  GroupContext context;
  // Starts as the current private state; it is replaced by encap's when a path is made.
  TreeKemPrivate tree_private;
  AppliedProposals applied;
  std::optional<EncapResult> encapped;  // the path, its commit secret and path secrets
};

// Applies the proposals to copies of the current tree and context at the next epoch, checking leaf
// lifetimes against the current time.
Result<NextTree> build_path(const GroupState& state, uint32_t self, const LeafNode& own,
                            const primitives::Ed25519Key& key,
                            std::span<const ListedProposal> list, bool force_path) {
  NextTree next{state.tree, state.context, state.tree_private, {}, std::nullopt};
  next.context.epoch += 1;
  ZOPIRU_TRY_ASSIGN(next.applied,
                    apply_proposals(list, self, next.tree, next.context,
                                    {state.config.max_leaf_lifetime, unix_now()}));
  next.tree_private.prune(next.tree);
  // A path is made when the proposals need one or force_path asks, with the own leaf as its
  // template. Without one, the private state stays the pruned current one and the tree hash is
  // computed here.
  if (next.applied.path_required || force_path) {
    ZOPIRU_TRY_ASSIGN(next.encapped, encap(next.tree, self, LeafTemplate::from(own), key,
                                           next.context, next.applied.added_leaves));
    next.tree_private = next.encapped->private_state;
  } else {
    ZOPIRU_TRY_ASSIGN(next.context.tree_hash, next.tree.tree_hash());
  }
  return next;
}

// commit() moves these secrets and this tag into the next state, and the message becomes its
// output.
struct FramedCommit {
  MLSMessage message;
  EpochSecrets secrets;  // of the next epoch
  Bytes confirmation_tag;
};

// The commit signed in the current epoch, then confirmed with the next epoch's key (which
// needs the signed content in the transcript) and framed as the group's settings want:
// encrypted with a key of `current`'s ratchets, or in the clear with its membership tag.
// Completes `next`'s context with the confirmed transcript hash.
Result<FramedCommit> sign_and_frame(GroupState& current, Commit commit, NextTree& next,
                                    ByteView psk, const primitives::Ed25519Key& key) {
  // The wire format follows outgoing: PrivateMessage when it is set to ciphertext, otherwise
  // PublicMessage.
  const auto wire_format = current.config.outgoing == GroupConfig::Outgoing::ciphertext
                               ? WireFormat::mls_private_message
                               : WireFormat::mls_public_message;
  ZOPIRU_TRY_ASSIGN(Bytes current_context, encode_context(current.context));
  const uint32_t self = current.tree_private.leaf;
  // The commit is sent in the current epoch, by this member's leaf, with no authenticated data.
  FramedContent content{current.context.group_id, current.context.epoch,
                        {Sender::Member{self}}, {}, std::move(commit)};
  ZOPIRU_TRY_ASSIGN(AuthenticatedContent ac, sign_content(wire_format, std::move(content),
                                                          current_context, key));
  GroupContext& context = next.context;
  // The confirmed transcript hash needs the signature, so it is made after signing and before the
  // tag.
  ZOPIRU_TRY_ASSIGN(context.confirmed_transcript_hash,
                    make_confirmed_transcript_hash(current.interim_transcript_hash, ac));
  ZOPIRU_TRY_ASSIGN(Bytes next_context, encode_context(context));
  // Without a path, the commit secret is an empty SecretBytes.
  const SecretBytes no_path;
  const SecretBytes& commit_secret = next.encapped ? next.encapped->commit_secret : no_path;
  FramedCommit out;
  ZOPIRU_TRY_ASSIGN(out.secrets,
                    next_epoch_secrets(current.init_secret, commit_secret, psk, next_context));
  out.confirmation_tag =
      make_confirmation_tag(out.secrets.confirmation_key, context.confirmed_transcript_hash);
  // The tag joins auth after signing, so it was not part of what was signed.
  ac.auth.confirmation_tag = out.confirmation_tag;

  if (wire_format == WireFormat::mls_private_message) {
    // Sealing advances current's own ratchets. commit() passes a copy of state_ and enters the
    // next epoch from that same copy.
    ZOPIRU_TRY_ASSIGN(PrivateMessage sealed,
                      protect_private(ac, current.secret_tree, current.sender_data_secret,
                                      current.config.padding_block));
    out.message = MLSMessage{ProtocolVersion::mls10, std::move(sealed)};
  } else {
    ZOPIRU_TRY_ASSIGN(PublicMessage message,
                      protect_public(ac, current_context, current.membership_key));
    out.message = MLSMessage{ProtocolVersion::mls10, std::move(message)};
  }
  return out;
}

// The Welcome of the members the commit adds: the next epoch's GroupInfo (the published one,
// unless the group keeps the tree out of its Welcomes) sealed with the welcome secret, and for
// each of them the joiner secret, with the path secret it shares with the committer, sealed
// to its key package.
Result<MLSMessage> welcome_for(const Group& next_group, const SignatureKeyPair& signer,
                               const GroupInfo& published, const NextTree& next,
                               const SecretBytes& joiner_secret,
                               const SecretBytes& welcome_secret, bool tree_in_welcome) {
  // One sealed secrets entry is made for each added key package, all beside one encrypted
  // GroupInfo.
  Welcome welcome{next_group.context().cipher_suite, {}, {}};
  // With ratchet_tree_in_welcome set, the published GroupInfo, which carries the tree, is reused;
  // otherwise a GroupInfo without the tree is signed anew.
  if (tree_in_welcome) {
    ZOPIRU_TRY_ASSIGN(welcome.encrypted_group_info, seal_group_info(published, welcome_secret));
  } else {
    ZOPIRU_TRY_ASSIGN(GroupInfo info, next_group.group_info(signer, false));
    ZOPIRU_TRY_ASSIGN(welcome.encrypted_group_info, seal_group_info(info, welcome_secret));
  }
  const AppliedProposals& applied = next.applied;
  // applied.added and applied.added_leaves are read side by side: the key package at i went to
  // leaf added_leaves[i].
  for (size_t i = 0; i < applied.added.size(); ++i) {
    const KeyPackage& kp = *applied.added[i];
    GroupSecrets secrets{joiner_secret, std::nullopt, applied.psks};
    if (next.encapped) {
      // A joiner gets a path secret only when the commit has a path and the path holds a secret
      // for that joiner's leaf; otherwise it gets the joiner secret and psks alone.
      if (const SecretBytes* path = next.encapped->path_secret_for(applied.added_leaves[i])) {
        secrets.path_secret = PathSecret{*path};
      }
    }
    ZOPIRU_TRY_ASSIGN(Bytes ref, key_package_ref(kp));
    // Each entry is keyed by the key package's ref, sealed to its init key and bound to the
    // encrypted group info.
    ZOPIRU_TRY_ASSIGN(auto entry, seal_group_secrets(ref, kp.init_key,
                                                     welcome.encrypted_group_info, secrets));
    welcome.secrets.push_back(std::move(entry));
  }
  return MLSMessage{ProtocolVersion::mls10, std::move(welcome)};
}

}  // namespace

// Signs a GroupInfo of the current epoch with this member's leaf as signer; with_tree adds the
// encoded tree as a ratchet_tree extension.
Result<GroupInfo> Group::group_info(const SignatureKeyPair& signer, bool with_tree) const {
  GroupInfo info;
  info.group_context = state_.context;
  if (with_tree) {
    ZOPIRU_TRY_ASSIGN(Bytes tree, state_.tree.encode());
    info.extensions.push_back(Extension{ExtensionType::ratchet_tree, std::move(tree)});
  }
  info.confirmation_tag = state_.confirmation_tag;
  info.signer = own_leaf();
  ZOPIRU_TRY_ASSIGN(auto key, signer.key());
  ZOPIRU_TRY(sign_group_info(info, *key));
  return info;
}

// Makes a commit and keeps its next state as pending; state_ stays in the current epoch until
// merge_pending_commit.
Result<CommitOutput> Group::commit(Storage& storage, const SignatureKeyPair& signer,
                                   const CommitOptions& options) {
  // Only one pending commit at a time, and the signer must hold this member's leaf signature key.
  if (has_pending_commit()) return fail(ErrorKind::PendingCommit, "a commit awaits merging");
  const uint32_t self = own_leaf();
  const LeafNode* own = state_.tree.leaf(self);
  if (own == nullptr || own->signature_key != signer.public_key) {
    return fail(ErrorKind::InvalidKey, "the signer is not this member's");
  }

  ZOPIRU_TRY_ASSIGN(ProposalList proposals, stage_proposals(state_, self, options));
  ZOPIRU_TRY_ASSIGN(auto key, signer.key());
  ZOPIRU_TRY_ASSIGN(NextTree next, build_path(state_, self, *own, *key, proposals.list,
                                              options.force_path));
  // The path enters the commit before signing, so the signature and transcript cover it.
  if (next.encapped) proposals.commit.path = next.encapped->path;
  ZOPIRU_TRY_ASSIGN(SecretBytes psk, psk_secret(next.applied.psks, &state_, options.psks));

  // Works on a copy: framing consumes sending ratchet keys. The copy, holding them and the pending
  // commit, replaces state_ only once it is written.
  GroupState current = state_;
  ZOPIRU_TRY_ASSIGN(FramedCommit framed,
                    sign_and_frame(current, std::move(proposals.commit), next, psk, *key));
  CommitOutput out;
  out.commit = std::move(framed.message);
  // Copied out before framed.secrets is moved into the next state below.
  const SecretBytes joiner_secret = framed.secrets.joiner_secret;
  const SecretBytes welcome_secret = framed.secrets.welcome_secret;

  ZOPIRU_TRY_ASSIGN(GroupState entered,
                    enter_epoch(state_.config,
                                EpochStart{std::move(next.context), std::move(next.tree),
                                           std::move(next.tree_private), std::move(framed.secrets),
                                           std::move(framed.confirmation_tag)},
                                &current));
  // Wrapping the next state in a Group lets its GroupInfos be signed with that epoch's context and
  // tag.
  Group next_group(std::move(entered));
  // The GroupInfo given out beside the commit always carries the tree: whoever reads it
  // has no other copy.
  ZOPIRU_TRY_ASSIGN(GroupInfo published, next_group.group_info(signer, true));
  // A Welcome is made only when the commit adds members; otherwise out.welcome is left unset.
  if (!next.applied.added.empty()) {
    ZOPIRU_TRY_ASSIGN(out.welcome,
                      welcome_for(next_group, signer, published, next, joiner_secret,
                                  welcome_secret, state_.config.ratchet_tree_in_welcome));
  }
  out.group_info = MLSMessage{ProtocolVersion::mls10, std::move(published)};

  // The next state moves out of next_group into the pending slot, shared and read-only.
  current.pending_commit = std::make_shared<const GroupState>(std::move(next_group.state_));
  ZOPIRU_TRY(storage.write_group(current, Storage::GroupPart::whole));
  state_ = std::move(current);
  return out;
}

// A commit whose own proposals are the given key packages as Adds, with every other option at
// CommitOptions' defaults.
Result<CommitOutput> Group::add_members(Storage& storage, const SignatureKeyPair& signer,
                                        std::span<const KeyPackage> key_packages) {
  CommitOptions options;
  options.add.assign(key_packages.begin(), key_packages.end());
  return commit(storage, signer, options);
}

// Copies the pending state, brings in ratchet keys used since the commit was made, and writes it
// whole before it replaces state_; a failed write leaves the commit pending.
Result<void> Group::merge_pending_commit(Storage& storage) {
  if (!has_pending_commit()) return fail(ErrorKind::PendingCommit, "no commit to merge");
  GroupState next = *state_.pending_commit;
  carry_ratchets(next, state_);
  ZOPIRU_TRY(storage.write_group(next, Storage::GroupPart::whole));
  state_ = std::move(next);
  return {};
}

// Drops the pending commit; with none pending it succeeds without writing.
Result<void> Group::clear_pending_commit(Storage& storage) {
  if (!has_pending_commit()) return {};
  GroupState current = state_;
  current.pending_commit.reset();
  ZOPIRU_TRY(storage.write_group(current, Storage::GroupPart::whole));
  state_ = std::move(current);
  return {};
}

// A member the commit removes gets an empty list, since its staged state holds only the next
// context.
std::vector<MemberInfo> StagedCommit::members() const {
  if (removes_self_) return {};
  return members_of(next_.tree);
}

Result<void> Group::merge_staged_commit(Storage& storage, StagedCommit commit) {
  GroupState& next = Access::next(commit);
  // Refuses a commit staged for another group or for any epoch but the next one, such as one
  // staged before another commit was merged.
  if (next.context.group_id != group_id() || next.context.epoch != epoch() + 1) {
    return fail(ErrorKind::WrongEpoch, "the commit was staged for another epoch");
  }
  // When the commit removes this member, the stored group is deleted and state_ is left as it was.
  if (commit.removes_self()) return storage.delete_group(group_id());
  // Keys read since staging are carried in, as for a pending commit.
  carry_ratchets(next, state_);
  ZOPIRU_TRY(storage.write_group(next, Storage::GroupPart::whole));
  state_ = std::move(next);
  return {};
}

}  // namespace mls
