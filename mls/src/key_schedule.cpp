/*
 * Derives one epoch's secrets from the previous init secret, the commit secret and the PSK secret.
 * It also builds the values that hang off those secrets: the Welcome key and nonce, exported
 * secrets, the external key pair, confirmation tags and the two transcript hashes.
 * next_epoch_secrets runs the two halves in order, make_joiner_secret and then
 * epoch_secrets_from_joiner. The second half can also be called on its own with a joiner secret
 * obtained elsewhere. An empty commit or PSK secret is replaced by a run of zero bytes of hash
 * length before extraction.
 */
#include "mls/key_schedule.h"

#include "mls/crypto.h"
#include "mls/hpke.h"

namespace mls {
namespace {

// Built once on first use and shared by every caller. It stands in for an empty commit or PSK
// secret and is the starting value of the PSK chain.
const SecretBytes& zero_secret() {
  static const SecretBytes zero(kHashLength, 0);
  return zero;
}

}  // namespace

Result<SecretBytes> make_joiner_secret(ByteView init_secret, ByteView commit_secret,
                                       ByteView group_context) {
  SecretBytes prk = extract(init_secret, commit_secret.empty() ? zero_secret() : commit_secret);
  return expand_with_label(prk, "joiner", group_context, kHashLength);
}

Result<EpochSecrets> epoch_secrets_from_joiner(SecretBytes joiner_secret, ByteView psk_secret,
                                               ByteView group_context) {
  EpochSecrets s;
  // Extracted before joiner_secret is moved into s below, because after the move the argument
  // would be empty.
  SecretBytes member_prk = extract(joiner_secret, psk_secret.empty() ? zero_secret() : psk_secret);
  s.joiner_secret = std::move(joiner_secret);
  ZOPIRU_TRY_ASSIGN(s.welcome_secret, derive_secret(member_prk, "welcome"));
  ZOPIRU_TRY_ASSIGN(s.epoch_secret,
                    expand_with_label(member_prk, "epoch", group_context, kHashLength));
  // Every secret in this table is derived from epoch_secret under its own label, so the loop must
  // run after epoch_secret is set. A failing derivation returns at once and discards s.
  struct {
    const char* label;
    SecretBytes* out;
  } derived[] = {
      {"sender data", &s.sender_data_secret}, {"encryption", &s.encryption_secret},
      {"exporter", &s.exporter_secret},       {"external", &s.external_secret},
      {"confirm", &s.confirmation_key},       {"membership", &s.membership_key},
      {"resumption", &s.resumption_psk},      {"authentication", &s.epoch_authenticator},
      {"init", &s.init_secret},
  };
  for (auto& d : derived) {
    ZOPIRU_TRY_ASSIGN(*d.out, derive_secret(s.epoch_secret, d.label));
  }
  return s;
}

Result<EpochSecrets> next_epoch_secrets(ByteView init_secret, ByteView commit_secret,
                                        ByteView psk_secret, ByteView group_context) {
  ZOPIRU_TRY_ASSIGN(SecretBytes joiner,
                    make_joiner_secret(init_secret, commit_secret, group_context));
  return epoch_secrets_from_joiner(std::move(joiner), psk_secret, group_context);
}

Result<AeadKeyNonce> welcome_key_nonce(ByteView welcome_secret) {
  AeadKeyNonce out;
  ZOPIRU_TRY_ASSIGN(out.key, expand_with_label(welcome_secret, "key", {}, kAeadKeyLength));
  ZOPIRU_TRY_ASSIGN(out.nonce, expand_with_label(welcome_secret, "nonce", {}, kAeadNonceLength));
  return out;
}

Result<SecretBytes> export_secret(ByteView exporter_secret, std::string_view label,
                                  ByteView context, uint16_t length) {
  // The label is bound first through derive_secret. The context enters only as its hash, so a
  // context of any length gives a fixed-size input to the final expansion.
  ZOPIRU_TRY_ASSIGN(SecretBytes labelled, derive_secret(exporter_secret, label));
  return expand_with_label(labelled, "exported", hash(context), length);
}

Result<primitives::KeyPair> external_key_pair(ByteView external_secret) {
  return hpke::derive_key_pair(external_secret);
}

Bytes make_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash) {
  return mac(confirmation_key, confirmed_transcript_hash);
}

bool verify_confirmation_tag(ByteView confirmation_key, ByteView confirmed_transcript_hash,
                             ByteView tag) {
  // Recomputes the tag from the key and the transcript hash and compares it with the received tag
  // through ct_equal.
  return ct_equal(make_confirmation_tag(confirmation_key, confirmed_transcript_hash), tag);
}

Result<Bytes> make_confirmed_transcript_hash(ByteView interim_before,
                                             const AuthenticatedContent& commit) {
  // Any content type other than commit is refused before anything is hashed.
  if (commit.content.content_type() != ContentType::commit) {
    return fail(ErrorKind::InvalidValue, "transcript hashes cover commits only");
  }
  // The hash covers the previous interim hash followed by the encoded wire format, content and
  // signature, so each confirmed hash chains onto the one before it.
  Bytes input(interim_before.begin(), interim_before.end());
  // The input struct copies the content; a commit is hashed once per epoch, so the copy is
  // not worth a view type.
  ZOPIRU_TRY(tls::encode_to(input, ConfirmedTranscriptHashInput{commit.wire_format, commit.content,
                                                                commit.auth.signature}));
  return hash(input);
}

Result<Bytes> make_interim_transcript_hash(ByteView confirmed, ByteView confirmation_tag) {
  // The same chaining again: the confirmed hash followed by the encoded confirmation tag.
  Bytes input(confirmed.begin(), confirmed.end());
  ZOPIRU_TRY(tls::encode_to(input, InterimTranscriptHashInput{to_public(confirmation_tag)}));
  return hash(input);
}

Result<SecretBytes> make_psk_secret(std::span<const PskWithId> psks) {
  // The index and the count are carried as 16-bit values in each label, so a longer list cannot be
  // labelled.
  if (psks.size() > UINT16_MAX) return fail(ErrorKind::InvalidValue, "too many PSKs");
  // An empty list returns the zero secret unchanged. With two PSKs the chain runs zero, then
  // extract(input0, zero), then extract(input1, previous), so reordering the list changes the
  // result.
  SecretBytes secret = zero_secret();
  auto count = static_cast<uint16_t>(psks.size());
  for (uint16_t i = 0; i < count; ++i) {
    SecretBytes extracted = extract(zero_secret(), psks[i].psk);
    ZOPIRU_TRY_ASSIGN(Bytes label, tls::encode(PSKLabel{psks[i].id, i, count}));
    ZOPIRU_TRY_ASSIGN(SecretBytes input,
                      expand_with_label(extracted, "derived psk", label, kHashLength));
    secret = extract(input, secret);
  }
  return secret;
}

}  // namespace mls
