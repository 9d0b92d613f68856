// Contacts' keys on trust on first use, fingerprints, and the rotation of the own key.
#include "mls_access.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e::testing {
namespace {

class PeersTest : public ::testing::Test {
 protected:
  int64_t rows(Engine& of, const std::string& sql) { return count_rows(of.db_path(), sql); }
  // The public key is read from the identity table directly, so fingerprints from the engine's
  // answers are checked against what is actually stored.
  std::string fingerprint_in_identity(Engine& of) {
    auto db = raw_db(of.db_path());
    auto stmt = db.prepare("SELECT sig_public FROM zopiru_identity");
    EXPECT_TRUE(stmt && stmt->step());
    return compute_fingerprint(stmt->column_blob(0).value());
  }

  Engine alice{"alice"}, bob{"bob"};
};

TEST_F(PeersTest, TrustOnFirstUse) {
  // Before any session with bob, alice has no fingerprint for him: null.
  EXPECT_EQ(alice.ok("fingerprints", {{"peer", "bob"}})["peer"], Json());
  const std::string first_key = bob.key_package();
  // The first key seen for a contact is recorded, not reported as a change.
  EXPECT_EQ(start(alice, bob, first_key)["key_changed"], false);
  const std::string seen = "SELECT first_seen FROM zopiru_peers WHERE username = 'bob'";
  // first_seen is forced to 7 to show that seeing the same key again leaves it untouched.
  raw_exec(alice.db_path(), "UPDATE zopiru_peers SET first_seen = 7");
  EXPECT_EQ(start(alice, bob)["key_changed"], false);
  EXPECT_EQ(rows(alice, seen), 7);

  bob.ok("rotate");
  EXPECT_EQ(start(alice, bob)["key_changed"], true);
  // A changed key resets first_seen to the current time, within 5 seconds.
  EXPECT_NEAR(static_cast<double>(rows(alice, seen)), static_cast<double>(base::now_seconds()), 5);
  EXPECT_EQ(start(alice, bob)["key_changed"], false);
  // The key alice recorded for bob is the one bob reports as his own.
  EXPECT_EQ(alice.ok("fingerprints", {{"peer", "bob"}})["peer"],
            bob.ok("fingerprints", {{"peer", "alice"}})["mine"]);
  // A key package of the old key again is a change again: the last key seen is kept.
  EXPECT_EQ(start(alice, bob, first_key)["key_changed"], true);
  // Whatever keys have been seen, a contact keeps a single row.
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_peers"), 1);
}

TEST_F(PeersTest, RotateForgetsEverySessionAndChangesTheKey) {
  Engine carl("carl");
  connect(alice, bob);
  connect(carl, alice);
  connect(bob, alice);
  const std::string old_print = alice.ok("fingerprints", {{"peer", "bob"}})["mine"];
  const std::string old_message = encrypt(bob, alice, "avant");

  // rotate drops every session and returns the contacts whose sessions went, each named once. They
  // are sorted here so the check does not depend on their order.
  Json rotated = alice.ok("rotate");
  std::vector<std::string> peers = rotated["peers"];
  std::sort(peers.begin(), peers.end());
  EXPECT_EQ(peers, (std::vector<std::string>{"bob", "carl"}));
  EXPECT_NE(rotated["fingerprint"], old_print);
  EXPECT_EQ(rotated["fingerprint"], alice.ok("fingerprints", {{"peer", "bob"}})["mine"]);
  EXPECT_EQ(rotated["fingerprint"], fingerprint_in_identity(alice));
  // Sessions and every group record are removed, one signature key pair remains (the new one), and
  // both contacts' rows in zopiru_peers stay.
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_sessions"), 0);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM mls_records WHERE label LIKE 'group%'"), 0);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM mls_records WHERE label = 'signature_key_pair'"), 1);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_peers"), 2);
  EXPECT_FALSE(alice.ok("has_session", {{"peer", "carl"}}).get<bool>());

  // The contact sees the change when it opens the next session; the old one is unknown.
  EXPECT_EQ(receive(alice, bob, "m", old_message)["kind"], "unknown_session");
  bob.ok("reset", {{"peer", "alice"}});
  // bob learns of the new key only when he opens a session after resetting his own.
  EXPECT_EQ(start(bob, alice)["key_changed"], true);
  EXPECT_EQ(bob.ok("fingerprints", {{"peer", "alice"}})["peer"], rotated["fingerprint"]);

  // Opened again, the store signs with the new key.
  alice.ok("close");
  // Reopening the existing store is not fresh, and it keeps the rotated key.
  Json reopened = alice.ok("open", {{"username", "alice"}});
  EXPECT_EQ(reopened["fingerprint"], rotated["fingerprint"]);
  EXPECT_EQ(reopened["fresh"], false);
  connect(alice, carl);
  expect_delivered(alice, carl, "nouvelle clé");
}

TEST_F(PeersTest, RotateWithoutSessions) {
  // The "mine" fingerprint is answered even for a peer with no record.
  const std::string before = alice.ok("fingerprints", {{"peer", "x"}})["mine"];
  Json rotated = alice.ok("rotate");
  // With no sessions, rotate still changes the key and returns an empty array.
  EXPECT_EQ(rotated["peers"], Json::array());
  EXPECT_NE(rotated["fingerprint"], before);
}

// A rotation that cannot store its new key changes nothing: the sessions and the key stay.
TEST_F(PeersTest, AFailedRotationKeepsEverything) {
  connect(alice, bob);
  const std::string before = fingerprint_in_identity(alice);
  // With the default n = 1, the very next signature_key_pair write aborts.
  fail_mls_write(alice.db_path(), "signature_key_pair");
  std::string text = alice.error("rotate");
  EXPECT_EQ(text.rfind("enregistrement de l'identité : StorageError", 0), 0u) << text;
  allow_mls_writes(alice.db_path());
  // Neither the stored identity nor the fingerprint the engine reports has moved.
  EXPECT_EQ(fingerprint_in_identity(alice), before);
  EXPECT_EQ(alice.ok("fingerprints", {{"peer", "x"}})["mine"], before);
  // The session from before the failed rotation still delivers both ways.
  expect_delivered(alice, bob, "toujours");
  expect_delivered(bob, alice, "là");
}

}  // namespace
}  // namespace zopiru::e2e::testing
