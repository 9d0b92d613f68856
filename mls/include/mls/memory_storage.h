// A storage that keeps the layer's records in the process's memory, for as long as it lives:
// for tests, tools and members that keep nothing on disk. It keeps the contract of Storage
// (mls/storage.h): each call all or nothing, copies in and out, secrets wiped when released.
// Not for use from two threads at once.
#pragma once

#include <map>
#include <utility>
#include <vector>

#include "mls/storage.h"

namespace mls {

class MemoryStorage final : public Storage {
 public:
  Result<void> write_signature_key_pair(const SignatureKeyPair& pair) override;
  Result<std::optional<SignatureKeyPair>> signature_key_pair(ByteView public_key) override;
  Result<void> delete_signature_key_pair(ByteView public_key) override;

  Result<void> write_key_package_bundle(const KeyPackageBundle& bundle) override;
  Result<std::optional<KeyPackageBundle>> key_package_bundle(ByteView ref) override;
  Result<void> delete_key_package_bundle(ByteView ref) override;

  Result<void> write_group(const GroupState& state, GroupPart part) override;
  Result<void> write_joined_group(const GroupState& state, ByteView key_package_ref,
                                  bool delete_bundle) override;
  Result<GroupState> group(ByteView group_id) override;
  Result<bool> has_group(ByteView group_id) override;
  Result<void> delete_group(ByteView group_id) override;

 private:
  // The secret trees of a state, kept apart as a database keeps them apart: what a ratchets
  // write changes, and nothing else.
  struct Ratchets {
    SecretTree current;
    std::vector<std::pair<uint64_t, SecretTree>> past;  // by past epoch, newest first
  };
  struct StoredGroup {
    GroupState state;  // without its secret trees, which `ratchets` holds
    Ratchets ratchets;
  };

  static Ratchets ratchets_of(const GroupState& state);
  // The copy keeps no secret tree, so that no stale ratchet secret (a key consumed since)
  // lingers in it.
  static StoredGroup stored(const GroupState& state);

  std::map<Bytes, SignatureKeyPair> signature_keys_;
  std::map<Bytes, KeyPackageBundle> bundles_;
  std::map<Bytes, StoredGroup> groups_;
};

}  // namespace mls
