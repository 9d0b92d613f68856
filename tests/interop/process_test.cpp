// The engine as other programs reach it: `zopiru-e2e` processes talking through their
// answers only, and the independent MLS peer (ts-mls) driving our engine through them.
#include "fixture.h"
#include "peer.h"

namespace zopiru::e2e::testing {
namespace {

using interop::Peer;

// One `zopiru-e2e` process with a user's store open.
class Tool {
 public:
  Tool(const fs::path& dir, std::string user)
      : user(std::move(user)), process_({ZOPIRU_E2E_PROGRAM, "--data-dir", dir.string()}) {
    call("open", {{"username", this->user}});
  }
  Json call(const std::string& cmd, const Json& args = Json::object()) {
    return process_.call({{"cmd", cmd}, {"args", args}});
  }
  std::string refused(const std::string& cmd, const Json& args) {
    return process_.refused({{"cmd", cmd}, {"args", args}});
  }
  Json receive(const std::string& from, const std::string& t, const Json& data) {
    return call("receive", {{"peer", from}, {"t", t}, {"data", data}});
  }
  std::string encrypt(const std::string& to, const std::string& text) {
    return call("encrypt", {{"peer", to}, {"plaintext", text}})["data"];
  }

  const std::string user;

 private:
  Peer process_;
};

class ProcessTest : public ::testing::Test {
 protected:
  TempDir tmp;
};

void expect_message(const Json& got, const std::string& text) {
  EXPECT_EQ(got, Json({{"kind", "message"}, {"plaintext", text}}));
}

TEST_F(ProcessTest, TwoProcessesTalk) {
  Tool alice(tmp.path() / "a", "alice"), bob(tmp.path() / "b", "bob");
  Json published = alice.call("key_packages", {{"count", 2}, {"last_resort", true}});
  Json started = bob.call("start", {{"peer", "alice"}, {"key_package", published["key_packages"][0]}});
  EXPECT_EQ(alice.receive("bob", "w", started["welcome"]),
            Json({{"key_changed", false}, {"kind", "joined"}}));
  for (int i = 0; i < 3; ++i) {
    expect_message(alice.receive("bob", "m", bob.encrypt("alice", "question " + std::to_string(i))),
                   "question " + std::to_string(i));
    expect_message(bob.receive("alice", "m", alice.encrypt("bob", "réponse")), "réponse");
  }
  // Both start at once: each joins the other's, and both then use the same one.
  Json from_alice = alice.call("start", {{"peer", "bob"}, {"key_package",
                                         bob.call("key_packages", {{"count", 1}})["key_packages"][0]}});
  Json from_bob = bob.call("start", {{"peer", "alice"}, {"key_package", published["key_packages"][1]}});
  EXPECT_EQ(bob.receive("alice", "w", from_alice["welcome"])["kind"], "joined");
  EXPECT_EQ(alice.receive("bob", "w", from_bob["welcome"])["kind"], "joined");
  expect_message(alice.receive("bob", "m", bob.encrypt("alice", "croisé")), "croisé");
  expect_message(bob.receive("alice", "m", alice.encrypt("bob", "d'accord")), "d'accord");

  // Rotation: bob's next session carries the change; the fingerprints agree.
  Json rotated = alice.call("rotate");
  EXPECT_EQ(rotated["peers"], Json::array({"bob"}));
  bob.call("reset", {{"peer", "alice"}});
  Json renewed = bob.call("start", {{"peer", "alice"}, {"key_package", published["last_resort"]}});
  EXPECT_EQ(renewed["key_changed"], false);  // the last-resort package was made before rotating
  EXPECT_EQ(alice.receive("bob", "w", renewed["welcome"]),
            Json({{"group", nullptr}, {"kind", "unknown_session"}}));
  bob.call("reset", {{"peer", "alice"}});
  renewed = bob.call("start", {{"peer", "alice"}, {"key_package",
                                 alice.call("key_packages", {{"count", 1}})["key_packages"][0]}});
  EXPECT_EQ(renewed["key_changed"], true);
  EXPECT_EQ(alice.receive("bob", "w", renewed["welcome"])["kind"], "joined");
  EXPECT_EQ(bob.call("fingerprints", {{"peer", "alice"}})["peer"], rotated["fingerprint"]);
  expect_message(bob.receive("alice", "m", alice.encrypt("bob", "nouvelle clé")), "nouvelle clé");
}

TEST_F(ProcessTest, TheOtherSubCommandsThroughTheTool) {
  Tool alice(tmp.path() / "a", "alice"), bob(tmp.path() / "b", "bob");
  Json started = bob.call("start", {{"peer", "alice"}, {"key_package",
                            alice.call("key_packages", {{"count", 1}})["key_packages"][0]}});
  alice.receive("bob", "w", started["welcome"]);
  // alice's own session, whose Welcome bob never got, comes first for both: bob names it.
  alice.call("start", {{"peer", "bob"}, {"key_package",
                        bob.call("key_packages", {{"count", 1}})["key_packages"][0]}});
  Json unknown = bob.receive("alice", "m", alice.encrypt("bob", "perdu"));
  EXPECT_EQ(unknown["kind"], "unknown_session");
  EXPECT_EQ(alice.call("reset_group", {{"peer", "bob"}, {"group", unknown["group"]}}), Json());
  expect_message(bob.receive("alice", "m", alice.encrypt("bob", "retrouvé")), "retrouvé");

  Json note = alice.call("notes_add", {{"text", "à faire"}});
  EXPECT_EQ(alice.call("notes_list"), Json::array({{{"at", note["at"]}, {"font", nullptr},
                                                    {"id", note["id"]}, {"text", "à faire"}}}));
  EXPECT_EQ(alice.call("notes_clear"), Json());
  EXPECT_EQ(alice.call("close"), Json());
  EXPECT_EQ(alice.refused("has_session", {{"peer", "bob"}}), "chiffrement non initialisé");
  EXPECT_EQ(alice.call("wipe", {{"username", "alice"}}), Json());
  EXPECT_FALSE(fs::exists(tmp.path() / "a" / "alice.e2e.sqlite"));
}

// ts-mls, under the user name "dave", and our engine through `zopiru-e2e`.
class TsMlsTest : public ProcessTest {
 protected:
  void SetUp() override { ts.call({{"cmd", "new_client"}, {"client", "dave"}}); }

