#include "zopiru/shell/windows.h"

#include <iostream>

#include "zopiru/shell/app_origin.h"
#include "zopiru/shell/commands.h"

namespace zopiru::shell {

// Numbers chat window labels: fetch_add gives each chat a distinct suffix, kChatPrefix followed by
// 0 for the first, then 1, and so on.
std::atomic<uint32_t> chat_window_counter{0};

CloseDecision handle_window_event(App& app, const std::string& label, WindowEvent event) {
  if (event != WindowEvent::CloseRequested) return CloseDecision::Proceed;
  auto& p = app.platform;
  if (label == "main") {
    p.exit(0);
    return CloseDecision::Proceed;
  }
  // A close request for a chat window with no main window left, or for any other window, goes
  // ahead.
  if (!is_chat_label(label) || !p.has_window("main")) return CloseDecision::Proceed;
  // The close is always cancelled here. If the script cannot be run in main, the chat window is
  // destroyed directly instead.
  if (!p.evaluate_script("main", kCloseChatScript)) (void)p.destroy(label);
  return CloseDecision::Cancel;
}

namespace {

NewWindowDecision open_tutorial(App& app, const NewWindowRequest& request) {
  auto& p = app.platform;
  const config::WindowConfig* tuto = app.context.window("tuto");
  if (!tuto) return NewWindowDecision::refuse();
  // An existing tutorial is focused, and the request is still refused, so the page never gets a
  // second tutorial window.
  if (p.has_window(tuto->label)) {
    (void)p.focus(tuto->label);
    return NewWindowDecision::refuse();
  }
  WindowOptions options = page_window_options(*tuto);
  options.features = request.features;
  if (!p.build_window(std::move(options))) return NewWindowDecision::refuse();
  return NewWindowDecision::create(tuto->label);
}

NewWindowDecision open_chat(App& app, const NewWindowRequest& request) {
  const uint32_t n = chat_window_counter.fetch_add(1);
  std::string label = std::string(kChatPrefix) + std::to_string(n);
  WindowOptions options;
  options.label = label;
  options.url = "about:blank";
  // The chat window is not an application page, and stays_blank keeps it on about:blank.
  options.app_page = false;
  options.title = "Conversation";
  options.min_width = 360;
  options.min_height = 320;
  options.features = request.features;
  options.on_navigation = stays_blank;
  options.on_title = follow_document_title;
  if (auto built = app.platform.build_window(std::move(options)); !built) {
    std::cerr << "fenêtre de conversation impossible : " << built.error() << std::endl;
    return NewWindowDecision::refuse();
  }
  return NewWindowDecision::create(std::move(label));
}

}  // namespace

WindowOptions page_window_options(const config::WindowConfig& window) {
  WindowOptions options;
  options.label = window.label;
  options.url = window.page;
  options.title = window.title;
  options.width = window.width;
  options.height = window.height;
  options.min_width = window.min_width;
  options.min_height = window.min_height;
  options.centered = window.centered;
  options.on_navigation = stays_on_app_origin;
  return options;
}

NewWindowDecision handle_new_window(App& app, const NewWindowRequest& request) {
  // The opener is checked first, so a page that is not served by the app cannot open any window.
  if (!is_served_app_url(request.from)) return NewWindowDecision::refuse();
  if (app_origin_path(request.url) == "/tuto.html") return open_tutorial(app, request);
  if (request.url == "about:blank") return open_chat(app, request);
  return NewWindowDecision::refuse();
}

bool stays_on_app_origin(std::string_view url) { return is_served_app_url(url); }

bool stays_blank(std::string_view url) { return url == "about:blank"; }

void follow_document_title(Platform& platform, const std::string& label, const std::string& title) {
  (void)platform.set_title(label, title);
}

}  // namespace zopiru::shell
