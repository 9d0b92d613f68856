// The program's windows beyond `main`: the tutorial `tuto` and the chat windows `chat-<n>`,
// which the main page asks for with window.open, and what closing a window means.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "zopiru/config/context.h"
#include "zopiru/shell/app.h"

namespace zopiru::shell {

// Numbers the chat windows: each takes the value before an increment, and a number is never
// given twice while the program runs, even when its window could not be built.
extern std::atomic<uint32_t> chat_window_counter;

// The script run in `main` when a chat window is asked to close: the page takes the
// conversation back, then destroys the chat windows through close_chat_windows.
inline constexpr std::string_view kCloseChatScript =
    "window.__zopiruCloseChat && window.__zopiruCloseChat()";

// What a window of the configuration is built with: its page, title and sizes, kept on the
// pages the shell serves. The caller adds what only it knows (handlers, the opener's features).
WindowOptions page_window_options(const config::WindowConfig& window);

// Acts on close requests only: closing `main` ends the program with code 0; closing a chat
// window while `main` exists is cancelled and handed to the main page; anything else closes.
CloseDecision handle_window_event(App& app, const std::string& label, WindowEvent event);

// The main page's window.open, honoured only when the requesting window shows a page that the
// shell serves: `tuto.html` of the application's origin opens or focuses the tutorial, exactly
// "about:blank" opens a new chat window, everything else is refused.
NewWindowDecision handle_new_window(App& app, const NewWindowRequest& request);

// Where windows may go. `main` and `tuto` stay on the pages that the shell serves (a page
// elsewhere would show in our window, without an address bar, as if it were ours); a chat
// window stays on the blank document that the main page writes into.
bool stays_on_app_origin(std::string_view url);
bool stays_blank(std::string_view url);

// A chat window's title follows its document's title.
void follow_document_title(Platform& platform, const std::string& label, const std::string& title);

}  // namespace zopiru::shell
