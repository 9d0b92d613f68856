// Several envelopes in one call: the same answers and the same store as `receive` given each
// in turn, one transaction for all of them, and its bounds.
#include "messaging.h"
#include "mls_access.h"
#include "receive_commands.h"

namespace zopiru::e2e::testing {
namespace {

Json envelope(const std::string& peer, const std::string& t, const Json& data) {
  return {{"peer", peer}, {"t", t}, {"data", data}};
}

Json text(const std::string& words) { return Json{{"kind", "text"}, {"text", words}}; }

// The rows a store keeps that do not carry the time they were written.
std::vector<std::string> lasting_rows(const fs::path& db_path) {
  auto db = raw_db(db_path);
  std::vector<std::string> rows;
  for (const char* sql : {
           "SELECT label || hex(key) || hex(value) FROM mls_records ORDER BY label, key",
           "SELECT hex(group_id) || peer || creator FROM zopiru_sessions ORDER BY group_id",
           "SELECT id || peer || mine || kind || body FROM zopiru_history ORDER BY id",
       }) {
    auto stmt = db.prepare(sql);
    if (!stmt) {
      ADD_FAILURE() << sql;
      continue;
    }
    for (auto row = stmt->step(); row && *row; row = stmt->step()) {
      rows.emplace_back(stmt->column_text(0).value());
    }
  }
  return rows;
}

class ReceiveBatchTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(bob, alice); }

  // A copy of alice's store as it is now, opened beside hers.
  void twin_alice() {
    alice.ok("close");
    fs::copy(alice.data_dir, twin_dir, fs::copy_options::recursive);
    alice.ok("open", {{"username", "alice"}});
    ASSERT_TRUE(handle(twin, "open", {{"username", "alice"}}));
  }

  Json batch(const Json& envelopes) { return alice.ok("receive_batch", {{"envelopes", envelopes}}); }

  Engine alice{"alice"}, bob{"bob"}, carl{"carl"}, dave{"dave"};
  TempDir twin_tmp;
  fs::path twin_dir = twin_tmp.path() / "e2e";
  E2eState twin{twin_dir};
};

// Every kind of answer and of refusal, where a later envelope needs what an earlier one left
// (a session joined, a secret spent) or must not see what an earlier one was refused (a commit).
TEST_F(ReceiveBatchTest, EachEnvelopeIsAnsweredAsReceiveWouldOnTheSameStore) {
  const Json joined_by_carl = start(carl, alice)["welcome"];
  Json first = encrypt(bob, alice, text("un").dump());
  Json not_utf8 = encrypt(bob, alice, "caf\xe9");
  Json wizz = encrypt(bob, alice, R"({"kind":"wizz"})");
  start(dave, alice);  // a session alice never hears of
  Json of_unknown_group = encrypt(dave, alice, text("perdu").dump());
  // Sent before the commit that alice refuses, read after it: of the epoch she stays in.
  Json after_the_commit = encrypt(bob, alice, text("deux").dump());
  Json refused_commit;
  {
    auto group = session_group(bob, "alice");
    ASSERT_TRUE(group);
    mls::CommitOptions add;
    add.add = {decoded<mls::KeyPackage>(dave.key_package())};
    add.force_path = true;
    auto out = group->commit(bob.store().storage, bob.store().signer, add);
    ASSERT_TRUE(out);
    refused_commit = encoded(out->commit);
  }
  twin_alice();  // once alice's key packages are made

  const Json envelopes = Json::array({
      envelope("carl", "w", joined_by_carl),
      envelope("bob", "m", first),
      envelope("bob", "m", first),
      envelope("carl", "m", encrypt(carl, alice, text("de carl").dump())),
      envelope("bob", "m", not_utf8),
      envelope("bob", "m", not_utf8),
      envelope("carl", "m", wizz),
      envelope("bob", "m", refused_commit),
      envelope("bob", "m", after_the_commit),
      envelope("dave", "m", of_unknown_group),
      envelope("bob", "m", "pas du base64"),
      envelope("bob", "x", first),
      envelope("bob", "m", "AAAA"),
      Json{{"peer", "bob"}, {"t", "m"}},
      Json(5),
      envelope("bob", "m", wizz),
  });
  const Json answers = batch(envelopes);

  Json one_by_one = Json::array();
  for (const Json& e : envelopes) {
    auto r = handle(twin, "receive", e);
    one_by_one.push_back(r ? *r : Json{{"error", r.error()}});
  }
  EXPECT_EQ(answers, one_by_one);
  ASSERT_EQ(answers.size(), envelopes.size());
  // Read, so that a batch answering every envelope alike cannot pass.
  EXPECT_EQ(answers[0]["kind"], "joined");
  EXPECT_EQ(answers[1]["plaintext"], text("un").dump());
  EXPECT_EQ(answers[2]["kind"], "unreadable");
  EXPECT_EQ(answers[3]["plaintext"], text("de carl").dump());
  EXPECT_EQ(answers[4], Json({{"error", "texte illisible"}}));
  EXPECT_EQ(answers[5]["kind"], "unreadable");
  EXPECT_EQ(answers[6], Json({{"error", "message d'une autre conversation"}}));
  EXPECT_EQ(answers[7]["kind"], "unreadable");
  EXPECT_EQ(answers[8]["plaintext"], text("deux").dump());
  EXPECT_EQ(answers[9]["kind"], "unknown_session");
  EXPECT_EQ(answers[15]["kind"], "message");

  ASSERT_TRUE(handle(twin, "close", {}));
  EXPECT_EQ(lasting_rows(alice.db_path()), lasting_rows(twin_dir / "alice.e2e.sqlite"));
}

