/*
 * Frames MLS content for the wire and takes it back. Signing and verifying cover one
 * FramedContentTBS. Public messages from members add a membership MAC over that TBS plus the auth
 * data. Private messages encrypt the content and auth data under a key taken from the SecretTree
 * ratchet for the content type, with a random reuse guard XORed into the nonce. The sender data is
 * then sealed under a key derived from a sample of that ciphertext. Opening runs in reverse: the
 * sender data gives the leaf and generation, which select the content key.
 */
#include "mls/framing.h"

#include <algorithm>

#include "mls/crypto.h"
#include "mls/primitives.h"

namespace mls {
namespace p = primitives;
namespace {

// The sender data is bound to the group, epoch and content type through its AAD. The reference
// fields let it be encoded straight from the message without copies.
struct SenderDataAAD {
  const Bytes& group_id;
  const uint64_t& epoch;
  const ContentType& content_type;
  MLS_TLS_FIELDS(group_id, epoch, content_type)
};

// This AAD adds authenticated_data, so changing any clear header field of a PrivateMessage makes
// content decryption fail.
struct PrivateContentAAD {
  const Bytes& group_id;
  const uint64_t& epoch;
  const ContentType& content_type;
  const Bytes& authenticated_data;
  MLS_TLS_FIELDS(group_id, epoch, content_type, authenticated_data)
};

// FramedContentTBS: the GroupContext is covered for the senders that have one.
Result<Bytes> content_tbs(WireFormat wire_format, const FramedContent& content,
                          ByteView group_context) {
  Bytes out;
  tls::Writer w(out);
  tls::write(w, ProtocolVersion::mls10);
  tls::write(w, wire_format);
  tls::write(w, content);
  SenderType sender = content.sender.sender_type();
  // Only member and new_member_commit senders append the GroupContext; any other sender type signs
  // the content without it.
  if (sender == SenderType::member || sender == SenderType::new_member_commit) {
    // Appended raw, so group_context must already be TLS-encoded.
    w.raw(group_context);
  }
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  return out;
}

// AuthenticatedContentTBM = FramedContentTBS || FramedContentAuthData.
Result<Bytes> membership_tag(const AuthenticatedContent& ac, ByteView group_context,
                             ByteView membership_key) {
  ZOPIRU_TRY_ASSIGN(Bytes tbm, content_tbs(ac.wire_format, ac.content, group_context));
  tls::Writer w(tbm);
  // The auth data follows the TBS, and its encoding depends on the content type passed in.
  tls_detail::write_auth(w, ac.auth, ac.content.content_type());
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  return mac(membership_key, tbm);
}

// Proposals and commits share the handshake ratchet. Any other type has none, and open_private
// rejects such messages.
std::optional<RatchetType> ratchet_for(ContentType type) {
  switch (type) {
    case ContentType::application: return RatchetType::application;
    case ContentType::proposal:
    case ContentType::commit: return RatchetType::handshake;
    default: return std::nullopt;
  }
}

void apply_reuse_guard(SecretBytes& nonce, const std::array<uint8_t, 4>& guard) {
  // The 4-byte guard is XORed into the first four nonce bytes, so the nonce must be at least that
  // long.
  for (size_t i = 0; i < guard.size(); ++i) nonce[i] ^= guard[i];
}

// PrivateMessageContent without its padding: the content (its type is in the message header)
// then the auth data.
void write_private_content(tls::Writer& w, const AuthenticatedContent& ac) {
  // Only the content body is written, without its type, which travels in the clear header.
  tls::Codec<FramedContent::Content>::write_body(w, ac.content.content);
  tls_detail::write_auth(w, ac.auth, ac.content.content_type());
}

Result<void> read_private_content(tls::Reader& r, ContentType type, FramedContent& content,
                                  FramedContentAuthData& auth) {
  ZOPIRU_TRY(tls::Codec<FramedContent::Content>::read_body(r, content.content, type));
  ZOPIRU_TRY(tls_detail::read_auth(r, auth, type));
  // Whatever follows the auth data is padding and must be all zero bytes; a single non-zero byte
  // fails the whole message.
  ByteView padding = r.rest();
  if (std::any_of(padding.begin(), padding.end(), [](uint8_t b) { return b != 0; })) {
    return fail(ErrorKind::InvalidValue, "non-zero padding");
  }
  return {};
}

}  // namespace

Result<AeadKeyNonce> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext) {
  // The sample is the first kHashLength bytes of the ciphertext, or all of it when shorter. Key
  // and nonce come from the same sample under different labels.
  ByteView sample = ciphertext.first(std::min(ciphertext.size(), kHashLength));
  AeadKeyNonce out;
  ZOPIRU_TRY_ASSIGN(out.key, expand_with_label(sender_data_secret, "key", sample, kAeadKeyLength));
  ZOPIRU_TRY_ASSIGN(out.nonce,
                    expand_with_label(sender_data_secret, "nonce", sample, kAeadNonceLength));
  return out;
}

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView group_context, const p::Ed25519Key& signer) {
  ZOPIRU_TRY_ASSIGN(Bytes tbs, content_tbs(wire_format, content, group_context));
  ZOPIRU_TRY_ASSIGN(Bytes signature, sign_with_label(signer, "FramedContentTBS", tbs));
  return AuthenticatedContent{wire_format, std::move(content),
                              FramedContentAuthData{std::move(signature), std::nullopt}};
}

Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView group_context,
                                          ByteView signature_private_key) {
  ZOPIRU_TRY_ASSIGN(p::Ed25519Key signer, p::Ed25519Key::from_private(signature_private_key));
  return sign_content(wire_format, std::move(content), group_context, signer);
}

