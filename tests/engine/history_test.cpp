// Conversations kept on this computer: what is kept of each payload both ways, what never is,
// new keys of a contact, sent entries that never left, paging, clearing, keeping off, and that
// an entry goes with the MLS step that made it.
#include "history.h"
#include "messaging.h"
#include "mls_access.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e::testing {
namespace {

using namespace std::string_literals;

const Json kFont = {{"bold", false}, {"color", "#000080"}, {"family", "Tahoma"}, {"italic", true}};

std::string text_payload(const std::string& text, const Json& font = kFont) {
  return Json{{"kind", "text"}, {"text", text}, {"font", font}}.dump();
}

int64_t now_ms() { return base::now_nanos() / 1'000'000; }

// A text payload of exactly `size` bytes.
std::string text_payload_of(size_t size) {
  const size_t frame = text_payload("").size();
  return text_payload(std::string(size - frame, 'a'));
}

// What a client that ignores the bound on texts sends: `plaintext` sealed in `of`'s session
// with `peer` through the layer, as `encrypt` seals it.
std::string sealed_past_encrypt(Engine& of, const std::string& peer, const std::string& plaintext) {
  auto group = session_group(of, peer);
  EXPECT_TRUE(group);
  if (!group) return {};
  auto message = group->create_message(of.store().storage, of.store().signer, base::view(plaintext));
  EXPECT_TRUE(message) << message.error().to_string();
  return message ? encoded(*message) : std::string();
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { connect(bob, alice); }

  // `from` sends the payload and `to` reads it.
  void send(Engine& from, Engine& to, const std::string& payload) {
    EXPECT_EQ(receive(to, from, "m", encrypt(from, to, payload))["kind"], "message");
  }
  // Several rows of the conversation with `peer` written straight into `of`'s store, as a
  // store an earlier build kept may hold them.
  void insert_texts(Engine& of, const std::vector<std::pair<std::string, std::string>>& rows) {
    auto db = raw_db(of.db_path());
    ASSERT_TRUE(db.exec("BEGIN"));
    auto insert = db.prepare("INSERT INTO zopiru_history (peer, at, mine, kind, body)"
                             " VALUES (?1, 0, 0, 'text', ?2)");
    ASSERT_TRUE(insert);
    for (const auto& [peer, text] : rows) {
      ASSERT_TRUE(insert->bind(1, std::string_view(peer)) && insert->bind(2, std::string_view(text)));
      ASSERT_TRUE(insert->run() && insert->reset());
    }
    ASSERT_TRUE(db.exec("COMMIT"));
  }
  Json list(Engine& of, const std::string& peer, const Json& more = Json::object()) {
    Json args = more;
    args["peer"] = peer;
    return of.ok("history_list", args);
  }
  // The kept entries without their ids and times, newest first.
  Json shapes(Engine& of, const std::string& peer) {
    Json out = list(of, peer);
    for (Json& entry : out) {
      entry.erase("id");
      entry.erase("at");
    }
    return out;
  }
  int64_t rows(Engine& of, const std::string& sql) { return count_rows(of.db_path(), sql); }

  Engine alice{"alice"}, bob{"bob"};
};

TEST_F(HistoryTest, TextsWizzAndWinksAreKeptBothWaysTypingNever) {
  const int64_t before = now_ms();
  send(bob, alice, text_payload("Salut <b>Alice</b> :)"));
  send(bob, alice, R"({"kind":"typing"})");
  send(bob, alice, R"({"kind":"wizz"})");
  send(bob, alice, R"({"kind":"wink","wink":"coeur"})");
  send(alice, bob, text_payload("Coucou", nullptr));

  const Json at_alice = Json::parse(R"j([
    {"font": null, "kind": "text", "mine": true, "text": "Coucou"},
    {"kind": "wink", "mine": false, "wink": "coeur"},
    {"kind": "wizz", "mine": false},
    {"font": {"bold": false, "color": "#000080", "family": "Tahoma", "italic": true},
     "kind": "text", "mine": false, "text": "Salut <b>Alice</b> :)"}])j");
  EXPECT_EQ(shapes(alice, "bob"), at_alice);
  Json at_bob = at_alice;
  for (Json& entry : at_bob) entry["mine"] = !entry["mine"].get<bool>();
  EXPECT_EQ(shapes(bob, "alice"), at_bob);

