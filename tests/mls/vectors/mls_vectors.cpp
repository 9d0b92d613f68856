// mls-vectors KIND FILE: runs every case of an interoperability test-vector file of the given
// kind (the file's base name, e.g. "secret-tree") and prints, as its last line,
// "N passed, M failed" followed by ", K skipped" when cases of other cipher suites were
// skipped. Exits 0 only when nothing failed; 2 on a usage error, an unknown kind or an
// unreadable file.
#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

#include "mls/crypto.h"
#include "mls/framing.h"
#include "mls/hpke.h"
#include "mls/key_schedule.h"
#include "mls/messages.h"
#include "mls/secret_tree.h"
#include "mls/tls_codec.h"
#include "mls/tree_math.h"
#include "group_vectors.h"
#include "tree_vectors.h"
#include "vector_helpers.h"

namespace {

using vectors::Json;
using mls::Bytes;
using mls::ByteView;
using mls::ErrorKind;
using mls::Result;
namespace tm = mls::tree_math;
using vectors::expect;
using vectors::expect_bytes;
using vectors::hex;

// ---- tree-math ---------------------------------------------------------------------------

Result<void> tree_math_case(const Json& c) {
  // Compares the node count and root for n leaves. Then, for each node index below the width, it
  // checks the left, right, parent and sibling that the tree-math functions give against the
  // case's arrays. The first mismatch ends the case and names the field and node.
  auto n = c.at("n_leaves").get<uint32_t>();
  ZOPIRU_TRY(expect(tm::node_width(n) == c.at("n_nodes").get<uint32_t>(), "n_nodes"));
  ZOPIRU_TRY(expect(tm::root(n) == c.at("root").get<uint32_t>(), "root"));
  // A null entry requires the function to return nothing, as for a leaf's children or the root's
  // parent; a number requires a result equal to it.
  auto same = [](std::optional<tm::NodeIndex> actual, const Json& expected) {
    return expected.is_null() ? !actual : actual && *actual == expected.get<uint32_t>();
  };
  // Json::at throws when an array is shorter than the width; main catches that and counts the case
  // as malformed instead of ending the run.
  for (tm::NodeIndex i = 0; i < tm::node_width(n); ++i) {
    std::string at = " of node " + std::to_string(i);
    ZOPIRU_TRY(expect(same(tm::left(i), c.at("left").at(i)), "left" + at));
    ZOPIRU_TRY(expect(same(tm::right(i), c.at("right").at(i)), "right" + at));
    ZOPIRU_TRY(expect(same(tm::parent(i, n), c.at("parent").at(i)), "parent" + at));
    ZOPIRU_TRY(expect(same(tm::sibling(i, n), c.at("sibling").at(i)), "sibling" + at));
  }
  return {};
}

// ---- deserialization ---------------------------------------------------------------------

Result<void> deserialization_case(const Json& c) {
  // The header is read on its own, with an allowance of exactly its size. A varint the reader
  // refuses, such as a non-minimal form, or a failing finish ends the case before the decoded
  // length is compared.
  Bytes header = hex(c.at("vlbytes_header"));
  mls::tls::Allowance allowance(header.size());
  mls::tls::Reader r(header, allowance);
  ZOPIRU_TRY_ASSIGN(uint64_t length, r.varint());
  ZOPIRU_TRY(r.finish());
  return expect(length == c.at("length").get<uint64_t>(), "length");
}

// ---- crypto-basics -----------------------------------------------------------------------

Result<void> crypto_basics_case(const Json& c) {
  // Six operations are checked in turn, each from its own sub-object of the case. ZOPIRU_TRY
  // returns at the first mismatch, so later operations are not reached once one fails.
  const Json& rh = c.at("ref_hash");
  ZOPIRU_TRY_ASSIGN(Bytes ref,
                    mls::ref_hash(rh.at("label").get<std::string>(), hex(rh.at("value"))));
  ZOPIRU_TRY(expect_bytes(ref, rh.at("out"), "ref_hash"));

  const Json& ewl = c.at("expand_with_label");
  ZOPIRU_TRY_ASSIGN(auto expanded, mls::expand_with_label(
                                       hex(ewl.at("secret")), ewl.at("label").get<std::string>(),
                                       hex(ewl.at("context")), ewl.at("length").get<uint16_t>()));
  ZOPIRU_TRY(expect_bytes(expanded, ewl.at("out"), "expand_with_label"));

  const Json& ds = c.at("derive_secret");
  ZOPIRU_TRY_ASSIGN(auto derived,
                    mls::derive_secret(hex(ds.at("secret")), ds.at("label").get<std::string>()));
  ZOPIRU_TRY(expect_bytes(derived, ds.at("out"), "derive_secret"));

  const Json& dts = c.at("derive_tree_secret");
  ZOPIRU_TRY_ASSIGN(auto tree_secret, mls::derive_tree_secret(hex(dts.at("secret")),
                                                              dts.at("label").get<std::string>(),
                                                              dts.at("generation").get<uint32_t>(),
                                                              dts.at("length").get<uint16_t>()));
  ZOPIRU_TRY(expect_bytes(tree_secret, dts.at("out"), "derive_tree_secret"));

  const Json& swl = c.at("sign_with_label");
  std::string label = swl.at("label").get<std::string>();
  Bytes pub = hex(swl.at("pub")), content = hex(swl.at("content"));
  // Signatures are not compared byte for byte. The given one must verify under pub with the label,
  // and a new one made with priv must verify too, so signing and verifying are checked against
  // each other as well as against the case.
  ZOPIRU_TRY(expect(mls::verify_with_label(pub, label, content, hex(swl.at("signature"))),
                    "verification of the given signature"));
  ZOPIRU_TRY_ASSIGN(Bytes signature, mls::sign_with_label(hex(swl.at("priv")), label, content));
  ZOPIRU_TRY(expect(mls::verify_with_label(pub, label, content, signature),
                    "verification of a new signature"));

  const Json& e = c.at("encrypt_with_label");
  label = e.at("label").get<std::string>();
  Bytes priv = hex(e.at("priv")), context = hex(e.at("context")),
        plaintext = hex(e.at("plaintext"));
  // Encryption is checked in both directions. The given kem_output and ciphertext must open with
  // priv to the plaintext, and then a new seal to pub must reopen with priv; ct_equal does both
  // comparisons.
  ZOPIRU_TRY_ASSIGN(auto opened,
                    mls::decrypt_with_label(priv, label, context, hex(e.at("kem_output")),
                                            hex(e.at("ciphertext"))));
  ZOPIRU_TRY(expect(mls::ct_equal(opened, plaintext), "decryption of the given ciphertext"));
  ZOPIRU_TRY_ASSIGN(auto sealed,
                    mls::encrypt_with_label(hex(e.at("pub")), label, context, plaintext));
  ZOPIRU_TRY_ASSIGN(auto reopened, mls::decrypt_with_label(priv, label, context, sealed.kem_output,
                                                           sealed.ciphertext));
  return expect(mls::ct_equal(reopened, plaintext), "decryption of a new ciphertext");
}

// ---- secret-tree -------------------------------------------------------------------------

Result<void> secret_tree_case(const Json& c) {
  // The sender-data key and nonce come from the sender-data secret together with the given
  // ciphertext, apart from the secret tree below.
  const Json& sd = c.at("sender_data");
  ZOPIRU_TRY_ASSIGN(auto sd_key, mls::sender_data_key_nonce(hex(sd.at("sender_data_secret")),
                                                            hex(sd.at("ciphertext"))));
  ZOPIRU_TRY(expect_bytes(sd_key.key, sd.at("key"), "sender data key"));
  ZOPIRU_TRY(expect_bytes(sd_key.nonce, sd.at("nonce"), "sender data nonce"));

  const Json& leaves = c.at("leaves");
  // The tree is sized from the number of entries in leaves, one secret-tree leaf per entry.
  mls::SecretTree tree(mls::to_secret(hex(c.at("encryption_secret"))),
                       static_cast<uint32_t>(leaves.size()),
                       {UINT32_MAX, UINT32_MAX});
  // For each generation a leaf lists, the handshake ratchet and then the application ratchet are
  // taken at that generation, in the order the case gives, and both key and nonce are compared.
  for (uint32_t leaf = 0; leaf < leaves.size(); ++leaf) {
    for (const Json& g : leaves[leaf]) {
      auto generation = g.at("generation").get<uint32_t>();
      std::string at = " of leaf " + std::to_string(leaf) + " generation " +
                       std::to_string(generation);
      ZOPIRU_TRY_ASSIGN(auto hs, tree.take(leaf, mls::RatchetType::handshake, generation));
      ZOPIRU_TRY(expect_bytes(hs.key, g.at("handshake_key"), "handshake key" + at));
      ZOPIRU_TRY(expect_bytes(hs.nonce, g.at("handshake_nonce"), "handshake nonce" + at));
      ZOPIRU_TRY_ASSIGN(auto app, tree.take(leaf, mls::RatchetType::application, generation));
      ZOPIRU_TRY(expect_bytes(app.key, g.at("application_key"), "application key" + at));
      ZOPIRU_TRY(expect_bytes(app.nonce, g.at("application_nonce"), "application nonce" + at));
    }
  }
  return {};
}

// ---- key-schedule ------------------------------------------------------------------------

Result<void> key_schedule_case(const Json& c) {
  // Epochs are chained. The first starts from initial_init_secret and each later one from the
  // init_secret the previous epoch derived; epoch numbers count up from 0 by position in the list.
  Bytes group_id = hex(c.at("group_id"));
  mls::SecretBytes init = mls::to_secret(hex(c.at("initial_init_secret")));
  uint64_t epoch = 0;
  for (const Json& e : c.at("epochs")) {
    std::string at = " of epoch " + std::to_string(epoch);
    // The group context is rebuilt field by field from the case. Its encoding must equal the given
    // group_context before it is passed to next_epoch_secrets as the context of the derivation.
    mls::GroupContext ctx;
    ctx.cipher_suite = static_cast<mls::CipherSuite>(c.at("cipher_suite").get<uint16_t>());
    ctx.group_id = group_id;
    ctx.epoch = epoch;
    ctx.tree_hash = hex(e.at("tree_hash"));
    ctx.confirmed_transcript_hash = hex(e.at("confirmed_transcript_hash"));
    ZOPIRU_TRY_ASSIGN(Bytes encoded, mls::tls::encode(ctx));
    ZOPIRU_TRY(expect_bytes(encoded, e.at("group_context"), "group_context" + at));

    ZOPIRU_TRY_ASSIGN(auto s, mls::next_epoch_secrets(init, hex(e.at("commit_secret")),
                                                      hex(e.at("psk_secret")), encoded));
    // Each name serves as both the JSON key and the label in a failure message.
    const std::pair<const char*, const mls::SecretBytes*> secrets[] = {
        {"joiner_secret", &s.joiner_secret},
        {"welcome_secret", &s.welcome_secret},
        {"init_secret", &s.init_secret},
        {"sender_data_secret", &s.sender_data_secret},
        {"encryption_secret", &s.encryption_secret},
        {"exporter_secret", &s.exporter_secret},
        {"epoch_authenticator", &s.epoch_authenticator},
        {"external_secret", &s.external_secret},
        {"confirmation_key", &s.confirmation_key},
        {"membership_key", &s.membership_key},
        {"resumption_psk", &s.resumption_psk},
    };
    for (const auto& [name, value] : secrets) {
      ZOPIRU_TRY(expect_bytes(*value, e.at(name), name + at));
    }
    // Only the public half of the external key pair, derived from external_secret, is compared.
    ZOPIRU_TRY_ASSIGN(auto external, mls::external_key_pair(s.external_secret));
    ZOPIRU_TRY(expect_bytes(external.public_key, e.at("external_pub"), "external_pub" + at));

    const Json& ex = e.at("exporter");
    ZOPIRU_TRY_ASSIGN(auto exported,
                      mls::export_secret(s.exporter_secret, ex.at("label").get<std::string>(),
                                         hex(ex.at("context")), ex.at("length").get<uint16_t>()));
    ZOPIRU_TRY(expect_bytes(exported, ex.at("secret"), "exported secret" + at));

    // Because the init secret is carried forward, a wrong derivation in one epoch also makes every
    // later epoch fail.
    init = std::move(s.init_secret);
    ++epoch;
  }
  return {};
}

// ---- psk_secret --------------------------------------------------------------------------

Result<void> psk_secret_case(const Json& c) {
  std::vector<mls::PskWithId> psks;
  // Every PSK is treated as external, identified by psk_id with its psk_nonce, and the whole list
  // goes to make_psk_secret in the order given.
  for (const Json& p : c.at("psks")) {
    mls::PreSharedKeyID id{mls::PreSharedKeyID::External{hex(p.at("psk_id"))},
                           hex(p.at("psk_nonce"))};
    psks.push_back({std::move(id), mls::to_secret(hex(p.at("psk")))});
  }
  ZOPIRU_TRY_ASSIGN(auto secret, mls::make_psk_secret(psks));
  return expect_bytes(secret, c.at("psk_secret"), "psk_secret");
}

// ---- transcript-hashes -------------------------------------------------------------------

Result<void> transcript_hashes_case(const Json& c) {
  // Only a commit is accepted, because the tag check and the interim hash below dereference
  // confirmation_tag, which is read from the wire only for commits.
  ZOPIRU_TRY_ASSIGN(
      auto ac, mls::tls::decode<mls::AuthenticatedContent>(hex(c.at("authenticated_content"))));
  ZOPIRU_TRY(expect(ac.content.content_type() == mls::ContentType::commit, "content type"));
  Bytes confirmed_after = hex(c.at("confirmed_transcript_hash_after"));
  // The tag is checked against the case's confirmed hash after the commit. That same hash is then
  // recomputed from the interim hash before the commit and the content.
  ZOPIRU_TRY(expect(mls::verify_confirmation_tag(hex(c.at("confirmation_key")), confirmed_after,
                                                 *ac.auth.confirmation_tag),
                    "confirmation tag"));
  ZOPIRU_TRY_ASSIGN(Bytes confirmed, mls::make_confirmed_transcript_hash(
                                         hex(c.at("interim_transcript_hash_before")), ac));
  ZOPIRU_TRY(expect(confirmed == confirmed_after, "confirmed transcript hash"));
  // The interim hash after the commit is derived from the recomputed confirmed hash and the
  // commit's tag, which chains the two checks.
  ZOPIRU_TRY_ASSIGN(Bytes interim,
                    mls::make_interim_transcript_hash(confirmed, *ac.auth.confirmation_tag));
  return expect_bytes(interim, c.at("interim_transcript_hash_after"), "interim transcript hash");
}

// ---- message-protection ------------------------------------------------------------------

constexpr auto kVersion = mls::ProtocolVersion::mls10;

// Holds the keys and context of one message-protection case. run checks one content both ways: the
// case's own messages must open and verify, and messages protected here with the same keys must
// open and verify again.
struct ProtectionCase {
  Bytes group_context;
  Bytes group_id;
  uint64_t epoch;
  Bytes sig_priv, sig_pub;
  mls::SecretBytes encryption_secret, sender_data_secret, membership_key;

