// Groups between clients of this layer: creating, adding and joining, messages both ways,
// commits with and without a path, removals, late messages, and what is refused.
#include "mls/group.h"

#include "group_fixture.h"
#include "mls/framing.h"

namespace group_testing {
namespace {

using mls::ErrorKind;

// Members are built in declaration order: alice, bob, alice's group, then bob's. The lambda can
// use all three earlier members only because b is declared last. The add commits and merges, so
// both groups start at epoch 1.
struct Pair {
  Client alice{"alice"};
  Client bob{"bob"};
  mls::Group a = alice.create();
  // The lambda is called at once to join bob from the Welcome of alice's add. A failed join is
  // recorded before value() is taken.
  mls::Group b = [&] {
    auto out = add(alice, a, {bob.key_package()});
    auto joined = bob.join(*out.welcome);
    EXPECT_TRUE(joined) << joined.error().to_string();
    return std::move(joined).value();
  }();
};

// Creation is epoch 0 and the add's commit moves both members to epoch 1. The same epoch
// authenticator and exported secret show that both derived the same key schedule.
TEST(Group, CreatorAndJoinerAgreeOnTheGroup) {
  Pair p;
  // Sixteen bytes is the length of the id chosen by create when no id is given.
  EXPECT_EQ(p.a.group_id().size(), 16u);
  EXPECT_EQ(p.b.group_id(), p.a.group_id());
  EXPECT_EQ(p.a.epoch(), 1u);
  EXPECT_EQ(p.b.epoch(), 1u);
  EXPECT_TRUE(mls::ct_equal(p.a.epoch_authenticator(), p.b.epoch_authenticator()));
  EXPECT_EQ(*p.a.export_secret("test", {}, 32), *p.b.export_secret("test", {}, 32));
  // Alice holds leaf 0, so bob takes the next leaf, 1.
  EXPECT_EQ(p.b.own_leaf(), 1u);

  for (const mls::Group* g : {&p.a, &p.b}) {
    auto members = g->members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].credential, p.alice.credential);
    EXPECT_EQ(members[0].signature_key, p.alice.signer.public_key);
    EXPECT_EQ(members[1].credential, p.bob.credential);
    EXPECT_EQ(members[1].signature_key, p.bob.signer.public_key);
  }
  // Both stored what they hold.
  auto stored = mls::Group::load(p.bob.storage, p.a.group_id());
  ASSERT_TRUE(stored);
  EXPECT_TRUE(mls::ct_equal(stored->epoch_authenticator(), p.b.epoch_authenticator()));
}

// The second create with the same id is refused with InvalidValue. Loading the id still gives the
// first group, so the refused create wrote nothing over it.
TEST(Group, AGivenIdIsUsedButNeverReplacesAStoredGroup) {
  Client alice("alice");
  mls::GroupOptions options;
  options.group_id = Bytes{1, 2, 3};
  auto create = [&] {
    return mls::Group::create(alice.storage, profile(), alice.credential, alice.signer, options);
  };
  auto first = create();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group_id(), *options.group_id);
  auto second = create();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::InvalidValue);
  auto stored = mls::Group::load(alice.storage, *options.group_id);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(mls::ct_equal(stored->epoch_authenticator(), first->epoch_authenticator()));
}

// The ciphertext length is a multiple of 64 because of padding. A second read of the same message
// is refused with KeyConsumed.
TEST(Group, MessagesBothWaysArePaddedAndReadOnce) {
  Pair p;
  auto m = send(p.alice, p.a, "bonjour");
  const auto& sealed = std::get<mls::PrivateMessage>(m.body);
  EXPECT_EQ(sealed.ciphertext.size() % 64, 0u);
  EXPECT_EQ(read(p.bob, p.b, m), "bonjour");
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, m)), ErrorKind::KeyConsumed);
  EXPECT_EQ(read(p.alice, p.a, send(p.bob, p.b, "salut")), "salut");

  // The consumed secret is gone from the storage too.
  auto reloaded = mls::Group::load(p.bob.storage, p.b.group_id());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(error_of(reloaded->process_message(p.bob.storage, m)), ErrorKind::KeyConsumed);
  // A member never reads its own messages.
  EXPECT_EQ(error_of(p.a.process_message(p.alice.storage, send(p.alice, p.a, "x"))),
            ErrorKind::UnknownMember);
}

