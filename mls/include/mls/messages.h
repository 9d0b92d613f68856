// The structures of RFC 9420, one C++ type per structure, fields in wire order and with the
// RFC's names. Each declares its fields once (MLS_TLS_FIELDS) and each `select` is a
// std::variant whose tags are listed once (MLS_TLS_SELECT, at the end of this file), so
// encoding and decoding cannot drift apart; `tls::encode` / `tls::decode` work on all of them.
//
// Registries that may grow (versions, cipher suites, wire formats, extension, proposal and
// credential types) are open enums: unknown values, GREASE among them, decode and re-encode
// unchanged. A value that selects what follows (a proposal type, a credential type, ...)
// must be known, since the bytes after it cannot be read otherwise.
//
// The few structures whose layout depends on an enclosing value (FramedContentAuthData,
// AuthenticatedContent, PublicMessage) have their codec written out in messages.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "mls/crypto.h"
#include "mls/error.h"
#include "mls/tls_codec.h"

namespace mls {

// ---- Registries and enums ----------------------------------------------------------------

enum class ProtocolVersion : uint16_t { reserved = 0, mls10 = 1 };
enum class CipherSuite : uint16_t {
  reserved = 0,
  MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519 = 1,
};
enum class WireFormat : uint16_t {
  reserved = 0,
  mls_public_message = 1,
  mls_private_message = 2,
  mls_welcome = 3,
  mls_group_info = 4,
  mls_key_package = 5,
};
enum class ExtensionType : uint16_t {
  reserved = 0,
  application_id = 1,
  ratchet_tree = 2,
  required_capabilities = 3,
  external_pub = 4,
  external_senders = 5,
};
enum class ProposalType : uint16_t {
  reserved = 0,
  add = 1,
  update = 2,
  remove = 3,
  psk = 4,
  reinit = 5,
  external_init = 6,
  group_context_extensions = 7,
};
enum class CredentialType : uint16_t { reserved = 0, basic = 1, x509 = 2 };
enum class ContentType : uint8_t { reserved = 0, application = 1, proposal = 2, commit = 3 };
enum class SenderType : uint8_t {
  reserved = 0,
  member = 1,
  external = 2,
  new_member_proposal = 3,
  new_member_commit = 4,
};
enum class LeafNodeSource : uint8_t { reserved = 0, key_package = 1, update = 2, commit = 3 };
enum class NodeType : uint8_t { reserved = 0, leaf = 1, parent = 2 };
enum class PSKType : uint8_t { reserved = 0, external = 1, resumption = 2 };
enum class ResumptionPSKUsage : uint8_t { reserved = 0, application = 1, reinit = 2, branch = 3 };
enum class ProposalOrRefType : uint8_t { reserved = 0, proposal = 1, reference = 2 };

// ---- Bounds -----------------------------------------------------------------------------

// The most members a group of this layer holds. The tree's array form costs about 300 bytes
// of memory per node whatever the node holds, and the protocol ties the other long lists to
// the tree (one Welcome entry per new member, at most one Add per free leaf and one Update or
// Remove per member in a commit, a path one node per level): 4,096 leaves keep a full tree
// under 3 MB and each of those lists within a few MB, far above the groups of two this
// client makes and the largest tree of the interoperability vectors.
inline constexpr uint32_t kMaxLeaves = 4096;
inline constexpr size_t kMaxTreeNodes = 2 * size_t{kMaxLeaves} - 1;
inline constexpr size_t kMaxProposalsPerCommit = 2 * size_t{kMaxLeaves};
inline constexpr size_t kMaxWelcomeEntries = kMaxLeaves;
inline constexpr size_t kMaxPathNodes = 12;  // log2(kMaxLeaves): the levels above a leaf

using HPKEPublicKey = Bytes;
using SignaturePublicKey = Bytes;
using HashReference = Bytes;
using KeyPackageRef = HashReference;
using ProposalRef = HashReference;
using MAC = Bytes;

// ---- Credentials, capabilities, leaves ---------------------------------------------------

struct Extension {
  ExtensionType extension_type;
  Bytes extension_data;
  MLS_TLS_FIELDS(extension_type, extension_data)
  bool operator==(const Extension&) const = default;
};

struct Certificate {
  Bytes cert_data;
  MLS_TLS_FIELDS(cert_data)
  bool operator==(const Certificate&) const = default;
};

struct Credential {
  struct Basic {
    Bytes identity;
    MLS_TLS_FIELDS(identity)
    bool operator==(const Basic&) const = default;
  };
  struct X509 {
    std::vector<Certificate> certificates;
    MLS_TLS_FIELDS(certificates)
    bool operator==(const X509&) const = default;
  };
  using Value = std::variant<Basic, X509>;  // select (credential_type)
  Value value;
  MLS_TLS_FIELDS(value)
  bool operator==(const Credential&) const = default;

