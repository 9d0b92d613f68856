/*
 * Converts the MLS layer's records to and from `StorageJson`: signature key pairs, key-package
 * bundles, and group states split into a main record and a ratchets record. Byte strings are
 * stored as hex, and TLS-encodable structures as the hex of their TLS encoding. Reading goes
 * through `Object`, which pairs a JSON object with a description of where it sits, so each failure
 * becomes a StorageError naming the record and field. `group_state` needs both records, and
 * cross-checks that their past epochs line up in order.
 */
#include "codec.h"

#include <string>

namespace zopiru::mls_sqlite::codec {

using namespace mls;

namespace {

// ---- Writing -----------------------------------------------------------------------------

// Structures whose TLS encoding cannot fail once they were decoded or built by this layer.
template <class T>
SecretString tls_hex(const T& value) {
  // A failed encoding yields an empty string instead of an error.
  auto encoded = tls::encode_secret(value);
  return encoded ? hex(*encoded) : SecretString{};
}

StorageJson ratchet_key(const RatchetKey& k) {
  return StorageJson{{"generation", k.generation}, {"key", hex(k.key)}, {"nonce", hex(k.nonce)}};
}

StorageJson ratchet(const SecretTree::Snapshot::Ratchet& r) {
  // Skipped keys are kept in the snapshot's order, and `read_ratchet` rebuilds them in that order.
  StorageJson skipped = StorageJson::array();
  for (const auto& k : r.skipped) skipped.push_back(ratchet_key(k));
  return StorageJson{{"secret", hex(r.secret)},
                     {"next_generation", r.next_generation},
                     {"skipped", std::move(skipped)}};
}

StorageJson secret_tree(const SecretTree& tree) {
  SecretTree::Snapshot s = tree.snapshot();
  StorageJson nodes = StorageJson::array();
  for (const auto& n : s.nodes) nodes.push_back(hex(n));
  StorageJson leaves = StorageJson::array();
  for (const auto& leaf : s.leaves) {
    // A blank leaf is stored as JSON null, which `read_secret_tree` turns back into an empty
    // entry.
    if (!leaf) {
      leaves.push_back(nullptr);
    } else {
      leaves.push_back(StorageJson{{"handshake", ratchet(leaf->handshake)},
                                   {"application", ratchet(leaf->application)}});
    }
  }
  // The ratchet limits are stored with each tree, so a restored tree keeps the limits it was
  // created with.
  return StorageJson{{"n_leaves", s.n_leaves},
                     {"out_of_order_tolerance", s.limits.out_of_order_tolerance},
                     {"maximum_forward_distance", s.limits.maximum_forward_distance},
                     {"nodes", std::move(nodes)},
                     {"leaves", std::move(leaves)}};
}

StorageJson config(const GroupConfig& c) {
  // Enumerations are stored as words; `read_config` accepts only these four words.
  return StorageJson{
      {"outgoing", c.outgoing == GroupConfig::Outgoing::ciphertext ? "ciphertext" : "plaintext"},
      {"incoming", c.incoming == GroupConfig::Incoming::ciphertext ? "ciphertext" : "any"},
      {"padding_block", c.padding_block},
      {"past_epochs_kept", c.past_epochs_kept},
      {"resumption_psks_kept", c.resumption_psks_kept},
      {"out_of_order_tolerance", c.sender_ratchet.out_of_order_tolerance},
      {"maximum_forward_distance", c.sender_ratchet.maximum_forward_distance},
      {"ratchet_tree_in_welcome", c.ratchet_tree_in_welcome},
      {"max_leaf_lifetime", c.max_leaf_lifetime},
  };
}

// ---- Reading -----------------------------------------------------------------------------

Unexpected<Error> malformed(const std::string& what) {
  // Messages name only the record and field, never the stored value.
  return fail(ErrorKind::StorageError, "malformed stored " + what);
}


// A byte string from a JSON string in hex.
Result<SecretBytes> hex_value(const StorageJson& v, const std::string& what) {
  std::optional<SecretBytes> out;
  // A non-string, or text that is not valid lower-case hex, is reported as malformed.
  if (v.is_string()) out = from_hex(v.get_ref<const SecretString&>());
  if (!out) return malformed(what);
  return std::move(*out);
}

// A JSON object read field by field; a missing or ill-typed field names itself.
class Object {
 public:
  static Result<Object> of(const StorageJson& v, std::string what) {
    if (!v.is_object()) return malformed(what);
    return Object(v, std::move(what));
  }