TEST(Group, OutOfOrderWithinTheRatchetWindows) {
  // With this window, bob reads generation 3 when 0 is expected, keeping 0..2. After 1 is read,
  // generation 0 is three behind the newest, 3, and is refused as consumed. Generation 2 is still
  // within the window and is read last.
  mls::GroupConfig narrow = profile();
  narrow.sender_ratchet = {2, 3};
  Client alice("alice"), bob("bob");
  mls::Group a = alice.create(narrow);
  auto out = add(alice, a, {bob.key_package()});
  auto b = bob.join(*out.welcome, narrow);
  ASSERT_TRUE(b);

  std::vector<mls::MLSMessage> sent;
  // Alice sends generations 0 to 8 from her application ratchet.
  for (int i = 0; i < 9; ++i) sent.push_back(send(alice, a, std::to_string(i)));
  EXPECT_EQ(read(bob, *b, sent[3]), "3");  // 3 ahead of 0: the most allowed
  EXPECT_EQ(read(bob, *b, sent[1]), "1");  // 2 behind the newest
  EXPECT_EQ(error_of(b->process_message(bob.storage, sent[0])), ErrorKind::KeyConsumed);
  // Generation 4 is expected next: 8 is one step too far.
  EXPECT_EQ(error_of(b->process_message(bob.storage, sent[8])), ErrorKind::GenerationTooFar);
  EXPECT_EQ(read(bob, *b, sent[2]), "2");
}

// Bob's commit carries a path because force_path is set. It has no Welcome because nothing is
// added, and it is sent as a PrivateMessage. The message sent in epoch 1 stays readable after the
// move to epoch 2 because that epoch is kept.
TEST(Group, CommitWithAPathMovesBothAndOldMessagesStayReadable) {
  Pair p;
  auto late = send(p.alice, p.a, "de l'époque 1");
  // Bob's encryption key as seen by alice before the commit, to show the path replaced his leaf.
  const Bytes bob_key = p.a.members()[1].encryption_key;
  mls::CommitOptions options;
  options.force_path = true;
  auto out = p.b.commit(p.bob.storage, p.bob.signer, options);
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_FALSE(out->welcome);
  ASSERT_TRUE(std::holds_alternative<mls::PrivateMessage>(out->commit.body));
  ASSERT_TRUE(p.b.merge_pending_commit(p.bob.storage));
  apply(p.alice, p.a, out->commit);

  EXPECT_EQ(p.a.epoch(), 2u);
  EXPECT_TRUE(mls::ct_equal(p.a.epoch_authenticator(), p.b.epoch_authenticator()));
  // Bob's leaf changed with the path.
  EXPECT_NE(p.a.members()[1].encryption_key, bob_key);
  EXPECT_EQ(read(p.alice, p.a, send(p.bob, p.b, "époque 2")), "époque 2");
  EXPECT_EQ(read(p.bob, p.b, late), "de l'époque 1");
}

// A key consumed while a commit is pending or staged stays consumed after the merge. The merge
// must not bring back the ratchets of the epoch's start.
TEST(Group, MessagesReadBetweenCommitAndMergeStayConsumed) {
  Pair p;
  // Bob's own commit, pending while he reads.
  auto m1 = send(p.alice, p.a, "1");
  // The empty options give a commit with no proposals. It stays pending until merged.
  auto own = p.b.commit(p.bob.storage, p.bob.signer, {});
  ASSERT_TRUE(own);
  EXPECT_EQ(read(p.bob, p.b, m1), "1");
  ASSERT_TRUE(p.b.merge_pending_commit(p.bob.storage));
  apply(p.alice, p.a, own->commit);
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, m1)), ErrorKind::KeyConsumed);

  // Alice's commit, staged while he reads.
  auto m2 = send(p.alice, p.a, "2");
  auto theirs = p.a.commit(p.alice.storage, p.alice.signer, {});
  ASSERT_TRUE(theirs && p.a.merge_pending_commit(p.alice.storage));
  // Bob stages alice's commit but does not merge it yet, then reads a message of the old epoch.
  auto processed = p.b.process_message(p.bob.storage, theirs->commit);
  ASSERT_TRUE(processed);
  EXPECT_EQ(read(p.bob, p.b, m2), "2");
  ASSERT_TRUE(p.b.merge_staged_commit(p.bob.storage,
                                      std::move(std::get<mls::StagedCommit>(processed->content))));
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, m2)), ErrorKind::KeyConsumed);
}

