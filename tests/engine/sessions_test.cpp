// Sessions with contacts: opening one from a key package, choosing among several, and
// forgetting them; with two and three engines talking through their answers only.
#include "mls_access.h"

namespace zopiru::e2e::testing {
namespace {

// Prefix of the refusal `start` gives when a key package's credential does not name the contact it
// was given for; several cases below expect it, from plain and from built key packages.
const std::string kNotHis = "le KeyPackage reçu n'appartient pas à ce contact";

// Two engines per test; the helpers count rows straight in an engine's SQLite file, beside what
// its commands answer.
class SessionsTest : public ::testing::Test {
 protected:
  Engine alice{"alice"}, bob{"bob"};

  int64_t rows(Engine& of, const std::string& sql) { return count_rows(of.db_path(), sql); }
  int64_t sessions(Engine& of) { return rows(of, "SELECT COUNT(*) FROM zopiru_sessions"); }
  // One group_state record per MLS group the engine keeps, so this counts groups whether or not a
  // session row still points at them.
  int64_t groups(Engine& of) {
    return rows(of, "SELECT COUNT(*) FROM mls_records WHERE label = 'group_state'");
  }
  // Asks the engine through its own command, naming the other engine by its user.
  bool has_session(Engine& of, const Engine& with) {
    return of.ok("has_session", {{"peer", with.user}}).get<bool>();
  }
};

// A first start answers a Welcome and key_changed false, writes one session row whose creator is
// alice with a 16-byte group id, and keeps bob's key.
TEST_F(SessionsTest, StartRecordsTheSessionAndTheContactsKey) {
  EXPECT_FALSE(has_session(alice, bob));
  Json started = start(alice, bob);
  EXPECT_EQ(started["key_changed"], false);
  auto welcome = decoded<mls::MLSMessage>(started["welcome"]);
  EXPECT_EQ(welcome.wire_format(), mls::WireFormat::mls_welcome);
  EXPECT_TRUE(has_session(alice, bob));
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_sessions WHERE peer = 'bob' AND"
                        " creator = 'alice' AND length(group_id) = 16"),
            1);
  // The key alice recorded for bob equals the one bob reports as his own, so start keeps the key
  // carried by bob's key package.
  EXPECT_EQ(alice.ok("fingerprints", {{"peer", "bob"}})["peer"],
            bob.ok("fingerprints", {{"peer", "alice"}})["mine"]);

  // The group holds both, in the settings of the profile.
  auto group = session_group(alice, "bob");
  ASSERT_TRUE(group);
  // Two members at epoch 1: one commit took alice's new group from epoch 0 and added bob.
  EXPECT_EQ(group->members().size(), 2u);
  EXPECT_EQ(group->epoch(), 1u);
  EXPECT_EQ(group->config(), join_config());
}