// A fault of the store on one envelope fails the call, and what the envelopes before it did is
// undone with it: the first one can still be read. SQLite ends the transaction itself on some
// faults, and the call must then not go on and keep the later envelopes one by one.
TEST_F(ReceiveBatchTest, AFaultOfTheStoreKeepsNothingOfTheBatch) {
  struct Case {
    const char* what;
    const char* trigger;
    const char* error;
  } const cases[] = {
      {"a kept text refused",
       "CREATE TRIGGER boom BEFORE INSERT ON zopiru_history WHEN NEW.body = 'boum'"
       " BEGIN SELECT RAISE(ABORT, 'refusé'); END",
       "base de données locale : refusé"},
      {"the whole transaction ended by SQLite",
       "CREATE TRIGGER boom BEFORE INSERT ON zopiru_history WHEN NEW.body = 'boum'"
       " BEGIN SELECT RAISE(ROLLBACK, 'annulé'); END",
       "base de données locale : annulé"},
      // The layer answers its storage's failure as a message it cannot read.
      {"ended while the layer writes",
       "CREATE TRIGGER boom BEFORE INSERT ON mls_records WHEN (SELECT COUNT(*) FROM"
       " zopiru_history WHERE body = 'avant') > 0 BEGIN SELECT RAISE(ROLLBACK, 'annulé'); END",
       "base de données locale : the batch's transaction was rolled back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = encrypt(bob, alice, text("avant").dump());
    const std::string boom = encrypt(bob, alice, text("boum").dump());
    const std::string after = encrypt(bob, alice, text("après").dump());
    alice.ok("close");
    raw_exec(alice.db_path(), c.trigger);
    alice.ok("open", {{"username", "alice"}});
    EXPECT_EQ(alice.error("receive_batch", {{"envelopes", {envelope("bob", "m", before),
                                                           envelope("bob", "m", boom),
                                                           envelope("bob", "m", after)}}}),
              c.error);
    raw_exec(alice.db_path(), "DROP TRIGGER boom");
    EXPECT_EQ(alice.ok("history_list", {{"peer", "bob"}}), Json::array());
    for (const std::string& data : {before, boom, after}) {
      EXPECT_EQ(receive(alice, bob, "m", data)["kind"], "message");
    }
    alice.ok("history_clear", {{"peer", "bob"}});
  }
}

TEST_F(ReceiveBatchTest, ItsArgumentsAndBounds) {
  const std::string one = encrypt(bob, alice, "x");
  const std::string big(kMessageMaxBytes / 3 * 4, 'A');  // base64 of the largest input
  const std::pair<Json, std::string> refused[] = {
      {Json(), "paramètre manquant : envelopes"},
      {Json{{"envelopes", "[]"}}, "paramètre manquant : envelopes"},
      {Json{{"envelopes", Json(std::vector<Json>(kBatchMaxEnvelopes + 1,
                                                 envelope("bob", "m", one)))}},
       "trop d'enveloppes à la fois : au plus 200"},
      {Json{{"envelopes", Json(std::vector<Json>(4, envelope("bob", "m", big)))}},
       "enveloppes trop grandes : au plus 4194304 octets à la fois"},
  };
  for (const auto& [args, text] : refused) {
    EXPECT_EQ(alice.error("receive_batch", args), text) << args.dump().substr(0, 80);
  }
  EXPECT_EQ(batch(Json::array()), Json::array());
  // At the bounds, the batch runs: the largest input three times over, and as many envelopes
  // as allowed, of which the first is read and the rest were read already.
  const Json big_refused = {{"error", alice.error("receive", envelope("bob", "m", big))}};
  EXPECT_EQ(batch(std::vector<Json>(3, envelope("bob", "m", big))),
            Json(std::vector<Json>(3, big_refused)));
  const Json full = batch(std::vector<Json>(kBatchMaxEnvelopes, envelope("bob", "m", one)));
  ASSERT_EQ(full.size(), kBatchMaxEnvelopes);
  EXPECT_EQ(full[0]["kind"], "message");
  EXPECT_EQ(full[kBatchMaxEnvelopes - 1]["kind"], "unreadable");

  alice.ok("close");
  EXPECT_EQ(alice.error("receive_batch", {{"envelopes", Json::array()}}),
            "chiffrement non initialisé");
}

}  // namespace
}  // namespace zopiru::e2e::testing
