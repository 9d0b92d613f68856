/*
 * Tests for the shell's page commands, run against a fake platform. Each test builds a TestApp,
 * registers windows on t.platform and sends a command with t.send. It then checks two things: the
 * answer, rendered by outcome as "ok …" or "err …", and t.platform.log, which records window
 * actions as "verb label". A failure is injected by adding that same "verb label" string to
 * platform.failing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "test_app.h"
#include "zopiru/shell/startup.h"

namespace zopiru::shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The chat argument picks the group: true means the chat-N windows, false means the others. The
// focused window in that group is skipped, so chat-3 and main never flash.
TEST(Flash, SelectsChatOrOtherWindowsAndSkipsTheFocusedOne) {
  struct Case {
    bool chat;
    std::vector<std::string> flashed;
  };
  const Case cases[] = {
      {true, {"attention chat-0"}},  // chat-3 has the focus
      {false, {"attention tuto"}},   // main has the focus
  };
  // Each case gets a fresh TestApp, so windows, focus and the log from one case never carry into
  // the next.
  for (const auto& c : cases) {
    TestApp t;
    t.platform.add("main", true);
    t.platform.add("tuto");
    t.platform.add("chat-0");
    t.platform.add("chat-3", true);
    EXPECT_EQ(outcome(t.send("flash", {{"chat", c.chat}}).wait()), "ok null");
    EXPECT_EQ(t.platform.log, c.flashed) << "chat=" << c.chat;
  }
}

// A window whose focus cannot be asked is left unflashed instead of failing the command. With no
// chat window open, chat true still answers ok and touches nothing.
TEST(Flash, LeavesAWindowWhoseFocusCannotBeAskedAndNeedsNoChatWindow) {
  TestApp t;
  t.platform.add("main");
  t.platform.add("tuto");
  t.platform.failing.insert("is_focused main");
  EXPECT_EQ(outcome(t.send("flash", {{"chat", false}}).wait()), "ok null");
  EXPECT_THAT(t.platform.log, ElementsAre("attention tuto"));

  t.platform.log.clear();
  EXPECT_EQ(outcome(t.send("flash", {{"chat", true}}).wait()), "ok null");
  EXPECT_THAT(t.platform.log, IsEmpty());
}

TEST(MainSize, ClampsAndKeepsTheMinimum) {
  struct Case {
    double width, height, want_width, want_height;
    double min_width = 360, min_height = 500;
  };
  // Tracing -20 × 299.9: both sides fall below the window's minimums and become 360 × 500. The
  // fractional cases show that sizes within range pass through unrounded.
  const Case cases[] = {
      {340, 680, 360, 680},     // the window's minimum width prevails
      {5000, 100, 4000, 500},   // clamped to 4000 × 300, then the minimum height
      {1150, 760, 1150, 760},
      {1150.5, 760.25, 1150.5, 760.25},
      {-20, 299.9, 360, 500},
      {120, -5, 300, 300, 200, 0},  // below the window's own minimum, 300 still holds
  };
  for (const auto& c : cases) {
    TestApp t;
    auto& main = t.platform.add("main");
    main.options.min_width = c.min_width;
    main.options.min_height = c.min_height;
    EXPECT_EQ(outcome(t.send("main_size", {{"width", c.width}, {"height", c.height}}).wait()),
              "ok null");
    EXPECT_EQ(main.width, c.want_width) << c.width << "×" << c.height;
    EXPECT_EQ(main.height, c.want_height) << c.width << "×" << c.height;
  }
}

// The first send runs with no main window at all and still answers ok. The maximized main then
// gets no "size" call, so the log stays empty.
TEST(MainSize, LeavesAMaximizedOrMissingMainAlone) {
  TestApp t;
  EXPECT_EQ(outcome(t.send("main_size", {{"width", 500}, {"height", 600}}).wait()), "ok null");
  auto& main = t.platform.add("main");
  main.maximized = true;
  EXPECT_EQ(outcome(t.send("main_size", {{"width", 500}, {"height", 600}}).wait()), "ok null");
  EXPECT_THAT(t.platform.log, IsEmpty());

  // A failed maximized question counts as not maximized.
  t.platform.failing.insert("is_maximized main");
  EXPECT_EQ(outcome(t.send("main_size", {{"width", 500}, {"height", 600}}).wait()), "ok null");
  EXPECT_THAT(t.platform.log, ElementsAre("size main"));
}

// Only labels of the form "chat-N" count: "chat" itself stays. chat-0's failed destroy leaves it
// open, yet the answer is still ok.
TEST(CloseChatWindows, DestroysOnlyChatWindowsWithoutTheHook) {
  TestApp t;
  for (const char* label : {"main", "tuto", "chat-0", "chat-3", "chat"}) t.platform.add(label);
  t.platform.failing.insert("destroy chat-0");  // ignored; the others still go
  EXPECT_EQ(outcome(t.send("close_chat_windows", Json::object()).wait()), "ok null");
  EXPECT_THAT(t.platform.window_labels(), ElementsAre("chat", "chat-0", "main", "tuto"));
  EXPECT_THAT(t.platform.log, ElementsAre("destroy chat-3"));
}

// Each case fails before any window work, so the log stays empty. A string, a number, a missing
// key and an array instead of an object are all refused as a boolean. For main_size, an invalid
// height is reported even when width is valid.
TEST(Dispatch, RejectsMissingOrMistypedArgumentsWithoutRunningTheCommand) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"flash", {{"chat", "true"}}, "argument « chat » manquant ou invalide pour flash : booléen attendu"},
      {"flash", {{"chat", 1}}, "argument « chat » manquant ou invalide pour flash : booléen attendu"},
      {"flash", Json::object(), "argument « chat » manquant ou invalide pour flash : booléen attendu"},
      {"flash", Json::array({true}), "argument « chat » manquant ou invalide pour flash : booléen attendu"},
      {"main_size", {{"height", 500}}, "argument « width » manquant ou invalide pour main_size : nombre attendu"},
      {"main_size", {{"width", 500}, {"height", "500"}}, "argument « height » manquant ou invalide pour main_size : nombre attendu"},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.platform.add("main");
    t.platform.add("chat-0");
    EXPECT_EQ(outcome(t.send(c.command, c.args).wait()), "err " + c.error) << c.args;
    EXPECT_THAT(t.platform.log, IsEmpty()) << c.args;
  }
}

// Names match exactly, with case and trailing spaces counting. dispatch_command returns false for
// them, and a sent call answers "commande introuvable".
TEST(Dispatch, NamesAreExactAndUnknownOnesAreNotFound) {
  TestApp t;
  for (const std::string name : {"Flash", "FLASH", "flash ", "e2E", "nope", ""}) {
    auto pc = page_call(name, {{"chat", true}});
    EXPECT_FALSE(dispatch_command(t.app, pc.call)) << name;
    EXPECT_EQ(outcome(t.send(name, {{"chat", true}}).wait()), "err commande introuvable : " + name);
  }
}

// Only the main window may ask for the version. Other windows get a refusal that names the window.
TEST(Dispatch, AppVersionOnlyForTheMainWindow) {
  TestApp t;
  EXPECT_EQ(outcome(t.send("app_version", Json::object(), "main").wait()), "ok \"" ZOPIRU_VERSION "\"");
  for (const char* window : {"tuto", "chat-0"}) {
    EXPECT_EQ(outcome(t.send("app_version", Json::object(), window).wait()),
              std::string("err commande app_version non autorisée pour la fenêtre « ") + window +
                  " »");
  }
}

// The fourth send argument false marks the page as outside the application. Every command is then
// refused before it runs, even app_version from main.
TEST(Dispatch, RefusesEveryCommandToAPageOutsideTheApplication) {
  TestApp t;
  t.platform.add("main");
  for (const char* name : {"flash", "e2e", "app_version", "close_chat_windows"}) {
    EXPECT_EQ(outcome(t.send(name, {{"chat", true}}, "main", false).wait()),
              std::string("err commande ") + name + " refusée à une page extérieure");
  }
  EXPECT_THAT(t.platform.log, IsEmpty());
}

// Without the update machinery, update_check still answers ok null while update_install fails.
// Once it is registered, install fails only because nothing is pending.
TEST(Dispatch, UpdateCommandsWithAndWithoutTheUpdateMachinery) {
  TestApp without;
  EXPECT_EQ(outcome(without.send("update_check", Json::object()).wait()), "ok null");
  EXPECT_EQ(outcome(without.send("update_install", Json::object()).wait()),
            "err mises à jour indisponibles");

  TestApp with;
  ASSERT_TRUE(register_update_machinery(with.app.state, with.context));
  EXPECT_EQ(outcome(with.send("update_install", Json::object()).wait()),
            "err aucune mise à jour en attente");
}

// Each Responder answers at most once. The copy's resolve is sent and the original's later reject
// is dropped. One destroyed unanswered sends kNoAnswer, and invalid UTF-8 in the value becomes the
// U+FFFD replacement character.
TEST(Responder, AnswersOnceAndNeverLeavesThePageWaiting) {
  std::vector<std::string> sent;
  {
    Responder r([&](base::Expected<std::string, std::string> a) { sent.push_back(outcome(a)); });
    Responder copy = r;
    copy.resolve(Json{{"a", 1}});
    r.reject("too late");
  }
  {
    Responder dropped([&](base::Expected<std::string, std::string> a) { sent.push_back(outcome(a)); });
  }
  {
    Responder r([&](base::Expected<std::string, std::string> a) { sent.push_back(outcome(a)); });
    r.resolve(Json(std::string("a\xff")));  // not UTF-8
  }
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], "ok {\"a\":1}");
  EXPECT_EQ(sent[1], "err " + std::string(kNoAnswer));
  EXPECT_EQ(sent[2], "ok \"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace zopiru::shell::testing
