// Protection and unprotection of messages between two members of one epoch: padding, replays,
// forgeries, and the checks of PublicMessages.
#include "mls/framing.h"

#include <gtest/gtest.h>

#include "mls/crypto.h"
#include "mls/primitives.h"

namespace {

using mls::Bytes;
using mls::ErrorKind;
namespace p = mls::primitives;

// Both secret trees are built from the same encryption secret and the same arguments, so they
// derive the same keys. Each tree consumes its keys on its own side: sender_tree when protecting,
// receiver_tree when unprotecting.
class Framing : public ::testing::Test {
 protected:
  // The group context is encoded once, and these bytes are what sign and verify bind. Its group id
  // and epoch equal those framed() writes, so the content belongs to this epoch.
  void SetUp() override {
    mls::GroupContext ctx;
    ctx.group_id = {0x67, 0x69, 0x64};
    ctx.epoch = 4;
    ctx.tree_hash = Bytes(32, 0x01);
    ctx.confirmed_transcript_hash = Bytes(32, 0x02);
    group_context = *mls::tls::encode(ctx);
    signer = *p::ed25519_generate();
  }

  // Each call gives a fresh tree that starts where the fixture's trees started;
  // NonZeroPaddingIsRefused uses one to recover a message's key without taking it from
  // receiver_tree.
  mls::SecretTree tree() const { return mls::SecretTree(encryption_secret, 2, {5, 100}); }

  // The default sender is member 1, the leaf whose key NonZeroPaddingIsRefused takes; the
  // authenticated data {0xad} is checked after unprotection.
  mls::FramedContent framed(mls::FramedContent::Content content,
                            mls::Sender sender = {mls::Sender::Member{1}}) const {
    return {{0x67, 0x69, 0x64}, 4, sender, {0xad}, std::move(content)};
  }

  mls::AuthenticatedContent sign(mls::WireFormat wf, mls::FramedContent content) const {
    auto ac = mls::sign_content(wf, std::move(content), group_context, signer.private_key);
    EXPECT_TRUE(ac);
    return *ac;
  }

  // Each call takes the next key from sender_tree, so the messages of a test must be unprotected
  // in the order they were made.
  mls::PrivateMessage protect(mls::ByteView data, size_t padding) {
    auto ac = sign(mls::WireFormat::mls_private_message, framed(Bytes(data.begin(), data.end())));
    auto msg = mls::protect_private(ac, sender_tree, sender_data_secret, padding);
    EXPECT_TRUE(msg);
    return *msg;
  }