  Json ts_send(const Json& group, const std::string& text, int skip = 0) {
    return ts.call({{"cmd", "send"}, {"client", "dave"}, {"group", group}, {"text", text},
                    {"skip", skip}})["message"];
  }
  Json ts_receive(const std::string& message) {
    return ts.call({{"cmd", "receive"}, {"client", "dave"}, {"message", message}});
  }

  Peer ts;
  Tool ours{tmp.path() / "e2e", "alice"};
};

TEST_F(TsMlsTest, TheirKeyPackageIntoOurStart) {
  Json kp = ts.call({{"cmd", "key_package"}, {"client", "dave"}, {"grease", true}});
  Json started = ours.call("start", {{"peer", "dave"}, {"key_package", kp["key_package"]}});
  EXPECT_EQ(started["key_changed"], false);
  Json joined = ts.call({{"cmd", "join"}, {"client", "dave"}, {"welcome", started["welcome"]}});
  const Json group = joined["group"];
  EXPECT_EQ(joined["epoch"], 1);

  Json got = ts_receive(ours.encrypt("dave", "bonjour de Zopiru"));
  EXPECT_EQ(got["kind"], "application");
  EXPECT_EQ(got["text"], "bonjour de Zopiru");
  expect_message(ours.receive("dave", "m", ts_send(group, "bonjour de ts")), "bonjour de ts");

  // Their handshake messages: a proposal is dropped, a commit moves us on.
  Json proposal = ts.call({{"cmd", "propose_update"}, {"client", "dave"}, {"group", group}});
  EXPECT_EQ(ours.receive("dave", "m", proposal["proposal"]), Json({{"kind", "ignored"}}));
  Json commit = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", group}});
  EXPECT_EQ(ours.receive("dave", "m", commit["commit"]), Json({{"kind", "ignored"}}));
  expect_message(ours.receive("dave", "m", ts_send(group, "époque 2")), "époque 2");
  EXPECT_EQ(ts_receive(ours.encrypt("dave", "reçu"))["epoch"], 2);

  // Too far ahead for our window; the replayed one is spent.
  EXPECT_EQ(ours.receive("dave", "m", ts_send(group, "trop loin", 5001)),
            Json({{"kind", "unreadable"}}));
}

TEST_F(TsMlsTest, TheirWelcomeIntoOurReceive) {
  Json made = ts.call({{"cmd", "create_group"}, {"client", "dave"}});
  const Json group = made["group"];
  Json ours_kp = ours.call("key_packages", {{"count", 1}})["key_packages"][0];
  Json added = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", group}, {"add", {ours_kp}}});
  EXPECT_EQ(ours.receive("dave", "w", added["welcome"]),
            Json({{"key_changed", false}, {"kind", "joined"}}));
  EXPECT_TRUE(ours.call("has_session", {{"peer", "dave"}}).get<bool>());

  const std::string first = ts_send(group, "premier");
  expect_message(ours.receive("dave", "m", first), "premier");
  EXPECT_EQ(ours.receive("dave", "m", first), Json({{"kind", "unreadable"}}));
  EXPECT_EQ(ts_receive(ours.encrypt("dave", "à toi"))["text"], "à toi");

  // Their Welcome to a group of three is refused.
  Json third = ts.call({{"cmd", "new_client"}, {"client", "erin"}});
  Json other = ts.call({{"cmd", "create_group"}, {"client", "dave"}});
  Json erin_kp = ts.call({{"cmd", "key_package"}, {"client", "erin"}})["key_package"];
  Json three = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", other["group"]},
                        {"add", {ours.call("key_packages", {{"count", 1}})["key_packages"][0], erin_kp}}});
  EXPECT_EQ(ours.refused("receive", {{"peer", "dave"}, {"t", "w"}, {"data", three["welcome"]}}),
            "Welcome refusé : le groupe ne correspond pas à cette conversation");