// For each setting, alice commits twice with a path, moving both members from epoch 1 to 3. One
// message is kept from epoch 1 and one is sent in epoch 2. Both are read once bob is in epoch 3.
TEST(Group, PastEpochsAreKeptOnlyAsConfigured) {
  for (uint32_t kept : {0u, 1u}) {
    mls::GroupConfig config = profile();
    config.past_epochs_kept = kept;
    Client alice("alice"), bob("bob");
    mls::Group a = alice.create(config);
    auto out = add(alice, a, {bob.key_package()});
    auto b = bob.join(*out.welcome, config);
    ASSERT_TRUE(b);
    auto epoch1 = send(alice, a, "1");
    std::optional<mls::MLSMessage> epoch2;
    mls::CommitOptions options;
    options.force_path = true;
    for (int i = 0; i < 2; ++i) {
      auto commit = a.commit(alice.storage, alice.signer, options);
      ASSERT_TRUE(commit);
      ASSERT_TRUE(a.merge_pending_commit(alice.storage));
      apply(bob, *b, commit->commit);
      // Only where one past epoch is kept does bob read a message in epoch 2 before the second
      // commit.
      if (i == 0 && kept == 1) {
        EXPECT_EQ(read(bob, *b, send(alice, a, "2")), "2");
      }
      // Sent after the first commit, so this message belongs to epoch 2.
      if (i == 0) epoch2 = send(alice, a, "3");
    }
    // Epoch 2 is one back: readable only where one past epoch is kept.
    if (kept == 1) {
      EXPECT_EQ(read(bob, *b, *epoch2), "3");
    } else {
      EXPECT_EQ(error_of(b->process_message(bob.storage, *epoch2)), ErrorKind::WrongEpoch);
    }
    // Epoch 1 is two epochs back: beyond what either setting keeps.
    EXPECT_EQ(error_of(b->process_message(bob.storage, epoch1)), ErrorKind::WrongEpoch) << kept;
  }
}