  Bytes group_context;
  p::KeyPair signer;
  mls::SecretBytes encryption_secret = mls::SecretBytes(32, 0x03);
  mls::SecretBytes sender_data_secret = mls::SecretBytes(32, 0x04);
  mls::SecretBytes membership_key = mls::SecretBytes(32, 0x05);
  // Declared after encryption_secret, so tree() reads an initialised secret; moving these two
  // above it would build both trees from an empty one.
  mls::SecretTree sender_tree = tree();
  mls::SecretTree receiver_tree = tree();
};

TEST_F(Framing, PrivateMessagesArePaddedToTheBlock) {
  // Unpadded, the ciphertext holds the data behind its size header, the 64-byte signature
  // behind its 2-byte header, and the 16-byte tag.
  struct Case {
    size_t payload;
    size_t block;
    size_t ciphertext;
  } cases[] = {{0, 64, 128},  {1, 64, 128}, {200, 64, 320},
               {1000, 64, 1088}, {200, 0, 284}, {37, 1, 120}};
  for (const auto& c : cases) {
    Bytes payload(c.payload, 0x61);
    mls::PrivateMessage msg = protect(payload, c.block);
    // The ciphertext is rounded up to a multiple of the block, and blocks 0 and 1 leave it as is.
    // For 200 bytes: a 2-byte header, 200, then 66 and 16 gives 284; block 64 makes it 320. For 37
    // bytes: 1 + 37 + 66 + 16 = 120.
    EXPECT_EQ(msg.ciphertext.size(), c.ciphertext) << c.payload << " by " << c.block;
    auto ac = mls::unprotect_private(msg, receiver_tree, sender_data_secret);
    ASSERT_TRUE(ac) << c.payload << ": " << ac.error().to_string();
    EXPECT_EQ(std::get<Bytes>(ac->content.content), payload);
    EXPECT_EQ(ac->content.sender, mls::Sender{mls::Sender::Member{1}});
    EXPECT_EQ(ac->content.authenticated_data, Bytes{0xad});
    EXPECT_TRUE(mls::verify_content(*ac, group_context, signer.public_key));
  }
}

TEST_F(Framing, ReplayedMessageIsRefused) {
  mls::PrivateMessage msg = protect(mls::view("hello"), 64);
  ASSERT_TRUE(mls::unprotect_private(msg, receiver_tree, sender_data_secret));
  auto again = mls::unprotect_private(msg, receiver_tree, sender_data_secret);
  ASSERT_FALSE(again);
  // The first unprotection took the key of that generation from receiver_tree, so the same
  // ciphertext finds it gone.
  EXPECT_EQ(again.error().kind, ErrorKind::KeyConsumed);
}

// Each forgery is made from a fresh copy of the genuine message. The last check shows that no
// failed attempt used up the receiver's key for that generation.
TEST_F(Framing, ForgeryFailsAndLeavesTheGenuineMessageReadable) {
  mls::PrivateMessage msg = protect(mls::view("hello"), 64);
  struct Case {
    const char* what;
    void (*alter)(mls::PrivateMessage&);
    ErrorKind kind;
  } cases[] = {
      {"content bit", [](mls::PrivateMessage& m) { m.ciphertext[40] ^= 1; },
       ErrorKind::DecryptionFailed},
      {"authenticated data", [](mls::PrivateMessage& m) { m.authenticated_data.push_back(0); },
       ErrorKind::DecryptionFailed},
      {"sender data bit", [](mls::PrivateMessage& m) { m.encrypted_sender_data[0] ^= 1; },
       ErrorKind::DecryptionFailed},
      {"content type", [](mls::PrivateMessage& m) { m.content_type = mls::ContentType::proposal; },
       ErrorKind::DecryptionFailed},
      {"epoch", [](mls::PrivateMessage& m) { m.epoch += 1; }, ErrorKind::DecryptionFailed},
  };
  for (const auto& c : cases) {
    mls::PrivateMessage forged = msg;
    c.alter(forged);
    auto out = mls::unprotect_private(forged, receiver_tree, sender_data_secret);
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().kind, c.kind) << c.what;
  }
  EXPECT_TRUE(mls::unprotect_private(msg, receiver_tree, sender_data_secret));
}

// The additional data of a PrivateMessage's two encryptions, to forge one in a test.
struct ContentAAD {
  // Encoded in the listed order, these must match the additional data the library seals with, or
  // the re-sealed content would fail to authenticate instead of reaching the padding check.
  Bytes group_id;
  uint64_t epoch;
  mls::ContentType content_type;
  Bytes authenticated_data;
  MLS_TLS_FIELDS(group_id, epoch, content_type, authenticated_data)
};
struct SenderDataAAD {
  Bytes group_id;
  uint64_t epoch;
  mls::ContentType content_type;
  MLS_TLS_FIELDS(group_id, epoch, content_type)
};

TEST_F(Framing, NonZeroPaddingIsRefused) {
  // Re-encrypt a genuine message's content with a padding byte set, under the same keys.
  mls::PrivateMessage msg = protect(mls::view("hi"), 64);
  // Opening the sender data gives the generation and the reuse guard without taking a key from
  // either tree.
  auto sender = mls::open_sender_data(msg, sender_data_secret);
  ASSERT_TRUE(sender);
  // A fresh tree, so receiver_tree still holds the key when the altered message arrives.
  mls::SecretTree copy = tree();
  auto key = copy.take(1, mls::RatchetType::application, sender->generation);
  ASSERT_TRUE(key);
  // The reuse guard is mixed into the first four bytes of the nonce, as sealing did.
  for (size_t i = 0; i < 4; ++i) key->nonce[i] ^= sender->reuse_guard[i];
  Bytes aad = *mls::tls::encode(
      ContentAAD{msg.group_id, msg.epoch, msg.content_type, msg.authenticated_data});
  auto plain = p::aead_open(key->key, key->nonce, aad, msg.ciphertext);
  ASSERT_TRUE(plain);
  // For "hi" with block 64 the content is 69 bytes and the plaintext 112, so its last byte is
  // padding and must be zero.
  ASSERT_EQ(plain->back(), 0);
  plain->back() = 1;
  msg.ciphertext = *p::aead_seal(key->key, key->nonce, aad, *plain);
  // The sender data key and nonce depend on the ciphertext, so after re-sealing the content the
  // sender data must be sealed again. Otherwise the failure would be DecryptionFailed, not the
  // padding refusal.
  auto sd = mls::sender_data_key_nonce(sender_data_secret, msg.ciphertext);
  Bytes sd_aad = *mls::tls::encode(SenderDataAAD{msg.group_id, msg.epoch, msg.content_type});
  msg.encrypted_sender_data = *p::aead_seal(sd->key, sd->nonce, sd_aad, *mls::tls::encode(*sender));

  auto out = mls::unprotect_private(msg, receiver_tree, sender_data_secret);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind, ErrorKind::InvalidValue) << out.error().to_string();
}

