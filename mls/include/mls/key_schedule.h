// The key schedule: from the previous epoch's init secret, the commit secret, the PSK secret
// and the new GroupContext to every secret of the new epoch; the Welcome key, the exporter,
// the confirmation tag, the transcript hashes and the PSK secret.
//
// GroupContexts are passed encoded: a group encodes its context once per epoch and every
// derivation reuses those bytes. An empty commit secret or PSK secret stands for the all-zero
// secret (a commit without a path, an epoch without PSKs).
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "mls/error.h"
#include "mls/messages.h"
#include "mls/primitives.h"

namespace mls {

// The secrets of one epoch. `init_secret` is the one this epoch hands to the next.
struct EpochSecrets {
  SecretBytes joiner_secret;
  SecretBytes welcome_secret;
  SecretBytes epoch_secret;
  SecretBytes sender_data_secret;
  SecretBytes encryption_secret;
  SecretBytes exporter_secret;
  SecretBytes external_secret;
  SecretBytes confirmation_key;
  SecretBytes membership_key;
  SecretBytes resumption_psk;
  SecretBytes epoch_authenticator;
  SecretBytes init_secret;
};

// ExpandWithLabel(Extract(init_secret, commit_secret), "joiner", group_context, Nh).
Result<SecretBytes> make_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                       ByteView group_context);

// Everything from the joiner secret on, as a member joining from a Welcome derives it.
Result<EpochSecrets> epoch_secrets_from_joiner(SecretBytes joiner_secret, ByteView psk_secret,
                                               ByteView group_context);

// A whole epoch change, as a member processing a commit derives it.
Result<EpochSecrets> next_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                        ByteView psk_secret, ByteView group_context);

struct AeadKeyNonce {
  SecretBytes key;
  SecretBytes nonce;
};

// The key and nonce that encrypt a Welcome's GroupInfo.
Result<AeadKeyNonce> welcome_key_nonce(ByteView welcome_secret);

// MLS-Exporter(label, context, length) over an epoch's exporter secret.
Result<SecretBytes> export_secret(ByteView exporter_secret, std::string_view label,
                                  ByteView context, uint16_t length);

// The HPKE key pair of the epoch whose private half the whole group holds.
Result<primitives::KeyPair> external_key_pair(ByteView external_secret);

// MAC(confirmation_key, confirmed_transcript_hash), and its check in constant time.
Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash);
bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag);

// Hash(interim_before || ConfirmedTranscriptHashInput) of an AuthenticatedContent carrying a
// commit. Fails with InvalidValue for content that is not a commit.
Result<Bytes> make_confirmed_transcript_hash(ByteView interim_before,
                                             const AuthenticatedContent& commit);
// Hash(confirmed || InterimTranscriptHashInput{confirmation_tag}).
Result<Bytes> make_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag);

struct PskWithId {
  PreSharedKeyID id;
  SecretBytes psk;
};

// The chained extraction of a list of PSKs, in order; the all-zero secret for none. More
// than 65535 PSKs cannot be labelled and fail with InvalidValue.
Result<SecretBytes> make_psk_secret(std::span<const PskWithId> psks);

}  // namespace mls