  Result<const StorageJson*> get(const char* name) const {
    auto it = v_->find(name);
    if (it == v_->end()) return malformed(what_ + " (" + name + ")");
    return &*it;
  }

  Result<SecretBytes> secret(const char* name) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    return hex_value(*v, what_ + " (" + name + ")");
  }

  Result<Bytes> bytes(const char* name) const {
    ZOPIRU_TRY_ASSIGN(SecretBytes s, secret(name));
    // Read as a secret first, so the hex text is parsed in wiped memory, then copied out as public
    // bytes.
    return to_public(s);
  }

  template <class T>
  Result<T> tls(const char* name) const {
    ZOPIRU_TRY_ASSIGN(SecretBytes s, secret(name));
    // The decoder's own error details are dropped; only the field name is reported.
    auto decoded = tls::decode<T>(s);
    if (!decoded) return malformed(what_ + " (" + name + ")");
    return std::move(decoded).value();
  }

  Result<uint64_t> u64(const char* name, uint64_t max = UINT64_MAX) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    // Negative, fractional and non-numeric values fail, as do values above `max`.
    if (!v->is_number_unsigned() || v->get<uint64_t>() > max) {
      return malformed(what_ + " (" + name + ")");
    }
    return v->get<uint64_t>();
  }

  Result<uint32_t> u32(const char* name) const {
    // For example, 4294967296 exceeds `UINT32_MAX` and is refused instead of being truncated.
    ZOPIRU_TRY_ASSIGN(uint64_t v, u64(name, UINT32_MAX));
    return static_cast<uint32_t>(v);
  }

  Result<bool> boolean(const char* name) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    if (!v->is_boolean()) return malformed(what_ + " (" + name + ")");
    return v->get<bool>();
  }

  Result<std::string> text(const char* name) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    if (!v->is_string()) return malformed(what_ + " (" + name + ")");
    const auto& s = v->get_ref<const SecretString&>();
    // Copied out of wiped memory into an ordinary string.
    return std::string(s.begin(), s.end());
  }

  Result<const StorageJson*> array(const char* name) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    if (!v->is_array()) return malformed(what_ + " (" + name + ")");
    return v;
  }

  Result<Object> object(const char* name) const {
    ZOPIRU_TRY_ASSIGN(const StorageJson* v, get(name));
    return of(*v, what_ + "." + name);
  }

  const std::string& what() const { return what_; }

 private:
  Object(const StorageJson& v, std::string what) : v_(&v), what_(std::move(what)) {}
  const StorageJson* v_;
  std::string what_;
};

Result<RatchetKey> read_ratchet_key(const StorageJson& v) {
  ZOPIRU_TRY_ASSIGN(Object o, Object::of(v, "ratchet key"));
  RatchetKey k;
  ZOPIRU_TRY_ASSIGN(k.generation, o.u32("generation"));
  ZOPIRU_TRY_ASSIGN(k.key, o.secret("key"));
  ZOPIRU_TRY_ASSIGN(k.nonce, o.secret("nonce"));
  return k;
}

Result<SecretTree::Snapshot::Ratchet> read_ratchet(const Object& o) {
  SecretTree::Snapshot::Ratchet r;
  ZOPIRU_TRY_ASSIGN(r.secret, o.secret("secret"));
  ZOPIRU_TRY_ASSIGN(r.next_generation, o.u64("next_generation"));
  ZOPIRU_TRY_ASSIGN(const StorageJson* skipped, o.array("skipped"));
  for (const auto& k : *skipped) {
    ZOPIRU_TRY_ASSIGN(RatchetKey key, read_ratchet_key(k));
    r.skipped.push_back(std::move(key));
  }
  return r;
}

