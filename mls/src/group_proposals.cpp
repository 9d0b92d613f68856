// Proposal lists of regular commits: what makes one invalid, and applying one to the next
// epoch's tree and context. PSK ids and their secrets.
#include <algorithm>
#include <set>
#include <string>

#include "group_internal.h"
#include "mls/crypto.h"
#include "mls/leaf_node.h"

namespace mls::group_detail {
namespace {

// Every failure of a proposal list reported by this file is InvalidProposal, except ReInit
// (Unsupported) and failures from the checks it calls.
Unexpected<Error> invalid(std::string why) {
  return fail(ErrorKind::InvalidProposal, std::move(why));
}

std::string leaf_name(uint32_t leaf) { return "leaf " + std::to_string(leaf); }

// Types this layer applies; ReInit and ExternalInit never come in a regular commit here.
Result<void> check_type(const Proposal& p) {
  // Only the five listed types pass. ReInit fails with Unsupported, while ExternalInit and unknown
  // types fail as invalid.
  switch (p.proposal_type()) {
    case ProposalType::add:
    case ProposalType::update:
    case ProposalType::remove:
    case ProposalType::psk:
    case ProposalType::group_context_extensions: return {};
    case ProposalType::reinit: return fail(ErrorKind::Unsupported, "re-initialisation");
    case ProposalType::external_init: return invalid("ExternalInit outside an external commit");
    default: return invalid("unknown proposal type");
  }
}

Result<void> check_no_duplicate_extensions(const std::vector<Extension>& extensions) {
  // The type of the extension found twice is reported as its number.
  if (const Extension* twice = repeated_extension(extensions)) {
    return invalid("extension " + std::to_string(static_cast<uint16_t>(twice->extension_type)) +
                   " listed twice");
  }
  return {};
}

// Every member supports the group's extensions and meets its required capabilities.
Result<void> check_members_support(const RatchetTree& tree, const GroupContext& context,
                                   const LifetimeRule& lifetime) {
  // The first loop checks only that each member's capabilities cover the context's extensions, and
  // stops at the first member that fails. The full leaf check in the second loop runs only when
  // required_capabilities is present. It uses the maximum lifetime and no clock.
  for (const Member& m : tree.members()) {
    if (auto ok = check_extensions_supported(m.leaf->capabilities, context.extensions); !ok) {
      return invalid(leaf_name(m.index) + " lacks " + ok.error().details);
    }
  }
  if (find_extension(context.extensions, ExtensionType::required_capabilities) != nullptr) {
    for (const Member& m : tree.members()) {
      ZOPIRU_TRY(verify_leaf_node(*m.leaf, m.index, context, {lifetime.max_total, std::nullopt}));
    }
  }
  return {};
}

Result<void> check_key_package(const KeyPackage& kp, const GroupContext& context,
                               const LifetimeRule& lifetime) {
  // The version and suite must match the group's. The time, if there is one, comes from the rule's
  // `now`, so a rule built without a clock checks no time.
  KeyPackageCheck check;
  check.version = context.version;
  check.cipher_suite = context.cipher_suite;
  check.now = lifetime.now;
  check.max_lifetime = lifetime.max_total;
  return validate_key_package(kp, check);
}

}  // namespace

bool AppliedProposals::removes(uint32_t leaf) const {
  // Linear search over the leaves in the order their Removes were applied.
  return std::find(removed.begin(), removed.end(), leaf) != removed.end();
}

// The first pass only checks the combination of proposals, so a structural error fails before
// `tree` or `context` change. The later passes apply the list in a fixed order:
// GroupContextExtensions, Updates, Removes, then Adds and PSKs in list order. A failure in those
// passes can leave `tree` and `context` partly changed.
Result<AppliedProposals> apply_proposals(std::span<const ListedProposal> list,
                                         uint32_t committer, RatchetTree& tree,
                                         GroupContext& context, const LifetimeRule& lifetime) {
  AppliedProposals out;
  // An empty commit needs a path. Update, Remove and GroupContextExtensions also require one,
  // while Adds and PSKs alone do not. For example, {Add, PSK} gives false and {Add, Remove} gives
  // true.
  out.path_required = list.empty();
  const GroupContextExtensions* gce = nullptr;
  // Updates and Removes share one set of leaves. An Update from leaf 3 and a Remove of leaf 3 both
  // insert 3, so the second of them fails.
  std::set<uint32_t> touched;  // leaves an Update or Remove applies to
  std::set<Bytes> added_keys;
  for (const ListedProposal& p : list) {
    ZOPIRU_TRY(check_type(p.proposal));
    switch (p.proposal.proposal_type()) {
      case ProposalType::update:
        if (p.sender == committer) return invalid("the committer's own Update");
        [[fallthrough]];
      case ProposalType::remove: {
        uint32_t leaf = p.sender;
        // Only a Remove replaces the leaf. An Update falls through with `leaf` still its sender.
        if (const auto* r = std::get_if<Remove>(&p.proposal.value)) {
          leaf = r->removed;
          if (leaf == committer) return invalid("a Remove of the committer");
          if (tree.leaf(leaf) == nullptr) return invalid("a Remove of blank " + leaf_name(leaf));
        }
        if (!touched.insert(leaf).second) {
          return invalid("two Updates or Removes for " + leaf_name(leaf));
        }
        out.path_required = true;
        break;
      }
      case ProposalType::group_context_extensions:
        if (gce != nullptr) return invalid("two GroupContextExtensions");
        gce = &std::get<GroupContextExtensions>(p.proposal.value);
        out.path_required = true;
        break;
      case ProposalType::add: {
        const KeyPackage& kp = std::get<Add>(p.proposal.value).key_package;
        // Only Adds within this list are compared, by their leaves' signature keys.
        if (!added_keys.insert(kp.leaf_node.signature_key).second) {
          return invalid("two Adds of one client");
        }
        break;
      }
      default: break;
    }
  }

  // The new extensions go in first, so the Updates and Adds below are checked against the context
  // they will live in.
  if (gce != nullptr) {
    ZOPIRU_TRY(check_no_duplicate_extensions(gce->extensions));
    context.extensions = gce->extensions;
  }
  for (const ListedProposal& p : list) {
    if (const auto* u = std::get_if<Update>(&p.proposal.value)) {
      // Each Update is checked with an empty lifetime rule before it replaces its sender's leaf.
      ZOPIRU_TRY(tree.check_leaf(u->leaf_node, p.sender, LeafNodeSource::update, context, {}));
      tree.update_leaf(p.sender, u->leaf_node);
    }
  }
  bool removed_any = false;
  // Every Update is applied before any Remove, and the tree is truncated once, after all Removes
  // and before any Add.
  for (const ListedProposal& p : list) {
    if (const auto* r = std::get_if<Remove>(&p.proposal.value)) {
      tree.blank_leaf(r->removed);
      out.removed.push_back(r->removed);
      removed_any = true;
    }
  }
  if (removed_any) tree.truncate();
  for (const ListedProposal& p : list) {
    // Adds and PSKs share one pass, so both keep list order. `added` points into `list`, so it is
    // valid only while the list lives.
    if (const auto* a = std::get_if<Add>(&p.proposal.value)) {
      // The key package is checked before the leaf is added. The leaf check runs after the add
      // because it needs the leaf's new index and the tree holding it.
      ZOPIRU_TRY(check_key_package(a->key_package, context, lifetime));
      if (auto ok = check_extensions_supported(a->key_package.leaf_node.capabilities,
                                               context.extensions);
          !ok) {
        return invalid("a new member lacks " + ok.error().details);
      }
      ZOPIRU_TRY_ASSIGN(uint32_t leaf, tree.add_leaf(a->key_package.leaf_node));
      ZOPIRU_TRY(tree.check_leaf(a->key_package.leaf_node, leaf, LeafNodeSource::key_package,
                                 context, lifetime));
      out.added_leaves.push_back(leaf);
      out.added.push_back(&a->key_package);
    }
    if (const auto* psk = std::get_if<PreSharedKey>(&p.proposal.value)) {
      out.psks.push_back(psk->psk);
    }
  }
  // The PSK ids are checked as a whole list, so a PSK named by two proposals fails here.
  ZOPIRU_TRY(check_psk_ids(out.psks));
  // Support is rechecked only when the extensions changed. This runs after the Removes and Adds,
  // so it covers the final membership.
  if (gce != nullptr) ZOPIRU_TRY(check_members_support(tree, context, lifetime));
  return out;
}

// Only the checks one proposal can pass alone against the current state: an Update's leaf, an
// Add's key package with the maximum lifetime and no clock, a Remove's target leaf, and a PSK id
// by itself. Rules about the committer and about duplicates wait for apply_proposals.
Result<void> check_received_proposal(const Proposal& proposal, uint32_t sender,
                                     const GroupState& state) {
  ZOPIRU_TRY(check_type(proposal));
  if (const auto* u = std::get_if<Update>(&proposal.value)) {
    return state.tree.check_leaf(u->leaf_node, sender, LeafNodeSource::update, state.context,
                                 {});
  }
  if (const auto* a = std::get_if<Add>(&proposal.value)) {
    return check_key_package(a->key_package, state.context,
                             {state.config.max_leaf_lifetime, std::nullopt});
  }
  if (const auto* r = std::get_if<Remove>(&proposal.value)) {
    if (state.tree.leaf(r->removed) == nullptr) {
      return invalid("a Remove of blank " + leaf_name(r->removed));
    }
  }
  if (const auto* psk = std::get_if<PreSharedKey>(&proposal.value)) {
    return check_psk_ids(std::span(&psk->psk, 1));
  }
  return {};
}

Result<void> check_psk_ids(std::span<const PreSharedKeyID> ids) {
  // Each id is compared with all the ids before it, so the check takes quadratic time. A nonce
  // must be exactly kHashLength bytes, and a resumption PSK must have the application usage.
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i].psk_nonce.size() != kHashLength) return invalid("PSK nonce of the wrong size");
    if (const auto* r = std::get_if<PreSharedKeyID::Resumption>(&ids[i].value)) {
      if (r->usage != ResumptionPSKUsage::application) {
        return fail(ErrorKind::Unsupported, "resumption PSK for a re-initialisation or branch");
      }
    }
    for (size_t j = 0; j < i; ++j) {
      if (ids[j] == ids[i]) return invalid("one PSK named twice");
    }
  }
  return {};
}