  for (const Json& entry : list(alice, "bob")) {
    EXPECT_GE(entry["at"].get<int64_t>(), before);
    EXPECT_LE(entry["at"].get<int64_t>(), now_ms());
  }
  EXPECT_EQ(list(alice, "carol"), Json::array());
}

// What a contact sends is kept only when it is what a page sends; the rest is still delivered.
TEST_F(HistoryTest, OnlyWellFormedPayloadsAreKept) {
  const std::string long_wink(kHistoryWinkMaxBytes + 1, 'w');
  for (const std::string& payload :
       {"salut"s, "[]"s, "null"s, R"({"text":"sans genre"})"s, R"({"kind":"TEXT","text":"x"})"s,
        R"({"kind":"text"})"s, R"({"kind":"text","text":42})"s, R"({"kind":"wink"})"s,
        R"({"kind":"wink","wink":""})"s, R"({"kind":"wink","wink":7})"s,
        Json{{"kind", "wink"}, {"wink", long_wink}}.dump(), R"({"kind":"typing","text":"x"})"s}) {
    SCOPED_TRACE(payload);
    send(bob, alice, payload);
  }
  EXPECT_EQ(list(alice, "bob"), Json::array());
  EXPECT_EQ(list(bob, "alice"), Json::array());
}

TEST_F(HistoryTest, FontsAreKeptFlatAndSmall) {
  const Json nested = {{"family", "Arial"}, {"deep", {{"deeper", {1, 2}}}}, {"list", {1, {2}}}};
  const Json big = {{"family", std::string(kHistoryFontMaxBytes, 'a')}};
  for (const Json& font : {nested, big, Json("Tahoma"), Json::array({1}), kFont, kFont}) {
    send(bob, alice, text_payload("x", font));
  }
  Json kept = list(alice, "bob");
  ASSERT_EQ(kept.size(), 6u);
  EXPECT_EQ(kept[0]["font"], kFont);
  EXPECT_EQ(kept[1]["font"], kFont);
  for (int i : {2, 3, 4}) EXPECT_EQ(kept[i]["font"], nullptr) << i;
  EXPECT_EQ(kept[5]["font"],
            (Json{{"family", "Arial"}, {"deep", Json::object()}, {"list", Json::array()}}));
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_history_fonts"), 2) << "each font once";
}

TEST_F(HistoryTest, WhatCannotBeReadIsNotKept) {
  const std::string data = encrypt(bob, alice, text_payload("une fois"));
  EXPECT_EQ(receive(alice, bob, "m", data)["kind"], "message");
  EXPECT_EQ(receive(alice, bob, "m", data)["kind"], "unreadable");
  EXPECT_EQ(list(alice, "bob").size(), 1u);
}

// No client sends a text longer than `encrypt` takes: one that comes all the same is spent,
// refused and never kept, alone or in a batch; the longest a client sends is kept.
TEST_F(HistoryTest, ATextLongerThanAnyClientSendsIsRefusedAndNotKept) {
  const std::string longest = text_payload_of(kPlaintextMaxBytes);
  const std::string flood = sealed_past_encrypt(bob, "alice", text_payload_of(kPlaintextMaxBytes + 1));
  EXPECT_EQ(alice.error("receive", {{"peer", "bob"}, {"t", "m"}, {"data", flood}}),
            "message trop long");
  EXPECT_EQ(receive(alice, bob, "m", flood), Json({{"kind", "unreadable"}})) << "spent";

  const std::string again = sealed_past_encrypt(bob, "alice", text_payload_of(kPlaintextMaxBytes + 1));
  const Json envelopes = {{{"peer", "bob"}, {"t", "m"}, {"data", again}},
                          {{"peer", "bob"}, {"t", "m"}, {"data", encrypt(bob, alice, longest)}}};
  const Json answers = alice.ok("receive_batch", {{"envelopes", envelopes}});
  EXPECT_EQ(answers[0], Json({{"error", "message trop long"}}));
  EXPECT_EQ(answers[1], Json({{"kind", "message"}, {"plaintext", longest}}));
  const Json kept = list(alice, "bob");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(text_payload(kept[0]["text"]), longest);
}