TEST_F(Framing, ProtectPrivateRefusesWhatCannotBeEncrypted) {
  // An external sender has no leaf in the secret tree, and content signed for a public message
  // cannot be sent as a private one; both are refused the same way.
  auto external = sign(mls::WireFormat::mls_private_message,
                       framed(mls::Proposal{mls::Remove{0}}, {mls::Sender::External{0}}));
  auto wrong_format = sign(mls::WireFormat::mls_public_message, framed(Bytes{1}));
  for (const auto* ac : {&external, &wrong_format}) {
    auto msg = mls::protect_private(*ac, sender_tree, sender_data_secret, 0);
    ASSERT_FALSE(msg);
    EXPECT_EQ(msg.error().kind, ErrorKind::InvalidValue);
  }
}

TEST_F(Framing, PublicMessageChecks) {
  auto proposal = sign(mls::WireFormat::mls_public_message, framed(mls::Proposal{mls::Remove{0}}));
  auto msg = mls::protect_public(proposal, group_context, membership_key);
  ASSERT_TRUE(msg);
  auto ac = mls::unprotect_public(*msg, group_context, membership_key);
  ASSERT_TRUE(ac);
  EXPECT_EQ(*ac, proposal);
  EXPECT_TRUE(mls::verify_content(*ac, group_context, signer.public_key));

  // A message altered after its membership tag, or checked with another epoch's key.
  mls::PublicMessage altered = *msg;
  // The authenticated data is covered by the membership tag, so changing it after tagging shows as
  // a bad MAC.
  altered.content.authenticated_data.push_back(1);
  EXPECT_EQ(mls::unprotect_public(altered, group_context, membership_key).error().kind,
            ErrorKind::InvalidMac);
  EXPECT_EQ(mls::unprotect_public(*msg, group_context, Bytes(32, 0x06)).error().kind,
            ErrorKind::InvalidMac);

  // The signature binds the group context and the signer.
  Bytes other_context = group_context;
  other_context.back() ^= 1;
  auto other_signer = *p::ed25519_generate();
  EXPECT_EQ(mls::verify_content(*ac, other_context, signer.public_key).error().kind,
            ErrorKind::InvalidSignature);
  EXPECT_EQ(mls::verify_content(*ac, group_context, other_signer.public_key).error().kind,
            ErrorKind::InvalidSignature);

  // A new member's proposal carries no membership tag and signs no group context.
  auto joiner = sign(mls::WireFormat::mls_public_message,
                     framed(mls::Proposal{mls::Remove{0}}, {mls::Sender::NewMemberProposal{}}));
  auto joiner_msg = mls::protect_public(joiner, group_context, membership_key);
  ASSERT_TRUE(joiner_msg);
  EXPECT_FALSE(joiner_msg->membership_tag);
  // With no tag to check, an empty context and key are enough.
  auto joiner_ac = mls::unprotect_public(*joiner_msg, {}, {});
  ASSERT_TRUE(joiner_ac);
  // Verification succeeds even under a changed context, because a new member's proposal signs
  // none.
  EXPECT_TRUE(mls::verify_content(*joiner_ac, other_context, signer.public_key));

  // Application data never travels in the clear.
  auto app = sign(mls::WireFormat::mls_public_message, framed(Bytes{1}));
  EXPECT_EQ(mls::protect_public(app, group_context, membership_key).error().kind,
            ErrorKind::InvalidValue);
  // Built by hand with a 32-byte zero tag, bypassing protect_public, so the receiving side's own
  // refusal of application data is tested.
  mls::PublicMessage clear{app.content, app.auth, Bytes(32, 0)};
  EXPECT_EQ(mls::unprotect_public(clear, group_context, membership_key).error().kind,
            ErrorKind::InvalidValue);
}

}  // namespace