// Alice adds bob and carl in one commit, so one Welcome serves both joins.
TEST(Group, RemovedMemberForgetsTheGroup) {
  Client alice("alice"), bob("bob"), carl("carl");
  mls::Group a = alice.create();
  auto out = add(alice, a, {bob.key_package(), carl.key_package()});
  auto b = bob.join(*out.welcome);
  auto c = carl.join(*out.welcome);
  ASSERT_TRUE(b && c);
  EXPECT_EQ(a.members().size(), 3u);

  mls::CommitOptions remove;
  // Leaf 1 is bob's, so the commit removes bob.
  remove.remove = {1};
  auto commit = a.commit(alice.storage, alice.signer, remove);
  ASSERT_TRUE(commit) << commit.error().to_string();
  ASSERT_TRUE(commit->commit.wire_format() == mls::WireFormat::mls_private_message);
  ASSERT_TRUE(a.merge_pending_commit(alice.storage));
  apply(carl, *c, commit->commit);
  EXPECT_EQ(c->members().size(), 2u);
  EXPECT_TRUE(mls::ct_equal(a.epoch_authenticator(), c->epoch_authenticator()));
  EXPECT_EQ(read(carl, *c, send(alice, a, "sans bob")), "sans bob");

  // Bob can still process the commit that removes him. removes_self tells him so, and merging it
  // deletes the group from his storage.
  auto processed = b->process_message(bob.storage, commit->commit);
  ASSERT_TRUE(processed) << processed.error().to_string();
  auto& staged = std::get<mls::StagedCommit>(processed->content);
  EXPECT_TRUE(staged.removes_self());
  ASSERT_TRUE(b->merge_staged_commit(bob.storage, std::move(staged)));
  EXPECT_EQ(mls::Group::load(bob.storage, a.group_id()).error().kind, ErrorKind::NoSuchGroup);
  // The value left behind stores nothing: the group stays absent, not half there.
  auto sent = b->create_message(bob.storage, bob.signer, mls::view("encore"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::NoSuchGroup);
  EXPECT_EQ(mls::Group::load(bob.storage, a.group_id()).error().kind, ErrorKind::NoSuchGroup);
}

// While alice's commit is pending, her epoch stays 1, and both sending and committing again are
// refused with PendingCommit. The pending commit is also in storage, as the reload shows.
TEST(Group, PendingCommitHoldsTheGroupBack) {
  Pair p;
  auto out = p.a.commit(p.alice.storage, p.alice.signer, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(p.a.has_pending_commit());
  EXPECT_EQ(p.a.epoch(), 1u);
  EXPECT_EQ(p.a.create_message(p.alice.storage, p.alice.signer, mls::view("x")).error().kind,
            ErrorKind::PendingCommit);
  EXPECT_EQ(p.a.commit(p.alice.storage, p.alice.signer, {}).error().kind,
            ErrorKind::PendingCommit);

  // The pending commit survives a reload; clearing it keeps the epoch.
  auto reloaded = mls::Group::load(p.alice.storage, p.a.group_id());
  ASSERT_TRUE(reloaded);
  EXPECT_TRUE(reloaded->has_pending_commit());
  // After the clear, alice still sends in epoch 1 and bob reads it. A merge with nothing pending
  // is refused with the same PendingCommit kind.
  ASSERT_TRUE(p.a.clear_pending_commit(p.alice.storage));
  EXPECT_EQ(read(p.bob, p.b, send(p.alice, p.a, "toujours 1")), "toujours 1");
  EXPECT_EQ(p.a.merge_pending_commit(p.alice.storage).error().kind, ErrorKind::PendingCommit);
}

// Alice sends handshake messages in the clear, so her commit is a PublicMessage. Bob, joined with
// the profile's incoming setting, refuses it with WireFormatRefused.
TEST(Group, WireFormatPolicy) {
  mls::GroupConfig plaintext = profile();
  plaintext.outgoing = mls::GroupConfig::Outgoing::plaintext;
  Client alice("alice"), bob("bob");
  mls::Group a = alice.create(plaintext);
  auto out = add(alice, a, {bob.key_package()});
  auto b = bob.join(*out.welcome);  // bob takes ciphertext only
  ASSERT_TRUE(b);
  auto commit = a.commit(alice.storage, alice.signer, {});
  ASSERT_TRUE(commit);
  ASSERT_TRUE(std::holds_alternative<mls::PublicMessage>(commit->commit.body));
  EXPECT_EQ(error_of(b->process_message(bob.storage, commit->commit)),
            ErrorKind::WireFormatRefused);

  mls::GroupConfig any = profile();
  any.incoming = mls::GroupConfig::Incoming::any;
  Client carl("carl");
  // Alice merges the refused commit for epoch 2, and the add of carl makes epoch 3. Carl, who
  // takes any wire format, then applies the next public commit and reaches epoch 4.
  ASSERT_TRUE(a.merge_pending_commit(alice.storage));
  auto add_carl = add(alice, a, {carl.key_package()});
  auto c = carl.join(*add_carl.welcome, any);
  ASSERT_TRUE(c);
  auto next = a.commit(alice.storage, alice.signer, {});
  ASSERT_TRUE(next);
  apply(carl, *c, next->commit);
  EXPECT_EQ(c->epoch(), 4u);
  // Application data never travels in the clear, whatever the setting.
  EXPECT_TRUE(std::holds_alternative<mls::PrivateMessage>(send(carl, *c, "x").body));
}

// The first message comes from another group. The second is from epoch 2 while bob is still in
// epoch 1. After bob applies the commit, the same commit is refused as belonging to the epoch he
// has left.
TEST(Group, MessagesOfOtherGroupsAndEpochsAreRefused) {
  Pair p;
  Pair other;
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, send(other.alice, other.a, "x"))),
            ErrorKind::WrongGroup);
  auto commit = p.a.commit(p.alice.storage, p.alice.signer, {});
  ASSERT_TRUE(commit);
  ASSERT_TRUE(p.a.merge_pending_commit(p.alice.storage));
  auto ahead = send(p.alice, p.a, "epoch 2");
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, ahead)), ErrorKind::WrongEpoch);
  // A commit of an epoch already left is refused, application data or not.
  apply(p.bob, p.b, commit->commit);
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, commit->commit)), ErrorKind::WrongEpoch);
}

