// Encrypting for a contact and reading what a contact sent: every result kind, every error
// text, and what each leaves in the store.
#include "messaging.h"
#include "mls_access.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e::testing {
namespace {

const std::string kRefused = "Welcome refusé : le groupe ne correspond pas à cette conversation";

class MessagesTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(bob, alice); }

  int64_t rows(Engine& of, const std::string& sql) { return count_rows(of.db_path(), sql); }
  int64_t groups(Engine& of) {
    return rows(of, "SELECT COUNT(*) FROM mls_records WHERE label = 'group_state'");
  }
  std::string receive_error(Engine& to, const std::string& peer, const std::string& t,
                            const std::string& data) {
    return to.error("receive", {{"peer", peer}, {"t", t}, {"data", data}});
  }

  // A commit that `of` makes in its session with `peer` through the layer (the engine makes
  // none), merged on its side.
  std::string commit(Engine& of, const std::string& peer, mls::CommitOptions options = {}) {
    auto group = session_group(of, peer);
    EXPECT_TRUE(group);
    if (!group) return {};
    options.force_path = true;
    auto out = group->commit(of.store().storage, of.store().signer, options);
    EXPECT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(group->merge_pending_commit(of.store().storage));
    return out ? encoded(out->commit) : std::string();
  }

  // A Welcome from `of` to a group of its own making with these key packages.
  std::string welcome(Engine& of, const std::vector<std::string>& key_packages) {
    std::vector<mls::KeyPackage> kps;
    for (const auto& kp : key_packages) kps.push_back(decoded<mls::KeyPackage>(kp));
    const CreateConfig config = create_config();
    auto group = mls::Group::create(of.store().storage, config.group,
                                    of.store().credential.basic(), of.store().signer);
    auto out = group->add_members(of.store().storage, of.store().signer, kps);
    EXPECT_TRUE(out) << out.error().to_string();
    return out ? encoded(*out->welcome) : std::string();
  }

  Engine alice{"alice"}, bob{"bob"};
};