  CredentialType credential_type() const;
};

struct Capabilities {
  std::vector<ProtocolVersion> versions;
  std::vector<CipherSuite> cipher_suites;
  std::vector<ExtensionType> extensions;
  std::vector<ProposalType> proposals;
  std::vector<CredentialType> credentials;
  MLS_TLS_FIELDS(versions, cipher_suites, extensions, proposals, credentials)
  bool operator==(const Capabilities&) const = default;
};

struct Lifetime {
  uint64_t not_before;
  uint64_t not_after;
  MLS_TLS_FIELDS(not_before, not_after)
  bool operator==(const Lifetime&) const = default;
};

struct LeafNode {
  struct KeyPackageSource {
    Lifetime lifetime;
    MLS_TLS_FIELDS(lifetime)
    bool operator==(const KeyPackageSource&) const = default;
  };
  struct UpdateSource {
    MLS_TLS_FIELDS()
    bool operator==(const UpdateSource&) const = default;
  };
  struct CommitSource {
    Bytes parent_hash;
    MLS_TLS_FIELDS(parent_hash)
    bool operator==(const CommitSource&) const = default;
  };
  using Source = std::variant<KeyPackageSource, UpdateSource, CommitSource>;  // leaf_node_source

  HPKEPublicKey encryption_key;
  SignaturePublicKey signature_key;
  Credential credential;
  Capabilities capabilities;
  Source source;
  std::vector<Extension> extensions;
  Bytes signature;  // SignWithLabel(., "LeafNodeTBS", LeafNodeTBS)
  MLS_TLS_FIELDS(encryption_key, signature_key, credential, capabilities, source, extensions,
                 signature)
  bool operator==(const LeafNode&) const = default;

