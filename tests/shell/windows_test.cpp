/*
 * Covers how the shell handles closing windows and new-window requests. A chat close goes through
 * a hook on the main page. New windows are chosen by the requested address and by the page asking
 * for them. Each window made this way is held to its own addresses. The tests also cover the
 * app-origin helpers that decide what the shell serves. Every test runs on a `TestApp` over the
 * fake platform. `chat_window_counter` is shared by all calls, so tests that check chat labels
 * reset it first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_app.h"
#include "zopiru/shell/app_origin.h"
#include "zopiru/shell/windows.h"

namespace zopiru::shell::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kMainPage = "zopiru://localhost/index.html";

// A request of the main page, as the shell passes it on.
NewWindowRequest from_main(std::string url, const void* opener = nullptr) {
  // The opener goes into the window features, and the main page is given as the page that asks.
  return {std::move(url), {opener}, kMainPage};
}

TEST(WindowEvent, ClosingMainEndsTheProgramWithoutTheHook) {
  TestApp t;
  for (const char* label : {"main", "tuto", "chat-0"}) t.platform.add(label);
  // Closing `main` ends the program with code 0 directly, even while the tutorial and a chat
  // window are still open.
  EXPECT_EQ(handle_window_event(t.app, "main", WindowEvent::CloseRequested),
            CloseDecision::Proceed);
  EXPECT_THAT(t.platform.log, ElementsAre("exit 0"));
}

TEST(WindowEvent, ClosingAChatWindowGoesThroughTheMainPage) {
  TestApp t;
  t.platform.add("main");
  t.platform.add("chat-2");
  EXPECT_EQ(handle_window_event(t.app, "chat-2", WindowEvent::CloseRequested),
            CloseDecision::Cancel);
  EXPECT_THAT(t.platform.log,
              ElementsAre("eval main window.__zopiruCloseChat && window.__zopiruCloseChat()"));
  // The size pins the constant to the script in the log: 24 characters per
  // `window.__zopiruCloseChat`, plus 4 for " && " and 2 for "()", gives 54.
  EXPECT_EQ(kCloseChatScript.size(), 54u);
  EXPECT_TRUE(t.platform.has_window("chat-2"));
}

TEST(WindowEvent, AChatWindowWhoseHookCannotRunIsDestroyedAtOnce) {
  TestApp t;
  t.platform.add("main");
  t.platform.add("chat-0");
  t.platform.failing.insert("eval main");
  EXPECT_EQ(handle_window_event(t.app, "chat-0", WindowEvent::CloseRequested),
            CloseDecision::Cancel);
  // When the hook cannot be evaluated, the chat window is destroyed directly, and the close
  // request itself is still cancelled.
  EXPECT_THAT(t.platform.log, ElementsAre("destroy chat-0"));
}

TEST(WindowEvent, OtherClosesAndOtherEventsProceedUntouched) {
  struct Case {
    const char* label;
    WindowEvent event;
    bool with_main;
  };
  // Each case proceeds and leaves the log empty: a chat close with no `main` to take it, windows
  // that are not chat windows, and events that are not close requests.
  const Case cases[] = {
      {"chat-0", WindowEvent::CloseRequested, false},  // no main to hand it to
      {"tuto", WindowEvent::CloseRequested, true},
      {"chat", WindowEvent::CloseRequested, true},  // not a chat label
      {"main", WindowEvent::Destroyed, true},
      {"chat-0", WindowEvent::FocusChanged, true},
  };
  for (const auto& c : cases) {
    TestApp t;
    if (c.with_main) t.platform.add("main");
    t.platform.add(c.label);
    EXPECT_EQ(handle_window_event(t.app, c.label, c.event), CloseDecision::Proceed) << c.label;
    EXPECT_THAT(t.platform.log, IsEmpty()) << c.label;
  }
}

TEST(NewWindow, DecidesByAddress) {
  struct Case {
    std::string url;
    std::string made;  // label of the window made, or "" for a refusal
  };
  // For the tutorial, the scheme and host are matched without regard to case while the path is
  // matched exactly; query and fragment are ignored, and the `zopiru.localhost` host over http or
  // https, with a port, also counts. A chat window opens only for exactly "about:blank", and it is
  // numbered 0 after the reset.
  const Case cases[] = {
      {"zopiru://localhost/tuto.html", "tuto"},
      {"zopiru://localhost/tuto.html?step=2#fin", "tuto"},
      {"ZOPIRU://LOCALHOST/tuto.html", "tuto"},
      {"http://zopiru.localhost/tuto.html", "tuto"},
      {"https://zopiru.localhost:8443/tuto.html", "tuto"},
      {"zopiru://localhost/TUTO.HTML", ""},
      {"zopiru://localhost/Tuto.html", ""},
      {"zopiru://localhost/index.html", ""},
      {"zopiru://localhost/sub/tuto.html", ""},
      {"zopiru://elsewhere/tuto.html", ""},
      {"https://example.org/tuto.html", ""},
      {"https://zopiru.localhost.example.org/tuto.html", ""},
      {"about:blank", "chat-0"},
      {"about:blank#x", ""},
      {"about:blank?x", ""},
      {"ABOUT:BLANK", ""},
      {"data:text/html,<p>hi</p>", ""},
      {"javascript:alert(1)", ""},
      {"tuto.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    TestApp t;
    t.platform.add("main");
    // Reset so that the first chat window of each case is chat-0.
    chat_window_counter = 0;
    const auto d = handle_new_window(t.app, from_main(c.url));
    if (c.made.empty()) {
      EXPECT_EQ(d.kind, NewWindowDecision::Kind::Refuse) << c.url;
      EXPECT_THAT(t.platform.window_labels(), ElementsAre("main")) << c.url;
    } else {
      EXPECT_EQ(d.kind, NewWindowDecision::Kind::Create) << c.url;
      EXPECT_EQ(d.label, c.made) << c.url;
    }
  }
}

// Only a page that the shell serves may open windows: a document from elsewhere that found its
// way into `main` gets neither the tutorial nor a chat window, which the main page scripts.
TEST(NewWindow, ARequestFromAPageThatTheShellDidNotServeIsRefused) {
  // The requesting page must be served by the shell itself. Look-alike hosts over the network,
  // another host on the custom scheme, blank, data and empty sources are all refused, and no
  // window is built.
  for (const char* from : {"http://127.0.0.1:8080/index.html", "https://zopiru.localhost/index.html",
                           "http://zopiru.localhost/index.html", "zopiru://elsewhere/index.html",
                           "about:blank", "data:text/html,<p>hi</p>", ""}) {
    for (const char* url : {"zopiru://localhost/tuto.html", "about:blank"}) {
      TestApp t;
      chat_window_counter = 0;
      EXPECT_EQ(handle_new_window(t.app, {url, {}, from}).kind, NewWindowDecision::Kind::Refuse)
          << from << " → " << url;
      EXPECT_THAT(t.platform.window_labels(), IsEmpty()) << from << " → " << url;
    }
  }
  // A fragment on the served main page still counts as served, so this request creates a window.
  TestApp t;
  EXPECT_EQ(handle_new_window(t.app, {"about:blank", {}, "zopiru://localhost/index.html#x"}).kind,
            NewWindowDecision::Kind::Create);
}

// Each window made here keeps to its own kind of address, in every frame, however a page tries
// to take it elsewhere.
TEST(NewWindow, EachWindowKeepsToItsAddresses) {
  TestApp t;
  t.platform.add("main");
  handle_new_window(t.app, from_main("zopiru://localhost/tuto.html"));
  handle_new_window(t.app, from_main("about:blank"));
  const auto& tuto = t.platform.windows.at("tuto").options.on_navigation;
  // The counter has already moved past the last number used, so the chat window just made is the
  // one numbered counter minus one.
  const auto& chat = t.platform.windows.at("chat-" + std::to_string(chat_window_counter - 1))
                         .options.on_navigation;
  ASSERT_TRUE(tuto);
  ASSERT_TRUE(chat);
  struct Case {
    const char* url;
    bool app, blank;
  };
  // `app` is whether the tutorial may go to the address (any served page, `index.html` included);
  // `blank` is whether a chat window may (only exactly "about:blank").
  const Case cases[] = {
      {"zopiru://localhost/tuto.html", true, false},
      {"zopiru://localhost/tuto.html#securite", true, false},
      {"zopiru://localhost/index.html", true, false},
      {"about:blank", false, true},
      {"about:blank#x", false, false},
      {"about:srcdoc", false, false},
      {"http://zopiru.localhost/tuto.html", false, false},  // the network, not the shell
      {"http://127.0.0.1:8080/", false, false},
      {"https://example.org/login", false, false},
      {"zopiru://elsewhere/index.html", false, false},
      {"data:text/html,<p>hi</p>", false, false},
      {"blob:zopiru://localhost/0b6c2a4e", false, false},
      {"javascript:void 0", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tuto(c.url), c.app) << c.url;
    EXPECT_EQ(chat(c.url), c.blank) << c.url;
  }
}

TEST(AppOrigin, OnlyTheCustomSchemeIsServed) {
  EXPECT_TRUE(is_served_app_url("zopiru://localhost/index.html"));
  EXPECT_TRUE(is_served_app_url("zopiru://localhost/tuto.html?x#y"));
  // The same host over http would be fetched from the network, so only the custom scheme counts as
  // served.
  EXPECT_FALSE(is_served_app_url("http://zopiru.localhost/index.html"));  // a network address
  EXPECT_FALSE(is_served_app_url("zopiru://evil/index.html"));
  EXPECT_FALSE(is_served_app_url("https://example.org/"));
  EXPECT_FALSE(is_served_app_url("about:blank"));
  EXPECT_FALSE(is_served_app_url("not a url"));
}

// The page's second script is served beside it: a view sent there must get text, not a page
// of the application's origin made of the script's strings.
TEST(AppOrigin, AScriptFileIsServedAsAScript) {
  // Only the extension decides the type: the script gets a JavaScript type with a charset, and the
  // pages get text/html.
  EXPECT_EQ(app_content_type("/index.later.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(app_content_type("/index.html"), "text/html");
  EXPECT_EQ(app_content_type("/tuto.html"), "text/html");
}

TEST(NewWindow, TheTutorialOpensOnceThenTakesTheFocus) {
  TestApp t;
  int opener = 0;
  const NewWindowRequest request = from_main("zopiru://localhost/tuto.html", &opener);
  EXPECT_EQ(handle_new_window(t.app, request).label, "tuto");
  const auto& options = t.platform.windows.at("tuto").options;
  EXPECT_EQ(options.url, "tuto.html");
  EXPECT_TRUE(options.app_page);
  EXPECT_EQ(options.title, "Tuto Zopiru");
  EXPECT_EQ(options.min_width, 420);
  EXPECT_EQ(options.min_height, 360);
  // The opener given in the request reaches the window features unchanged.
  EXPECT_EQ(options.features->opener, &opener);
  EXPECT_FALSE(options.on_title);

  // Once the tutorial exists, a new request is refused and focuses it, so the log shows one build
  // followed by one focus.
  EXPECT_EQ(handle_new_window(t.app, request).kind, NewWindowDecision::Kind::Refuse);
  EXPECT_THAT(t.platform.log, ElementsAre("build tuto", "focus tuto"));

  // A failed focus does not change the decision: the request is still refused.
  t.platform.failing.insert("focus tuto");  // ignored
  EXPECT_EQ(handle_new_window(t.app, request).kind, NewWindowDecision::Kind::Refuse);
}

TEST(NewWindow, ATutorialThatCannotBeBuiltIsRefusedSilently) {
  for (const bool declared : {true, false}) {
    TestApp t;
    t.platform.failing.insert("build tuto");
    // When the tutorial is not declared in the config, no build is tried; in both cases the
    // refusal writes nothing to stderr.
    if (!declared) std::erase_if(t.context.windows, [](const auto& w) { return w.label == "tuto"; });
    int tried = 0;
    t.platform.on_build = [&](const WindowOptions&) { ++tried; };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(handle_new_window(t.app, from_main("zopiru://localhost/tuto.html")).kind,
              NewWindowDecision::Kind::Refuse);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(tried, declared ? 1 : 0) << "declared " << declared;
  }
}

TEST(NewWindow, ChatWindowsAreNumberedAndANumberIsNeverReused) {
  TestApp t;
  // Starting at 7 with chat-8 failing shows that the failed build still uses up its number: the
  // next window is chat-9, not chat-8.
  chat_window_counter = 7;
  t.platform.failing.insert("build chat-8");
  std::vector<std::string> made;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    const auto d = handle_new_window(t.app, from_main("about:blank"));
    made.push_back(d.kind == NewWindowDecision::Kind::Create ? d.label : "refused");
  }
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "fenêtre de conversation impossible : refused: build chat-8\n");
  EXPECT_THAT(made, ElementsAre("chat-7", "refused", "chat-9"));

  const auto& options = t.platform.windows.at("chat-9").options;
  EXPECT_EQ(options.url, "about:blank");
  EXPECT_FALSE(options.app_page);
  EXPECT_EQ(options.title, "Conversation");
  EXPECT_EQ(options.min_width, 360);
  EXPECT_EQ(options.min_height, 320);
  ASSERT_TRUE(options.on_title);

  // The window's title then follows its document, as written.
  options.on_title(t.platform, "chat-9", "Bob - Conversation");
  EXPECT_EQ(t.platform.windows.at("chat-9").title, "Bob - Conversation");
  // A title for a label with no window is ignored without any error.
  options.on_title(t.platform, "chat-42", "ignored: no such window");
}

}  // namespace
}  // namespace zopiru::shell::testing