// The run is done twice: once applying the genuine commit to the group in memory, and once to the
// group reloaded from storage after the forged one was refused.
TEST(Group, ForgedCommitChangesNothing) {
  for (bool reload : {false, true}) {
    Pair p;
    Client carl("carl");
    auto out = p.a.add_members(p.alice.storage, p.alice.signer, std::vector{carl.key_package()});
    ASSERT_TRUE(out);
    ASSERT_TRUE(p.a.merge_pending_commit(p.alice.storage));

    // A commit damaged on the way does not decrypt; its generation's key is kept for the
    // genuine one.
    auto forged = out->commit;
    auto& sealed = std::get<mls::PrivateMessage>(forged.body);
    // Flipping one bit in the middle of the ciphertext makes decryption fail. The epoch stays 1,
    // and the key of that generation stays usable for the genuine commit.
    sealed.ciphertext[sealed.ciphertext.size() / 2] ^= 1;
    EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, forged)), ErrorKind::DecryptionFailed);
    EXPECT_EQ(p.b.epoch(), 1u);
    // The genuine commit still applies, from memory and from storage alike.
    if (reload) {
      auto reloaded = mls::Group::load(p.bob.storage, p.b.group_id());
      ASSERT_TRUE(reloaded);
      p.b = std::move(reloaded).value();
    }
    apply(p.bob, p.b, out->commit);
    EXPECT_EQ(p.b.members().size(), 3u) << reload;
    EXPECT_TRUE(mls::ct_equal(p.a.epoch_authenticator(), p.b.epoch_authenticator())) << reload;
  }
}

// A PublicMessage commit of `group`'s current epoch changed by `spoil`, then signed and
// tagged again as its sender would, so that the check under test is the one that fails.
mls::MLSMessage reframed(const mls::Group& group, const Client& sender,
                         const mls::MLSMessage& commit,
                         void (*spoil)(mls::FramedContent&, mls::FramedContentAuthData&)) {
  // The context is encoded before spoil runs, and spoil changes only the copied content and auth.
  // The re-signed message is therefore bound to the group's real context.
  mls::PublicMessage pub = std::get<mls::PublicMessage>(commit.body);
  const Bytes context = *mls::tls::encode(group.context());
  spoil(pub.content, pub.auth);
  // The content is signed again with the sender's key, so the signature is valid for the spoiled
  // content and the signature check is not what fails.
  auto ac = mls::sign_content(mls::WireFormat::mls_public_message, pub.content, context,
                              **sender.signer.key());
  EXPECT_TRUE(ac);
  // The tag is copied from the possibly spoiled auth. A flipped tag reaches the receiver as
  // flipped, while an untouched one stays the sender's own.
  ac->auth.confirmation_tag = pub.auth.confirmation_tag;
  // The membership tag is computed again with the group's membership key, so it matches the
  // changed content too.
  auto reframed = mls::protect_public(std::move(*ac), context, group.state().membership_key);
  EXPECT_TRUE(reframed);
  return {mls::ProtocolVersion::mls10, std::move(*reframed)};
}

// Plaintext outgoing and any incoming make alice's commit a PublicMessage that bob accepts, so its
// content can be altered and framed again.
TEST(Group, ReceivedCommitsAreRefusedForTheirOwnFaults) {
  mls::GroupConfig plaintext = profile();
  plaintext.outgoing = mls::GroupConfig::Outgoing::plaintext;
  plaintext.incoming = mls::GroupConfig::Incoming::any;
  Client alice("alice"), bob("bob"), carl("carl");
  mls::Group a = alice.create(plaintext);
  auto out = add(alice, a, {bob.key_package(), carl.key_package()});
  auto b = bob.join(*out.welcome, plaintext);
  ASSERT_TRUE(b);

  mls::CommitOptions remove_carl;
  // Leaf 2 is carl's. This is a commit with a Remove and, by default here, a path, so removing the
  // path breaks a rule of the commit itself.
  remove_carl.remove = {2};
  auto commit = a.commit(alice.storage, alice.signer, remove_carl);
  ASSERT_TRUE(commit);
  struct Case {
    const char* name;
    void (*spoil)(mls::FramedContent&, mls::FramedContentAuthData&);
    ErrorKind kind;
    const char* detail;
  };
  const Case cases[] = {
      {"confirmation tag",
       [](mls::FramedContent&, mls::FramedContentAuthData& auth) {
         (*auth.confirmation_tag)[0] ^= 1;
       },
       ErrorKind::InvalidMac, "confirmation"},
      {"a Remove without a path",
       [](mls::FramedContent& content, mls::FramedContentAuthData&) {
         std::get<mls::Commit>(content.content).path.reset();
       },
       ErrorKind::InvalidCommit, "path"},
  };
  for (const Case& c : cases) {
    auto r = b->process_message(bob.storage, reframed(a, alice, commit->commit, c.spoil));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
    // Each refusal must also name its cause in the details: "confirmation" for the tag, "path" for
    // the missing path.
    EXPECT_NE(r.error().details.find(c.detail), std::string::npos) << r.error().to_string();
  }
  // Framed again unchanged, the commit applies.
  auto same = [](mls::FramedContent&, mls::FramedContentAuthData&) {};
  // Framed again with nothing changed, the commit applies. So the refusals above came from the
  // spoiled parts, not from the reframing.
  apply(bob, *b, reframed(a, alice, commit->commit, same));
  ASSERT_TRUE(a.merge_pending_commit(alice.storage));
  EXPECT_TRUE(mls::ct_equal(a.epoch_authenticator(), b->epoch_authenticator()));
}