  // Each protect and each unprotect gets a new two-leaf tree, so ratchet state taken by one check
  // never carries into the next.
  mls::SecretTree fresh_tree() const { return mls::SecretTree(encryption_secret, 2); }

  // Every message is framed as from member 1, with the fourth field empty, in the case's group and
  // epoch.
  mls::FramedContent framed(mls::FramedContent::Content content) const {
    return {group_id, epoch, mls::Sender{mls::Sender::Member{1}}, {}, std::move(content)};
  }

  Result<mls::AuthenticatedContent> sign(mls::WireFormat wf,
                                         mls::FramedContent::Content content) const {
    // The content kind is noted here because the content is moved into framed on the next line.
    bool commit = std::holds_alternative<mls::Commit>(content);
    ZOPIRU_TRY_ASSIGN(auto ac, mls::sign_content(wf, framed(std::move(content)), group_context,
                                                 sig_priv));
    // Any tag serves here: nothing checks it against a key schedule.
    if (commit) ac.auth.confirmation_tag = Bytes(mls::kHashLength, 0x5a);
    return ac;
  }

  // Decodes the wire as an MLSMessage and requires a PublicMessage. unprotect_public then uses the
  // membership key, after which the signature is verified over the encoded group context and the
  // content is compared.
  Result<void> check_public(ByteView wire, const mls::FramedContent::Content& expected) const {
    ZOPIRU_TRY_ASSIGN(auto msg, mls::tls::decode<mls::MLSMessage>(wire));
    auto* pub = std::get_if<mls::PublicMessage>(&msg.body);
    ZOPIRU_TRY(expect(pub != nullptr, "wire format"));
    ZOPIRU_TRY_ASSIGN(auto ac,
                      mls::unprotect_public(std::move(*pub), group_context, membership_key));
    ZOPIRU_TRY(mls::verify_content(ac, group_context, sig_pub));
    return expect(ac.content.content == expected, "public content");
  }

