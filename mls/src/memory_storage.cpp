/*
 * Keeps signature key pairs, key package bundles and group states in in-memory maps keyed by
 * copies of the byte keys. A group is stored in two parts: the state with its secret trees
 * emptied, and the ratchets. The ratchets hold the current secret tree and each past epoch's tree
 * tagged with its epoch number. write_group can replace either part alone, and group() joins the
 * two again, refusing a pair whose past epochs do not line up. Reads hand back copies, so changing
 * a returned value changes nothing stored.
 */
#include "mls/memory_storage.h"

namespace mls {
namespace {

// The maps are keyed by owned Bytes, so each lookup builds a copy of the view.
Bytes key_of(ByteView key) { return Bytes(key.begin(), key.end()); }

template <class Map>
auto find(Map& map, ByteView key) {
  return map.find(key_of(key));
}

}  // namespace

Result<void> MemoryStorage::write_signature_key_pair(const SignatureKeyPair& pair) {
  // Writing a pair for a public key that is already present replaces the stored pair.
  signature_keys_.insert_or_assign(pair.public_key, pair);
  return {};
}

Result<std::optional<SignatureKeyPair>> MemoryStorage::signature_key_pair(ByteView public_key) {
  auto it = find(signature_keys_, public_key);
  // An absent key is not an error: the call succeeds with an empty optional.
  if (it == signature_keys_.end()) return std::optional<SignatureKeyPair>();
  return std::optional<SignatureKeyPair>(it->second);
}

Result<void> MemoryStorage::delete_signature_key_pair(ByteView public_key) {
  // Deleting an absent key succeeds and changes nothing.
  signature_keys_.erase(key_of(public_key));
  return {};
}

Result<void> MemoryStorage::write_key_package_bundle(const KeyPackageBundle& bundle) {
  bundles_.insert_or_assign(bundle.ref, bundle);
  return {};
}

Result<std::optional<KeyPackageBundle>> MemoryStorage::key_package_bundle(ByteView ref) {
  auto it = find(bundles_, ref);
  if (it == bundles_.end()) return std::optional<KeyPackageBundle>();
  return std::optional<KeyPackageBundle>(it->second);
}

Result<void> MemoryStorage::delete_key_package_bundle(ByteView ref) {
  bundles_.erase(key_of(ref));
  return {};
}

MemoryStorage::Ratchets MemoryStorage::ratchets_of(const GroupState& state) {
  // Pairs each past epoch's secret tree with its epoch number, in the state's order. group()
  // checks both the count and that order when reading back.
  Ratchets out{state.secret_tree, {}};
  for (const PastEpoch& e : state.past_epochs) out.past.emplace_back(e.epoch, e.secret_tree);
  return out;
}

MemoryStorage::StoredGroup MemoryStorage::stored(const GroupState& state) {
  StoredGroup out{state, ratchets_of(state)};
  // The state part keeps no secret trees; they live only in the ratchets, so a ratchets-only write
  // never needs to touch the stored state.
  out.state.secret_tree = SecretTree();
  for (PastEpoch& e : out.state.past_epochs) e.secret_tree = SecretTree();
  return out;
}

Result<void> MemoryStorage::write_group(const GroupState& state, GroupPart part) {
  const Bytes& id = state.context.group_id;
  // A ratchets-only write needs the group to exist already, since there would be no state part to
  // pair the ratchets with.
  if (part == GroupPart::ratchets) {
    auto it = groups_.find(id);
    if (it == groups_.end()) return fail(ErrorKind::NoSuchGroup, "group " + to_hex(id));
    it->second.ratchets = ratchets_of(state);
    return {};
  }
  groups_.insert_or_assign(id, stored(state));
  return {};
}

Result<void> MemoryStorage::write_joined_group(const GroupState& state, ByteView key_package_ref,
                                               bool delete_bundle) {
  if (groups_.contains(state.context.group_id)) {
    return fail(ErrorKind::InvalidWelcome, "a group this member belongs to already");
  }
  // Checked before any change, so a failure leaves both the groups and the bundles as they were.
  if (delete_bundle && !bundles_.contains(key_of(key_package_ref))) {
    return fail(ErrorKind::NoMatchingKeyPackage, "the key package served another Welcome");
  }
  groups_.emplace(state.context.group_id, stored(state));
  // The bundle is erased only after the group has been stored. With delete_bundle false, the
  // bundle stays in storage.
  if (delete_bundle) bundles_.erase(key_of(key_package_ref));
  return {};
}

Result<GroupState> MemoryStorage::group(ByteView group_id) {
  auto it = find(groups_, group_id);
  if (it == groups_.end()) return fail(ErrorKind::NoSuchGroup, "group " + to_hex(group_id));
  const StoredGroup& stored = it->second;
  GroupState state = stored.state;
  state.secret_tree = stored.ratchets.current;
  // The ratchets hold the same past epochs, in the same order, as the state they were
  // written from; a state with others would pair secrets with the wrong epoch.
  if (stored.ratchets.past.size() != state.past_epochs.size()) {
    return fail(ErrorKind::StorageError, "malformed stored group ratchets (past epochs)");
  }
  for (size_t i = 0; i < state.past_epochs.size(); ++i) {
    const auto& [epoch, tree] = stored.ratchets.past[i];
    if (state.past_epochs[i].epoch != epoch) {
      return fail(ErrorKind::StorageError, "malformed stored group ratchets (past epochs)");
    }
    state.past_epochs[i].secret_tree = tree;
  }
  return state;
}

Result<bool> MemoryStorage::has_group(ByteView group_id) {
  return groups_.contains(key_of(group_id));
}

Result<void> MemoryStorage::delete_group(ByteView group_id) {
  groups_.erase(key_of(group_id));
  return {};
}

}  // namespace mls
