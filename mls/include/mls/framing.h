// Message framing: signing a FramedContent into an AuthenticatedContent, and protecting it as
// a PublicMessage (membership tag) or a PrivateMessage (encrypted content and sender data),
// with the matching checks on the way in.
//
// The group layer owns the state these functions read: the epoch's encoded GroupContext, its
// membership key, sender-data secret and secret tree, and the members' signature keys. It
// also checks what only it can: that the group id and epoch are its own and that a sender's
// leaf is occupied. Unprotecting never verifies the signature, since the key depends on the
// sender the message names: call `verify_content` with that member's key.
#pragma once

#include <cstddef>

#include "mls/error.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"

namespace mls {

// Signs `content` for sending as `wire_format`. `group_context` is the encoded GroupContext of
// the content's epoch (covered by the signature of members and new-member commits). For a
// commit the confirmation tag is left for the caller to set: it depends on the signature.
// A sender that keeps its key taken signs each message for one scalar multiplication less.
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView group_context,
                                          const primitives::Ed25519Key& signer);
Result<AuthenticatedContent> sign_content(WireFormat wire_format, FramedContent content,
                                          ByteView group_context,
                                          ByteView signature_private_key);

// Fails with InvalidSignature unless the signature verifies with `signature_public_key`.
Result<void> verify_content(const AuthenticatedContent& content, ByteView group_context,
                            ByteView signature_public_key);

// A PublicMessage of `content` (wire format mls_public_message), with the membership tag of a
// member sender. Application data is refused (InvalidValue): it must be encrypted.
Result<PublicMessage> protect_public(AuthenticatedContent content, ByteView group_context,
                                     ByteView membership_key);
// The content of a PublicMessage after its membership tag is checked (InvalidMac when it does
// not verify). Application data is refused (InvalidValue).
Result<AuthenticatedContent> unprotect_public(PublicMessage message, ByteView group_context,
                                              ByteView membership_key);

// A PrivateMessage of a member's content (wire format mls_private_message), encrypted with the
// next key of the sender's ratchet. With `padding_block` > 0 the content is padded with zero
// bytes so that the ciphertext, AEAD tag included, is a whole multiple of it.
Result<PrivateMessage> protect_private(const AuthenticatedContent& content, SecretTree& tree,
                                       ByteView sender_data_secret, size_t padding_block);

// The AEAD key and nonce that protect a PrivateMessage's sender data, derived from the
// sender-data secret and the first Nh bytes of the content ciphertext.
Result<AeadKeyNonce> sender_data_key_nonce(ByteView sender_data_secret, ByteView ciphertext);

// The first step of unprotecting: who sent the message and with which generation. Fails with
// DecryptionFailed when the sender data does not authenticate.
Result<SenderData> open_sender_data(const PrivateMessage& message, ByteView sender_data_secret);

// The second step: the content, decrypted with the sender's ratchet key (consumed on success,
// kept for a later try when the ciphertext does not authenticate). Fails with InvalidValue for
// a sender outside the tree, an unknown content type or non-zero padding, with the secret
// tree's errors for an unavailable generation, DecryptionFailed when the ciphertext does not
// authenticate, and codec errors for malformed content.
Result<AuthenticatedContent> open_private(const PrivateMessage& message,
                                          const SenderData& sender, SecretTree& tree);

// Both steps.
Result<AuthenticatedContent> unprotect_private(const PrivateMessage& message, SecretTree& tree,
                                               ByteView sender_data_secret);

}  // namespace mls