Result<void> verify_content(const AuthenticatedContent& ac, ByteView group_context,
                            ByteView signature_public_key) {
  ZOPIRU_TRY_ASSIGN(Bytes tbs, content_tbs(ac.wire_format, ac.content, group_context));
  if (!verify_with_label(signature_public_key, "FramedContentTBS", tbs, ac.auth.signature)) {
    return fail(ErrorKind::InvalidSignature, "framed content signature");
  }
  return {};
}

Result<PublicMessage> protect_public(AuthenticatedContent ac, ByteView group_context,
                                     ByteView membership_key) {
  // The wire format is part of the signed TBS, so content signed for the private format would not
  // verify here.
  if (ac.wire_format != WireFormat::mls_public_message) {
    return fail(ErrorKind::InvalidValue, "content signed for another wire format");
  }
  if (ac.content.content_type() == ContentType::application) {
    return fail(ErrorKind::InvalidValue, "application data must be sent encrypted");
  }
  std::optional<MAC> tag;
  // Only member senders carry a membership tag; others send none.
  if (ac.content.sender.sender_type() == SenderType::member) {
    ZOPIRU_TRY_ASSIGN(tag, membership_tag(ac, group_context, membership_key));
  }
  return PublicMessage{std::move(ac.content), std::move(ac.auth), std::move(tag)};
}

Result<AuthenticatedContent> unprotect_public(PublicMessage message, ByteView group_context,
                                              ByteView membership_key) {
  if (message.content.content_type() == ContentType::application) {
    return fail(ErrorKind::InvalidValue, "application data sent in the clear");
  }
  AuthenticatedContent ac{WireFormat::mls_public_message, std::move(message.content),
                          std::move(message.auth)};
  if (ac.content.sender.sender_type() == SenderType::member) {
    ZOPIRU_TRY_ASSIGN(Bytes expected, membership_tag(ac, group_context, membership_key));
    // A missing tag and a wrong tag both give InvalidMac, and the comparison runs in constant
    // time.
    if (!message.membership_tag || !ct_equal(expected, *message.membership_tag)) {
      return fail(ErrorKind::InvalidMac, "membership tag");
    }
  }
  return ac;
}