// Merging a staged commit again would bring back the ratchets of the epoch's start: what was
// read since would be readable once more.
TEST(Group, AStagedCommitIsMergedOnce) {
  // The staged commit is kept as a const copy so the same value can be merged a second time.
  Pair p;
  auto commit = p.a.commit(p.alice.storage, p.alice.signer, {});
  ASSERT_TRUE(commit && p.a.merge_pending_commit(p.alice.storage));
  auto processed = p.b.process_message(p.bob.storage, commit->commit);
  ASSERT_TRUE(processed);
  const auto staged = std::get<mls::StagedCommit>(processed->content);
  ASSERT_TRUE(p.b.merge_staged_commit(p.bob.storage, staged));
  auto m = send(p.alice, p.a, "une fois");
  EXPECT_EQ(read(p.bob, p.b, m), "une fois");

  // The second merge is refused with WrongEpoch because bob has already moved on. The message read
  // since stays consumed, in memory and in storage.
  auto again = p.b.merge_staged_commit(p.bob.storage, staged);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::WrongEpoch);
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, m)), ErrorKind::KeyConsumed);
  auto reloaded = mls::Group::load(p.bob.storage, p.b.group_id());
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(error_of(reloaded->process_message(p.bob.storage, m)), ErrorKind::KeyConsumed);
}

// Three kinds of key package are refused when alice adds them, each leaving no pending commit. Two
// of bob's key packages in one add are refused as a proposal error.
TEST(Group, KeyPackagesThatCannotBeAdded) {
  Client alice("alice"), bob("bob");
  mls::Group a = alice.create();
  struct Case {
    const char* name;
    mls::KeyPackage kp;
    ErrorKind kind;
  };
  mls::KeyPackage tampered = bob.key_package();
  tampered.signature[0] ^= 1;
  mls::KeyPackageOptions expired_options;
  // The lifetime ends 1000 seconds after the Unix epoch, so it has long expired.
  expired_options.lifetime = mls::Lifetime{0, 1000};
  auto expired = mls::build_key_package(bob.credential, bob.signer, expired_options);
  ASSERT_TRUE(expired);
  mls::KeyPackage own = alice.key_package();  // alice's signature key is in the group
  const Case cases[] = {
      {"bad signature", tampered, ErrorKind::InvalidKeyPackage},
      {"expired", expired->key_package, ErrorKind::InvalidLeafNode},
      {"a member already", own, ErrorKind::InvalidLeafNode},
  };
  for (const Case& c : cases) {
    auto r = a.add_members(alice.storage, alice.signer, std::vector{c.kp});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
    EXPECT_FALSE(a.has_pending_commit());
  }
  auto twice = a.add_members(alice.storage, alice.signer,
                             std::vector{bob.key_package(), bob.key_package()});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, ErrorKind::InvalidProposal);
}

// An Add of `kp` proposed by `sender` in a PublicMessage of `group`'s current epoch.
mls::MLSMessage proposed_add(const mls::Group& group, const Client& sender, uint32_t leaf,
                             const mls::KeyPackage& kp) {
  // The content is framed for the group's current epoch, with the given leaf as sender and empty
  // authenticated data. It is signed with the sender's key and tagged with the membership key, as
  // reframed does for commits.
  const Bytes context = *mls::tls::encode(group.context());
  mls::FramedContent content{group.group_id(), group.epoch(), {mls::Sender::Member{leaf}}, {},
                             mls::Proposal{mls::Add{kp}}};
  auto ac = mls::sign_content(mls::WireFormat::mls_public_message, std::move(content), context,
                              **sender.signer.key());
  EXPECT_TRUE(ac);
  auto framed = mls::protect_public(std::move(*ac), context, group.state().membership_key);
  EXPECT_TRUE(framed);
  return {mls::ProtocolVersion::mls10, std::move(*framed)};
}

