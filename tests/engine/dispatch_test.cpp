// The contract of the engine's entry: sub-command names, the order of argument checks, and
// what bad input of every kind does.
#include <set>

#include "fixture.h"

namespace zopiru::e2e::testing {
namespace {

using namespace std::string_literals;

// One call to check: a sub-command name, its arguments, and the exact error text the call must
// answer.
struct Case {
  const char* cmd;
  Json args;
  std::string expected;
};

// Found by gtest's PrintToString through argument-dependent lookup, so a failing case's trace
// shows its name and its arguments' JSON dump instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.cmd << " " << c.args.dump(); }

class DispatchTest : public EngineTest {};

TEST_F(DispatchTest, UnknownNamesAreEchoedExactlyAndChangeNothing) {
  open("alice");
  // Each name is a real one changed by case, by a space before or after, by a suffix or by an
  // embedded NUL: the s suffix keeps the NUL, so "open\0"s is five bytes, not four.
  for (std::string name : {"Open"s, "open "s, ""s, "open\0"s, " open"s, "notes_add_"s,
                           "NOTES_LIST"s, "reset_groups"s}) {
    // The username passed is bob's, so a name wrongly taken as open would create bob's store,
    // which the last check finds absent.
    EXPECT_EQ(error(name, {{"username", "bob"}}), "commande inconnue : " + name);
  }
  // After all the unknown names, the store opened first is still open and still alice's.
  ASSERT_TRUE(state.store);
  EXPECT_EQ(state.store->username, "alice");
  EXPECT_FALSE(fs::exists(db_path("bob")));
}

// The answer to a name of any length stays short, and stays UTF-8 where a character is cut.
TEST_F(DispatchTest, LongUnknownNamesAreCut) {
  // 64 bytes: the longest name echoed whole.
  const std::string longest(64, 'n');
  // 65 bytes are cut to 64 plus an ellipsis, and a name of 50 << 20 = 52,428,800 bytes gets the
  // same answer. In the last case, 63 bytes and then the two-byte é would put the cut inside é, so
  // the whole é is dropped and 63 bytes are kept.
  const std::string cases[][2] = {
      {longest, longest},
      {longest + "x", longest + "…"},
      {std::string(50 << 20, 'n'), longest + "…"},
      {std::string(63, 'n') + "éx", std::string(63, 'n') + "…"},
  };
  for (const auto& [name, echoed] : cases) {
    const std::string got = error(name);
    EXPECT_TRUE(got == "commande inconnue : " + echoed)  // not printed whole: it may be huge
        << got.size() << " bytes: " << got.substr(0, 100);
  }
}

// Without a store, each case shows which check comes first. A username that is not a string counts
// as missing. A badly formed username is refused before any store is needed. The group is checked
// for presence and form before the store, while "" passes on to the store check. A count of "x"
// still gets the store error, so the store check comes first there.
TEST_F(DispatchTest, ChecksRunInOrderWithoutStore) {
  // The answer expected from each call that reaches the need for an open store.
  const std::string store = "chiffrement non initialisé";
  const Case cases[] = {
      {"open", Json::object(), "paramètre manquant : username"},
      {"open", {{"username", 5}}, "paramètre manquant : username"},
      {"open", {{"username", nullptr}}, "paramètre manquant : username"},
      {"open", Json::array({"alice"}), "paramètre manquant : username"},
      {"wipe", "alice", "paramètre manquant : username"},
      {"wipe", {{"username", "Alice"}}, "identifiant invalide"},
      {"key_packages", {{"count", 5}, {"last_resort", true}}, store},
      {"key_packages", {{"count", "x"}}, store},
      {"has_session", Json::object(), store},
      {"start", Json::object(), store},
      {"encrypt", Json::object(), store},
      {"receive", Json::object(), store},
      {"reset", Json::object(), store},
      {"reset_group", Json::object(), "paramètre manquant : group"},
      {"reset_group", {{"group", "zz"}}, "groupe invalide"},
      {"reset_group", {{"group", "abc"}}, "groupe invalide"},
      {"reset_group", {{"group", "ab cd"}}, "groupe invalide"},
      {"reset_group", {{"group", "ABCDEF"}}, store},
      {"reset_group", {{"group", "abcdef"}}, store},
      {"reset_group", {{"group", ""}}, store},
      {"rotate", Json::object(), store},
      {"fingerprints", Json::object(), "paramètre manquant : peer"},
      {"fingerprints", {{"peer", "bob"}}, store},
      {"notes_add", Json::object(), store},
      {"notes_list", Json::object(), store},
      {"notes_clear", Json::object(), store},
      {"history_list", {{"peer", "bob"}}, store},
      {"history_clear", {{"peer", "bob"}}, store},
      {"history_clear_all", Json::object(), store},
      {"history_keep", {{"keep", true}}, store},
      {"history_state", Json::object(), store},
      {"history_undelivered", Json::object(), store},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    EXPECT_EQ(error(c.cmd, c.args), c.expected);
  }
}

// With a store, each sub-command checks its fields one after another. For start: peer, then
// key_package present as a string, then its base64, then its decoding. An empty key_package is
// valid base64, and decoding stops at 0 bytes left. "AAAA" decodes to three bytes, and the message
// decoder stops with one left. An empty plaintext passes the argument checks, so the missing
// session is what answers. A t of "x" is not refused before data is read.
TEST_F(DispatchTest, ChecksRunInOrderWithStore) {
  open("alice");
  const Case cases[] = {
      {"has_session", Json::object(), "paramètre manquant : peer"},
      {"has_session", {{"peer", 1}}, "paramètre manquant : peer"},
      {"start", Json::object(), "paramètre manquant : peer"},
      {"start", {{"peer", "bob"}}, "paramètre manquant : key_package"},
      {"start", {{"peer", "bob"}, {"key_package", 12}}, "paramètre manquant : key_package"},
      {"start", {{"peer", "bob"}, {"key_package", "AAA"}}, "base64 invalide"},
      {"start", {{"peer", "bob"}, {"key_package", "AB=="}}, "base64 invalide"},
      {"start", {{"peer", "bob"}, {"key_package", ""}},
       "KeyPackage illisible : EndOfStream: needed 2 bytes, 0 left"},
      {"encrypt", {{"peer", "bob"}}, "paramètre manquant : plaintext"},
      {"encrypt", {{"peer", "bob"}, {"plaintext", ""}}, "pas de session"},
      {"receive", {{"peer", "bob"}}, "paramètre manquant : t"},
      {"receive", {{"peer", "bob"}, {"t", "x"}}, "paramètre manquant : data"},
      {"receive", {{"peer", "bob"}, {"t", "x"}, {"data", "A==="}}, "base64 invalide"},
      {"receive", {{"peer", "bob"}, {"t", "x"}, {"data", "AAAA"}},
       "message illisible : EndOfStream: needed 2 bytes, 1 left"},
      {"reset", Json::object(), "paramètre manquant : peer"},
      {"reset_group", {{"group", "ABCDEF"}}, "paramètre manquant : peer"},
      {"notes_add", Json::object(), "paramètre manquant : text"},
      {"notes_add", Json::array(), "paramètre manquant : text"},
      {"notes_add", {{"text", nullptr}}, "paramètre manquant : text"},
      {"history_list", {{"before", 3}}, "paramètre manquant : peer"},
      {"history_clear", Json::object(), "paramètre manquant : peer"},
      {"history_keep", Json::object(), "paramètre manquant : keep"},
      {"history_undelivered", {{"id", 1}, {"text", "x"}}, "paramètre manquant : peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    EXPECT_EQ(error(c.cmd, c.args), c.expected);
  }
}

// Sub-commands that take no arguments answer the same to null, a string, an array or a number.
// close with an array still closes, leaving no store.
TEST_F(DispatchTest, ArgumentsAreNotLookedAtWhereNoneAreTaken) {
  open("alice");
  for (const Json& args : {Json(), Json("x"), Json::array({1}), Json(3.5)}) {
    EXPECT_TRUE(ok("notes_list", args).is_array());
    EXPECT_TRUE(ok("notes_clear", args).is_null());
  }
  EXPECT_TRUE(ok("close", Json::array({"alice"})).is_null());
  EXPECT_FALSE(state.store);
}

TEST_F(DispatchTest, ResultKeysComeOutInByteOrder) {
  // Inserted out of order, with keys whose first bytes sort differently as signed chars.
  std::string opened = open("alice").dump();
  EXPECT_LT(opened.find("\"fingerprint\""), opened.find("\"fresh\""));
  Json font = {{"z", 1}, {"é", 2}, {"É", 3}, {"a", 4}, {"Z", 5}};
  ok("notes_add", {{"text", "x"}, {"font", font}});
  Json note = ok("notes_list")[0];
  // Byte order puts 'Z' (0x5A) before 'a' (0x61) and 'z' (0x7A), and both accented keys, whose
  // first byte is 0xC3, last. Compared as signed chars, 0xC3 is negative, so É and é would come
  // first.
  EXPECT_EQ(note["font"].dump(), R"({"Z":5,"a":4,"z":1,"É":3,"é":2})");
  std::string text = note.dump();
  EXPECT_LT(text.find("\"at\""), text.find("\"font\""));
  EXPECT_LT(text.find("\"font\""), text.find("\"id\""));
  EXPECT_LT(text.find("\"id\""), text.find("\"text\""));
}

TEST_F(DispatchTest, NumbersKeepTheFormTheyWereWrittenIn) {
  open("alice");
  Json font =
      Json::parse(R"({"u":18446744073709551615,"i":-9223372036854775808,"f":30.0,"e":1e2})");
  ok("notes_add", {{"text", "x"}, {"font", font}});
  // The 64-bit extremes come back exact. 30.0 keeps its ".0". 1e2, parsed as a floating-point
  // number, comes back as 100.0, still a float. The keys follow byte order.
  EXPECT_EQ(ok("notes_list")[0]["font"].dump(),
            R"({"e":100.0,"f":30.0,"i":-9223372036854775808,"u":18446744073709551615})");
}

// Every sub-command with arguments of every JSON type, names with NUL bytes and path
// separators, and oversized texts: each call answers a value or a text, the store stays
// usable, and nothing is written outside the data folder's own files.
TEST_F(DispatchTest, BadInputNeverCrashesAndWritesNothingAstray) {
  // All 21 sub-command names the other tests use.
  const char* names[] = {"open", "close", "wipe", "key_packages", "has_session",
                         "start", "encrypt", "receive", "reset", "reset_group",
                         "rotate", "fingerprints", "notes_add", "notes_list", "notes_clear",
                         "history_list", "history_clear", "history_clear_all", "history_keep",
                         "history_state", "history_undelivered"};
  // Every argument key any sub-command reads.
  const char* keys[] = {"username", "count", "last_resort", "peer", "key_package",
                        "plaintext", "t", "data", "group", "text", "font", "before",
                        "limit", "keep", "id"};
  const std::string long_text(49153, 'a');
  // 19 values, among them a string with a NUL before a path (kept by the s suffix), path
  // separators of both kinds, the largest unsigned 64-bit number, and two long texts.
  std::vector<Json> values = {
      nullptr, true, false, 0, -1, 1.5, 18446744073709551615u, "", "alice\0/../x"s,
      "../alice", "a/b", "/etc/passwd", "\\..\\x", long_text, std::string(49153, ' '),
      Json::array({"alice"}), Json::object({{"username", "alice"}}), "AAAA", "00"};
  // Six whole-argument shapes; then the loop adds one object per value with every key set to it: 6
  // + 19 = 25 shapes, so 525 calls.
  std::vector<Json> shapes = {Json(), true, 7, "alice", Json::array(), Json::object()};
  for (const Json& v : values) {
    Json all = Json::object();
    for (const char* k : keys) all[k] = v;
    shapes.push_back(all);
  }
  for (const char* name : names) {
    for (const Json& args : shapes) {
      // A call such as close can leave no store, so each following call again runs against alice's
      // open store.
      if (!state.store) open("alice");
      auto r = handle(state, name, args);
      // Only a failure is checked: its text must not be empty.
      if (!r) {
        EXPECT_FALSE(r.error().empty()) << name << " " << args.dump();
      }
    }
  }
  // Every path under the temporary folder, recursively, relative to it.
  std::set<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
    files.insert(fs::relative(entry.path(), tmp.path()).string());
  }
  // Only alice's store and its two folders remain, so no bad name made another store or file.
  EXPECT_EQ(files, (std::set<std::string>{"data", "data/e2e", "data/e2e/alice.e2e.sqlite"}));
}

}  // namespace
}  // namespace zopiru::e2e::testing
