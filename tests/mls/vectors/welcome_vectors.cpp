// The `welcome` kind: open a Welcome with the joiner's init key, verify its GroupInfo's
// signature and confirmation tag.
#include "mls/crypto.h"
#include "mls/key_package.h"
#include "mls/key_schedule.h"
#include "mls/welcome.h"
#include "group_vectors.h"

namespace vectors {

using mls::Bytes;

// Each ZOPIRU_TRY returns the first failure at once, so a case passes only when every step below
// holds; a field missing from the case makes `at` throw instead.
mls::Result<void> welcome_case(const Json& c) {
  ZOPIRU_TRY_ASSIGN(auto kp_msg, mls::tls::decode<mls::MLSMessage>(hex(c.at("key_package"))));
  ZOPIRU_TRY_ASSIGN(auto welcome_msg, mls::tls::decode<mls::MLSMessage>(hex(c.at("welcome"))));
  const auto* kp = std::get_if<mls::KeyPackage>(&kp_msg.body);
  const auto* welcome = std::get_if<mls::Welcome>(&welcome_msg.body);
  // Both inputs come wrapped in an MLSMessage, so a key package where a Welcome is expected, or
  // the reverse, fails here as a difference rather than being read as the wrong body.
  ZOPIRU_TRY(expect(kp != nullptr && welcome != nullptr, "wire formats"));

  // The Welcome indexes its encrypted group secrets by key package reference, so the joiner finds
  // its own entry through the reference computed from its key package.
  ZOPIRU_TRY_ASSIGN(Bytes ref, mls::key_package_ref(*kp));
  const auto* entry = mls::find_group_secrets(*welcome, ref);
  ZOPIRU_TRY(expect(entry != nullptr, "entry for the key package"));
  ZOPIRU_TRY_ASSIGN(auto secrets,
                    mls::open_group_secrets(*welcome, *entry, hex(c.at("init_priv"))));
  // The same empty second argument is given to epoch_secrets_from_joiner below, so both
  // derivations from the joiner secret use matching inputs.
  ZOPIRU_TRY_ASSIGN(auto welcome_secret, mls::make_welcome_secret(secrets.joiner_secret, {}));
  ZOPIRU_TRY_ASSIGN(auto info, mls::open_group_info(*welcome, welcome_secret));
  ZOPIRU_TRY(mls::verify_group_info(info, hex(c.at("signer_pub"))));

  // The epoch secrets are derived from the GroupContext's encoded bytes, not from the struct.
  ZOPIRU_TRY_ASSIGN(Bytes context, mls::tls::encode(info.group_context));
  ZOPIRU_TRY_ASSIGN(auto epoch, mls::epoch_secrets_from_joiner(secrets.joiner_secret, {}, context));
  // The tag proves the joiner reached the same confirmation key as the group, over the confirmed
  // transcript hash the GroupInfo carries.
  return expect(mls::verify_confirmation_tag(epoch.confirmation_key,
                                             info.group_context.confirmed_transcript_hash,
                                             info.confirmation_tag),
                "confirmation tag");
}

}  // namespace vectors
