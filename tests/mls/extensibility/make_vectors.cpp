// Writes key_packages.json: key packages of our own making that carry what other
// implementations put in theirs (GREASE values, extension types this layer does not know),
// with their private keys, and whether a receiver must take them. Run once; the file is kept.
#include <cstdio>
#include <vector>

#include <nlohmann/json.hpp>

#include "mls/key_package.h"
#include "mls/leaf_node.h"
#include "mls/primitives.h"

namespace {

mls::ExtensionType ext(uint16_t v) { return static_cast<mls::ExtensionType>(v); }

}  // namespace

int main() {
  auto made = mls::primitives::ed25519_generate();
  mls::SignatureKeyPair signer{std::move(made->private_key), std::move(made->public_key)};
  const mls::Credential vera{mls::Credential::Basic{{'v', 'e', 'r', 'a'}}};
  const mls::Bytes junk{0xde, 0xad, 0xbe, 0xef, 0x00};

  struct Vector {
    const char* name;
    bool accepted;
    mls::KeyPackageOptions options;
  };
  std::vector<Vector> vectors;

  mls::KeyPackageOptions grease;
  grease.capabilities.cipher_suites.push_back(static_cast<mls::CipherSuite>(0x0A0A));
  grease.capabilities.extensions = {mls::kLastResortExtension, ext(0x1A1A), ext(0x2A2A)};
  grease.capabilities.proposals = {static_cast<mls::ProposalType>(0x3A3A)};
  grease.capabilities.credentials = {mls::CredentialType::basic,
                                     static_cast<mls::CredentialType>(0x4A4A)};
  grease.leaf_extensions = {{ext(0x1A1A), junk}};
  grease.extensions = {{ext(0x2A2A), junk}};
  vectors.push_back({"GREASE in every list where the sender may put it", true, grease});

  mls::KeyPackageOptions unannounced;
  unannounced.extensions = {{ext(0xF0A1), junk}};
  vectors.push_back({"an unknown extension in the package only, not announced", true, unannounced});

  mls::KeyPackageOptions leaf_unannounced;
  leaf_unannounced.leaf_extensions = {{ext(0x5A5A), junk}};
  vectors.push_back({"a leaf extension its capabilities do not announce", false, leaf_unannounced});

  mls::KeyPackageOptions twice;
  twice.capabilities.extensions = {ext(0x2A2A)};
  twice.extensions = {{ext(0x2A2A), junk}, {ext(0x2A2A), {}}};
  vectors.push_back({"one extension type twice in the package", false, twice});

  nlohmann::json out = nlohmann::json::array();
  for (Vector& v : vectors) {
    // The lifetime is not what these vectors are about: their tests renew it (and the
    // signatures) around the day they run.
    auto bundle = mls::build_key_package(vera, signer, v.options);
    if (!bundle) return 1;
    out.push_back({{"name", v.name},
                   {"accepted", v.accepted},
                   {"key_package", mls::to_hex(*mls::tls::encode(bundle->key_package))},
                   {"init_private", mls::to_hex(bundle->init_private)},
                   {"encryption_private", mls::to_hex(bundle->encryption_private)},
                   {"signature_private", mls::to_hex(signer.private_key)}});
  }
  std::printf("%s\n", out.dump(1).c_str());
  return 0;
}