Result<SecretTree> read_secret_tree(const Object& o) {
  SecretTree::Snapshot s;
  ZOPIRU_TRY_ASSIGN(s.n_leaves, o.u32("n_leaves"));
  ZOPIRU_TRY_ASSIGN(s.limits.out_of_order_tolerance, o.u32("out_of_order_tolerance"));
  ZOPIRU_TRY_ASSIGN(s.limits.maximum_forward_distance, o.u32("maximum_forward_distance"));
  ZOPIRU_TRY_ASSIGN(const StorageJson* nodes, o.array("nodes"));
  // Each node is a hex string. Its error names the list, not the index.
  for (const auto& n : *nodes) {
    ZOPIRU_TRY_ASSIGN(SecretBytes secret, hex_value(n, o.what() + ".nodes"));
    s.nodes.push_back(std::move(secret));
  }
  ZOPIRU_TRY_ASSIGN(const StorageJson* leaves, o.array("leaves"));
  for (const auto& leaf : *leaves) {
    if (leaf.is_null()) {
      s.leaves.emplace_back();
      continue;
    }
    ZOPIRU_TRY_ASSIGN(Object l, Object::of(leaf, o.what() + ".leaves"));
    ZOPIRU_TRY_ASSIGN(Object hs, l.object("handshake"));
    ZOPIRU_TRY_ASSIGN(Object app, l.object("application"));
    SecretTree::Snapshot::Leaf out;
    ZOPIRU_TRY_ASSIGN(out.handshake, read_ratchet(hs));
    ZOPIRU_TRY_ASSIGN(out.application, read_ratchet(app));
    s.leaves.push_back(std::move(out));
  }
  // `from_snapshot` checks that the pieces agree; its details are appended to the error.
  auto tree = SecretTree::from_snapshot(std::move(s));
  if (!tree) return malformed(o.what() + ": " + tree.error().details);
  return std::move(tree).value();
}

Result<GroupConfig> read_config(const Object& o) {
  GroupConfig c;
  ZOPIRU_TRY_ASSIGN(std::string outgoing, o.text("outgoing"));
  ZOPIRU_TRY_ASSIGN(std::string incoming, o.text("incoming"));
  if (outgoing != "ciphertext" && outgoing != "plaintext") return malformed("group settings");
  if (incoming != "ciphertext" && incoming != "any") return malformed("group settings");
  c.outgoing = outgoing == "ciphertext" ? GroupConfig::Outgoing::ciphertext
                                        : GroupConfig::Outgoing::plaintext;
  c.incoming = incoming == "ciphertext" ? GroupConfig::Incoming::ciphertext
                                        : GroupConfig::Incoming::any;
  ZOPIRU_TRY_ASSIGN(c.padding_block, o.u32("padding_block"));
  ZOPIRU_TRY_ASSIGN(c.past_epochs_kept, o.u32("past_epochs_kept"));
  ZOPIRU_TRY_ASSIGN(c.resumption_psks_kept, o.u32("resumption_psks_kept"));
  ZOPIRU_TRY_ASSIGN(c.sender_ratchet.out_of_order_tolerance, o.u32("out_of_order_tolerance"));
  ZOPIRU_TRY_ASSIGN(c.sender_ratchet.maximum_forward_distance, o.u32("maximum_forward_distance"));
  ZOPIRU_TRY_ASSIGN(c.ratchet_tree_in_welcome, o.boolean("ratchet_tree_in_welcome"));
  ZOPIRU_TRY_ASSIGN(c.max_leaf_lifetime, o.u64("max_leaf_lifetime"));
  return c;
}

template <class F>
Result<void> each(const Object& o, const char* name, F&& f) {
  ZOPIRU_TRY_ASSIGN(const StorageJson* list, o.array(name));
  for (const auto& item : *list) {
    ZOPIRU_TRY_ASSIGN(Object element, Object::of(item, o.what() + "." + name));
    ZOPIRU_TRY(f(element));
  }
  return {};
}

}  // namespace

