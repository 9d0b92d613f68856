// This layer against an independent implementation (ts-mls, driven through
// tests/interop/peer.mjs), on the raw RFC 9420 bytes, both ways round.
#include <gtest/gtest.h>

#include "../mls/group_fixture.h"
#include "peer.h"

namespace interop {
namespace {

using group_testing::Client;
using group_testing::profile;
using mls::Bytes;
using mls::ErrorKind;

// Serialises a message to its RFC 9420 wire bytes; the b64 overloads wrap those bytes in base64,
// the form every message and key package takes on its way to the peer.
mls::Bytes encode(const mls::MLSMessage& m) { return *mls::tls::encode(m); }
Json b64(const mls::MLSMessage& m) { return base64(encode(m)); }
Json b64(const mls::KeyPackage& kp) { return base64(*mls::tls::encode(kp)); }

// alice, carl and any later names are clients on the peer's side, bob is ours; group holds the
// peer's id of the current group and is read by ts_send and expect_same_epoch, so a test must set
// it, through a join helper or by hand, before calling them.
class Interop : public ::testing::Test {
 protected:
  // Only alice and carl exist on the peer before each test; a test that needs dave or erin creates
  // them itself.
  void SetUp() override {
    peer.call({{"cmd", "new_client"}, {"client", "alice"}});
    peer.call({{"cmd", "new_client"}, {"client", "carl"}});
  }

  // ts-mls's alice makes a group and adds our bob (and whoever else is listed).
  mls::Group bob_joins_alices_group(std::vector<Json> others = {},
                                    mls::GroupConfig config = profile()) {
    return joins_alices_group(bob, std::move(others), config);
  }

  // The peer creates a group, then commits one Add for our client's key package plus any listed
  // ones and returns the Welcome; our client joins from it with the given config. Both the group
  // id and the Welcome are kept, so extra listed clients can later join from the same Welcome.
  mls::Group joins_alices_group(Client& who, std::vector<Json> others,
                                mls::GroupConfig config) {
    Json made = peer.call({{"cmd", "create_group"}, {"client", "alice"}});
    group = made["group"];
    std::vector<Json> add{b64(who.key_package())};
    for (auto& kp : others) add.push_back(kp);
    welcome = peer.message({{"cmd", "commit"}, {"client", "alice"}, {"group", group},
                            {"add", add}},
                           "welcome");
    auto joined = who.join(welcome, config);
    EXPECT_TRUE(joined) << joined.error().to_string();
    return std::move(joined).value();
  }

  // grease asks the peer to put GREASE values into the key package; the result stays base64 and
  // can go straight into an add list.
  Json ts_key_package(const char* client) {
    return peer.call({{"cmd", "key_package"}, {"client", client}, {"grease", true}})["key_package"];
  }

  // skip makes the peer pass over that many generations of its sending chain before this message,
  // which lets a test land a message a set distance ahead.
  mls::MLSMessage ts_send(const char* client, const std::string& text, int skip = 0) {
    return peer.message(
        {{"cmd", "send"}, {"client", client}, {"group", group}, {"text", text}, {"skip", skip}},
        "message");
  }

  // The peer's answer reports what the message was (kind, text or proposal type), which the tests
  // compare.
  Json ts_receive(const char* client, const mls::MLSMessage& m) {
    return peer.call({{"cmd", "receive"}, {"client", client}, {"message", b64(m)}});
  }

  // Both ends hold the same epoch: authenticator and an exported secret.
  void expect_same_epoch(const char* client, const mls::Group& g) {
    // Equal epoch number, epoch authenticator and a 32-byte secret exported under the same label
    // with an empty context show that both sides reached the same key schedule, not merely the
    // same counter.
    Json info = peer.call({{"cmd", "export"}, {"client", client}, {"group", group},
                           {"label", "interop"}, {"length", 32}});
    EXPECT_EQ(info["epoch"].get<uint64_t>(), g.epoch());
    EXPECT_EQ(from_base64(info["epoch_authenticator"]),
              Bytes(g.epoch_authenticator().begin(), g.epoch_authenticator().end()));
    auto secret = g.export_secret("interop", {}, 32);
    ASSERT_TRUE(secret);
    EXPECT_EQ(from_base64(info["secret"]), Bytes(secret->begin(), secret->end()));
  }

