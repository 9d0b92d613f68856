// What the server reads from its users: JSON bounded in depth before it is built, texts counted
// and cased as the page's scripts count and case them, and the contact list's French order.
#include <gtest/gtest.h>

#include <algorithm>

#include "zopiru/server/collation.h"
#include "zopiru/server/flat_json.h"
#include "zopiru/server/json_input.h"
#include "zopiru/server/limits.h"
#include "zopiru/server/origins.h"
#include "zopiru/server/rules.h"

namespace zopiru::server {
namespace {

std::string nested(int depth) {
  return "{\"a\":" + std::string(depth - 1, '[') + "1" + std::string(depth - 1, ']') + "}";
}

TEST(JsonInput, DepthIsBoundedBeforeTheValueIsBuilt) {
  EXPECT_TRUE(read_json_object(nested(limits::kJsonDepthMax), false));
  JsonProblem problem{};
  EXPECT_FALSE(read_json_object(nested(limits::kJsonDepthMax + 1), false, &problem));
  EXPECT_EQ(problem, JsonProblem::not_json);
  // A hundred thousand levels: refused by the count, never handed to the parser.
  EXPECT_FALSE(read_json_object(std::string(100000, '['), false));
  EXPECT_EQ(json_depth(std::string(100000, '['), limits::kJsonDepthMax), limits::kJsonDepthMax + 1);
  // Brackets inside strings, escaped quotes among them, are text.
  const std::string in_strings = "{\"a\":\"" + std::string(100, '[') + "\\\"" +
                                 std::string(100, '{') + "\"}";
  EXPECT_EQ(json_depth(in_strings, 100), 1);
  EXPECT_TRUE(read_json_object(in_strings, false));
}

TEST(JsonInput, OnlyObjects) {
  struct Case {
    std::string text;
    bool empty_is_object;
    std::optional<JsonProblem> problem;
  };
  const Case cases[] = {
      {"{}", false, std::nullopt},        {"", true, std::nullopt},
      {"", false, JsonProblem::not_json}, {"{\"a\":", false, JsonProblem::not_json},
      {"[1,2]", false, JsonProblem::not_object}, {"\"text\"", false, JsonProblem::not_object},
      {"null", false, JsonProblem::not_object},  {"{} x", false, JsonProblem::not_json},
      // What the parser would take as the object before it: a NUL (and whatever follows) and
      // a byte-order mark are not JSON.
      {std::string("{}\0{\"a\":", 8), false, JsonProblem::not_json},
      {std::string("{\"a\":1}\0", 8), true, JsonProblem::not_json},
      {"\xef\xbb\xbf{}", false, JsonProblem::not_json},
  };
  for (const auto& c : cases) {
    JsonProblem problem{};
    auto value = read_json_object(c.text, c.empty_is_object, &problem);
    EXPECT_EQ(value.has_value(), !c.problem) << c.text;
    if (c.problem) {
      EXPECT_EQ(problem, *c.problem) << c.text;
    }
  }
}

// The relay's frames are built without a tree: a string a client sent (an id, a payload) must
// come out as the same JSON string, whatever it holds.
TEST(JsonInput, StringsWrittenWithoutATreeReadBackAsSent) {
  const std::string texts[] = {
      "",  "plain", "quote \" and backslash \\", "</script>", "tab\tnew line\nreturn\r",
      std::string("nul \0 and \x01\x1f\x7f", 14), "\b\f", "é, ☃ and 😀", "\\u0041",
  };
  for (const auto& text : texts) {
    std::string written = "x";  // appended, never replacing
    append_json_string(written, text);
    EXPECT_EQ(written, "x" + json_text(nlohmann::ordered_json(text))) << text;
    EXPECT_EQ(nlohmann::json::parse(written.substr(1)).get<std::string>(), text) << text;
  }
}

// The relay reads its frames flat: what it takes must be what the full reading takes, field for
// field; what it is unsure of it leaves to the full reading.
TEST(JsonInput, FlatReadingTakesOnlyWhatTheFullReadingTakesAlike) {
  struct Case {
    std::string text;
    bool flat;  // whether the flat reading takes it
  };
  const Case cases[] = {
      {R"({"type":"send","id":"m1","to":"bob","payload":"QUJD+/=="})", true},
      {" {\t\"type\" :\r\n\"send\" , \"ephemeral\":true,\"x\":null,\"y\":false } ", true},
      {"{}", true},
      {R"({"a":"1","a":"2","a":true})", true},  // the last one given counts
      {R"({"q":"\" \\ \/ \b \f \n \r \t"})", true},
      {"{\"u\":\"é ☃ 😀 \x7f\"}", true},
      {R"({"u":"\u0041"})", false},
      {R"({"n":1})", false},
      {R"({"o":{}})", false},
      {R"({"a":[]})", false},
      {R"({"a":"x"} {})", false},
      {R"({"a":"x",})", false},
      {R"({"a":tru})", false},
      {R"({"a":truex})", false},
      {R"({"a" "x"})", false},
      {R"({a:"x"})", false},
      {R"(["a"])", false},
      {"{\"a\":\"\x01\"}", false},
      {"{\"a\":\"\xc3\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {std::string("{\"a\":\"x\"}\0", 10), false},
      {"\xef\xbb\xbf{}", false},
      {R"({"a":"x)", false},
      {R"({"a":"x\)", false},
  };
  for (const auto& c : cases) {
    const auto flat = read_flat_object(c.text);
    EXPECT_EQ(flat.has_value(), c.flat) << c.text;
    if (!flat) continue;
    const auto full = read_json_object(c.text, false);
    ASSERT_TRUE(full) << c.text;
    EXPECT_GE(flat->keys().size(), full->size()) << c.text;
    for (const auto& [key, value] : full->items()) {
      const std::string* text = flat->string_field(key);
      EXPECT_EQ(text != nullptr, value.is_string()) << c.text << " " << key;
      if (text != nullptr && value.is_string()) {
        EXPECT_EQ(*text, value.get<std::string>()) << c.text;
      }
      EXPECT_EQ(flat->bool_field(key), value.is_boolean() ? std::optional(value.get<bool>())
                                                          : std::nullopt)
          << c.text << " " << key;
    }
  }
}

TEST(Rules, LengthsAsThePageCountsThem) {
  EXPECT_EQ(code_points("\xf0\x9f\x99\x82"), 1u);   // 🙂
  EXPECT_EQ(utf16_units("\xf0\x9f\x99\x82"), 2u);
  EXPECT_EQ(utf16_units("\xc3\xa9t\xc3\xa9"), 3u);  // été
  // A pseudo of 130 emoji passes (130 characters); a password of 5 emoji is 10 units.
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "\xf0\x9f\x99\x82";
  EXPECT_FALSE(text_problem(&emoji, "Pseudo"));
  emoji += "x";
  EXPECT_EQ(text_problem(&emoji, "Pseudo"), "Pseudo : 130 caractères maximum.");
  const std::string five = "\xf0\x9f\x99\x82\xf0\x9f\x99\x82\xf0\x9f\x99\x82\xf0\x9f\x99\x82\xf0\x9f\x99\x82";
  EXPECT_FALSE(password_problem(&five));
  const std::string nine = "123456789";
  EXPECT_EQ(password_problem(&nine), "Mot de passe trop court : 10 caractères minimum.");
  EXPECT_EQ(password_problem(nullptr), "Mot de passe trop court : 10 caractères minimum.");
  const std::string tab = "a\tb";
  EXPECT_EQ(text_problem(&tab, "Message perso"), "Message perso : caractères de contrôle refusés.");
  EXPECT_EQ(text_problem(nullptr, "Pseudo"), "Pseudo : texte attendu.");
}

TEST(Rules, IdentifiersTrimmedAndLoweredAsTyped) {
  const std::pair<std::string, std::string> cases[] = {
      {"  Mixed.Case_1 ", "mixed.case_1"},
      {"\xc2\xa0" "bob\xe3\x80\x80", "bob"},         // no-break and ideographic spaces
      {"\xe2\x84\xaa" "ate", "kate"},                  // the Kelvin sign lowers to k
      {"\xc3\x89MILE", "\xc3\xa9mile"},               // É
  };
  for (const auto& [typed, name] : cases) EXPECT_EQ(normalize_username(typed), name) << typed;
  EXPECT_TRUE(is_username("b.o_b9"));
  for (const char* bad : {"ab", "aaaaaaaaaaaaaaaaaaaaa", "a..b", "Bob", "h\xc3\xa9lo\xc3\xafse", "a/b"}) {
    EXPECT_FALSE(is_username(bad)) << bad;
  }
}

TEST(Rules, PhraseKeptAsItsWords) {
  const std::string phrase =
      "abeille abricot acier aigle album ancre ange arbre argent avion bagage balcon";
  EXPECT_EQ(normalize_phrase("  ABEILLE abricot \n acier\taigle album ancre ange arbre argent "
                             "avion bagage balcon  "),
            phrase);
  EXPECT_FALSE(phrase_problem(phrase));
  EXPECT_TRUE(phrase_problem(phrase + " cactus"));
  EXPECT_TRUE(phrase_problem(phrase.substr(8)));
  EXPECT_TRUE(phrase_problem(""));
  EXPECT_TRUE(phrase_problem(normalize_phrase("\xc3\xa9t\xc3\xa9 " + phrase.substr(8))));
}

TEST(Rules, PicturesByTheirBytes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a..", "image/gif"},
      {"GIF87a..", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"RIFF....WEBX", std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [bytes, type] : cases) EXPECT_EQ(image_type(base::view(bytes)), type) << bytes;
}

TEST(Collation, ContactsByPseudoThenIdentifierAsInFrench) {
  struct Contact {
    std::string name, pseudo;
  };
  std::vector<Contact> contacts = {
      {"zed", "albert"}, {"anna", "Zo\xc3\xa9"}, {"bea", "\xc3\xa9mile"}, {"carl", ""},
      {"dan", "albert"}, {"eve", "Emile"},
  };
  auto shown = [](const Contact& c) { return c.pseudo.empty() ? c.name : c.pseudo; };
  std::sort(contacts.begin(), contacts.end(), [&](const Contact& a, const Contact& b) {
    return contact_before(shown(a), a.name, shown(b), b.name);
  });
  std::vector<std::string> order;
  for (const auto& c : contacts) order.push_back(c.name);
  // "émile" and "Emile" are one word to a French reader: their identifiers decide.
  EXPECT_EQ(order, (std::vector<std::string>{"dan", "zed", "carl", "bea", "eve", "anna"}));
  EXPECT_EQ(compare_french_base("\xc3\xa9mile", "EMILE"), 0);
  // Identifiers in the order the page's scripts give them.
  std::vector<std::string> names = {"ab", "a1", "a.b", "aa", "a_b"};
  std::sort(names.begin(), names.end(),
            [](const auto& a, const auto& b) { return compare_default(a, b) < 0; });
  EXPECT_EQ(names, (std::vector<std::string>{"a_b", "a.b", "a1", "aa", "ab"}));
}

TEST(Origins, DefaultsAndPatterns) {
  const OriginRule rule(default_origins());
  const std::pair<const char*, bool> cases[] = {
      {"zopiru://localhost", true},        {"http://zopiru.localhost", true},
      {"http://127.0.0.1:41234", true},    {"http://localhost:8080", true},
      {"http://[::1]:3000", true},         {"http://127.0.0.1", true},
      {"https://example.com", false},      {"http://127.0.0.1.evil.test", false},
      {"http://localhost:80x", false},     {"zopiru://localhost.evil", false},
      {"null", false},                     {"http://127.0.0.1:123456", false},
      {"", false},
  };
  for (const auto& [origin, allowed] : cases) EXPECT_EQ(rule.allows(origin), allowed) << origin;
  EXPECT_TRUE(is_origin_pattern("https://app.test"));
  EXPECT_TRUE(is_origin_pattern("http://127.0.0.1:*"));
  EXPECT_FALSE(is_origin_pattern("app.test"));
  EXPECT_FALSE(is_origin_pattern("https://app.test/path"));
}

}  // namespace
}  // namespace zopiru::server