SecretString hex(ByteView bytes) { return zopiru::base::to_hex<SecretString>(bytes); }

std::optional<SecretBytes> from_hex(const SecretString& text) {
  // Only lower-case digits are accepted, so text written by `hex` round-trips.
  return zopiru::base::from_hex<SecretBytes>(text, zopiru::base::HexDigits::lower_case);
}

// ---- Signature key pairs -----------------------------------------------------------------

StorageJson signature_key_pair(const SignatureKeyPair& pair) {
  return StorageJson{{"private", hex(pair.private_key)},
                     {"public", hex(pair.public_key)},
                     {"scheme", pair.scheme}};
}

Result<SignatureKeyPair> signature_key_pair(const StorageJson& value) {
  ZOPIRU_TRY_ASSIGN(Object o, Object::of(value, "signature key pair"));
  SignatureKeyPair pair;
  ZOPIRU_TRY_ASSIGN(pair.private_key, o.secret("private"));
  ZOPIRU_TRY_ASSIGN(pair.public_key, o.bytes("public"));
  // The scheme is bounded to 16 bits before the cast, so it cannot wrap.
  ZOPIRU_TRY_ASSIGN(uint64_t scheme, o.u64("scheme", 0xffff));
  pair.scheme = static_cast<uint16_t>(scheme);
  // Sizes are checked only for Ed25519. Other schemes are read as stored.
  if (pair.scheme == SignatureKeyPair::kEd25519 &&
      (pair.private_key.size() != 32 || pair.public_key.size() != 32)) {
    return malformed("signature key pair (sizes)");
  }
  return pair;
}

// ---- Key-package bundles -----------------------------------------------------------------

StorageJson key_package_bundle(const KeyPackageBundle& b) {
  return StorageJson{{"key_package", tls_hex(b.key_package)},
                     {"init_private", hex(b.init_private)},
                     {"encryption_private", hex(b.encryption_private)}};
}

Result<KeyPackageBundle> key_package_bundle(const StorageJson& value) {
  ZOPIRU_TRY_ASSIGN(Object o, Object::of(value, "key package bundle"));
  KeyPackageBundle b;
  ZOPIRU_TRY_ASSIGN(b.key_package, o.tls<KeyPackage>("key_package"));
  ZOPIRU_TRY_ASSIGN(b.init_private, o.secret("init_private"));
  ZOPIRU_TRY_ASSIGN(b.encryption_private, o.secret("encryption_private"));
  // The reference is not stored but recomputed from the key package, so it always matches the
  // package read.
  ZOPIRU_TRY_ASSIGN(b.ref, key_package_ref(b.key_package));
  return b;
}

// ---- Group states ------------------------------------------------------------------------