  // Opens the message with a fresh tree and the sender-data secret, then verifies the signature
  // and compares the content as check_public does.
  Result<void> check_private(ByteView wire, const mls::FramedContent::Content& expected) const {
    ZOPIRU_TRY_ASSIGN(auto msg, mls::tls::decode<mls::MLSMessage>(wire));
    auto* priv = std::get_if<mls::PrivateMessage>(&msg.body);
    ZOPIRU_TRY(expect(priv != nullptr, "wire format"));
    mls::SecretTree tree = fresh_tree();
    ZOPIRU_TRY_ASSIGN(auto ac, mls::unprotect_private(*priv, tree, sender_data_secret));
    ZOPIRU_TRY(mls::verify_content(ac, group_context, sig_pub));
    return expect(ac.content.content == expected, "private content");
  }

  Result<void> run(const Json& c, const std::string& name, mls::FramedContent::Content content)
      const {
    // Application data has no _pub field in the case and must be refused by protect_public;
    // proposals and commits go through both wire formats.
    bool application = std::holds_alternative<Bytes>(content);
    if (!application) {
      ZOPIRU_TRY(check_public(hex(c.at(name + "_pub")), content));
    }
    ZOPIRU_TRY(check_private(hex(c.at(name + "_priv")), content));

    // Each wire format is signed separately, because the wire format passed to sign_content is
    // part of what is signed.
    ZOPIRU_TRY_ASSIGN(auto pub_ac, sign(mls::WireFormat::mls_public_message, content));
    auto pub = mls::protect_public(std::move(pub_ac), group_context, membership_key);
    if (application) {
      ZOPIRU_TRY(expect(!pub, "protection of application data as a PublicMessage"));
    } else {
      ZOPIRU_TRY(pub);
      // The protected message is wrapped as MLS 1.0 and encoded, then put through check_public
      // exactly like a received one.
      ZOPIRU_TRY_ASSIGN(Bytes wire, mls::tls::encode(mls::MLSMessage{kVersion, std::move(*pub)}));
      ZOPIRU_TRY(check_public(wire, content));
    }

    ZOPIRU_TRY_ASSIGN(auto priv_ac, sign(mls::WireFormat::mls_private_message, content));
    mls::SecretTree sender_tree = fresh_tree();
    ZOPIRU_TRY_ASSIGN(auto priv, mls::protect_private(priv_ac, sender_tree, sender_data_secret, 0));
    ZOPIRU_TRY_ASSIGN(Bytes wire, mls::tls::encode(mls::MLSMessage{kVersion, std::move(priv)}));
    return check_private(wire, content);
  }
};

// The group context is rebuilt from the case and encoded once; signatures and membership tags are
// computed over that encoding. Proposal, commit and application are then run in that order,
// stopping at the first failure.
Result<void> message_protection_case(const Json& c) {
  mls::GroupContext ctx;
  ctx.cipher_suite = static_cast<mls::CipherSuite>(c.at("cipher_suite").get<uint16_t>());
  ctx.group_id = hex(c.at("group_id"));
  ctx.epoch = c.at("epoch").get<uint64_t>();
  ctx.tree_hash = hex(c.at("tree_hash"));
  ctx.confirmed_transcript_hash = hex(c.at("confirmed_transcript_hash"));
  ZOPIRU_TRY_ASSIGN(Bytes encoded, mls::tls::encode(ctx));
  ProtectionCase pc{encoded,
                    ctx.group_id,
                    ctx.epoch,
                    hex(c.at("signature_priv")),
                    hex(c.at("signature_pub")),
                    mls::to_secret(hex(c.at("encryption_secret"))),
                    mls::to_secret(hex(c.at("sender_data_secret"))),
                    mls::to_secret(hex(c.at("membership_key")))};
  ZOPIRU_TRY_ASSIGN(auto proposal, mls::tls::decode<mls::Proposal>(hex(c.at("proposal"))));
  ZOPIRU_TRY(pc.run(c, "proposal", std::move(proposal)));
  ZOPIRU_TRY_ASSIGN(auto commit, mls::tls::decode<mls::Commit>(hex(c.at("commit"))));
  ZOPIRU_TRY(pc.run(c, "commit", std::move(commit)));
  return pc.run(c, "application", hex(c.at("application")));
}

// ---- messages ----------------------------------------------------------------------------

template <class T>
Result<T> round_trip(const Json& c, const char* field) {
  // Decodes the field and re-encodes the result, and the two byte strings must be equal. A decoder
  // that accepts a form its encoder would not produce therefore fails here. Decode errors keep
  // their kind and gain the field name.
  Bytes wire = hex(c.at(field));
  auto decoded = mls::tls::decode<T>(wire);
  if (!decoded) {
    return mls::fail(decoded.error().kind, std::string(field) + ": " + decoded.error().details);
  }
  ZOPIRU_TRY_ASSIGN(Bytes again, mls::tls::encode(*decoded));
  ZOPIRU_TRY(expect(again == wire, std::string(field) + " re-encoding"));
  return decoded;
}

Result<void> message_of(const Json& c, const char* field, mls::WireFormat wire_format,
                        std::optional<mls::ContentType> content_type = std::nullopt) {
  ZOPIRU_TRY_ASSIGN(auto msg, round_trip<mls::MLSMessage>(c, field));
  ZOPIRU_TRY(expect(msg.wire_format() == wire_format, std::string(field) + " wire format"));
  if (content_type) {
    // The wire-format check above has already required a PublicMessage, so std::get finds one;
    // only public messages are given a content type.
    const auto& pub = std::get<mls::PublicMessage>(msg.body);
    ZOPIRU_TRY(expect(pub.content.content_type() == *content_type,
                      std::string(field) + " content type"));
  }
  return {};
}

// Each message kind in the case is decoded and re-encoded, and the framed messages are also
// checked by wire format and content type. The first failure names its field.
Result<void> messages_case(const Json& c) {
  using mls::ContentType;
  using mls::WireFormat;
  ZOPIRU_TRY(message_of(c, "mls_welcome", WireFormat::mls_welcome));
  ZOPIRU_TRY(message_of(c, "mls_group_info", WireFormat::mls_group_info));
  ZOPIRU_TRY(message_of(c, "mls_key_package", WireFormat::mls_key_package));
  ZOPIRU_TRY(round_trip<mls::RatchetTreeNodes>(c, "ratchet_tree"));
  ZOPIRU_TRY(round_trip<mls::GroupSecrets>(c, "group_secrets"));
  ZOPIRU_TRY(round_trip<mls::Add>(c, "add_proposal"));
  ZOPIRU_TRY(round_trip<mls::Update>(c, "update_proposal"));
  ZOPIRU_TRY(round_trip<mls::Remove>(c, "remove_proposal"));
  ZOPIRU_TRY(round_trip<mls::PreSharedKey>(c, "pre_shared_key_proposal"));
  ZOPIRU_TRY(round_trip<mls::ReInit>(c, "re_init_proposal"));
  ZOPIRU_TRY(round_trip<mls::ExternalInit>(c, "external_init_proposal"));
  ZOPIRU_TRY(round_trip<mls::GroupContextExtensions>(c, "group_context_extensions_proposal"));
  ZOPIRU_TRY(round_trip<mls::Commit>(c, "commit"));
  ZOPIRU_TRY(message_of(c, "public_message_application", WireFormat::mls_public_message,
                        ContentType::application));
  ZOPIRU_TRY(message_of(c, "public_message_proposal", WireFormat::mls_public_message,
                        ContentType::proposal));
  ZOPIRU_TRY(message_of(c, "public_message_commit", WireFormat::mls_public_message,
                        ContentType::commit));
  return message_of(c, "private_message", WireFormat::mls_private_message);
}

// ---- The runner --------------------------------------------------------------------------

struct Kind {
  std::function<Result<void>(const Json&)> run;
  bool per_suite;  // cases carry a cipher_suite; those of other suites are skipped
};

// Built once, on the first call. Keys are the vector files' base names. Both passive-client kinds
// share one function, and only the three encoding and tree-math kinds run for every suite.
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> table = {
      {"tree-math", {tree_math_case, false}},
      {"deserialization", {deserialization_case, false}},
      {"messages", {messages_case, false}},
      {"crypto-basics", {crypto_basics_case, true}},
      {"secret-tree", {secret_tree_case, true}},
      {"key-schedule", {key_schedule_case, true}},
      {"psk_secret", {psk_secret_case, true}},
      {"transcript-hashes", {transcript_hashes_case, true}},
      {"message-protection", {message_protection_case, true}},
      {"welcome", {vectors::welcome_case, true}},
      {"passive-client-welcome", {vectors::passive_client_case, true}},
      {"passive-client-handling-commit", {vectors::passive_client_case, true}},
      {"tree-operations", {vectors::tree_operations_case, true}},
      {"tree-validation", {vectors::tree_validation_case, true}},
      {"treekem", {vectors::treekem_case, true}},
  };
  return table;
}

}  // namespace

