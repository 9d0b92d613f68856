#include "profile.h"

namespace zopiru::e2e {

mls::GroupConfig join_config() {
  mls::GroupConfig c;
  c.outgoing = mls::GroupConfig::Outgoing::ciphertext;
  c.incoming = mls::GroupConfig::Incoming::ciphertext;
  c.padding_block = 64;
  // Late messages stay readable across a few commits of the contact.
  c.past_epochs_kept = 5;
  c.resumption_psks_kept = 0;
  // Messages may be lost or arrive out of order on the way; a whole conversation's worth of
  // them is tolerated either way.
  c.sender_ratchet = {1000, 5000};
  // The contact learns the group from the Welcome alone.
  c.ratchet_tree_in_welcome = true;
  return c;
}

CreateConfig create_config() { return {join_config(), mls::GroupOptions{}}; }

mls::KeyPackageOptions key_package_options(bool last_resort) {
  mls::KeyPackageOptions options;
  options.capabilities.extensions = {mls::kLastResortExtension};
  options.last_resort = last_resort;
  return options;
}

}  // namespace zopiru::e2e
