// The rules a leaf and a received tree must follow before the group trusts them.
#include <algorithm>
#include <string>

#include "mls/crypto.h"
#include "mls/leaf_node.h"
#include "mls/ratchet_tree.h"

namespace mls {
namespace tm = tree_math;

namespace {

// Types every client implements; a leaf never lists them.
bool is_default(ExtensionType t) { return is_default_extension(t); }
bool is_default(ProposalType t) {
  // Proposal types 1 to 7 count as implemented by every client.
  return static_cast<uint16_t>(t) >= 1 && static_cast<uint16_t>(t) <= 7;
}

template <class T>
bool lists(const std::vector<T>& list, T value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

std::string at_leaf(LeafIndex l) { return "leaf " + std::to_string(l); }

// Decodes the first required_capabilities extension. It returns an empty optional when there is
// none and fails if that extension does not decode.
Result<std::optional<RequiredCapabilities>> required_capabilities(const GroupContext& context) {
  for (const Extension& e : context.extensions) {
    if (e.extension_type != ExtensionType::required_capabilities) continue;
    auto required = tls::decode<RequiredCapabilities>(e.extension_data);
    if (!required) {
      return fail(ErrorKind::InvalidValue,
                  "required_capabilities extension: " + required.error().to_string());
    }
    return std::optional<RequiredCapabilities>(std::move(*required));
  }
  return std::optional<RequiredCapabilities>();
}

Result<void> check_required(const LeafNode& leaf, LeafIndex l, const RequiredCapabilities& req) {
  const Capabilities& caps = leaf.capabilities;
  for (ExtensionType t : req.extension_types) {
    if (!is_default(t) && !lists(caps.extensions, t)) {
      return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " lacks required extension type " +
                                                  std::to_string(static_cast<uint16_t>(t)));
    }
  }
  for (ProposalType t : req.proposal_types) {
    if (!is_default(t) && !lists(caps.proposals, t)) {
      return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " lacks required proposal type " +
                                                  std::to_string(static_cast<uint16_t>(t)));
    }
  }
  for (CredentialType t : req.credential_types) {
    // Credential types have no default exemption; each required one must be listed.
    if (!lists(caps.credentials, t)) {
      return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " lacks required credential type " +
                                                  std::to_string(static_cast<uint16_t>(t)));
    }
  }
  return {};
}

Result<void> check_lifetime(const Lifetime& t, LeafIndex l, const LifetimeRule& rule) {
  if (t.not_after < t.not_before) {
    return fail(ErrorKind::InvalidLeafNode,
                at_leaf(l) + " has a lifetime that ends before it begins");
  }
  // The check above makes this difference non-negative.
  if (t.not_after - t.not_before > rule.max_total) {
    return fail(ErrorKind::InvalidLeafNode,
                at_leaf(l) + " has a lifetime of " + std::to_string(t.not_after - t.not_before) +
                    " s, longer than the " + std::to_string(rule.max_total) + " accepted");
  }
  // With no current time given, only the lifetime's shape and length are checked.
  if (rule.now && (*rule.now < t.not_before || *rule.now > t.not_after)) {
    return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " is outside its lifetime");
  }
  return {};
}

Result<void> check_leaf_with(const LeafNode& leaf, LeafIndex l, const GroupContext& context,
                             const std::optional<RequiredCapabilities>& required,
                             const LifetimeRule& lifetime) {
  // The signed content depends on the group id and the leaf index.
  ZOPIRU_TRY_ASSIGN(Bytes tbs, leaf_node_tbs(leaf, context.group_id, l));
  // The signature is checked before any of the leaf's contents are inspected.
  if (!verify_with_label(leaf.signature_key, "LeafNodeTBS", tbs, leaf.signature)) {
    return fail(ErrorKind::InvalidSignature, at_leaf(l));
  }
  const Capabilities& caps = leaf.capabilities;
  if (!lists(caps.credentials, leaf.credential.credential_type())) {
    return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " does not list its credential type");
  }
  for (const Extension& e : leaf.extensions) {
    if (!is_default(e.extension_type) && !lists(caps.extensions, e.extension_type)) {
      return fail(ErrorKind::InvalidLeafNode,
                  at_leaf(l) + " does not list its extension type " +
                      std::to_string(static_cast<uint16_t>(e.extension_type)));
    }
  }
  if (const Extension* twice = repeated_extension(leaf.extensions)) {
    return fail(ErrorKind::InvalidLeafNode,
                at_leaf(l) + " lists extension type " +
                    std::to_string(static_cast<uint16_t>(twice->extension_type)) + " twice");
  }
  if (required) ZOPIRU_TRY(check_required(leaf, l, *required));
  // Only leaves that came from a key package carry a lifetime to check.
  if (const auto* kp = std::get_if<LeafNode::KeyPackageSource>(&leaf.source)) {
    ZOPIRU_TRY(check_lifetime(kp->lifetime, l, lifetime));
  }
  return {};
}