TEST_F(MessagesTest, EncryptErrors) {
  const std::string longest(49'152, 'a');
  EXPECT_EQ(alice.error("encrypt", {{"peer", "carl"}, {"plaintext", longest + "a"}}),
            "message trop long");
  EXPECT_EQ(alice.error("encrypt", {{"peer", "carl"}, {"plaintext", "x"}}), "pas de session");
  alice.ok("encrypt", {{"peer", "bob"}, {"plaintext", longest}});

  fail_mls_write(alice.db_path(), "group_ratchets");
  std::string text = alice.error("encrypt", {{"peer", "bob"}, {"plaintext", "x"}});
  EXPECT_EQ(text.rfind("chiffrement : StorageError", 0), 0u) << text;
  allow_mls_writes(alice.db_path());

  raw_exec(alice.db_path(), "UPDATE mls_records SET value = x'7b7d' WHERE label = 'group_state'");
  text = alice.error("encrypt", {{"peer", "bob"}, {"plaintext", "x"}});
  EXPECT_EQ(text.rfind("lecture du groupe : StorageError", 0), 0u) << text;
  raw_exec(alice.db_path(), "DELETE FROM mls_records WHERE label LIKE 'group%'");
  EXPECT_EQ(alice.error("encrypt", {{"peer", "bob"}, {"plaintext", "x"}}), "groupe introuvable");
}

TEST_F(MessagesTest, DecodingComesBeforeTheType) {
  const std::string message = encrypt(bob, alice, "x");
  const std::string welcome_bytes = start(bob, alice)["welcome"];
  // The message followed by filler up to `size` bytes: the cap is on the whole input.
  auto padded_to = [&](size_t size) {
    base::Bytes bytes = bytes_of(message);
    bytes.resize(size, 0);
    return base::to_base64(bytes);
  };
  struct Case {
    std::string t, data, expected;
  };
  const Case cases[] = {
      {"x", "AAAA", "message illisible : "},
      {"m", "", "message illisible : EndOfStream"},
      {"m", base::to_base64([&] { auto b = bytes_of(message); b.push_back(7); return b; }()),
       "message illisible : TrailingData"},
      {"m", padded_to(kMessageMaxBytes), "message illisible : TrailingData"},
      {"m", padded_to(kMessageMaxBytes + 1), "message illisible : trop grand"},
      {"x", padded_to(kMessageMaxBytes + 1), "message illisible : trop grand"},
      {"x", message, "type de message inconnu"},
      {"M", message, "type de message inconnu"},
      {"mm", message, "type de message inconnu"},
      {"", message, "type de message inconnu"},
      {"m", welcome_bytes, "message MLS attendu : WireFormatRefused"},
      {"m", encoded(mls::MLSMessage{mls::ProtocolVersion::mls10,
                                    decoded<mls::KeyPackage>(alice.key_package())}),
       "message MLS attendu : WireFormatRefused"},
      {"w", message, "Welcome attendu"},
  };
  for (const Case& c : cases) {
    std::string text = receive_error(alice, "bob", c.t, c.data);
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << c.t << ": " << text;
  }
  // None of them consumed anything.
  EXPECT_EQ(receive(alice, bob, "m", message)["kind"], "message");
}

TEST_F(MessagesTest, ReplayedAndOutOfOrder) {
  const std::string first = encrypt(bob, alice, "un");
  const std::string second = encrypt(bob, alice, "deux");
  EXPECT_EQ(receive(alice, bob, "m", second)["plaintext"], "deux");
  EXPECT_EQ(receive(alice, bob, "m", first)["plaintext"], "un");
  EXPECT_EQ(receive(alice, bob, "m", first), Json({{"kind", "unreadable"}}));
  EXPECT_EQ(receive(alice, bob, "m", second), Json({{"kind", "unreadable"}}));
  expect_delivered(bob, alice, "trois");
}

TEST_F(MessagesTest, TooFarAheadIsUnreadable) {
  expect_delivered(bob, alice, "zéro");  // alice expects generation 1 next
  {
    // 5001 messages lost on the way, sent fast: the test holds the write lock around them.
    auto tx = WriteTransaction::begin(bob.store());
    ASSERT_TRUE(tx);
    for (int i = 0; i < 5001; ++i) encrypt(bob, alice, "perdu");
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(receive(alice, bob, "m", encrypt(bob, alice, "trop loin")),
            Json({{"kind", "unreadable"}}));
}

TEST_F(MessagesTest, LateMessagesWithinTheWindowAreRead) {
  std::vector<std::string> sent;
  {
    auto tx = WriteTransaction::begin(bob.store());  // fast: the test holds the write lock around them
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1002; ++i) sent.push_back(encrypt(bob, alice, std::to_string(i)));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(receive(alice, bob, "m", sent[1001])["plaintext"], "1001");
  EXPECT_EQ(receive(alice, bob, "m", sent[0]), Json({{"kind", "unreadable"}}));  // 1001 behind
  EXPECT_EQ(receive(alice, bob, "m", sent[1])["plaintext"], "1");                // 1000 behind
}

TEST_F(MessagesTest, CiphertextsArePaddedToBlocksOf64) {
  for (size_t length : {0u, 1u, 100u, 49'152u}) {
    auto message = decoded<mls::MLSMessage>(encrypt(bob, alice, std::string(length, 'p')));
    const auto* body = std::get_if<mls::PrivateMessage>(&message.body);
    ASSERT_NE(body, nullptr);
    EXPECT_EQ(body->ciphertext.size() % 64, 0u) << length;
  }
}

TEST_F(MessagesTest, AMessageOfAnotherContactsSession) {
  Engine carl("carl");
  connect(carl, alice);
  const std::string carls = encrypt(carl, alice, "de carl");
  EXPECT_EQ(receive_error(alice, "bob", "m", carls), "message d'une autre conversation");
  // A session row naming bob for a group whose other member is carl: carl's signature.
  raw_exec(alice.db_path(), "UPDATE zopiru_sessions SET peer = 'bob' WHERE peer = 'carl'");
  EXPECT_EQ(receive_error(alice, "bob", "m", carls), "signature d'un autre compte");
  EXPECT_EQ(receive(alice, bob, "m", carls), Json({{"kind", "unreadable"}}));  // spent
}

TEST_F(MessagesTest, AGroupStateGoneOrDamaged) {
  const std::string message = encrypt(bob, alice, "x");
  raw_exec(alice.db_path(), "UPDATE mls_records SET value = x'5b5d' WHERE label = 'group_ratchets'");
  std::string text = receive_error(alice, "bob", "m", message);
  EXPECT_EQ(text.rfind("lecture du groupe : StorageError", 0), 0u) << text;
  raw_exec(alice.db_path(), "DELETE FROM mls_records WHERE label LIKE 'group%'");
  EXPECT_EQ(receive_error(alice, "bob", "m", message), "groupe introuvable");
}

TEST_F(MessagesTest, TextThatIsNotUtf8IsSpentAndRefused) {
  const std::string bytes = encrypt(bob, alice, "caf\xe9");
  EXPECT_EQ(receive_error(alice, "bob", "m", bytes), "texte illisible");
  EXPECT_EQ(receive(alice, bob, "m", bytes), Json({{"kind", "unreadable"}}));
  expect_delivered(bob, alice, "café");
}

TEST_F(MessagesTest, ACommitOfTheContactMovesTheSessionOn) {
  const std::string late = encrypt(bob, alice, "en retard");
  const std::string update = commit(bob, "alice");
  EXPECT_EQ(receive(alice, bob, "m", update), Json({{"kind", "ignored"}}));
  EXPECT_EQ(session_group(alice, "bob")->epoch(), 2u);
  expect_delivered(bob, alice, "nouvelle époque");
  expect_delivered(alice, bob, "reçu");
  EXPECT_EQ(receive(alice, bob, "m", late)["plaintext"], "en retard");  // a past epoch kept
  EXPECT_EQ(receive(alice, bob, "m", update), Json({{"kind", "unreadable"}}));
}

TEST_F(MessagesTest, ACommitThatCannotBeStored) {
  const std::string update = commit(bob, "alice");
  fail_mls_write(alice.db_path(), "group_state");
  std::string text = receive_error(alice, "bob", "m", update);
  EXPECT_EQ(text.rfind("mise à jour du groupe : StorageError", 0), 0u) << text;
  allow_mls_writes(alice.db_path());
  EXPECT_EQ(session_group(alice, "bob")->epoch(), 1u);
}

// A contact's client that commits anything but a renewal of its own leaf: the session would no
// longer be the two of them (a member added, this account removed) or no longer the same
// conversation (new group settings). Refused as unreadable, so the page asks for a new
// session, and nothing of it is kept: the same epoch, members and stored state.
TEST_F(MessagesTest, ACommitThatWouldNotLeaveTheTwoOfUsIsUnreadableAndChangesNothing) {
  Engine carl("carl");
  mls::CommitOptions add, remove, settings;
  add.add = {decoded<mls::KeyPackage>(carl.key_package())};
  remove.remove = {session_group(bob, "alice")->own_leaf() == 0 ? 1u : 0u};
  settings.group_context_extensions = std::vector<mls::Extension>{};
  const std::pair<const char*, mls::CommitOptions> cases[] = {
      {"a member added", add}, {"this account removed", remove}, {"new settings", settings}};
  for (const auto& [what, options] : cases) {
    SCOPED_TRACE(what);
    const std::string file_before = read_file(alice.db_path());
    const std::string refused = commit(bob, "alice", options);
    EXPECT_EQ(receive(alice, bob, "m", refused), Json({{"kind", "unreadable"}}));
    EXPECT_EQ(read_file(alice.db_path()), file_before) << "not a byte of it is kept";
    EXPECT_EQ(receive(alice, bob, "m", refused), Json({{"kind", "unreadable"}}));
    auto group = session_group(alice, "bob");
    ASSERT_TRUE(group);
    EXPECT_EQ(group->epoch(), 1u);
    EXPECT_EQ(group->members().size(), 2u);
    // bob moved on alone; a new session brings them back together.
    alice.ok("reset", {{"peer", "bob"}});
    bob.ok("reset", {{"peer", "alice"}});
    connect(bob, alice);
  }
  expect_delivered(alice, bob, "rebonjour");
}

// A leaf renewed under another name is another member: bob's client renames its own leaf in
// its stored tree (the basic credential "bob", hex 000103626f62, becomes "eve"), and its next
// path carries the name.
TEST_F(MessagesTest, ACommitRenamingTheContactsLeafIsUnreadable) {
  raw_exec(bob.db_path(), "UPDATE mls_records SET value = CAST(replace(CAST(value AS TEXT),"
                          " '000103626f62', '000103657665') AS BLOB) WHERE label = 'group_state'");
  auto renamed = session_group(bob, "alice");
  ASSERT_TRUE(renamed);
  ASSERT_EQ(renamed->members()[0].credential, (mls::Credential{mls::Credential::Basic{{'e', 'v', 'e'}}}));
  EXPECT_EQ(receive(alice, bob, "m", commit(bob, "alice")), Json({{"kind", "unreadable"}}));
  EXPECT_EQ(session_group(alice, "bob")->epoch(), 1u);
}

TEST_F(MessagesTest, WelcomesForAnotherGroupThanTheConversationAreRefused) {
  Engine carl("carl"), alice_elsewhere("alice");
  const std::string kp = alice.key_package();
  const int64_t groups_before = groups(alice);
  EXPECT_EQ(receive_error(alice, "bob", "w", welcome(bob, {kp, carl.key_package()})), kRefused);
  EXPECT_EQ(receive_error(alice, "carl", "w", welcome(bob, {kp})), kRefused);
  // A third member in this account's name is a third member all the same.
  EXPECT_EQ(receive_error(alice, "bob", "w", welcome(bob, {kp, alice_elsewhere.key_package()})),
            kRefused);
  EXPECT_EQ(groups(alice), groups_before);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_sessions"), 1);
  // The key package was not spent on them.
  EXPECT_EQ(receive(alice, bob, "w", welcome(bob, {kp}))["kind"], "joined");
}

TEST_F(MessagesTest, WelcomesThatCannotBeUsed) {
  Engine carl("carl");
  const Json unknown = {{"group", nullptr}, {"kind", "unknown_session"}};
  // For a key package of another account, and a Welcome joined already.
  EXPECT_EQ(receive(alice, bob, "w", start(bob, carl)["welcome"]), unknown);
  const std::string joined = start(bob, alice)["welcome"];
  EXPECT_EQ(receive(alice, bob, "w", joined)["kind"], "joined");
  EXPECT_EQ(receive(alice, bob, "w", joined), unknown);
}

TEST_F(MessagesTest, AWelcomeThatCannotBeStoredLeavesNothing) {
  const std::string kp = alice.key_package();
  const std::string w = start(bob, alice, kp)["welcome"];
  fail_mls_write(alice.db_path(), "group_state");
  std::string text = receive_error(alice, "bob", "w", w);
  EXPECT_EQ(text.rfind("entrée dans le groupe : StorageError", 0), 0u) << text;
  allow_mls_writes(alice.db_path());
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_sessions"), 1);
  EXPECT_EQ(receive(alice, bob, "w", w)["kind"], "joined");
}

TEST_F(MessagesTest, JoiningRecordsTheContactsKeyOnFirstUse) {
  Engine carl("carl");
  EXPECT_EQ(receive(alice, carl, "w", start(carl, alice)["welcome"]),
            Json({{"key_changed", false}, {"kind", "joined"}}));
  const int64_t seen = rows(alice, "SELECT first_seen FROM zopiru_peers WHERE username = 'carl'");
  EXPECT_NEAR(static_cast<double>(seen), static_cast<double>(base::now_seconds()), 5);
  carl.ok("rotate");
  EXPECT_EQ(receive(alice, carl, "w", start(carl, alice)["welcome"]),
            Json({{"key_changed", true}, {"kind", "joined"}}));
  EXPECT_EQ(alice.ok("fingerprints", {{"peer", "carl"}})["peer"],
            carl.ok("fingerprints", {{"peer", "alice"}})["mine"]);
}

}  // namespace
}  // namespace zopiru::e2e::testing