  LeafNodeSource leaf_node_source() const;
};

struct KeyPackage {
  ProtocolVersion version;
  CipherSuite cipher_suite;
  HPKEPublicKey init_key;
  LeafNode leaf_node;
  std::vector<Extension> extensions;
  Bytes signature;  // SignWithLabel(., "KeyPackageTBS", KeyPackageTBS)
  MLS_TLS_FIELDS(version, cipher_suite, init_key, leaf_node, extensions, signature)
  bool operator==(const KeyPackage&) const = default;
};

// ---- The ratchet tree --------------------------------------------------------------------

struct ParentNode {
  HPKEPublicKey encryption_key;
  Bytes parent_hash;
  std::vector<uint32_t> unmerged_leaves;
  MLS_TLS_FIELDS(encryption_key, parent_hash, unmerged_leaves)
  bool operator==(const ParentNode&) const = default;
};

struct Node {
  using Value = std::variant<LeafNode, ParentNode>;  // select (node_type)
  Value value;
  MLS_TLS_FIELDS(value)
  bool operator==(const Node&) const = default;
};

// The `ratchet_tree` extension's contents: blank nodes are empty optionals.
using RatchetTreeNodes = std::vector<std::optional<Node>>;

struct UpdatePathNode {
  HPKEPublicKey encryption_key;
  std::vector<HPKECiphertext> encrypted_path_secret;
  MLS_TLS_FIELDS(encryption_key, encrypted_path_secret)
  bool operator==(const UpdatePathNode&) const = default;
};

struct UpdatePath {
  LeafNode leaf_node;
  std::vector<UpdatePathNode> nodes;
  MLS_TLS_FIELDS(leaf_node, nodes)
  bool operator==(const UpdatePath&) const = default;
};

// ---- Pre-shared keys ---------------------------------------------------------------------

struct PreSharedKeyID {
  struct External {
    Bytes psk_id;
    MLS_TLS_FIELDS(psk_id)
    bool operator==(const External&) const = default;
  };
  struct Resumption {
    ResumptionPSKUsage usage;
    Bytes psk_group_id;
    uint64_t psk_epoch;
    MLS_TLS_FIELDS(usage, psk_group_id, psk_epoch)
    bool operator==(const Resumption&) const = default;
  };
  using Value = std::variant<External, Resumption>;  // select (psktype)
  Value value;
  Bytes psk_nonce;
  MLS_TLS_FIELDS(value, psk_nonce)
  bool operator==(const PreSharedKeyID&) const = default;
};

struct PSKLabel {
  PreSharedKeyID id;
  uint16_t index;
  uint16_t count;
  MLS_TLS_FIELDS(id, index, count)
};

// ---- Proposals and commits ---------------------------------------------------------------

struct Add {
  KeyPackage key_package;
  MLS_TLS_FIELDS(key_package)
  bool operator==(const Add&) const = default;
};

struct Update {
  LeafNode leaf_node;
  MLS_TLS_FIELDS(leaf_node)
  bool operator==(const Update&) const = default;
};

struct Remove {
  uint32_t removed;
  MLS_TLS_FIELDS(removed)
  bool operator==(const Remove&) const = default;
};

struct PreSharedKey {
  PreSharedKeyID psk;
  MLS_TLS_FIELDS(psk)
  bool operator==(const PreSharedKey&) const = default;
};

struct ReInit {
  Bytes group_id;
  ProtocolVersion version;
  CipherSuite cipher_suite;
  std::vector<Extension> extensions;
  MLS_TLS_FIELDS(group_id, version, cipher_suite, extensions)
  bool operator==(const ReInit&) const = default;
};

struct ExternalInit {
  Bytes kem_output;
  MLS_TLS_FIELDS(kem_output)
  bool operator==(const ExternalInit&) const = default;
};

struct GroupContextExtensions {
  std::vector<Extension> extensions;
  MLS_TLS_FIELDS(extensions)
  bool operator==(const GroupContextExtensions&) const = default;
};

struct Proposal {
  using Value = std::variant<Add, Update, Remove, PreSharedKey, ReInit, ExternalInit,
                             GroupContextExtensions>;  // select (proposal_type)
  Value value;
  MLS_TLS_FIELDS(value)
  bool operator==(const Proposal&) const = default;

  ProposalType proposal_type() const;
};

struct ProposalOrRef {
  using Value = std::variant<Proposal, ProposalRef>;  // select (type)
  Value value;
  MLS_TLS_FIELDS(value)
  bool operator==(const ProposalOrRef&) const = default;
};

struct Commit {
  std::vector<ProposalOrRef> proposals;
  std::optional<UpdatePath> path;
  MLS_TLS_FIELDS(proposals, path)
  bool operator==(const Commit&) const = default;
};

// ---- Group context, extensions' contents -------------------------------------------------

struct GroupContext {
  ProtocolVersion version = ProtocolVersion::mls10;
  CipherSuite cipher_suite = CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;
  Bytes group_id;
  uint64_t epoch = 0;
  Bytes tree_hash;
  Bytes confirmed_transcript_hash;
  std::vector<Extension> extensions;
  MLS_TLS_FIELDS(version, cipher_suite, group_id, epoch, tree_hash, confirmed_transcript_hash,
                 extensions)
  bool operator==(const GroupContext&) const = default;
};

struct RequiredCapabilities {
  std::vector<ExtensionType> extension_types;
  std::vector<ProposalType> proposal_types;
  std::vector<CredentialType> credential_types;
  MLS_TLS_FIELDS(extension_types, proposal_types, credential_types)
  bool operator==(const RequiredCapabilities&) const = default;
};

struct ExternalPub {
  HPKEPublicKey external_pub;
  MLS_TLS_FIELDS(external_pub)
  bool operator==(const ExternalPub&) const = default;
};

struct ExternalSender {
  SignaturePublicKey signature_key;
  Credential credential;
  MLS_TLS_FIELDS(signature_key, credential)
  bool operator==(const ExternalSender&) const = default;
};

// ---- Framing -----------------------------------------------------------------------------

struct Sender {
  struct Member {
    uint32_t leaf_index;
    MLS_TLS_FIELDS(leaf_index)
    bool operator==(const Member&) const = default;
  };
  struct External {
    uint32_t sender_index;
    MLS_TLS_FIELDS(sender_index)
    bool operator==(const External&) const = default;
  };
  struct NewMemberProposal {
    MLS_TLS_FIELDS()
    bool operator==(const NewMemberProposal&) const = default;
  };
  struct NewMemberCommit {
    MLS_TLS_FIELDS()
    bool operator==(const NewMemberCommit&) const = default;
  };
  using Value = std::variant<Member, External, NewMemberProposal, NewMemberCommit>;
  Value value;  // select (sender_type)
  MLS_TLS_FIELDS(value)
  bool operator==(const Sender&) const = default;