StorageJson group_main(const GroupState& s) {
  StorageJson path_keys = StorageJson::array();
  // The map of node to key is written as a list of pairs. On reading, a repeated node keeps the
  // later key.
  for (const auto& [node, key] : s.tree_private.path_keys) {
    path_keys.push_back(StorageJson{{"node", node}, {"private_key", hex(key)}});
  }
  StorageJson psks = StorageJson::array();
  for (const auto& [epoch, psk] : s.resumption_psks) {
    psks.push_back(StorageJson{{"epoch", epoch}, {"psk", hex(psk)}});
  }
  StorageJson proposals = StorageJson::array();
  for (const auto& p : s.proposals) {
    proposals.push_back(StorageJson{
        {"ref", hex(p.ref)}, {"proposal", tls_hex(p.proposal)}, {"sender", tls_hex(p.sender)}});
  }
  // What a past epoch keeps that never changes: written with the epoch, not with each message.
  StorageJson past = StorageJson::array();
  for (const auto& e : s.past_epochs) {
    StorageJson members = StorageJson::array();
    for (const auto& m : e.members) {
      members.push_back(StorageJson{{"leaf", m.leaf},
                                    {"credential", tls_hex(m.credential)},
                                    {"signature_key", hex(m.signature_key)}});
    }
    past.push_back(StorageJson{{"epoch", e.epoch},
                               {"group_context", hex(e.group_context)},
                               {"sender_data_secret", hex(e.sender_data_secret)},
                               {"members", std::move(members)}});
  }
  // The ratchet tree is stored as the TLS encoding of its node list and rebuilt through
  // `RatchetTree::from_nodes`.
  StorageJson out{
      {"config", config(s.config)},
      {"context", tls_hex(s.context)},
      {"tree", tls_hex(s.tree.nodes())},
      {"own_leaf", s.tree_private.leaf},
      {"leaf_key", hex(s.tree_private.leaf_key)},
      {"path_keys", std::move(path_keys)},
      {"interim_transcript_hash", hex(s.interim_transcript_hash)},
      {"confirmation_tag", hex(s.confirmation_tag)},
      {"init_secret", hex(s.init_secret)},
      {"sender_data_secret", hex(s.sender_data_secret)},
      {"exporter_secret", hex(s.exporter_secret)},
      {"membership_key", hex(s.membership_key)},
      {"epoch_authenticator", hex(s.epoch_authenticator)},
      {"resumption_psk", hex(s.resumption_psk)},
      {"resumption_psks", std::move(psks)},
      {"proposals", std::move(proposals)},
      {"past_epochs", std::move(past)},
      {"pending_commit", nullptr},
  };
  if (s.pending_commit) {
    // A pending commit is stored whole inside the main record, its secret trees included, and read
    // back by a recursive `group_state` call.
    out["pending_commit"] = StorageJson{{"main", group_main(*s.pending_commit)},
                                        {"ratchets", group_ratchets(*s.pending_commit)}};
  }
  return out;
}

// Holds every secret tree of the state: the current one and one per past epoch, in the order of
// `past_epochs`. The main record writes the same epochs in the same order.
StorageJson group_ratchets(const GroupState& s) {
  StorageJson past = StorageJson::array();
  for (const auto& e : s.past_epochs) {
    past.push_back(StorageJson{{"epoch", e.epoch}, {"secret_tree", secret_tree(e.secret_tree)}});
  }
  return StorageJson{{"secret_tree", secret_tree(s.secret_tree)}, {"past_epochs", std::move(past)}};
}

