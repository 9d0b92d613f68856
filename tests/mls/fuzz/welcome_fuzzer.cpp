// Welcome processing under libFuzzer: each input is taken as an MLSMessage and, when it holds a
// Welcome, staged against a storage that holds the private bundles of every passive-client
// vector's key package (so that the seeds, those vectors' Welcomes, open and reach the
// GroupInfo and tree checks). Nothing is joined: the storage stays as set up.
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "mls/group.h"
#include "mls/memory_storage.h"

namespace {

struct Setup {
  Setup() {
    for (const char* kind : {"passive-client-welcome", "passive-client-handling-commit"}) {
      std::ifstream in(std::string(ZOPIRU_VECTOR_DATA) + "/" + kind + ".json");
      for (const auto& c : nlohmann::json::parse(in)) {
        auto message = mls::tls::decode<mls::MLSMessage>(hex(c["key_package"]));
        mls::KeyPackageBundle bundle{std::get<mls::KeyPackage>(message->body), {},
                                     mls::to_secret(hex(c["init_priv"])),
                                     mls::to_secret(hex(c["encryption_priv"]))};
        bundle.ref = *mls::key_package_ref(bundle.key_package);
        if (!storage.write_key_package_bundle(bundle)) __builtin_trap();
        for (const auto& p : c["external_psks"]) psks[hex(p["psk_id"])] = hex(p["psk"]);
      }
    }
    config.incoming = mls::GroupConfig::Incoming::any;
    // The vectors' key packages never expire.
    config.max_leaf_lifetime = UINT64_MAX;
  }

  static mls::Bytes hex(const nlohmann::json& j) { return *mls::from_hex(j.get<std::string>()); }

  mls::MemoryStorage storage;
  mls::GroupConfig config;
  std::map<mls::Bytes, mls::Bytes> psks;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup setup;
  auto message = mls::tls::decode<mls::MLSMessage>(mls::ByteView(data, size));
  if (!message) return 0;
  const auto* welcome = std::get_if<mls::Welcome>(&message->body);
  if (welcome == nullptr) return 0;
  mls::PskLookup lookup = [](mls::ByteView id) -> std::optional<mls::SecretBytes> {
    auto it = setup.psks.find(mls::Bytes(id.begin(), id.end()));
    if (it == setup.psks.end()) return std::nullopt;
    return mls::to_secret(it->second);
  };
  auto staged = mls::Group::stage_welcome(setup.storage, setup.config, *welcome, {}, lookup);
  if (staged) {
    // A staged Welcome is a group whose tree and secrets passed every check.
    if (staged->members().empty()) __builtin_trap();
  }
  return 0;
}
