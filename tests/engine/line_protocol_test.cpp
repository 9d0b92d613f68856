// zopiru-e2e: one request per line in, one answer per line out.
#include <cstdlib>
#include <sstream>

#include "fixture.h"
#include "line_protocol.h"

namespace zopiru::e2e::testing {
namespace {

using namespace std::string_literals;

class LineProtocolTest : public EngineTest {};

// answer_line maps any raw line to exactly one answer line. Commands before open are refused, and
// names match exactly (case and an embedded NUL count). Text that does not parse as JSON, such as
// empty input, trailing text, a 0xFF byte or a NUL after the object, is "illisible". JSON of the
// wrong shape (an array, no "cmd", a non-string "cmd") gets the `invalid` text instead.
TEST_F(LineProtocolTest, AnswersEveryLineAndGoesOn) {
  const std::string invalid =
      R"({"error":"requête invalide : {\"cmd\": texte, \"args\": valeur} attendu"})";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"cmd":"close","args":null})", R"({"ok":null})"},
      {R"({"cmd":"close"})", R"({"ok":null})"},
      {R"({"cmd":"notes_list","args":{}})", R"({"error":"chiffrement non initialisé"})"},
      {R"({"cmd":"Open","args":{}})", R"({"error":"commande inconnue : Open"})"},
      {R"({"cmd":"open\u0000","args":{}})", R"({"error":"commande inconnue : open\u0000"})"},
      {"", R"({"error":"requête illisible : JSON attendu"})"},
      {"{\"cmd\":\"close\"} x", R"({"error":"requête illisible : JSON attendu"})"},
      {"{\"cmd\":\"\xff\"}", R"({"error":"requête illisible : JSON attendu"})"},
      {"{\"cmd\":\"close\"}\0x"s, R"({"error":"requête illisible : JSON attendu"})"},
      {"[\"close\"]", invalid},
      {R"({"args":{}})", invalid},
      {R"({"cmd":7})", invalid},
  };
  // No case ends the loop, so every later line is still answered.
  for (const auto& [line, answer] : cases) EXPECT_EQ(answer_line(state, line), answer) << line;
}

// serve_lines runs every input line against the same state. The note added after open is still
// listed after the unparseable line, so an error answer neither closes the store nor stops the
// stream.
TEST_F(LineProtocolTest, KeepsOneStateForTheWholeRun) {
  std::istringstream in(
      "{\"cmd\":\"open\",\"args\":{\"username\":\"alice\"}}\n"
      "{\"cmd\":\"notes_add\",\"args\":{\"text\":\"a\\nb\"}}\n"
      "not json\n"
      "{\"cmd\":\"notes_list\",\"args\":null}\n");
  std::ostringstream out;
  serve_lines(state, in, out);
  std::vector<Json> answers;
  std::istringstream lines(out.str());
  for (std::string line; std::getline(lines, line);) answers.push_back(Json::parse(line));
  // Four lines in, four answers out, one per line.
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_EQ(answers[0]["ok"]["fresh"], true);
  EXPECT_EQ(answers[1]["ok"]["id"], 1);
  EXPECT_TRUE(answers[2].contains("error"));
  EXPECT_EQ(answers[3]["ok"][0]["text"], "a\nb");
}

TEST_F(LineProtocolTest, AnswersStayOneValidLineForTextThatIsNotUtf8) {
  open("alice");
  // A lone 0xE9 byte is not valid UTF-8.
  ok("notes_add", {{"text", "caf\xe9\n"}});
  std::string line = answer_line(state, R"({"cmd":"notes_list"})");
  EXPECT_EQ(line.find('\n'), std::string::npos);
  // The invalid byte comes back as the replacement character U+FFFD, and the newline is escaped by
  // the JSON dump, so the answer is a single parseable line.
  EXPECT_EQ(Json::parse(line)["ok"][0]["text"], "caf\xef\xbf\xbd\n");
}

// The built program runs through the shell with standard input and output redirected to files.
// "wipe" without a username answers a missing-parameter error. The run ends with status 0 at end
// of input, after exactly two lines.
TEST_F(LineProtocolTest, TheProgramServesStandardInput) {
  write_file(tmp.path() / "in",
             "{\"cmd\":\"open\",\"args\":{\"username\":\"alice\"}}\n{\"cmd\":\"wipe\"}\n");
  const std::string program = ZOPIRU_E2E_PROGRAM;
  const std::string run = program + " --data-dir '" + data_dir.string() + "' < '" +
                          (tmp.path() / "in").string() + "' > '" +
                          (tmp.path() / "out").string() + "'";
  ASSERT_EQ(std::system(run.c_str()), 0);
  std::ifstream out(tmp.path() / "out");
  std::string first, second, third;
  std::getline(out, first);
  std::getline(out, second);
  EXPECT_EQ(Json::parse(first)["ok"]["fresh"], true);
  EXPECT_EQ(second, R"({"error":"paramètre manquant : username"})");
  EXPECT_FALSE(std::getline(out, third));

  // "--data-dir" with no value after it must make the program exit with a nonzero status; its
  // error output is discarded.
  EXPECT_NE(std::system((program + " --data-dir 2>/dev/null").c_str()), 0);
}

// The folder holds private keys: the program's own or not, others lose their way into it.
TEST_F(LineProtocolTest, TheProgramKeepsItsDataFolderPrivate) {
  write_file(tmp.path() / "in", "{\"cmd\":\"open\",\"args\":{\"username\":\"alice\"}}\n");
  const fs::path dir = tmp.path() / "folder";
  // Mode -1 means no folder exists beforehand and the program creates it. The other modes are
  // existing folders open to the group or to others. Every case must end at exactly 0700.
  for (const int mode : {-1, 0755, 0750, 0701}) {
    SCOPED_TRACE(mode);
    fs::remove_all(dir);
    if (mode >= 0) {
      fs::create_directory(dir);
      fs::permissions(dir, fs::perms(mode));
    }
    const std::string run = std::string(ZOPIRU_E2E_PROGRAM) + " --data-dir '" + dir.string() +
                            "' < '" + (tmp.path() / "in").string() + "' > /dev/null";
    ASSERT_EQ(std::system(run.c_str()), 0);
    // Masking with perms::mask compares only the permission bits.
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::mask, fs::perms(0700));
  }
}

}  // namespace
}  // namespace zopiru::e2e::testing