  // Their client adds erin to our conversation: refused as unreadable, which has the page ask
  // for a new session, and erin, in the group on their side, reads nothing we write next.
  Json with_erin = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", group},
                            {"add", {ts.call({{"cmd", "key_package"}, {"client", "erin"}})
                                         ["key_package"]}}});
  EXPECT_EQ(ours.receive("dave", "m", with_erin["commit"]), Json({{"kind", "unreadable"}}));
  ts.call({{"cmd", "join"}, {"client", "erin"}, {"welcome", with_erin["welcome"]}});
  const std::string next = ours.encrypt("dave", "rien qu'à toi");
  ts.refused({{"cmd", "receive"}, {"client", "erin"}, {"message", next}});
  EXPECT_EQ(ts_receive(next)["text"], "rien qu'à toi");
}

// Their client brings its leaf under a new signature key in a path commit, under the same name.
// A genuine client takes a new key only by rotating, which starts new sessions: the commit is
// unreadable (the page asks for a new session), the session stays exactly as it was, under the
// key the fingerprints show, and nothing signed with the new key is read or kept.
TEST_F(TsMlsTest, TheirCommitUnderANewSignatureKeyIsUnreadable) {
  const Json group = ts.call({{"cmd", "create_group"}, {"client", "dave"}})["group"];
  Json added = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", group},
                        {"add", {ours.call("key_packages", {{"count", 1}})["key_packages"][0]}}});
  EXPECT_EQ(ours.receive("dave", "w", added["welcome"])["kind"], "joined");
  expect_message(ours.receive("dave", "m", ts_send(group, "avant")), "avant");
  const Json fingerprints = ours.call("fingerprints", {{"peer", "dave"}});
  const Json history = ours.call("history_list", {{"peer", "dave"}});
  const std::string late = ts_send(group, "en route");  // under the old key, still on its way

  const fs::path store = tmp.path() / "e2e" / "alice.e2e.sqlite";
  const std::string file_before = read_file(store);
  Json renewed = ts.call({{"cmd", "commit"}, {"client", "dave"}, {"group", group},
                          {"new_signature_key", true}});
  EXPECT_EQ(ours.receive("dave", "m", renewed["commit"]), Json({{"kind", "unreadable"}}));
  EXPECT_TRUE(read_file(store) == file_before) << "not a byte of it is kept";
  EXPECT_EQ(ours.receive("dave", "m", ts_send(group, "nouvelle clé")),
            Json({{"kind", "unreadable"}}));
  EXPECT_EQ(ours.call("history_list", {{"peer", "dave"}}), history);
  EXPECT_EQ(ours.call("fingerprints", {{"peer", "dave"}}), fingerprints);
  expect_message(ours.receive("dave", "m", late), "en route");
}

}  // namespace
}  // namespace zopiru::e2e::testing