// Takes exactly a kind and a file. A wrong argument count or an unknown kind exits with 2 before
// the file is opened.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: mls-vectors KIND FILE\n");
    return 2;
  }
  auto kind = kinds().find(argv[1]);
  if (kind == kinds().end()) {
    std::fprintf(stderr, "unknown kind: %s\n", argv[1]);
    return 2;
  }
  // Opening, parsing and the array check share one catch, so each failure prints the file name
  // with the reason and exits with 2; nlohmann's parse errors derive from std::exception.
  Json cases;
  try {
    std::ifstream in(argv[2]);
    if (!in) throw std::runtime_error("cannot open");
    cases = Json::parse(in);
    if (!cases.is_array()) throw std::runtime_error("not an array of cases");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[2], e.what());
    return 2;
  }

  size_t passed = 0, failed = 0, skipped = 0;
  // Cases are numbered from 0 in file order, and that index is printed with each failure.
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json& c = cases[i];
    std::string why;
    try {
      // A case that is not an object, or names its suite with anything but a number, is
      // malformed like any other: counted as failed rather than ending the run.
      if (!c.is_object()) throw std::runtime_error("not an object");
      // A case without cipher_suite reads as 0 and is skipped unless that equals kCipherSuite. A
      // skipped case counts as neither passed nor failed.
      if (kind->second.per_suite && c.value("cipher_suite", 0) != mls::kCipherSuite) {
        ++skipped;
        continue;
      }
      // A Result error and an exception from a missing or mistyped JSON field both end up in why;
      // an empty why is the only sign of a pass.
      auto outcome = kind->second.run(c);
      if (!outcome) why = outcome.error().to_string();
    } catch (const std::exception& e) {
      why = std::string("malformed case: ") + e.what();
    }
    if (why.empty()) {
      ++passed;
    } else {
      ++failed;
      std::printf("case %zu: %s\n", i, why.c_str());
    }
  }
  // The summary is always the last line printed, and the skipped count appears only when some case
  // was skipped.
  std::printf("%zu passed, %zu failed", passed, failed);
  if (skipped > 0) std::printf(", %zu skipped", skipped);
  std::printf("\n");
  // Returns 1 when any case failed, leaving 2 for errors that stop the run before any case is
  // tried.
  return failed == 0 ? 0 : 1;
}
