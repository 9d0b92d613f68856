// The notes pad: limits, what comes back, and the full pad.
#include "fixture.h"
#include "notes.h"
#include "zopiru/base/clock.h"

namespace zopiru::e2e::testing {
namespace {

using namespace std::string_literals;

// Every test starts with alice's store open, since notes commands are refused before open.
class NotesTest : public EngineTest {
 protected:
  void SetUp() override { open("alice"); }
  Json add(const Json& args) { return ok("notes_add", args); }
};

// Length is counted in bytes over the whole text, so padding can push a note over kNoteMaxBytes.
// Text that is only ASCII whitespace or only no-break and ideographic spaces counts as empty, but
// a lone zero-width space does not. An embedded NUL is kept.
TEST_F(NotesTest, TextLimits) {
  const std::string full(kNoteMaxBytes, 'a');
  for (std::string text : {full, " x "s, "\xe2\x80\x8b"s, "a\0b"s}) {
    add({{"text", text}});
    EXPECT_EQ(ok("notes_list").back()["text"], text);
  }
  for (std::string text : {full + "a", "a" + std::string(kNoteMaxBytes, ' '), ""s, " \n\t"s,
                           "\xc2\xa0 \xe3\x80\x80"s}) {
    EXPECT_EQ(error("notes_add", {{"text", text}}), "note vide ou trop longue");
  }
  // Only the four accepted texts were stored; no refused one left a row.
  EXPECT_EQ(ok("notes_list").size(), 4u);
}

// Ids count from 1 and "at" is in seconds, between the times read before and after the add.
TEST_F(NotesTest, IdsAndTimes) {
  const int64_t before = base::now_seconds();
  Json first = add({{"text", "un"}});
  EXPECT_EQ(first["id"], 1);
  EXPECT_GE(first["at"].get<int64_t>(), before);
  EXPECT_LE(first["at"].get<int64_t>(), base::now_seconds());
  EXPECT_EQ(add({{"text", "deux"}})["id"], 2);

  Json list = ok("notes_list");
  ASSERT_EQ(list.size(), 2u);
  // A listed note has exactly the keys at, font, id and text; font is null when none was given.
  EXPECT_EQ(list[0], (Json{{"at", first["at"]}, {"font", nullptr}, {"id", 1}, {"text", "un"}}));
  EXPECT_EQ(list[1]["text"], "deux");

  EXPECT_TRUE(ok("notes_clear").is_null());
  EXPECT_EQ(ok("notes_list"), Json::array());
  // notes_clear also restarts the ids, so the next note is 1 again.
  EXPECT_EQ(add({{"text", "trois"}})["id"], 1);
}

TEST_F(NotesTest, FontsComeBackAsTheyWent) {
  const Json fonts[] = {
      Json::object({{"family", "Tahoma"}, {"color", "#000"}, {"bold", true}, {"italic", false}}),
      nullptr, Json::array({1, "x"}), 12.5, "texte", Json::object()};
  // Any JSON value is accepted as a font, and each comes back unchanged.
  for (const Json& font : fonts) add({{"text", "x"}, {"font", font}});
  Json list = ok("notes_list");
  ASSERT_EQ(list.size(), std::size(fonts));
  for (size_t i = 0; i < std::size(fonts); ++i) EXPECT_EQ(list[i]["font"], fonts[i]) << i;
}

// Rows written straight into the table hold fonts that fail to parse: truncated, trailing text,
// empty, a NUL after valid JSON, and 100000 levels of nesting. Listing does not fail on them; each
// font reads back as an empty object.
TEST_F(NotesTest, StoredFontsThatCannotBeReadComeBackEmpty) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  for (const std::string& stored : {"{"s, "{} x"s, ""s, "[1]\0x"s, deep}) {
    auto stmt = state.store->conn.prepare(
        "INSERT INTO zopiru_notes (at, text, font) VALUES (0, 'x', ?1)");
    ASSERT_TRUE(stmt && stmt->bind(1, std::string_view(stored)) && stmt->run());
  }
  for (const Json& note : ok("notes_list")) EXPECT_EQ(note["font"], Json::object());
}

TEST_F(NotesTest, DeeplyNestedFontsAreRefused) {
  // Built without copies: copying a JSON value recurses as deep as it nests.
  auto nested = [](size_t depth) {
    Json args = {{"text", "x"}};
    args["font"] = Json::parse(std::string(depth, '[') + std::string(depth, ']'));
    return args;
  };
  // A font 64 levels deep is the deepest accepted; 65 is already refused.
  add(nested(64));
  for (size_t depth : {65, 100000}) {
    EXPECT_EQ(error("notes_add", nested(depth)), "police de note trop imbriquée") << depth;
  }
  Json list = ok("notes_list");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["font"].dump(), std::string(64, '[') + std::string(64, ']'));
}

TEST_F(NotesTest, TheTenThousandthNoteIsTheLast) {
  {
    // The kNotesMax - 1 filler rows go in under one transaction.
    auto tx = base::sqlite::Transaction::begin(state.store->conn);
    ASSERT_TRUE(tx);
    auto insert = state.store->conn.prepare(
        "INSERT INTO zopiru_notes (at, text, font) VALUES (0, 'n', 'null')");
    ASSERT_TRUE(insert);
    // reset lets the same prepared insert run again.
    for (int i = 1; i < kNotesMax; ++i) ASSERT_TRUE(insert->run() && insert->reset());
    ASSERT_TRUE(tx->commit());
  }
  // Ids count from 1, so the kNotesMax-th note gets id kNotesMax, and the next add is refused.
  EXPECT_EQ(add({{"text", "dernière"}})["id"], kNotesMax);
  EXPECT_EQ(error("notes_add", {{"text", "de trop"}}), "trop de notes : fais un peu de ménage");
  Json list = ok("notes_list");
  ASSERT_EQ(list.size(), static_cast<size_t>(kNotesMax));
  EXPECT_EQ(list.back()["text"], "dernière");
}

}  // namespace
}  // namespace zopiru::e2e::testing