// Whether two leaves can sit in one group: each supports the other's credential type.
Result<void> check_credentials_between(const LeafNode& a, LeafIndex la, const LeafNode& b,
                                       LeafIndex lb) {
  // The check runs in both directions, since either leaf may lack the other's type.
  if (!lists(b.capabilities.credentials, a.credential.credential_type()) ||
      !lists(a.capabilities.credentials, b.credential.credential_type())) {
    return fail(ErrorKind::InvalidLeafNode,
                at_leaf(la) + " and " + at_leaf(lb) + " do not support each other's credentials");
  }
  return {};
}

// Fails when two entries of `keys` (key, node) are equal.
Result<void> check_unique(std::vector<std::pair<ByteView, NodeIndex>> keys, const char* what) {
  // Sorting by key bytes puts equal keys next to each other, so one pass over neighbours finds any
  // repeat.
  std::ranges::sort(keys, [](const auto& a, const auto& b) {
    return std::ranges::lexicographical_compare(a.first, b.first);
  });
  for (size_t i = 1; i < keys.size(); ++i) {
    if (std::ranges::equal(keys[i - 1].first, keys[i].first)) {
      return fail(ErrorKind::InvalidTree, std::string(what) + " of node " +
                                              std::to_string(keys[i].second) + " repeats node " +
                                              std::to_string(keys[i - 1].second));
    }
  }
  return {};
}

}  // namespace

Result<void> verify_leaf_node(const LeafNode& leaf, LeafIndex l, const GroupContext& context,
                              const LifetimeRule& lifetime) {
  // `validate` parses the requirements once and reuses them for every member; this path parses
  // them on each call.
  ZOPIRU_TRY_ASSIGN(auto required, required_capabilities(context));
  return check_leaf_with(leaf, l, context, required, lifetime);
}

Result<void> RatchetTree::check_leaf(const LeafNode& leaf, LeafIndex l, LeafNodeSource source,
                                     const GroupContext& context,
                                     const LifetimeRule& lifetime) const {
  if (leaf.leaf_node_source() != source) {
    return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " has the wrong source");
  }
  ZOPIRU_TRY(verify_leaf_node(leaf, l, context, lifetime));
  const LeafNode* occupant = this->leaf(l);
  // A leaf from an update or a commit must bring a new encryption key rather than keep the
  // occupant's.
  if (occupant && source != LeafNodeSource::key_package &&
      occupant->encryption_key == leaf.encryption_key) {
    return fail(ErrorKind::InvalidLeafNode, at_leaf(l) + " keeps its encryption key");
  }
  // Every non-blank node except leaf `l`'s own slot is compared, so the leaf being replaced does
  // not count as a clash.
  for (NodeIndex n = 0; n < node_width(); ++n) {
    if (n == tm::leaf_to_node(l) || !nodes_[n]) continue;
    if (*encryption_key(n) == leaf.encryption_key) {
      return fail(ErrorKind::InvalidLeafNode,
                  at_leaf(l) + " reuses the encryption key of node " + std::to_string(n));
    }
    // Signature keys and credential support are compared only between leaves.
    if (!tm::is_leaf(n)) continue;
    const LeafNode& other = std::get<LeafNode>(nodes_[n]->value);
    if (other.signature_key == leaf.signature_key) {
      return fail(ErrorKind::InvalidLeafNode,
                  at_leaf(l) + " reuses the signature key of node " + std::to_string(n));
    }
    ZOPIRU_TRY(check_credentials_between(leaf, l, other, tm::node_to_leaf(n)));
  }
  return {};
}

