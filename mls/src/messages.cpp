/*
 * Gives each variant-holding message type its tag through tls::tag_of and builds the to-be-signed
 * encodings of leaf nodes, key packages and group infos. It also encodes and decodes the
 * authentication data of framed content. The codecs enforce two pairings: a confirmation tag is
 * present exactly for commits, and a membership tag exactly for messages from members. Content is
 * always read before its authentication data, because which optional fields follow depends on the
 * content's type and sender.
 */
#include "mls/messages.h"

namespace mls {

CredentialType Credential::credential_type() const { return tls::tag_of(value); }
LeafNodeSource LeafNode::leaf_node_source() const { return tls::tag_of(source); }
ProposalType Proposal::proposal_type() const { return tls::tag_of(value); }
SenderType Sender::sender_type() const { return tls::tag_of(value); }
ContentType FramedContent::content_type() const { return tls::tag_of(content); }
WireFormat MLSMessage::wire_format() const { return tls::tag_of(body); }

namespace {

// Every signed structure ends with its signature, and its to-be-signed form is every field
// before it: the encoding with the trailing opaque<V> signature cut off.
template <class T>
Result<Bytes> encode_without_signature(const T& v, const Bytes& signature) {
  ZOPIRU_TRY_ASSIGN(Bytes out, tls::encode(v));
  // Cuts the signature bytes and their length prefix off the end, which relies on the signature
  // being the last field encoded. With an empty signature, only the prefix for length zero is
  // removed.
  out.resize(out.size() - tls::varint_size(signature.size()) - signature.size());
  return out;
}

}  // namespace

Result<Bytes> leaf_node_tbs(const LeafNode& leaf, ByteView group_id, uint32_t leaf_index) {
  ZOPIRU_TRY_ASSIGN(Bytes out, encode_without_signature(leaf, leaf.signature));
  // Leaves that did not come from a key package are also bound to the group and to their position
  // by appending the group id and the leaf index.
  if (leaf.leaf_node_source() != LeafNodeSource::key_package) {
    tls::Writer w(out);
    w.opaque(group_id);
    w.u32(leaf_index);
    if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  }
  return out;
}

Result<Bytes> key_package_tbs(const KeyPackage& kp) {
  return encode_without_signature(kp, kp.signature);
}

Result<Bytes> group_info_tbs(const GroupInfo& gi) {
  return encode_without_signature(gi, gi.signature);
}

namespace tls_detail {

void write_auth(tls::Writer& w, const FramedContentAuthData& auth, ContentType type) {
  w.opaque(auth.signature);
  // On a mismatch, the writer is put into its failed state and no tag is written, so the caller
  // sees the error through the writer.
  if ((type == ContentType::commit) != auth.confirmation_tag.has_value()) {
    w.fail("a confirmation tag belongs to commits and only to them");
    return;
  }
  if (auth.confirmation_tag) w.opaque(*auth.confirmation_tag);
}

Result<void> read_auth(tls::Reader& r, FramedContentAuthData& auth, ContentType type) {
  ZOPIRU_TRY(tls::read(r, auth.signature));
  if (type == ContentType::commit) {
    ZOPIRU_TRY(tls::read(r, auth.confirmation_tag.emplace()));
  } else {
    // Cleared so that a reused struct does not keep a tag left over from an earlier commit.
    auth.confirmation_tag.reset();
  }
  return {};
}

}  // namespace tls_detail
}  // namespace mls

namespace mls::tls {

void Codec<AuthenticatedContent>::write(Writer& w, const AuthenticatedContent& v) {
  tls::write(w, v.wire_format);
  tls::write(w, v.content);
  tls_detail::write_auth(w, v.auth, v.content.content_type());
}

Result<void> Codec<AuthenticatedContent>::read(Reader& r, AuthenticatedContent& v) {
  ZOPIRU_TRY(tls::read(r, v.wire_format));
  ZOPIRU_TRY(tls::read(r, v.content));
  return tls_detail::read_auth(r, v.auth, v.content.content_type());
}

void Codec<PublicMessage>::write(Writer& w, const PublicMessage& v) {
  tls::write(w, v.content);
  tls_detail::write_auth(w, v.auth, v.content.content_type());
  bool member = v.content.sender.sender_type() == SenderType::member;
  if (member != v.membership_tag.has_value()) {
    w.fail("a membership tag belongs to messages of members and only to them");
    return;
  }
  if (v.membership_tag) w.opaque(*v.membership_tag);
}

Result<void> Codec<PublicMessage>::read(Reader& r, PublicMessage& v) {
  ZOPIRU_TRY(tls::read(r, v.content));
  ZOPIRU_TRY(tls_detail::read_auth(r, v.auth, v.content.content_type()));
  if (v.content.sender.sender_type() == SenderType::member) {
    ZOPIRU_TRY(tls::read(r, v.membership_tag.emplace()));
  } else {
    v.membership_tag.reset();
  }
  return {};
}

}  // namespace mls::tls