// A contact's new key is kept where it came, from a Welcome read or from a session started,
// and only while keeping is on.
TEST_F(HistoryTest, ANewKeyOfTheContactIsKeptInItsPlace) {
  const auto text = [](const char* t, bool mine) {
    return Json{{"font", kFont}, {"kind", "text"}, {"mine", mine}, {"text", t}};
  };
  const Json key = {{"kind", "key"}, {"mine", false}};
  send(bob, alice, text_payload("avant"));
  bob.ok("rotate");
  connect(bob, alice);
  send(bob, alice, text_payload("après"));
  EXPECT_EQ(shapes(alice, "bob"), Json::array({text("après", false), key, text("avant", false)}));

  alice.ok("rotate");
  EXPECT_EQ(start(bob, alice)["key_changed"], true);
  EXPECT_EQ(shapes(bob, "alice"), Json::array({key, text("après", true), text("avant", true)}));

  alice.ok("history_keep", {{"keep", false}});
  bob.ok("rotate");
  connect(bob, alice);
  EXPECT_EQ(list(alice, "bob").size(), 3u);
}

// A sent entry that never reached the contact keeps the line that said so, after a restart
// too; only this user's own entries of that conversation take one.
TEST_F(HistoryTest, ASentEntryThatNeverLeftKeepsItsLine) {
  const auto seal = [this](const std::string& payload) {
    return bob.ok("encrypt", {{"peer", "alice"}, {"plaintext", payload}})["kept"];
  };
  const Json lost = seal(text_payload("perdu"));
  ASSERT_TRUE(lost.is_number_integer());
  EXPECT_EQ(seal(R"({"kind":"typing"})"), nullptr);
  send(alice, bob, text_payload("reçu"));
  const Json received = list(bob, "alice")[0]["id"];
  const Json wizz = seal(R"({"kind":"wizz"})");
  EXPECT_EQ(wizz, received.get<int64_t>() + 1);

  const std::string line = "Message non envoyé : connexion au serveur perdue.";
  const std::string longest(kHistoryUndeliveredMaxBytes, 'n');
  EXPECT_EQ(bob.ok("history_undelivered", {{"peer", "alice"}, {"id", lost}, {"text", line}}), nullptr);
  bob.ok("history_undelivered", {{"peer", "alice"}, {"id", wizz}, {"text", longest}});
  for (const auto& [peer, id] : {std::pair<const char*, Json>{"carol", lost}, {"alice", received},
                                 {"alice", lost.get<int64_t>() + 100}}) {
    bob.ok("history_undelivered", {{"peer", peer}, {"id", id}, {"text", "jamais"}});
  }
  bob.ok("close");
  bob.ok("open", {{"username", "bob"}});
  const Json kept = list(bob, "alice");
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0]["undelivered"], longest);
  EXPECT_FALSE(kept[1].contains("undelivered")) << "a received entry";
  EXPECT_EQ(kept[2]["undelivered"], line);
  EXPECT_EQ(kept[2]["text"], "perdu");

  const struct {
    Json args;
    const char* error;
  } refused[] = {
      {{{"peer", "alice"}, {"text", line}}, "paramètre manquant : id"},
      {{{"peer", "alice"}, {"id", 0}, {"text", line}}, "paramètre manquant : id"},
      {{{"peer", "alice"}, {"id", "1"}, {"text", line}}, "paramètre manquant : id"},
      {{{"peer", "alice"}, {"id", lost}}, "paramètre manquant : text"},
      {{{"peer", "alice"}, {"id", lost}, {"text", ""}}, "texte vide ou trop long"},
      {{{"peer", "alice"}, {"id", lost}, {"text", longest + "n"}}, "texte vide ou trop long"},
  };
  for (const auto& r : refused) EXPECT_EQ(bob.error("history_undelivered", r.args), r.error);
  EXPECT_EQ(list(bob, "alice"), kept);

  bob.ok("history_keep", {{"keep", false}});
  EXPECT_EQ(seal(text_payload("pas gardé")), nullptr);
}

