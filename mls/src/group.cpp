// The group's life outside commits and joins: creation, loading, reading, sending and
// receiving messages.
#include "mls/group.h"

#include <algorithm>

#include "group_internal.h"
#include "mls/crypto.h"
#include "mls/framing.h"
#include "mls/leaf_node.h"
#include "mls/primitives.h"

namespace mls {

using namespace group_detail;

namespace {

// Creates, loads and deletes a group's stored state, reads its members and exported secrets, and
// seals or opens its messages. A change is made on a copy, or swapped in, and written to Storage.
// If the write fails, state_ is left or put back as it was. Opening a message picks the current
// epoch's secrets or, for a late encrypted application message, a kept past epoch's. It finds the
// sender in that epoch's membership and checks the signature, then hands proposals and commits
// back as values for store_proposal or a staged merge. Group ids made here are 16 random bytes.
constexpr size_t kGroupIdSize = 16;

// Names a wire format for error texts only; any value outside the five listed reads as unknown.
const char* wire_format_name(WireFormat format) {
  switch (format) {
    case WireFormat::mls_public_message: return "PublicMessage";
    case WireFormat::mls_private_message: return "PrivateMessage";
    case WireFormat::mls_welcome: return "Welcome";
    case WireFormat::mls_group_info: return "GroupInfo";
    case WireFormat::mls_key_package: return "KeyPackage";
    default: return "unknown wire format";
  }
}

// Who sent a message and what verifying it needs, in the epoch it belongs to.
struct SenderView {
  // The sender's leaf index in the tree of the message's epoch.
  uint32_t leaf = 0;
  Credential credential;
  // The key the signature is checked against; for a past epoch it is the key the member had then,
  // not its current one.
  Bytes signature_key;
};

// Looks the sender up in the current tree. An unoccupied leaf fails, and so does this member's own
// leaf, so a message of its own is refused rather than opened.
Result<SenderView> current_sender(const GroupState& state, uint32_t leaf) {
  const LeafNode* node = state.tree.leaf(leaf);
  if (node == nullptr) {
    return fail(ErrorKind::UnknownMember, "leaf " + std::to_string(leaf) + " is not a member");
  }
  if (leaf == state.tree_private.leaf) {
    return fail(ErrorKind::UnknownMember, "a message of this member itself");
  }
  return SenderView{leaf, node->credential, node->signature_key};
}

// Looks the sender up in a past epoch's saved member list rather than the tree, which may have
// changed since; the own-leaf check comes first, as in current_sender.
Result<SenderView> past_sender(const GroupState& state, const PastEpoch& past, uint32_t leaf) {
  if (leaf == state.tree_private.leaf) {
    return fail(ErrorKind::UnknownMember, "a message of this member itself");
  }
  for (const PastMember& m : past.members) {
    if (m.leaf == leaf) return SenderView{leaf, m.credential, m.signature_key};
  }
  return fail(ErrorKind::UnknownMember, "leaf " + std::to_string(leaf) + " was not a member");
}

// Only member senders are handled; any other kind of Sender fails as Unsupported.
Result<uint32_t> member_sender(const Sender& sender) {
  const auto* member = std::get_if<Sender::Member>(&sender.value);
  if (member == nullptr) {
    return fail(ErrorKind::Unsupported, "messages of senders outside the group");
  }
  return member->leaf_index;
}

}  // namespace

// Makes a group whose only member sits at leaf 0 and writes it whole before returning it; nothing
// is stored if any step fails.
Result<Group> Group::create(Storage& storage, const GroupConfig& config,
                            const Credential& credential, const SignatureKeyPair& signer,
                            const GroupOptions& options) {
  Bytes group_id;
  if (options.group_id) {
    group_id = *options.group_id;
  } else {
    // Without a given id, 16 random bytes are drawn; either way an id already in storage is
    // refused.
    group_id.resize(kGroupIdSize);
    ZOPIRU_TRY(primitives::random_fill(group_id));
  }
  ZOPIRU_TRY_ASSIGN(bool existing, storage.has_group(group_id));
  if (existing) return fail(ErrorKind::InvalidValue, "a group of this id exists already");

  ZOPIRU_TRY_ASSIGN(auto key, signer.key());
  // A fresh X25519 pair: the public half goes into the leaf node, the private half into
  // TreeKemPrivate at leaf 0.
  ZOPIRU_TRY_ASSIGN(auto encryption, primitives::x25519_generate());
  // Without a given lifetime, the default one is computed from the current Unix time.
  LeafNode leaf{encryption.public_key,
                signer.public_key,
                credential,
                options.capabilities,
                LeafNode::KeyPackageSource{options.lifetime.value_or(default_lifetime(unix_now()))},
                options.leaf_extensions,
                {}};
  ZOPIRU_TRY(sign_leaf_node(leaf, *key, group_id, 0));
  RatchetTree tree;
  ZOPIRU_TRY(tree.add_leaf(leaf));

  GroupContext context;
  context.group_id = std::move(group_id);
  context.extensions = options.group_context_extensions;
  // The context needs the one-leaf tree's hash before it can be encoded for the key schedule.
  ZOPIRU_TRY_ASSIGN(context.tree_hash, tree.tree_hash());
  // The group's own extensions must be ones this leaf lists as supported, and the leaf is verified
  // against the finished context.
  ZOPIRU_TRY(check_extensions_supported(leaf.capabilities, context.extensions));
  ZOPIRU_TRY(verify_leaf_node(leaf, 0, context, {config.max_leaf_lifetime, std::nullopt}));

  // The first epoch's secrets come from a fresh random secret; nothing came before.
  ZOPIRU_TRY_ASSIGN(SecretBytes joiner, primitives::random_secret(kHashLength));
  ZOPIRU_TRY_ASSIGN(Bytes encoded, encode_context(context));
  // The psk argument is empty: only the fresh joiner secret and the encoded context feed the first
  // epoch's secrets.
  ZOPIRU_TRY_ASSIGN(EpochSecrets secrets,
                    epoch_secrets_from_joiner(std::move(joiner), {}, encoded));
  // No commit has been made, so the tag covers the context's confirmed transcript hash as it
  // stands.
  Bytes tag = make_confirmation_tag(secrets.confirmation_key, context.confirmed_transcript_hash);
  // A null previous state means no past epochs or resumption psks are carried in.
  ZOPIRU_TRY_ASSIGN(GroupState state,
                    enter_epoch(config,
                                EpochStart{std::move(context), std::move(tree),
                                           TreeKemPrivate{0, std::move(encryption.private_key), {}},
                                           std::move(secrets), std::move(tag)},
                                nullptr));
  ZOPIRU_TRY(storage.write_group(state, Storage::GroupPart::whole));
  return Group(std::move(state));
}

// Reads the whole state back from storage; a missing or unreadable group fails with the storage's
// error.
Result<Group> Group::load(Storage& storage, ByteView group_id) {
  ZOPIRU_TRY_ASSIGN(GroupState state, storage.group(group_id));
  return Group(std::move(state));
}

// Gives the wire format, group id and epoch of a handshake or application message without opening
// it; a Welcome, GroupInfo or KeyPackage is refused.
Result<ProtocolMessage> protocol_message(const MLSMessage& message) {
  if (const auto* pub = std::get_if<PublicMessage>(&message.body)) {
    return ProtocolMessage{WireFormat::mls_public_message, pub->content.group_id,
                           pub->content.epoch};
  }
  if (const auto* priv = std::get_if<PrivateMessage>(&message.body)) {
    return ProtocolMessage{WireFormat::mls_private_message, priv->group_id, priv->epoch};
  }
  return fail(ErrorKind::WireFormatRefused,
              std::string(wire_format_name(message.wire_format())) +
                  " where a PublicMessage or PrivateMessage is expected");
}

Result<void> Group::delete_state(Storage& storage, ByteView group_id) {
  return storage.delete_group(group_id);
}

std::vector<MemberInfo> Group::members() const { return members_of(state_.tree); }

// Derived from the current epoch's exporter secret, so the result changes with each epoch.
Result<SecretBytes> Group::export_secret(std::string_view label, ByteView context,
                                         uint16_t length) const {
  return mls::export_secret(state_.exporter_secret, label, context, length);
}

Result<MLSMessage> Group::create_message(Storage& storage, const SignatureKeyPair& signer,
                                         ByteView data, ByteView authenticated_data) {
  // Data is not sent while this member's commit awaits merging or while received proposals wait
  // uncommitted; both must be resolved first.
  if (has_pending_commit()) return fail(ErrorKind::PendingCommit, "a commit awaits merging");
  if (!state_.proposals.empty()) {
    return fail(ErrorKind::InvalidProposal, "proposals received in this epoch await a commit");
  }
  const LeafNode* own = state_.tree.leaf(own_leaf());
  // The signer must hold this member's leaf signature key; a missing own leaf fails the same way.
  if (own == nullptr || own->signature_key != signer.public_key) {
    return fail(ErrorKind::InvalidKey, "the signer is not this member's");
  }
  ZOPIRU_TRY_ASSIGN(auto key, signer.key());
  ZOPIRU_TRY_ASSIGN(Bytes context, encode_context(state_.context));
  FramedContent content{group_id(), epoch(), {Sender::Member{own_leaf()}},
                        to_public(authenticated_data), to_public(data)};
  ZOPIRU_TRY_ASSIGN(AuthenticatedContent ac, sign_content(WireFormat::mls_private_message,
                                                          std::move(content), context, *key));
  // Sealing consumes a key of this member's sending ratchet, so it works on a copy. The copy is
  // swapped in only after sealing succeeds, and swapped back if the ratchets cannot be stored, so
  // a failed call leaves state_ unchanged.
  SecretTree ratchets = state_.secret_tree;
  ZOPIRU_TRY_ASSIGN(PrivateMessage sealed, protect_private(ac, ratchets, state_.sender_data_secret,
                                                           state_.config.padding_block));
  std::swap(state_.secret_tree, ratchets);
  if (auto stored = storage.write_group(state_, Storage::GroupPart::ratchets); !stored) {
    std::swap(state_.secret_tree, ratchets);
    return unexpected(stored.error());
  }
  return MLSMessage{ProtocolVersion::mls10, std::move(sealed)};
}

// Opens and checks one message. Only sender ratchets are written here; proposals and commits come
// back as values and change the group only through store_proposal or merge_staged_commit.
Result<ProcessedMessage> Group::process_message(Storage& storage,
                                                const MLSMessage& message,
                                                const ProcessOptions& options) {
  if (message.version != ProtocolVersion::mls10) {
    return fail(ErrorKind::InvalidValue, "protocol version");
  }
  ZOPIRU_TRY_ASSIGN(ProtocolMessage framing, protocol_message(message));
  const auto* pub = std::get_if<PublicMessage>(&message.body);
  const auto* priv = std::get_if<PrivateMessage>(&message.body);
  const uint64_t message_epoch = framing.epoch;
  if (framing.group_id != group_id()) {
    return fail(ErrorKind::WrongGroup, "a message of another group");
  }
  // With incoming set to ciphertext, only PrivateMessages are read.
  if (pub != nullptr && state_.config.incoming == GroupConfig::Incoming::ciphertext) {
    return fail(ErrorKind::WireFormatRefused, "handshake messages must come encrypted");
  }

  // The epoch's secrets: the current one's, or a past one's for a late application message.
  PastEpoch* past = nullptr;
  // A message of another epoch is read only if that epoch is kept and the message is an encrypted
  // application message. Example: in epoch 7 with epoch 6 kept, application data sealed in epoch 6
  // opens with epoch 6's secrets. A proposal or commit of epoch 6, or anything from an epoch not
  // kept, fails as WrongEpoch.
  if (message_epoch != epoch()) {
    auto it = std::find_if(state_.past_epochs.begin(), state_.past_epochs.end(),
                           [&](const PastEpoch& e) { return e.epoch == message_epoch; });
    if (it == state_.past_epochs.end() || priv == nullptr ||
        priv->content_type != ContentType::application) {
      return fail(ErrorKind::WrongEpoch, "epoch " + std::to_string(message_epoch) +
                                             " in epoch " + std::to_string(epoch()));
    }
    past = &*it;
  }
  ZOPIRU_TRY_ASSIGN(Bytes current_context, encode_context(state_.context));
  // A past epoch's context is kept already encoded, so it is used as is.
  const Bytes& context = past != nullptr ? past->group_context : current_context;

  AuthenticatedContent ac;
  SenderView sender;
  std::optional<SecretTree> ratchets;
  if (pub != nullptr) {
    // A PublicMessage names its sender in the clear and is always checked against the current
    // epoch, since only private application messages reach a past one.
    ZOPIRU_TRY_ASSIGN(uint32_t leaf, member_sender(pub->content.sender));
    ZOPIRU_TRY_ASSIGN(sender, current_sender(state_, leaf));
    ZOPIRU_TRY_ASSIGN(ac, unprotect_public(*pub, context, state_.membership_key));
  } else {
    // For a PrivateMessage the sender is learned only by opening the sender data with the right
    // epoch's secret.
    const ByteView sender_data_secret =
        past != nullptr ? ByteView(past->sender_data_secret) : ByteView(state_.sender_data_secret);
    ZOPIRU_TRY_ASSIGN(SenderData data, open_sender_data(*priv, sender_data_secret));
    if (past != nullptr) {
      ZOPIRU_TRY_ASSIGN(sender, past_sender(state_, *past, data.leaf_index));
    } else {
      ZOPIRU_TRY_ASSIGN(sender, current_sender(state_, data.leaf_index));
    }
    // A copy of that epoch's ratchets: open_private advances it, and it replaces the kept ratchets
    // only after every step below succeeds.
    ratchets = past != nullptr ? past->secret_tree : state_.secret_tree;
    ZOPIRU_TRY_ASSIGN(ac, open_private(*priv, data, *ratchets));
  }
  // The signature is checked against the sender's key as of the message's epoch, over that epoch's
  // context.
  ZOPIRU_TRY(verify_content(ac, context, sender.signature_key));

  ProcessedMessage out{message_epoch, sender.leaf, sender.credential, sender.signature_key,
                       ac.content.authenticated_data, ApplicationData{}};
  // What the state becomes once the message is read: its ratchet key consumed.
  GroupState after_read;
  // For a private commit, staging starts from a copy whose ratchets already lack the key this
  // message used, so the staged next state's record of this epoch does not keep that key.
  const GroupState* state = &state_;
  if (ratchets && ac.content.content_type() == ContentType::commit) {
    after_read = state_;
    after_read.secret_tree = *ratchets;
    state = &after_read;
  }
  switch (ac.content.content_type()) {
    case ContentType::application:
      out.content = ApplicationData{std::get<Bytes>(ac.content.content)};
      break;
    case ContentType::proposal: {
      const auto& proposal = std::get<Proposal>(ac.content.content);
      // Proposals are checked against the current state and returned with a ref made from the
      // encoded authenticated content; they are not kept until store_proposal is called.
      ZOPIRU_TRY(check_received_proposal(proposal, sender.leaf, state_));
      ZOPIRU_TRY_ASSIGN(Bytes encoded, tls::encode(ac));
      ZOPIRU_TRY_ASSIGN(Bytes ref, make_proposal_ref(encoded));
      out.content = ReceivedProposal{std::move(ref), proposal, ac.content.sender, epoch()};
      break;
    }
    case ContentType::commit: {
      // The staged commit holds the whole next state; nothing is merged here.
      ZOPIRU_TRY_ASSIGN(StagedCommit staged, stage_commit(*state, ac, sender.leaf, options));
      out.content = std::move(staged);
      break;
    }
    default: return fail(ErrorKind::InvalidValue, "content type");
  }

  // Only a PrivateMessage sets ratchets. The advanced copy is swapped into the epoch it came from
  // and only the ratchets are written; on a failed write the old tree is swapped back and the read
  // fails.
  if (ratchets) {
    SecretTree& kept = past != nullptr ? past->secret_tree : state_.secret_tree;
    std::swap(kept, *ratchets);
    if (auto stored = storage.write_group(state_, Storage::GroupPart::ratchets); !stored) {
      std::swap(kept, *ratchets);
      return unexpected(stored.error());
    }
  }
  return out;
}

// Keeps a received proposal for a later commit. One of another epoch is refused, and one whose ref
// is already kept is accepted with no change or write.
Result<void> Group::store_proposal(Storage& storage, const ReceivedProposal& proposal) {
  if (proposal.epoch != epoch()) {
    return fail(ErrorKind::WrongEpoch, "a proposal of epoch " + std::to_string(proposal.epoch));
  }
  auto same = [&](const CachedProposal& c) { return c.ref == proposal.ref; };
  if (std::any_of(state_.proposals.begin(), state_.proposals.end(), same)) return {};
  GroupState next = state_;
  next.proposals.push_back({proposal.ref, proposal.proposal, proposal.sender});
  // The whole state is written before state_ changes, so a failed write leaves the proposal
  // unkept.
  ZOPIRU_TRY(storage.write_group(next, Storage::GroupPart::whole));
  state_ = std::move(next);
  return {};
}

}  // namespace mls
