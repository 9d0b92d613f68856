// What the MLS layer keeps between calls, and the one seam through which it keeps it: typed
// writes, reads and deletes of its records, by the key each record is found under. The layer
// never knows where they go; the application picks the storage (a database, memory, ...).
//
// The records: signature key pairs, under their public key; key packages' private bundles
// (the init key and the leaf's encryption key), under their KeyPackageRef; and group states
// (the own leaf's private keys among them), under their group id. A group is stored in two
// parts: the whole state, and its ratchets (the secret trees of the current and past epochs),
// which alone change with every message read or sent.
//
// The contract every storage keeps:
// - Each call is all or nothing: whatever happens to the process, a record is as before the
//   call or as after it; a group is never a mix of two states, nor a join half made.
// - What is read is a copy of what was written: changing one never changes the other.
// - Records hold private keys and secrets: whatever a storage keeps in memory is wiped when
//   released.
// - Absence is not a failure: reading an absent key pair or bundle answers nullopt, an absent
//   group NoSuchGroup, and deleting what is absent succeeds. A storage that fails, or holds a
//   record it cannot read back whole, answers StorageError.
#pragma once

#include <optional>

#include "mls/error.h"
#include "mls/group_state.h"
#include "mls/key_package.h"
#include "mls/signature_key.h"

namespace mls {

class Storage {
 public:
  virtual ~Storage() = default;

  // ---- Signature key pairs, under their public key ----

  // Writes (or replaces) the pair.
  virtual Result<void> write_signature_key_pair(const SignatureKeyPair& pair) = 0;
  // Fails with StorageError when what is stored under `public_key` is not a pair of that key.
  virtual Result<std::optional<SignatureKeyPair>> signature_key_pair(ByteView public_key) = 0;
  virtual Result<void> delete_signature_key_pair(ByteView public_key) = 0;

  // ---- Key-package private bundles, under their KeyPackageRef ----

  virtual Result<void> write_key_package_bundle(const KeyPackageBundle& bundle) = 0;
  // Fails with StorageError when what is stored under `ref` is not a bundle of that reference.
  virtual Result<std::optional<KeyPackageBundle>> key_package_bundle(ByteView ref) = 0;
  virtual Result<void> delete_key_package_bundle(ByteView ref) = 0;

  // ---- Group states, under their group id ----

  enum class GroupPart {
    whole,     // everything
    ratchets,  // only the secret trees: what reading or sending a message changes
  };
  // Writing the ratchets alone fails with NoSuchGroup when the group is not stored: they
  // would bring back half of a group deleted since it was loaded.
  virtual Result<void> write_group(const GroupState& state, GroupPart part) = 0;
  // A group joined from a Welcome, with the use of its key package: the bundle under
  // `key_package_ref` is deleted in the same step when `delete_bundle` is set. Checked in
  // that step: fails with InvalidWelcome when the group is stored already,
  // NoMatchingKeyPackage when a bundle to delete is gone (another Welcome used it).
  virtual Result<void> write_joined_group(const GroupState& state, ByteView key_package_ref,
                                          bool delete_bundle) = 0;
  // Fails with NoSuchGroup when nothing is stored for `group_id`, StorageError when the
  // storage fails or holds a state stored in part or under another id.
  virtual Result<GroupState> group(ByteView group_id) = 0;
  // Whether a group is stored under `group_id`, without reading it.
  virtual Result<bool> has_group(ByteView group_id) = 0;
  virtual Result<void> delete_group(ByteView group_id) = 0;

 protected:
  Storage() = default;
  Storage(const Storage&) = default;
  Storage& operator=(const Storage&) = default;
  Storage(Storage&&) = default;
  Storage& operator=(Storage&&) = default;
};

}  // namespace mls