// The entry is written by the step that makes or spends the message: when it cannot be
// written, nothing leaves and nothing is spent, and reading the message again keeps it once.
TEST_F(HistoryTest, AnEntryThatCannotBeWrittenUndoesTheWholeStep) {
  const char* full = "CREATE TRIGGER full BEFORE INSERT ON zopiru_history"
                     " BEGIN SELECT RAISE(ABORT, 'disque plein'); END";
  raw_exec(bob.db_path(), full);
  EXPECT_EQ(bob.error("encrypt", {{"peer", "alice"}, {"plaintext", text_payload("perdu")}}),
            "base de données locale : disque plein");
  raw_exec(bob.db_path(), "DROP TRIGGER full");

  const std::string data = encrypt(bob, alice, text_payload("tout ou rien"));
  raw_exec(alice.db_path(), full);
  EXPECT_EQ(alice.error("receive", {{"peer", "bob"}, {"t", "m"}, {"data", data}}),
            "base de données locale : disque plein");
  raw_exec(alice.db_path(), "DROP TRIGGER full");
  EXPECT_EQ(receive(alice, bob, "m", data)["plaintext"], text_payload("tout ou rien"));
  EXPECT_EQ(shapes(alice, "bob")[0]["text"], "tout ou rien");
  EXPECT_EQ(list(alice, "bob").size(), 1u);
  EXPECT_EQ(list(bob, "alice").size(), 1u);
}

TEST_F(HistoryTest, PagesGoFromTheNewestBackwards) {
  {
    std::vector<std::pair<std::string, std::string>> texts;
    for (int i = 0; i < 1200; ++i) texts.emplace_back(i % 10 == 9 ? "carol" : "bob", std::to_string(i));
    insert_texts(alice, texts);
  }
  // Bob's 1,080 entries: 200, then 200 before the oldest of those, ... down to nothing.
  std::vector<std::string> seen;
  Json page = list(alice, "bob");
  for (int pages = 0; !page.empty(); ++pages) {
    ASSERT_LE(pages, 6);
    EXPECT_LE(page.size(), 200u);
    for (const Json& entry : page) seen.push_back(entry["text"]);
    page = list(alice, "bob", {{"before", page.back()["id"]}});
  }
  ASSERT_EQ(seen.size(), 1080u);
  EXPECT_EQ(seen.front(), "1198");
  EXPECT_EQ(seen.back(), "0");
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(std::stoi(seen[i]), std::stoi(seen[i - 1]));

  // Numbers as a caller's JSON text holds them.
  const struct {
    const char* args;
    size_t size;
    std::string newest;
  } cases[] = {
      {R"({"limit": 5})", 5, "1198"},
      {R"({"limit": 5000})", 1000, "1198"},
      {R"({"limit": 0})", 200, "1198"},
      {R"({"limit": -3})", 200, "1198"},
      {R"({"limit": 2.5})", 200, "1198"},
      {R"({"limit": "7"})", 200, "1198"},
      {R"({"before": 3})", 2, "1"},
      {R"({"before": 1})", 0, ""},
      {R"({"before": 0})", 200, "1198"},
      {R"({"before": -5})", 200, "1198"},
      {R"({"before": 18446744073709551615})", 200, "1198"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Json got = list(alice, "bob", Json::parse(c.args));
    ASSERT_EQ(got.size(), c.size);
    if (c.size) {
      EXPECT_EQ(got[0]["text"], c.newest);
    }
  }
  EXPECT_EQ(list(alice, "carol", {{"limit", 1000}}).size(), 120u);
}

// However long the texts, a page answers at most kHistoryPageMaxBytes of them, one entry
// at least, and the pages still go back to the first entry, each entry once.
TEST_F(HistoryTest, PagesAreBoundedInBytesToo) {
  const size_t longest = kPlaintextMaxBytes;
  std::vector<std::pair<std::string, std::string>> texts;
  for (int i = 0; i < 40; ++i) texts.emplace_back("bob", std::to_string(i) + std::string(longest - 2, 'x'));
  texts.emplace_back("carol", std::string(kHistoryPageMaxBytes + 1, 'y'));
  insert_texts(alice, texts);

  std::vector<int> seen;
  Json page = list(alice, "bob");
  for (int pages = 0; !page.empty(); ++pages) {
    ASSERT_LE(pages, 10);
    size_t bytes = 0;
    for (const Json& entry : page) {
      const std::string text = entry["text"];
      bytes += text.size();
      seen.push_back(std::stoi(text.substr(0, 2)));
    }
    EXPECT_LE(bytes, kHistoryPageMaxBytes);
    EXPECT_GT(bytes + longest, kHistoryPageMaxBytes) << "a page takes all that fits";
    page = list(alice, "bob", {{"before", page.back()["id"]}});
  }
  ASSERT_EQ(seen.size(), 40u);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seen[i], 39 - i);

  // An entry above the bound on its own, which no build keeps any more, comes alone.
  EXPECT_EQ(list(alice, "carol").size(), 1u);
}

