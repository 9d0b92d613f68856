// The group settings of the MLS tests and benchmarks: those of a two-member conversation.
#pragma once

#include "mls/group_config.h"
#include "mls/key_package.h"

namespace group_testing {

// Everything encrypted and padded, late messages readable across a few epochs and far out of
// order, the tree in the Welcome.
inline mls::GroupConfig profile() {
  mls::GroupConfig c;
  c.outgoing = mls::GroupConfig::Outgoing::ciphertext;
  c.incoming = mls::GroupConfig::Incoming::ciphertext;
  c.padding_block = 64;
  c.past_epochs_kept = 5;
  c.resumption_psks_kept = 0;
  c.sender_ratchet = {1000, 5000};
  c.ratchet_tree_in_welcome = true;
  return c;
}

// Key packages that announce the last-resort extension, so that any of them may sit beside a
// last-resort one; `last_resort` marks the package itself.
inline mls::KeyPackageOptions key_package_options(bool last_resort) {
  mls::KeyPackageOptions options;
  options.capabilities.extensions = {mls::kLastResortExtension};
  options.last_resort = last_resort;
  return options;
}

}  // namespace group_testing