// A key package valid for the longest lifetime the settings accept, or a second longer, or
// for ever: taken or refused alike by each member whose settings bound lifetimes, as one to
// add, in a proposal or a commit received, in the tree of a Welcome.
TEST(Group, KeyPackageLifetimesAreBoundedByEveryMember) {
  // Alice accepts any lifetime. So only bob's and dave's profile settings decide whether carl's
  // key package is refused, and carl can still join with these settings when it is.
  mls::GroupConfig lax = profile();
  lax.max_leaf_lifetime = UINT64_MAX;
  // Starting an hour in the past makes the package already valid, so only the length of its
  // lifetime can make it fail.
  const uint64_t from = mls::unix_now() - 3'600;
  struct Case {
    const char* name;
    mls::Lifetime lifetime;
    bool taken;
  } cases[] = {
      {"the longest accepted", {from, from + mls::kMaxLeafLifetime}, true},
      {"a second longer", {from, from + mls::kMaxLeafLifetime + 1}, false},
      {"for ever", {0, UINT64_MAX}, false},
  };
  mls::GroupConfig any_wire_format = profile();
  // Bob takes any wire format because alice's proposal is built as a PublicMessage.
  any_wire_format.incoming = mls::GroupConfig::Incoming::any;
  for (const Case& c : cases) {
    Client alice("alice"), bob("bob"), carl("carl"), dave("dave");
    mls::Group a = alice.create(lax);
    auto b = bob.join(*add(alice, a, {bob.key_package()}).welcome, any_wire_format);
    ASSERT_TRUE(b) << c.name;
    mls::KeyPackageOptions options;
    options.capabilities.extensions = {mls::kLastResortExtension};
    options.lifetime = c.lifetime;
    auto made = mls::create_key_package(carl.storage, carl.credential, carl.signer, options);
    ASSERT_TRUE(made) << c.name;
    auto outcome = [&](const auto& r) {
      return r ? std::string("taken") : r.error().to_string();
    };

    // Bob's own add is tried first. The clear is then asserted to succeed whether or not this add
    // left a pending commit.
    auto by_bob = b->add_members(bob.storage, bob.signer, std::vector{made->key_package});
    EXPECT_EQ(by_bob.has_value(), c.taken) << c.name << ": " << outcome(by_bob);
    ASSERT_TRUE(b->clear_pending_commit(bob.storage));
    auto proposal = b->process_message(bob.storage, proposed_add(a, alice, 0, made->key_package));
    EXPECT_EQ(proposal.has_value(), c.taken) << c.name << ": " << outcome(proposal);

    // Alice's settings let her add carl beside dave. Bob receiving that commit, and dave joining
    // from its Welcome, both meet carl's leaf.
    auto out = add(alice, a, {made->key_package, dave.key_package()});
    auto received = b->process_message(bob.storage, out.commit);
    EXPECT_EQ(received.has_value(), c.taken) << c.name << ": " << outcome(received);
    auto joined = dave.join(*out.welcome);
    EXPECT_EQ(joined.has_value(), c.taken) << c.name << ": " << outcome(joined);
    if (!c.taken) {
      EXPECT_EQ(by_bob.error().kind, ErrorKind::InvalidLeafNode) << c.name;
      EXPECT_EQ(proposal.error().kind, ErrorKind::InvalidLeafNode) << c.name;
      EXPECT_EQ(received.error().kind, ErrorKind::InvalidLeafNode) << c.name;
      EXPECT_EQ(joined.error().kind, ErrorKind::InvalidLeafNode) << c.name;
      // Where the settings take any length, the same Welcome is joined.
      EXPECT_TRUE(carl.join(*out.welcome, lax)) << c.name;
    }
  }
}

// The creator's leaf would be refused in the Welcome by every member of the same settings.
TEST(Group, ACreatorsLeafIsBoundedToo) {
  // With the lifetime at exactly the longest accepted, the create succeeds. With one second more,
  // the creator's own leaf is refused with InvalidLeafNode.
  const uint64_t from = mls::unix_now() - 3'600;
  for (uint64_t longer : {0, 1}) {
    Client alice("alice");
    mls::GroupOptions options;
    options.lifetime = mls::Lifetime{from, from + mls::kMaxLeafLifetime + longer};
    auto made = mls::Group::create(alice.storage, profile(), alice.credential, alice.signer,
                                   options);
    EXPECT_EQ(made.has_value(), longer == 0) << longer;
    if (!made) {
      EXPECT_EQ(made.error().kind, ErrorKind::InvalidLeafNode);
    }
  }
}

