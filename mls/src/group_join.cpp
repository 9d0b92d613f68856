// Joining a group from a Welcome.
#include "group_internal.h"
#include "mls/crypto.h"
#include "mls/leaf_node.h"
#include "mls/welcome.h"

namespace mls {

using namespace group_detail;

namespace {

Unexpected<Error> invalid(std::string why) {
  return fail(ErrorKind::InvalidWelcome, std::move(why));
}

// The tree of the group: the GroupInfo's extension, else the one given beside the Welcome.
Result<RatchetTree> tree_of(const GroupInfo& info, const std::optional<RatchetTreeNodes>& given) {
  if (const Extension* e = find_extension(info.extensions, ExtensionType::ratchet_tree)) {
    return RatchetTree::decode(e->extension_data);
  }
  if (given) return RatchetTree::from_nodes(*given);
  return invalid("no ratchet tree in the GroupInfo and none given");
}

}  // namespace

// Stages a join without writing anything. It finds the stored key package the Welcome names,
// decrypts the group secrets with that package's init key and resolves the PSKs. It then derives
// the welcome secret, decrypts and verifies the GroupInfo, and checks the tree and the
// confirmation tag before building the first epoch's state. Storage changes only in into_group.
Result<StagedWelcome> Group::stage_welcome(Storage& storage, const GroupConfig& config,
                                           const Welcome& welcome,
                                           const std::optional<RatchetTreeNodes>& given_tree,
                                           const PskLookup& psks) {
  // The suite is checked against kCipherSuite before any storage lookup, so a Welcome of another
  // suite fails with Unsupported rather than NoMatchingKeyPackage.
  if (static_cast<uint16_t>(welcome.cipher_suite) != kCipherSuite) {
    return fail(ErrorKind::Unsupported,
                "cipher suite " + std::to_string(static_cast<uint16_t>(welcome.cipher_suite)));
  }
  std::optional<KeyPackageBundle> bundle;
  const EncryptedGroupSecrets* entry = nullptr;
  // The first entry whose new_member ref storage holds is the one used, and later entries are not
  // looked at. A storage error aborts the whole call. `bundle` is reassigned on each pass, so it
  // is still empty after the loop when no entry matched.
  for (const EncryptedGroupSecrets& e : welcome.secrets) {
    ZOPIRU_TRY_ASSIGN(bundle, storage.key_package_bundle(e.new_member));
    if (bundle) {
      entry = &e;
      break;
    }
  }
  if (!bundle) return fail(ErrorKind::NoMatchingKeyPackage, "no stored key package is welcomed");
  const KeyPackage& kp = bundle->key_package;
  if (kp.cipher_suite != welcome.cipher_suite) return invalid("a Welcome of another suite");

  ZOPIRU_TRY_ASSIGN(GroupSecrets secrets,
                    open_group_secrets(welcome, *entry, bundle->init_private));
  ZOPIRU_TRY(check_psk_ids(secrets.psks));
  // The state is null because a joiner holds no resumption secrets, so any resumption PSK in the
  // list ends in MissingPsk; only external PSKs from `psks` can be found.
  ZOPIRU_TRY_ASSIGN(SecretBytes psk, psk_secret(secrets.psks, nullptr, psks));
  ZOPIRU_TRY_ASSIGN(SecretBytes welcome_secret, make_welcome_secret(secrets.joiner_secret, psk));
  ZOPIRU_TRY_ASSIGN(GroupInfo info, open_group_info(welcome, welcome_secret));
  const GroupContext& context = info.group_context;
  // Duplicates are refused in both lists: the GroupInfo's own extensions and the group context's
  // extensions.
  if (repeated_extension(info.extensions) != nullptr ||
      repeated_extension(context.extensions) != nullptr) {
    return invalid("an extension type listed twice in the GroupInfo");
  }
  if (context.version != kp.version || context.cipher_suite != kp.cipher_suite) {
    return invalid("a group of another version or suite than the key package's");
  }

  ZOPIRU_TRY_ASSIGN(RatchetTree tree, tree_of(info, given_tree));
  // A null leaf at the signer's index means no member there, so the signature key to verify the
  // GroupInfo against only ever comes from a member's leaf in the tree just read.
  const LeafNode* signer = tree.leaf(info.signer);
  if (signer == nullptr) return invalid("the GroupInfo's signer is not a member");
  ZOPIRU_TRY(verify_group_info(info, signer->signature_key));
  // A group id storage already holds is refused, so a second Welcome to the same group fails here
  // at staging.
  ZOPIRU_TRY_ASSIGN(bool existing, storage.has_group(context.group_id));
  if (existing) return invalid("a group this member belongs to already");

  // Leaves that came from key packages are not held to the clock here, a Welcome may arrive
  // long after the others joined; but none may last longer than the settings accept.
  ZOPIRU_TRY(tree.validate(context, {config.max_leaf_lifetime, std::nullopt}));
  // The own leaf is found by its content, the leaf node of the key package. Its index is what
  // TreeKemPrivate::joined needs to place the joiner's private keys.
  std::optional<LeafIndex> own = tree.find_leaf(kp.leaf_node);
  if (!own) return invalid("the key package's leaf is not in the tree");
  ZOPIRU_TRY(check_extensions_supported(kp.leaf_node.capabilities, context.extensions));
  // The leaf's encryption private key, the GroupInfo signer's leaf index and the optional path
  // secret (null when the Welcome carries none) go to TreeKemPrivate::joined.
  ZOPIRU_TRY_ASSIGN(TreeKemPrivate tree_private,
                    TreeKemPrivate::joined(tree, *own, bundle->encryption_private, info.signer,
                                           secrets.path_secret ? &secrets.path_secret->path_secret
                                                               : nullptr));

  // The epoch secrets come from the joiner secret, the PSK secret and the encoded context. A
  // confirmation tag that does not verify under the derived key fails with InvalidMac: the joiner
  // secret or the context does not match the GroupInfo.
  ZOPIRU_TRY_ASSIGN(Bytes encoded, encode_context(context));
  ZOPIRU_TRY_ASSIGN(EpochSecrets epoch_secrets,
                    epoch_secrets_from_joiner(secrets.joiner_secret, psk, encoded));
  if (!verify_confirmation_tag(epoch_secrets.confirmation_key,
                               context.confirmed_transcript_hash, info.confirmation_tag)) {
    return fail(ErrorKind::InvalidMac, "the GroupInfo's confirmation tag");
  }

  StagedWelcome out;
  // A null previous state makes this the first epoch this member holds, with no past epochs
  // carried over.
  ZOPIRU_TRY_ASSIGN(out.state_, enter_epoch(config,
                                            EpochStart{context, std::move(tree),
                                                       std::move(tree_private),
                                                       std::move(epoch_secrets),
                                                       info.confirmation_tag},
                                            nullptr));
  out.key_package_ref = bundle->ref;
  out.last_resort = is_last_resort(kp);
  return out;
}

std::vector<MemberInfo> StagedWelcome::members() const { return members_of(state_.tree); }

// Consumes the staged Welcome. The state is persisted together with the key package ref; the flag
// passed is true only for a package without the last-resort extension.
Result<Group> StagedWelcome::into_group(Storage& storage) && {
  ZOPIRU_TRY(storage.write_joined_group(state_, key_package_ref, !last_resort));
  return Access::group(std::move(state_));
}

}  // namespace mls