Result<PrivateMessage> protect_private(const AuthenticatedContent& ac, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding_block) {
  if (ac.wire_format != WireFormat::mls_private_message) {
    return fail(ErrorKind::InvalidValue, "content signed for another wire format");
  }
  const auto* member = std::get_if<Sender::Member>(&ac.content.sender.value);
  if (member == nullptr) return fail(ErrorKind::InvalidValue, "only members send encrypted");
  const ContentType type = ac.content.content_type();

  Bytes plaintext;
  tls::Writer w(plaintext);
  write_private_content(w, ac);
  if (!w.ok()) return fail(ErrorKind::InvalidValue, w.error());
  if (padding_block > 0) {
    // The padding makes plaintext plus tag a multiple of padding_block. For example, with a block
    // of 32 and 70 sealed bytes, it adds (32 - 6) % 32 = 26 zeros, making 96 bytes; the outer %
    // adds nothing when the size is already a multiple.
    size_t sealed = plaintext.size() + p::kAeadTagSize;
    plaintext.resize(plaintext.size() + (padding_block - sealed % padding_block) % padding_block);
  }

  PrivateMessage out;
  out.group_id = ac.content.group_id;
  out.epoch = ac.content.epoch;
  out.content_type = type;
  out.authenticated_data = ac.content.authenticated_data;

  // The generation of 0 is replaced once the ratchet hands out a key.
  SenderData sender{member->leaf_index, 0, {}};
  ZOPIRU_TRY(p::random_fill(sender.reuse_guard));
  // Takes the sender's next key for this content type; its generation goes into the sender data so
  // receivers can find the same key.
  ZOPIRU_TRY_ASSIGN(RatchetKey key, tree.next(member->leaf_index, *ratchet_for(type)));
  sender.generation = key.generation;
  apply_reuse_guard(key.nonce, sender.reuse_guard);
  ZOPIRU_TRY_ASSIGN(Bytes aad, tls::encode(PrivateContentAAD{out.group_id, out.epoch,
                                                             out.content_type,
                                                             out.authenticated_data}));
  ZOPIRU_TRY_ASSIGN(out.ciphertext, p::aead_seal(key.key, key.nonce, aad, plaintext));

  // The sender-data key is derived from the content ciphertext, so it can only be computed after
  // the content is sealed.
  ZOPIRU_TRY_ASSIGN(AeadKeyNonce sd, sender_data_key_nonce(sender_data_secret, out.ciphertext));
  ZOPIRU_TRY_ASSIGN(Bytes sd_aad,
                    tls::encode(SenderDataAAD{out.group_id, out.epoch, out.content_type}));
  ZOPIRU_TRY_ASSIGN(Bytes sd_plain, tls::encode(sender));
  ZOPIRU_TRY_ASSIGN(out.encrypted_sender_data, p::aead_seal(sd.key, sd.nonce, sd_aad, sd_plain));
  return out;
}

Result<SenderData> open_sender_data(const PrivateMessage& message, ByteView sender_data_secret) {
  ZOPIRU_TRY_ASSIGN(AeadKeyNonce sd, sender_data_key_nonce(sender_data_secret, message.ciphertext));
  ZOPIRU_TRY_ASSIGN(Bytes aad, tls::encode(SenderDataAAD{message.group_id, message.epoch,
                                                         message.content_type}));
  ZOPIRU_TRY_ASSIGN(Bytes plain,
                    p::aead_open(sd.key, sd.nonce, aad, message.encrypted_sender_data));
  return tls::decode<SenderData>(plain);
}

Result<AuthenticatedContent> open_private(const PrivateMessage& message,
                                          const SenderData& sender, SecretTree& tree) {
  auto ratchet = ratchet_for(message.content_type);
  if (!ratchet) return fail(ErrorKind::InvalidValue, "unknown content type");
  // The leaf index comes from decrypted sender data, so it is bounded before the tree is touched.
  if (sender.leaf_index >= tree.leaf_count()) {
    return fail(ErrorKind::InvalidValue, "sender outside the tree");
  }
  ZOPIRU_TRY_ASSIGN(RatchetKey key, tree.take(sender.leaf_index, *ratchet, sender.generation));
  // The guard is applied to a copy so that, if the key is restored, it still holds its unguarded
  // nonce.
  SecretBytes nonce = key.nonce;
  apply_reuse_guard(nonce, sender.reuse_guard);
  ZOPIRU_TRY_ASSIGN(Bytes aad, tls::encode(PrivateContentAAD{message.group_id, message.epoch,
                                                             message.content_type,
                                                             message.authenticated_data}));
  auto plaintext = p::aead_open(key.key, nonce, aad, message.ciphertext);
  if (!plaintext) {
    // A message that fails to authenticate hands the key back, so it does not use up the
    // generation of the genuine message.
    tree.restore(sender.leaf_index, *ratchet, std::move(key));
    return unexpected(std::move(plaintext).error());
  }

  AuthenticatedContent ac;
  ac.wire_format = WireFormat::mls_private_message;
  ac.content.group_id = message.group_id;
  ac.content.epoch = message.epoch;
  // The sender and group fields come from the header and sender data, not from the plaintext.
  ac.content.sender.value = Sender::Member{sender.leaf_index};
  ac.content.authenticated_data = message.authenticated_data;
  tls::Allowance allowance(plaintext->size());
  tls::Reader r(*plaintext, allowance);
  auto read = read_private_content(r, message.content_type, ac.content, ac.auth);
  // The plaintext is wiped before the parse result is checked, so it is cleared whether reading
  // succeeded or not.
  secure_wipe(plaintext->data(), plaintext->size());
  ZOPIRU_TRY(read);
  return ac;
}

Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                               ByteView sender_data_secret) {
  // Sender data must be opened first because it names the leaf and generation of the content key.
  ZOPIRU_TRY_ASSIGN(SenderData sender, open_sender_data(message, sender_data_secret));
  return open_private(message, sender, tree);
}

}  // namespace mls