  SenderType sender_type() const;
};

struct FramedContent {
  // application_data is opaque<V>.
  using Content = std::variant<Bytes, Proposal, Commit>;  // select (content_type)
  Bytes group_id;
  uint64_t epoch = 0;
  Sender sender;
  Bytes authenticated_data;
  Content content;
  MLS_TLS_FIELDS(group_id, epoch, sender, authenticated_data, content)
  bool operator==(const FramedContent&) const = default;

  ContentType content_type() const;
};

// `confirmation_tag` is present exactly when the content is a commit.
struct FramedContentAuthData {
  Bytes signature;
  std::optional<MAC> confirmation_tag;
  bool operator==(const FramedContentAuthData&) const = default;
};

struct AuthenticatedContent {
  WireFormat wire_format;
  FramedContent content;
  FramedContentAuthData auth;
  bool operator==(const AuthenticatedContent&) const = default;
};

// `membership_tag` is present exactly when the sender is a member.
struct PublicMessage {
  FramedContent content;
  FramedContentAuthData auth;
  std::optional<MAC> membership_tag;
  bool operator==(const PublicMessage&) const = default;
};

struct PrivateMessage {
  Bytes group_id;
  uint64_t epoch = 0;
  ContentType content_type = ContentType::application;
  Bytes authenticated_data;
  Bytes encrypted_sender_data;
  Bytes ciphertext;
  MLS_TLS_FIELDS(group_id, epoch, content_type, authenticated_data, encrypted_sender_data,
                 ciphertext)
  bool operator==(const PrivateMessage&) const = default;
};

struct SenderData {
  uint32_t leaf_index = 0;
  uint32_t generation = 0;
  std::array<uint8_t, 4> reuse_guard{};
  MLS_TLS_FIELDS(leaf_index, generation, reuse_guard)
  bool operator==(const SenderData&) const = default;
};

struct ConfirmedTranscriptHashInput {
  WireFormat wire_format;
  FramedContent content;
  Bytes signature;
  MLS_TLS_FIELDS(wire_format, content, signature)
};

struct InterimTranscriptHashInput {
  MAC confirmation_tag;
  MLS_TLS_FIELDS(confirmation_tag)
};

// ---- Joining -----------------------------------------------------------------------------

struct GroupInfo {
  GroupContext group_context;
  std::vector<Extension> extensions;
  MAC confirmation_tag;
  uint32_t signer = 0;
  Bytes signature;  // SignWithLabel(., "GroupInfoTBS", GroupInfoTBS)
  MLS_TLS_FIELDS(group_context, extensions, confirmation_tag, signer, signature)
  bool operator==(const GroupInfo&) const = default;
};

struct PathSecret {
  SecretBytes path_secret;
  MLS_TLS_FIELDS(path_secret)
  bool operator==(const PathSecret&) const = default;
};

struct GroupSecrets {
  SecretBytes joiner_secret;
  std::optional<PathSecret> path_secret;
  std::vector<PreSharedKeyID> psks;
  MLS_TLS_FIELDS(joiner_secret, path_secret, psks)
  bool operator==(const GroupSecrets&) const = default;
};

struct EncryptedGroupSecrets {
  KeyPackageRef new_member;
  HPKECiphertext encrypted_group_secrets;
  MLS_TLS_FIELDS(new_member, encrypted_group_secrets)
  bool operator==(const EncryptedGroupSecrets&) const = default;
};

struct Welcome {
  CipherSuite cipher_suite;
  std::vector<EncryptedGroupSecrets> secrets;
  Bytes encrypted_group_info;
  MLS_TLS_FIELDS(cipher_suite, secrets, encrypted_group_info)
  bool operator==(const Welcome&) const = default;
};

// ---- The message on the wire -------------------------------------------------------------

struct MLSMessage {
  using Body = std::variant<PublicMessage, PrivateMessage, Welcome, GroupInfo, KeyPackage>;
  ProtocolVersion version = ProtocolVersion::mls10;
  Body body;  // select (wire_format)
  MLS_TLS_FIELDS(version, body)
  bool operator==(const MLSMessage&) const = default;