TEST_F(HistoryTest, ClearingOneConversationOrAll) {
  Engine carol{"carol"};
  connect(carol, alice);
  const std::string secret = "le code est 4711-0815";
  send(bob, alice, text_payload(secret, {{"family", "Impact"}}));
  send(carol, alice, text_payload("bonjour"));
  const int64_t last = alice.ok("history_state")["last"];

  EXPECT_EQ(alice.ok("history_clear", {{"peer", "bob"}}), nullptr);
  EXPECT_EQ(list(alice, "bob"), Json::array());
  EXPECT_EQ(list(alice, "carol")[0]["font"], kFont) << "the fonts still used stay";
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_history_fonts"), 1);
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_history_fonts WHERE font LIKE '%Impact%'"), 0)
      << "bob's font went too";
  alice.ok("close");
  EXPECT_EQ(read_file(alice.db_path()).find(secret), std::string::npos);
  alice.ok("open", {{"username", "alice"}});

  EXPECT_EQ(alice.ok("history_clear_all"), nullptr);
  EXPECT_EQ(list(alice, "carol"), Json::array());
  EXPECT_EQ(rows(alice, "SELECT COUNT(*) FROM zopiru_history_fonts"), 0);

  // Ids are never given twice, so a page's mark from before the clear still holds.
  EXPECT_EQ(alice.ok("history_state"), (Json{{"keep", true}, {"last", last}}));
  send(bob, alice, text_payload("après"));
  EXPECT_EQ(list(alice, "bob")[0]["id"], last + 1);
}

TEST_F(HistoryTest, KeepingOffKeepsNothingNewAndLeavesWhatWasKept) {
  send(bob, alice, text_payload("avant"));
  EXPECT_EQ(alice.ok("history_keep", {{"keep", false}}), nullptr);
  send(bob, alice, text_payload("pendant"));
  send(alice, bob, R"({"kind":"wizz"})");
  EXPECT_EQ(list(bob, "alice").size(), 3u) << "bob's own choice is his";

  alice.ok("close");
  alice.ok("open", {{"username", "alice"}});
  EXPECT_EQ(alice.ok("history_state")["keep"], false);
  EXPECT_EQ(alice.ok("history_keep", {{"keep", true}}), nullptr);
  send(bob, alice, text_payload("après"));
  Json kept = list(alice, "bob");
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["text"], "après");
  EXPECT_EQ(kept[1]["text"], "avant");

  for (const Json& keep : {Json(), Json(1), Json("false")}) {
    EXPECT_EQ(alice.error("history_keep", {{"keep", keep}}), "paramètre manquant : keep");
  }
  EXPECT_EQ(alice.ok("history_state")["keep"], true);
}

TEST_F(HistoryTest, SigningOutKeepsItWipingTakesIt) {
  EXPECT_EQ(alice.ok("history_state"), (Json{{"keep", true}, {"last", 0}}));
  send(bob, alice, text_payload("gardé"));
  alice.ok("close");
  alice.ok("open", {{"username", "alice"}});
  EXPECT_EQ(list(alice, "bob").size(), 1u);
  EXPECT_EQ(alice.ok("history_state")["last"], 1);

  alice.ok("wipe", {{"username", "alice"}});
  alice.ok("open", {{"username", "alice"}});
  EXPECT_EQ(list(alice, "bob"), Json::array());
  EXPECT_EQ(alice.ok("history_state"), (Json{{"keep", true}, {"last", 0}}));
}

}  // namespace
}  // namespace zopiru::e2e::testing