Result<void> RatchetTree::validate(const GroupContext& context,
                                   const LifetimeRule& lifetime) const {
  // The tree hash is checked first, so the remaining checks apply to the tree the group context
  // commits to.
  ZOPIRU_TRY_ASSIGN(Bytes root_hash, tree_hash());
  if (root_hash != context.tree_hash) {
    return fail(ErrorKind::InvalidTree, "the tree hash differs from the group's");
  }

  // Unmerged leaves: sorted, members, below their parent, and listed all the way up to it.
  for (NodeIndex p = 1; p < node_width(); p += 2) {
    const ParentNode* node = parent(p);
    if (!node) continue;
    const auto& unmerged = node->unmerged_leaves;
    for (size_t i = 0; i < unmerged.size(); ++i) {
      LeafIndex l = unmerged[i];
      std::string at = "unmerged " + at_leaf(l) + " of node " + std::to_string(p);
      // Requiring strictly ascending order also rules out duplicates.
      if (i > 0 && unmerged[i - 1] >= l) return fail(ErrorKind::InvalidTree, at + " out of order");
      if (l >= leaf_count_ || !tm::in_subtree(tm::leaf_to_node(l), p)) {
        return fail(ErrorKind::InvalidTree, at + " not below it");
      }
      if (!leaf(l)) return fail(ErrorKind::InvalidTree, at + " is blank");
      // Walks from the leaf's parent up to `p`. Every non-blank node in between must list the leaf
      // too. The `in_subtree` check above ensures this walk reaches `p`.
      for (NodeIndex x = *tm::parent(tm::leaf_to_node(l), leaf_count_); x != p;
           x = *tm::parent(x, leaf_count_)) {
        const ParentNode* between = parent(x);
        if (between && !lists(between->unmerged_leaves, l)) {
          return fail(ErrorKind::InvalidTree, at + " missing from node " + std::to_string(x));
        }
      }
    }
  }

  std::vector<std::pair<ByteView, NodeIndex>> encryption_keys, signature_keys;
  for (NodeIndex n = 0; n < node_width(); ++n) {
    if (const HPKEPublicKey* key = encryption_key(n)) encryption_keys.emplace_back(*key, n);
  }
  // Every encryption key, whether on a leaf or a parent, must be unique across the tree.
  ZOPIRU_TRY(check_unique(std::move(encryption_keys), "encryption key"));
  std::vector<Member> all = members();
  for (const Member& m : all) {
    signature_keys.emplace_back(m.leaf->signature_key, tm::leaf_to_node(m.index));
  }
  ZOPIRU_TRY(check_unique(std::move(signature_keys), "signature key"));

  // Runs after the unmerged-leaf checks, because the parent-hash check relies on those lists being
  // sound.
  ZOPIRU_TRY(verify_parent_hashes());

  ZOPIRU_TRY_ASSIGN(auto required, required_capabilities(context));
  std::vector<CredentialType> in_use;
  for (const Member& m : all) {
    ZOPIRU_TRY(check_leaf_with(*m.leaf, m.index, context, required, lifetime));
    CredentialType type = m.leaf->credential.credential_type();
    // Collects each distinct credential type used by any member.
    if (!lists(in_use, type)) in_use.push_back(type);
  }
  for (const Member& m : all) {
    for (CredentialType type : in_use) {
      // Every member must support every credential type in use, not only its own.
      if (!lists(m.leaf->capabilities.credentials, type)) {
        return fail(ErrorKind::InvalidLeafNode, at_leaf(m.index) +
                                                    " does not support credential type " +
                                                    std::to_string(static_cast<uint16_t>(type)));
      }
    }
  }
  return {};
}

}  // namespace mls