  Peer peer;
  Client bob{"bob"};
  Json group;
  mls::MLSMessage welcome;  // of the group bob joined last
};

// The group id we hold must be the one the peer created, and alice sits at index 0 as the creator.
TEST_F(Interop, WeJoinTheirGroupAndTalk) {
  mls::Group b = bob_joins_alices_group();
  EXPECT_EQ(mls::to_hex(b.group_id()), mls::to_hex(from_base64(group)));
  expect_same_epoch("alice", b);
  auto members = b.members();
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[0].credential, (mls::Credential{mls::Credential::Basic{{'a', 'l', 'i', 'c', 'e'}}}));

  EXPECT_EQ(group_testing::read(bob, b, ts_send("alice", "bonjour bob")), "bonjour bob");
  auto reply = group_testing::send(bob, b, "bonjour alice");
  Json got = ts_receive("alice", reply);
  EXPECT_EQ(got["kind"], "application");
  EXPECT_EQ(got["text"], "bonjour alice");
  // Our PrivateMessages are padded as the profile says.
  EXPECT_EQ(std::get<mls::PrivateMessage>(reply.body).ciphertext.size() % 64, 0u);
}

// Here bob creates the group and dave joins by our Welcome, so the commit takes the group to epoch
// 1 and dave lands at index 1 behind bob.
TEST_F(Interop, TheyJoinOurGroupAndTalk) {
  peer.call({{"cmd", "new_client"}, {"client", "dave"}});
  mls::Group b = bob.create();
  auto kp = mls::tls::decode<mls::KeyPackage>(from_base64(ts_key_package("dave")));
  ASSERT_TRUE(kp);
  // Their key package lists GREASE values and 18 suites: it must still validate.
  ASSERT_TRUE(mls::validate_key_package(*kp, {}));
  auto out = group_testing::add(bob, b, {*kp});
  ASSERT_TRUE(out.welcome);
  Json joined = peer.call({{"cmd", "join"}, {"client", "dave"}, {"welcome", b64(*out.welcome)}});
  group = joined["group"];
  EXPECT_EQ(joined["epoch"], 1);
  expect_same_epoch("dave", b);
  Json members = peer.call({{"cmd", "members"}, {"client", "dave"}, {"group", group}});
  EXPECT_EQ(members["members"][0]["identity"], "bob");
  EXPECT_EQ(members["own_index"], 1);

  EXPECT_EQ(ts_receive("dave", group_testing::send(bob, b, "salut"))["text"], "salut");
  EXPECT_EQ(group_testing::read(bob, b, ts_send("dave", "coucou")), "coucou");
}

// Reading m3 first keeps the keys of m0 to m2 for later; replaying m3 fails because its key was
// deleted on first use.
TEST_F(Interop, OutOfOrderWithinTheWindowsAndNoReplay) {
  mls::Group b = bob_joins_alices_group();
  std::vector<mls::MLSMessage> sent;
  for (int i = 0; i < 4; ++i) sent.push_back(ts_send("alice", "m" + std::to_string(i)));
  EXPECT_EQ(group_testing::read(bob, b, sent[3]), "m3");
  EXPECT_EQ(group_testing::read(bob, b, sent[0]), "m0");
  EXPECT_EQ(group_testing::read(bob, b, sent[2]), "m2");
  EXPECT_EQ(group_testing::error_of(b.process_message(bob.storage, sent[3])),
            ErrorKind::KeyConsumed);
  EXPECT_EQ(group_testing::read(bob, b, sent[1]), "m1");
  // 5000 generations ahead of the next expected one is the furthest we follow.
  EXPECT_EQ(group_testing::read(bob, b, ts_send("alice", "loin", 5000)), "loin");
  // After the far message the window is measured from the new next generation, so 5001 ahead is
  // one too many.
  EXPECT_EQ(group_testing::error_of(b.process_message(bob.storage, ts_send("alice", "trop", 5001))),
            ErrorKind::GenerationTooFar);

  // Ours, out of order and replayed, on their side.
  auto first = group_testing::send(bob, b, "1");
  auto second = group_testing::send(bob, b, "2");
  EXPECT_EQ(ts_receive("alice", second)["text"], "2");
  EXPECT_EQ(ts_receive("alice", first)["text"], "1");
  // The peer must refuse the replay of our first message, as its key is spent on its side too.
  peer.refused({{"cmd", "receive"}, {"client", "alice"}, {"message", b64(first)}});
}

// A message sent before the commit but read after it checks that keys of the previous epoch
// survive the change.
TEST_F(Interop, TheirCommitWithAPathThenNewEpochMessages) {
  mls::Group b = bob_joins_alices_group();
  auto late = ts_send("alice", "avant");
  auto commit = peer.message({{"cmd", "commit"}, {"client", "alice"}, {"group", group}}, "commit");
  ASSERT_TRUE(std::holds_alternative<mls::PrivateMessage>(commit.body));
  group_testing::apply(bob, b, commit);
  expect_same_epoch("alice", b);
  EXPECT_EQ(group_testing::read(bob, b, ts_send("alice", "après")), "après");
  EXPECT_EQ(ts_receive("alice", group_testing::send(bob, b, "reçu"))["text"], "reçu");
  // The message of the epoch before, delivered late, is still read.
  EXPECT_EQ(group_testing::read(bob, b, late), "avant");
}

// alice and carl (theirs) and bob (ours) in one group: carl proposes an Update, which alice
// commits by reference, then bob.
TEST_F(Interop, TheirUpdatesCommittedByReferenceByEitherSide) {
  // carl's key package goes into the same commit, so carl joins from the Welcome bob used.
  mls::Group b = bob_joins_alices_group({ts_key_package("carl")});
  peer.call({{"cmd", "join"}, {"client", "carl"}, {"welcome", b64(welcome)}});

  for (const char* committer : {"alice", "bob"}) {
    SCOPED_TRACE(committer);
    auto proposal = peer.message(
        {{"cmd", "propose_update"}, {"client", "carl"}, {"group", group}}, "proposal");
    EXPECT_EQ(ts_receive("alice", proposal)["proposal"], "update");
    auto processed = b.process_message(bob.storage, proposal);
    ASSERT_TRUE(processed) << processed.error().to_string();
    auto* received = std::get_if<mls::ReceivedProposal>(&processed->content);
    ASSERT_NE(received, nullptr);
    // Storing the proposal makes bob's next commit include it by reference; until a commit comes,
    // sending application messages is refused.
    ASSERT_TRUE(b.store_proposal(bob.storage, *received));
    // Proposals wait for a commit before anyone sends again.
    EXPECT_EQ(b.create_message(bob.storage, bob.signer, mls::view("x")).error().kind,
              ErrorKind::InvalidProposal);

    mls::MLSMessage commit;
    if (std::string(committer) == "alice") {
      commit = peer.message({{"cmd", "commit"}, {"client", "alice"}, {"group", group}}, "commit");
      group_testing::apply(bob, b, commit);
    } else {
      // Empty options: the commit carries only the stored Update. The pending commit must be
      // merged before bob's group moves to the new epoch, or the epoch checks below would fail.
      auto out = b.commit(bob.storage, bob.signer, {});
      ASSERT_TRUE(out) << out.error().to_string();
      ASSERT_TRUE(b.merge_pending_commit(bob.storage));
      commit = out->commit;
      EXPECT_EQ(ts_receive("alice", commit)["kind"], "commit");
    }
    // carl must accept the commit covering its own Update whichever side made it.
    EXPECT_EQ(ts_receive("carl", commit)["kind"], "commit");
    expect_same_epoch("alice", b);
    expect_same_epoch("carl", b);
    EXPECT_EQ(group_testing::read(bob, b, ts_send("carl", "nouvelle clé")), "nouvelle clé");
    auto ours = group_testing::send(bob, b, "vu");
    EXPECT_EQ(ts_receive("alice", ours)["text"], "vu");
    EXPECT_EQ(ts_receive("carl", ours)["text"], "vu");
  }
}

TEST_F(Interop, RemovalsBothWays) {
  peer.call({{"cmd", "new_client"}, {"client", "erin"}});
  mls::Group b = bob_joins_alices_group({ts_key_package("carl"), ts_key_package("erin")});
  peer.call({{"cmd", "join"}, {"client", "carl"}, {"welcome", b64(welcome)}});
  peer.call({{"cmd", "join"}, {"client", "erin"}, {"welcome", b64(welcome)}});

  // alice removes carl.
  auto commit = peer.message(
      {{"cmd", "commit"}, {"client", "alice"}, {"group", group}, {"remove", {"carl"}}},
      "commit");
  group_testing::apply(bob, b, commit);
  ts_receive("erin", commit);
  // Four members less carl leaves three.
  EXPECT_EQ(b.members().size(), 3u);
  expect_same_epoch("alice", b);

  // erin proposes an Update, then bob removes erin: the commit leaves the Update out.
  auto update = peer.message(
      {{"cmd", "propose_update"}, {"client", "erin"}, {"group", group}}, "proposal");
  ts_receive("alice", update);
  // bob stores erin's Update; the Remove below targets its proposer, so the commit must drop it
  // rather than apply it.
  auto processed = b.process_message(bob.storage, update);
  ASSERT_TRUE(processed);
  ASSERT_TRUE(b.store_proposal(bob.storage, std::get<mls::ReceivedProposal>(processed->content)));

  // bob removes erin; alice follows, erin learns it is out.
  mls::CommitOptions remove;
  // erin's leaf index is found by credential, as removal after carl's departure makes positions
  // unreliable to assume.
  for (const auto& m : b.members()) {
    if (m.credential == mls::Credential{mls::Credential::Basic{{'e', 'r', 'i', 'n'}}}) {
      remove.remove.push_back(m.leaf_index);
    }
  }
  ASSERT_EQ(remove.remove.size(), 1u);
  auto out = b.commit(bob.storage, bob.signer, remove);
  ASSERT_TRUE(out) << out.error().to_string();
  ASSERT_TRUE(b.merge_pending_commit(bob.storage));
  EXPECT_EQ(ts_receive("alice", out->commit)["kind"], "commit");
  EXPECT_EQ(ts_receive("erin", out->commit)["kind"], "commit");
  expect_same_epoch("alice", b);
  Json members = peer.call({{"cmd", "members"}, {"client", "alice"}, {"group", group}});
  // Only alice and bob remain; erin still receives the commit to learn it was removed.
  EXPECT_EQ(members["members"].size(), 2u);
  EXPECT_EQ(group_testing::read(bob, b, ts_send("alice", "à deux")), "à deux");
}

TEST_F(Interop, PublicHandshakesOnlyWhereAllowed) {
  // Incoming any lets bob accept handshakes sent as PublicMessage.
  mls::GroupConfig any = profile();
  any.incoming = mls::GroupConfig::Incoming::any;
  mls::Group b = bob_joins_alices_group({}, any);
  auto commit = peer.message(
      {{"cmd", "commit"}, {"client", "alice"}, {"group", group}, {"handshake", "public"}},
      "commit");
  ASSERT_TRUE(std::holds_alternative<mls::PublicMessage>(commit.body));
  group_testing::apply(bob, b, commit);
  expect_same_epoch("alice", b);

  Client strict("bob2");  // ciphertext only, as the application runs
  // A second group replaces group, so the public commit below belongs to the group strict joined.
  mls::Group s = joins_alices_group(strict, {}, profile());
  auto public_commit = peer.message(
      {{"cmd", "commit"}, {"client", "alice"}, {"group", group}, {"handshake", "public"}},
      "commit");
  // The default profile accepts only ciphertext, so the plaintext commit is refused before any
  // state changes.
  EXPECT_EQ(group_testing::error_of(s.process_message(strict.storage, public_commit)),
            ErrorKind::WireFormatRefused);
}

TEST_F(Interop, OneLastResortKeyPackageForTwoOfTheirGroups) {
  // true asks for a last-resort key package, which may serve more than one Welcome.
  mls::KeyPackage kp = bob.key_package(true);
  std::vector<mls::Group> joined;
  for (int i = 0; i < 2; ++i) {
    group = peer.call({{"cmd", "create_group"}, {"client", "alice"}})["group"];
    auto w = peer.message({{"cmd", "commit"}, {"client", "alice"}, {"group", group},
                           {"add", {b64(kp)}}},
                          "welcome");
    // The second join only succeeds if the first left the key package's private keys in storage.
    auto g = bob.join(w);
    ASSERT_TRUE(g) << g.error().to_string();
    EXPECT_EQ(group_testing::read(bob, *g, ts_send("alice", "groupe " + std::to_string(i))),
              "groupe " + std::to_string(i));
    joined.push_back(std::move(g).value());
  }
  // Two distinct groups were joined from the one key package.
  EXPECT_NE(joined[0].group_id(), joined[1].group_id());
}

}  // namespace
}  // namespace interop