  WireFormat wire_format() const;
};

// ---- Encodings that are signed or hashed rather than sent --------------------------------

// LeafNodeTBS: the leaf's fields but the signature, then the group id and leaf index for
// leaves made in a group (update and commit sources).
Result<Bytes> leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index);
// KeyPackageTBS: every field but the signature.
Result<Bytes> key_package_tbs(const KeyPackage& key_package);
// GroupInfoTBS: every field but the signature.
Result<Bytes> group_info_tbs(const GroupInfo& group_info);

// The codecs of the structures above whose layout depends on an enclosing value.
namespace tls_detail {
void write_auth(tls::Writer& w, const FramedContentAuthData& auth, ContentType type);
Result<void> read_auth(tls::Reader& r, FramedContentAuthData& auth, ContentType type);
}  // namespace tls_detail

}  // namespace mls

template <>
struct mls::tls::Codec<mls::AuthenticatedContent> {
  static void write(Writer& w, const AuthenticatedContent& v);
  static Result<void> read(Reader& r, AuthenticatedContent& v);
};

template <>
struct mls::tls::Codec<mls::PublicMessage> {
  static void write(Writer& w, const PublicMessage& v);
  static Result<void> read(Reader& r, PublicMessage& v);
};

MLS_TLS_LIST_BOUND(std::optional<mls::Node>, mls::kMaxTreeNodes, "nodes in a ratchet tree")
MLS_TLS_LIST_BOUND(mls::ProposalOrRef, mls::kMaxProposalsPerCommit, "proposals in a commit")
MLS_TLS_LIST_BOUND(mls::EncryptedGroupSecrets, mls::kMaxWelcomeEntries, "entries in a Welcome")
MLS_TLS_LIST_BOUND(mls::UpdatePathNode, mls::kMaxPathNodes, "nodes in an UpdatePath")

MLS_TLS_SELECT(mls::Credential::Value, mls::CredentialType::basic, mls::CredentialType::x509)
MLS_TLS_SELECT(mls::LeafNode::Source, mls::LeafNodeSource::key_package,
               mls::LeafNodeSource::update, mls::LeafNodeSource::commit)
MLS_TLS_SELECT(mls::Node::Value, mls::NodeType::leaf, mls::NodeType::parent)
MLS_TLS_SELECT(mls::PreSharedKeyID::Value, mls::PSKType::external, mls::PSKType::resumption)
MLS_TLS_SELECT(mls::Proposal::Value, mls::ProposalType::add, mls::ProposalType::update,
               mls::ProposalType::remove, mls::ProposalType::psk, mls::ProposalType::reinit,
               mls::ProposalType::external_init, mls::ProposalType::group_context_extensions)
MLS_TLS_SELECT(mls::ProposalOrRef::Value, mls::ProposalOrRefType::proposal,
               mls::ProposalOrRefType::reference)
MLS_TLS_SELECT(mls::Sender::Value, mls::SenderType::member, mls::SenderType::external,
               mls::SenderType::new_member_proposal, mls::SenderType::new_member_commit)
MLS_TLS_SELECT(mls::FramedContent::Content, mls::ContentType::application,
               mls::ContentType::proposal, mls::ContentType::commit)
MLS_TLS_SELECT(mls::MLSMessage::Body, mls::WireFormat::mls_public_message,
               mls::WireFormat::mls_private_message, mls::WireFormat::mls_welcome,
               mls::WireFormat::mls_group_info, mls::WireFormat::mls_key_package)