TEST_F(SessionsTest, ConversationBothWays) {
  connect(alice, bob);
  EXPECT_TRUE(has_session(bob, alice));
  // The joining side records the group under the name of the one who made it, not its own.
  EXPECT_EQ(rows(bob, "SELECT COUNT(*) FROM zopiru_sessions WHERE creator = 'alice'"), 1);
  for (int i = 0; i < 3; ++i) {
    expect_delivered(alice, bob, "bonjour " + std::to_string(i));
    expect_delivered(bob, alice, "salut " + std::to_string(i));
  }
  expect_delivered(bob, alice, std::string(49'152, 'x'));
}

// Each side starts before hearing of the other, so each ends with two groups; both then pick the
// group alice made, as FindSessionOrder sets out, and each reads what the other sends.
TEST_F(SessionsTest, BothStartingAtOnceConvergeOnTheSmallerNamesSession) {
  Json from_alice = start(alice, bob);
  Json from_bob = start(bob, alice);
  EXPECT_EQ(receive(bob, alice, "w", from_alice["welcome"])["kind"], "joined");
  EXPECT_EQ(receive(alice, bob, "w", from_bob["welcome"])["kind"], "joined");
  EXPECT_EQ(find_session(alice.store(), "bob").value(), find_session(bob.store(), "alice").value());
  expect_delivered(bob, alice, "croisés");
  expect_delivered(alice, bob, "oui");
}

// Rows go straight into zopiru_sessions, and the chosen group follows three rules in turn: the
// session whose creator is the smaller of the two names, then the larger time, then the larger
// group id as unsigned bytes. For example, with alice and bob, group 02 made by alice at 5 beats
// 01 made by bob at 9; between 7f and 80 at equal times 0x80 wins, where signed bytes would give
// 7f.
TEST_F(SessionsTest, FindSessionOrder) {
  struct Row {
    const char* group;
    const char* creator;
    // Fourth column of the row; larger means newer.
    int64_t at;
  };
  struct Case {
    const char* name;
    std::string account;
    std::vector<Row> rows;
    const char* chosen;
  };
  const Case cases[] = {
      {"the smaller name's session although older", "alice",
       {{"01", "bob", 9}, {"02", "alice", 5}}, "02"},
      {"the smaller name is the contact's", "carl", {{"01", "carl", 9}, {"02", "bob", 5}}, "02"},
      {"newest among equals", "alice", {{"01", "alice", 5}, {"02", "alice", 9}}, "02"},
      {"same time: larger group id", "alice", {{"ff00", "alice", 5}, {"0aff", "alice", 5}}, "ff00"},
      {"group ids compared as bytes", "alice", {{"7f", "alice", 5}, {"80", "alice", 5}}, "80"},
      {"a prefix is the smaller name", "bobby", {{"01", "bobby", 9}, {"02", "bob", 5}}, "02"},
  };
  for (const Case& c : cases) {
    // A fresh engine per case, so no rows of an earlier case are left to compete.
    Engine account(c.account);
    for (const Row& r : c.rows) {
      // Only session rows exist here, with no MLS group behind them, so the choice is made from
      // these rows alone.
      raw_exec(account.db_path(),
               ("INSERT INTO zopiru_sessions VALUES (x'" + std::string(r.group) + "', 'bob', '" +
                r.creator + "', " + std::to_string(r.at) + ")")
                   .c_str());
    }
    auto found = find_session(account.store(), "bob");
    // The outer check is for a failure of the lookup, the inner one for finding no session.
    ASSERT_TRUE(found && *found) << c.name;
    EXPECT_EQ(base::to_hex(**found), c.chosen) << c.name;
  }
}

// Both sessions have alice as creator, so the larger time picks the second one, and the first row
// stays.
TEST_F(SessionsTest, StartTwiceUsesTheNewer) {
  start(alice, bob);
  auto first = find_session(alice.store(), "bob").value();
  start(alice, bob);
  EXPECT_EQ(sessions(alice), 2);
  EXPECT_NE(find_session(alice.store(), "bob").value(), first);
}

TEST_F(SessionsTest, StartRefusesKeyPackagesThatAreNotTheContacts) {
  Engine carl("carl");
  const std::string bobs = bob.key_package();
  // Bob's valid key package with one zero byte appended; below, another copy has one bit of its
  // signature flipped.
  base::Bytes trailing = bytes_of(bobs);
  trailing.push_back(0);
  mls::KeyPackage forged = decoded<mls::KeyPackage>(bobs);
  forged.signature[3] ^= 1;

  struct Case {
    std::string key_package;
    std::string peer;
    std::string expected;  // a prefix for composite texts
  };
  // An empty key package gives EndOfStream, and "bo", a prefix of "bob", is refused like "carl",
  // so names must match in full.
  const Case cases[] = {
      {base::to_base64(trailing), "bob", "KeyPackage illisible : TrailingData"},
      {"", "bob", "KeyPackage illisible : EndOfStream"},
      {encoded(forged), "bob", "KeyPackage invalide : InvalidKeyPackage"},
      {bobs, "carl", kNotHis},
      {bobs, "bo", kNotHis},
  };
  for (const Case& c : cases) {
    std::string text = alice.error("start", {{"peer", c.peer}, {"key_package", c.key_package}});
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  }
  // Refused starts leave no row anywhere: no contact key, session or group state.
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_peers"), 0);
  EXPECT_EQ(sessions(alice), 0);
  EXPECT_EQ(groups(alice), 0);
}

// Key packages the engine never makes, built by the layer with the contact's own key.
class ForeignKeyPackages : public SessionsTest {
 protected:
  // Builds a key package with bob's signer but any credential and options; a change made after
  // building is signed again with bob's key, so the signature still holds and only the changed
  // field can be refused.
  std::string make(mls::Credential credential, mls::KeyPackageOptions options = {},
                   std::function<void(mls::KeyPackage&)> change = {}) {
    auto bundle = mls::build_key_package(credential, bob.store().signer, options);
    EXPECT_TRUE(bundle) << bundle.error().to_string();
    if (change) {
      change(bundle->key_package);
      auto key = bob.store().signer.key();
      auto tbs = mls::key_package_tbs(bundle->key_package);
      // Without signing again the signature check would refuse first, and the checks after it
      // would never be reached.
      bundle->key_package.signature = mls::sign_with_label(**key, "KeyPackageTBS", *tbs).value();
    }
    return encoded(bundle->key_package);
  }
};

// Each case passes the checks before its own, so the texts fix their order: credential type, then
// readable identity, then the contact's name, then the cipher suite.
TEST_F(ForeignKeyPackages, CredentialAndSuiteChecksComeInOrder) {
  mls::KeyPackageOptions x509;
  x509.capabilities.credentials = {mls::CredentialType::x509};
  const mls::Credential certificate{mls::Credential::X509{{{base::Bytes{1, 2, 3}}}}};
  // Changed after building; make signs the result again.
  auto suite3 = [](mls::KeyPackage& kp) { kp.cipher_suite = mls::CipherSuite{3}; };
  struct Case {
    std::string key_package;
    std::string expected;
  };
  // 0xff is not valid UTF-8, and carl's credential with suite 3 shows the name is checked before
  // the suite.
  const Case cases[] = {
      {make(certificate, x509), "identité : Unsupported"},
      {make({mls::Credential::Basic{{'b', 0xff}}}), "identité illisible"},
      {make({mls::Credential::Basic{{'c', 'a', 'r', 'l'}}}, {}, suite3), kNotHis},
      {make(bob.store().credential.basic(), {}, suite3), "suite cryptographique inattendue"},
  };
  for (const Case& c : cases) {
    std::string text = alice.error("start", {{"peer", "bob"}, {"key_package", c.key_package}});
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  }
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_peers"), 0);
}

// What a failed `start` leaves: nothing, not even the contact's key, so that a changed key is
// still reported by the start that succeeds.
TEST_F(ForeignKeyPackages, AFailedStartKeepsNothing) {
  // Start fails after one session already exists, so the counts below must stay at one row and one
  // group each time.
  start(alice, bob);  // bob's first key is recorded
  bob.ok("rotate");
  mls::KeyPackageOptions expired;
  // A validity window of 1000 to 2000 seconds, long past, so adding bob refuses the leaf node.
  expired.lifetime = mls::Lifetime{1000, 2000};
  struct Case {
    // Which write of a group state fails, 1 for the first; the expected texts show each lands at a
    // different step of start.
    int refused_write;  // of a group state, 0 for none
    std::string key_package;
    std::string expected;
  };
  const Case cases[] = {
      {1, bob.key_package(), "création du groupe : StorageError"},
      {0, make(bob.store().credential.basic(), expired), "ajout du contact : InvalidLeafNode"},
      {2, bob.key_package(), "ajout du contact : StorageError"},
      {3, bob.key_package(), "validation du groupe : StorageError"},
  };
  for (const Case& c : cases) {
    if (c.refused_write) fail_mls_write(alice.db_path(), "group_state", c.refused_write);
    std::string text = alice.error("start", {{"peer", "bob"}, {"key_package", c.key_package}});
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
    // Removed before counting, so the next case and the final start run with writes allowed.
    allow_mls_writes(alice.db_path());
    EXPECT_EQ(sessions(alice), 1);
    EXPECT_EQ(groups(alice), 1);
  }
  // Bob rotated his key after the first start, and no failed start recorded the new one, so the
  // change is still reported.
  EXPECT_EQ(start(alice, bob)["key_changed"], true);
}

// Alice has two groups with bob, one from each connect, and one with carl; reset removes both of
// bob's and no other, and resetting an unknown contact is no error.
TEST_F(SessionsTest, ResetForgetsEveryGroupOfTheContactOnly) {
  Engine carl("carl");
  connect(alice, bob);
  connect(bob, alice);
  connect(alice, carl);
  EXPECT_EQ(alice.ok("reset", {{"peer", "bob"}}), Json());
  EXPECT_FALSE(has_session(alice, bob));
  EXPECT_EQ(sessions(alice), 1);
  EXPECT_EQ(groups(alice), 1);
  expect_delivered(carl, alice, "toujours là");
  EXPECT_EQ(alice.ok("reset", {{"peer", "dave"}}), Json());

  // Bob's messages of the old groups are of unknown groups now; a new session works.
  Json old = receive(alice, bob, "m", encrypt(bob, alice, "perdu"));
  EXPECT_EQ(old["kind"], "unknown_session");
  // The answer names the group by its hex id: the one bob still picks, which alice has forgotten.
  EXPECT_EQ(old["group"], base::to_hex(find_session(bob.store(), "alice").value().value()));
  bob.ok("reset", {{"peer", "alice"}});
  connect(bob, alice);
  expect_delivered(bob, alice, "de nouveau");
  expect_delivered(alice, bob, "bien reçu");
}

// Wrong contact, empty id and unknown id are each accepted with no effect; bob's id in upper case
// then removes his group, so the hex case does not matter.
TEST_F(SessionsTest, ResetGroupForgetsOnlyTheContactsGroup) {
  Engine carl("carl");
  connect(alice, bob);
  connect(alice, carl);
  const std::string bobs = base::to_hex(find_session(alice.store(), "bob").value().value());
  std::string upper = bobs;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(ch));

  EXPECT_EQ(alice.ok("reset_group", {{"peer", "carl"}, {"group", bobs}}), Json());
  EXPECT_EQ(alice.ok("reset_group", {{"peer", "bob"}, {"group", ""}}), Json());
  EXPECT_EQ(alice.ok("reset_group", {{"peer", "bob"}, {"group", "00ff"}}), Json());
  EXPECT_EQ(sessions(alice), 2);
  EXPECT_EQ(alice.ok("reset_group", {{"peer", "bob"}, {"group", upper}}), Json());
  EXPECT_FALSE(has_session(alice, bob));
  EXPECT_EQ(sessions(alice), 1);
  EXPECT_EQ(groups(alice), 1);

  // A lost Welcome: bob's group is unknown to alice; she names it, bob forgets it.
  bob.ok("reset", {{"peer", "alice"}});
  start(bob, alice);
  Json unknown = receive(alice, bob, "m", encrypt(bob, alice, "où es-tu ?"));
  EXPECT_EQ(unknown["kind"], "unknown_session");
  bob.ok("reset_group", {{"peer", "alice"}, {"group", unknown["group"]}});
  EXPECT_FALSE(has_session(bob, alice));
  connect(bob, alice);
  expect_delivered(bob, alice, "me voici");
}

// Every group state is overwritten with a value no decoder accepts; reset still removes the
// session and every record whose label starts with group.
TEST_F(SessionsTest, ResetRemovesRowsWhoseStateIsDamaged) {
  connect(alice, bob);
  raw_exec(alice.db_path(), "UPDATE mls_records SET value = x'7b' WHERE label = 'group_state'");
  alice.ok("reset", {{"peer", "bob"}});
  EXPECT_EQ(sessions(alice), 0);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM mls_records WHERE label LIKE 'group%'"), 0);
}

// The key package made with the flag serves bob and carl, and both groups stay usable, down to a
// message from alice to carl.
TEST_F(SessionsTest, OneLastResortKeyPackageForTwoContacts) {
  Engine carl("carl");
  const std::string last = alice.key_package(true);
  Json from_bob = start(bob, alice, last);
  Json from_carl = start(carl, alice, last);
  EXPECT_EQ(receive(alice, bob, "w", from_bob["welcome"])["kind"], "joined");
  EXPECT_EQ(receive(alice, carl, "w", from_carl["welcome"])["kind"], "joined");
  expect_delivered(bob, alice, "de bob");
  expect_delivered(carl, alice, "de carl");
  expect_delivered(alice, carl, "à carl");
  // An ordinary one serves once.
  const std::string once = alice.key_package();
  EXPECT_EQ(receive(alice, bob, "w", start(bob, alice, once)["welcome"])["kind"], "joined");
  Json again = receive(alice, carl, "w", start(carl, alice, once)["welcome"]);
  // A Welcome made from a key package already spent is answered as unknown, with no group id to
  // name.
  EXPECT_EQ(again, Json({{"group", nullptr}, {"kind", "unknown_session"}}));
}

}  // namespace
}  // namespace zopiru::e2e::testing