// protocol_message reads the group id and epoch of the commit's framing. A Welcome and a GroupInfo
// passed to process_message are refused, and the details say which of the two it was.
TEST(Group, OnlyProtocolMessagesAreProcessed) {
  Pair p;
  Client carl("carl");
  auto out = p.a.add_members(p.alice.storage, p.alice.signer, std::vector{carl.key_package()});
  ASSERT_TRUE(out);
  auto framing = mls::protocol_message(out->commit);
  ASSERT_TRUE(framing);
  EXPECT_EQ(framing->group_id, p.a.group_id());
  EXPECT_EQ(framing->epoch, 1u);
  for (const mls::MLSMessage& m : {*out->welcome, out->group_info}) {
    auto r = p.b.process_message(p.bob.storage, m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::WireFormatRefused);
    EXPECT_NE(r.error().details.find(m.wire_format() == mls::WireFormat::mls_welcome
                                         ? "Welcome"
                                         : "GroupInfo"),
              std::string::npos)
        << r.error().details;
  }
}

TEST(Group, ExternalPskInACommitAndItsWelcome) {
  Pair p;
  Client carl("carl");
  const Bytes id{'p', 's', 'k'};
  // The lookup knows only the id "psk" and answers 32 bytes of 0x77 for it; for any other id it
  // answers nothing.
  mls::PskLookup held = [&](mls::ByteView asked) -> std::optional<mls::SecretBytes> {
    if (Bytes(asked.begin(), asked.end()) != id) return std::nullopt;
    return mls::SecretBytes(32, 0x77);
  };
  mls::CommitOptions options;
  options.external_psks = {id};
  options.add = {carl.key_package()};
  // Without a lookup, the commit that names the PSK is refused with MissingPsk. The commit made
  // next with the lookup succeeds.
  EXPECT_EQ(p.a.commit(p.alice.storage, p.alice.signer, options).error().kind,
            ErrorKind::MissingPsk);
  options.psks = held;
  auto out = p.a.commit(p.alice.storage, p.alice.signer, options);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(p.a.merge_pending_commit(p.alice.storage));

  // The receiver needs the same lookup: without it, processing fails with MissingPsk.
  EXPECT_EQ(error_of(p.b.process_message(p.bob.storage, out->commit)), ErrorKind::MissingPsk);
  auto processed = p.b.process_message(p.bob.storage, out->commit, {held});
  ASSERT_TRUE(processed) << processed.error().to_string();
  ASSERT_TRUE(p.b.merge_staged_commit(p.bob.storage,
                                      std::move(std::get<mls::StagedCommit>(processed->content))));
  EXPECT_TRUE(mls::ct_equal(p.a.epoch_authenticator(), p.b.epoch_authenticator()));

  const auto& welcome = std::get<mls::Welcome>(out->welcome->body);
  EXPECT_EQ(mls::Group::stage_welcome(carl.storage, profile(), welcome).error().kind,
            ErrorKind::MissingPsk);
  // The joiner of the same commit needs the PSK as well: staging the Welcome fails without the
  // lookup and succeeds with it.
  auto staged = mls::Group::stage_welcome(carl.storage, profile(), welcome, {}, held);
  ASSERT_TRUE(staged) << staged.error().to_string();
  auto c = std::move(*staged).into_group(carl.storage);
  ASSERT_TRUE(c);
  EXPECT_TRUE(mls::ct_equal(p.a.epoch_authenticator(), c->epoch_authenticator()));
}

// A signer that is not the one of the group's own leaf is refused with InvalidKey, both for a
// message and for a commit.
TEST(Group, SignerMustBeTheMembers) {
  Pair p;
  EXPECT_EQ(p.a.create_message(p.alice.storage, p.bob.signer, mls::view("x")).error().kind,
            ErrorKind::InvalidKey);
  EXPECT_EQ(p.a.commit(p.alice.storage, p.bob.signer, {}).error().kind, ErrorKind::InvalidKey);
}

}  // namespace
}  // namespace group_testing