Result<GroupState> group_state(const StorageJson& main_value, const StorageJson& ratchets_value) {
  ZOPIRU_TRY_ASSIGN(Object m, Object::of(main_value, "group state"));
  ZOPIRU_TRY_ASSIGN(Object r, Object::of(ratchets_value, "group ratchets"));
  GroupState s;
  ZOPIRU_TRY_ASSIGN(Object c, m.object("config"));
  ZOPIRU_TRY_ASSIGN(s.config, read_config(c));
  ZOPIRU_TRY_ASSIGN(s.context, m.tls<GroupContext>("context"));
  ZOPIRU_TRY_ASSIGN(auto nodes, m.tls<RatchetTreeNodes>("tree"));
  auto tree = RatchetTree::from_nodes(std::move(nodes));
  if (!tree) return malformed("group state (tree): " + tree.error().details);
  s.tree = std::move(tree).value();
  ZOPIRU_TRY_ASSIGN(s.tree_private.leaf, m.u32("own_leaf"));
  ZOPIRU_TRY_ASSIGN(s.tree_private.leaf_key, m.secret("leaf_key"));
  ZOPIRU_TRY(each(m, "path_keys", [&](const Object& k) -> Result<void> {
    ZOPIRU_TRY_ASSIGN(uint32_t node, k.u32("node"));
    ZOPIRU_TRY_ASSIGN(s.tree_private.path_keys[node], k.secret("private_key"));
    return {};
  }));
  ZOPIRU_TRY_ASSIGN(s.interim_transcript_hash, m.bytes("interim_transcript_hash"));
  ZOPIRU_TRY_ASSIGN(s.confirmation_tag, m.bytes("confirmation_tag"));
  ZOPIRU_TRY_ASSIGN(s.init_secret, m.secret("init_secret"));
  ZOPIRU_TRY_ASSIGN(s.sender_data_secret, m.secret("sender_data_secret"));
  ZOPIRU_TRY_ASSIGN(s.exporter_secret, m.secret("exporter_secret"));
  ZOPIRU_TRY_ASSIGN(s.membership_key, m.secret("membership_key"));
  ZOPIRU_TRY_ASSIGN(s.epoch_authenticator, m.secret("epoch_authenticator"));
  ZOPIRU_TRY_ASSIGN(s.resumption_psk, m.secret("resumption_psk"));
  ZOPIRU_TRY(each(m, "resumption_psks", [&](const Object& p) -> Result<void> {
    ZOPIRU_TRY_ASSIGN(uint64_t epoch, p.u64("epoch"));
    ZOPIRU_TRY_ASSIGN(SecretBytes psk, p.secret("psk"));
    s.resumption_psks.emplace_back(epoch, std::move(psk));
    return {};
  }));
  ZOPIRU_TRY(each(m, "proposals", [&](const Object& p) -> Result<void> {
    CachedProposal cached;
    ZOPIRU_TRY_ASSIGN(cached.ref, p.bytes("ref"));
    ZOPIRU_TRY_ASSIGN(cached.proposal, p.tls<Proposal>("proposal"));
    ZOPIRU_TRY_ASSIGN(cached.sender, p.tls<Sender>("sender"));
    s.proposals.push_back(std::move(cached));
    return {};
  }));
  ZOPIRU_TRY(each(m, "past_epochs", [&](const Object& e) -> Result<void> {
    PastEpoch past;
    ZOPIRU_TRY_ASSIGN(past.epoch, e.u64("epoch"));
    ZOPIRU_TRY_ASSIGN(past.group_context, e.bytes("group_context"));
    ZOPIRU_TRY_ASSIGN(past.sender_data_secret, e.secret("sender_data_secret"));
    ZOPIRU_TRY(each(e, "members", [&](const Object& mo) -> Result<void> {
      PastMember member;
      ZOPIRU_TRY_ASSIGN(member.leaf, mo.u32("leaf"));
      ZOPIRU_TRY_ASSIGN(member.credential, mo.tls<Credential>("credential"));
      ZOPIRU_TRY_ASSIGN(member.signature_key, mo.bytes("signature_key"));
      past.members.push_back(std::move(member));
      return {};
    }));
    s.past_epochs.push_back(std::move(past));
    return {};
  }));
  // The field must be present; null means there is no pending commit.
  ZOPIRU_TRY_ASSIGN(const StorageJson* pending, m.get("pending_commit"));
  if (!pending->is_null()) {
    ZOPIRU_TRY_ASSIGN(Object p, m.object("pending_commit"));
    ZOPIRU_TRY_ASSIGN(const StorageJson* next_main, p.get("main"));
    ZOPIRU_TRY_ASSIGN(const StorageJson* next_ratchets, p.get("ratchets"));
    ZOPIRU_TRY_ASSIGN(GroupState next, group_state(*next_main, *next_ratchets));
    s.pending_commit = std::make_shared<const GroupState>(std::move(next));
  }

  ZOPIRU_TRY_ASSIGN(Object secrets, r.object("secret_tree"));
  ZOPIRU_TRY_ASSIGN(s.secret_tree, read_secret_tree(secrets));
  // The ratchets record holds the same past epochs, in the same order, with their trees.
  size_t index = 0;
  ZOPIRU_TRY(each(r, "past_epochs", [&](const Object& e) -> Result<void> {
    ZOPIRU_TRY_ASSIGN(uint64_t epoch, e.u64("epoch"));
    if (index >= s.past_epochs.size() || s.past_epochs[index].epoch != epoch) {
      return malformed("group ratchets (past epochs)");
    }
    ZOPIRU_TRY_ASSIGN(Object t, e.object("secret_tree"));
    ZOPIRU_TRY_ASSIGN(s.past_epochs[index++].secret_tree, read_secret_tree(t));
    return {};
  }));
  if (index != s.past_epochs.size()) return malformed("group ratchets (past epochs)");
  return s;
}

}  // namespace zopiru::mls_sqlite::codec
