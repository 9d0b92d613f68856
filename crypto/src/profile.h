// The one MLS profile the engine speaks: cipher suite 1 and MLS 1.0, basic credentials named
// after the user, and one set of group settings for the side that creates a session and the
// side that joins it. Every group and key package of the engine is made from these values;
// tests and benchmarks that stand in for the engine take them from here too.
#pragma once

#include "mls/group.h"
#include "mls/group_config.h"
#include "mls/key_package.h"

namespace zopiru::e2e {

inline constexpr mls::CipherSuite kCipherSuite =
    mls::CipherSuite::MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519;

// What the creator of a session fixes: the group's settings and its own leaf (the layer's
// default capabilities and lifetime, no extensions).
struct CreateConfig {
  mls::GroupConfig group;
  mls::GroupOptions leaf;
};

CreateConfig create_config();
// The same settings, for the member who joins from a Welcome.
mls::GroupConfig join_config();

// Every key package announces the last-resort extension, so that any of them may sit beside
// a last-resort one; `last_resort` marks the package itself.
mls::KeyPackageOptions key_package_options(bool last_resort);

}  // namespace zopiru::e2e