// Ids are resolved in order, and the first one not found fails the whole call. An external id
// needs a lookup, and an empty lookup finds nothing. A resumption id is found only for this group.
// The current epoch uses state->resumption_psk, and past epochs use resumption_psks; when more
// than one matches, the last match wins. For example, with current epoch 7, an id for epoch 5 is
// taken from the list. The secret is combined in the order of the ids.
Result<SecretBytes> psk_secret(std::span<const PreSharedKeyID> ids, const GroupState* state,
                               const PskLookup& lookup) {
  std::vector<PskWithId> psks;
  for (const PreSharedKeyID& id : ids) {
    std::optional<SecretBytes> psk;
    if (const auto* e = std::get_if<PreSharedKeyID::External>(&id.value)) {
      if (lookup) psk = lookup(e->psk_id);
    } else {
      const auto& r = std::get<PreSharedKeyID::Resumption>(id.value);
      if (state != nullptr && r.psk_group_id == state->context.group_id) {
        if (r.psk_epoch == state->context.epoch) psk = state->resumption_psk;
        for (const auto& [epoch, secret] : state->resumption_psks) {
          if (epoch == r.psk_epoch) psk = secret;
        }
      }
    }
    if (!psk) return fail(ErrorKind::MissingPsk, "a PSK named by the commit is not held");
    psks.push_back({id, std::move(*psk)});
  }
  return make_psk_secret(psks);
}

}  // namespace mls::group_detail
