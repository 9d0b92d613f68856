// A group is joined once. A last-resort key package keeps its private part, so its Welcomes
// open at any time: a server that replays one, after a reset it forged, must not get a
// forgotten session joined again nor its old messages read again.
#include "mls_access.h"
#include "zopiru/base/hex.h"

namespace zopiru::e2e::testing {
namespace {

const Json kUnknownWelcome = {{"group", nullptr}, {"kind", "unknown_session"}};

class JoinedGroupsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    last_resort = bob.key_package(true);
    join();
  }

  // alice opens a session on bob's last-resort package and writes once; bob reads it.
  void join() {
    welcome = start(alice, bob, last_resort)["welcome"];
    EXPECT_EQ(receive(bob, alice, "w", welcome)["kind"], "joined");
    message = encrypt(alice, bob, "un secret d'hier");
    EXPECT_EQ(receive(bob, alice, "m", message)["plaintext"], "un secret d'hier");
    group = base::to_hex(session_group(bob, "alice")->group_id());
  }

  // The replayed Welcome is an unknown one, the replayed message one of an unknown group.
  void expect_replay_refused() {
    EXPECT_EQ(receive(bob, alice, "w", welcome), kUnknownWelcome);
    EXPECT_EQ(receive(bob, alice, "m", message), Json({{"group", group}, {"kind", "unknown_session"}}));
    EXPECT_FALSE(bob.ok("has_session", {{"peer", "alice"}}).get<bool>());
  }

  Engine alice{"alice"}, bob{"bob"};
  std::string last_resort, welcome, message, group;
};

TEST_F(JoinedGroupsTest, AForgottenSessionIsNeverJoinedAgain) {
  for (const char* cmd : {"reset", "reset_group"}) {
    SCOPED_TRACE(cmd);
    join();
    bob.ok(cmd, {{"peer", "alice"}, {"group", group}});
    expect_replay_refused();
    bob.ok("close");
    bob.ok("open", {{"username", "bob"}});
    expect_replay_refused();
  }
}

// The package stays usable: a new session on it is joined, and is read both ways.
TEST_F(JoinedGroupsTest, ANewSessionOnTheSameLastResortPackageIsJoined) {
  bob.ok("reset", {{"peer", "alice"}});
  alice.ok("reset", {{"peer", "bob"}});
  EXPECT_EQ(receive(bob, alice, "w", start(alice, bob, last_resort)["welcome"])["kind"], "joined");
  expect_delivered(alice, bob, "aujourd'hui");
  expect_delivered(bob, alice, "bien reçu");
  EXPECT_EQ(receive(bob, alice, "w", welcome), kUnknownWelcome);
}

// A store made before groups were remembered: its first open remembers those its sessions
// joined.
TEST_F(JoinedGroupsTest, AStoreFromBeforeRemembersTheGroupsItsSessionsJoined) {
  bob.ok("close");
  raw_exec(bob.db_path(), "DROP TABLE zopiru_joined_groups");
  bob.ok("open", {{"username", "bob"}});
  bob.ok("reset", {{"peer", "alice"}});
  expect_replay_refused();
}

}  // namespace
}  // namespace zopiru::e2e::testing
