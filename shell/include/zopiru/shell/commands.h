// The page's commands: a name and a JSON object of arguments in, a JSON value or an error text
// out. `dispatch_command` knows the program's six commands; `answer_page_call` adds the shell's
// built-in ones (granted per window by the configuration) and the not-found answer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "zopiru/shell/app.h"

namespace zopiru::shell {

// The way back to the page's promise. Copies share one answer: the first one counts, later
// ones are dropped. May be used from any thread (the backend hops to the main loop). If every
// copy is dropped unanswered, the page gets kNoAnswer, so a promise is never left hanging.
class Responder {
 public:
  // `send` gets the JSON text of the result, or the error text.
  using Send = std::function<void(base::Expected<std::string, std::string>)>;

  Responder() = default;
  explicit Responder(Send send);

  // Resolves with `value` serialised (bytes that are not UTF-8 become U+FFFD); rejects with
  // the serialiser's text if serialising fails.
  void resolve(const Json& value) const;
  void reject(std::string text) const;

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

inline constexpr std::string_view kNoAnswer = "commande restée sans réponse";

struct CommandCall {
  std::string name;
  Json args;            // an object; any other value reads as having no argument
  std::string window;   // label of the calling window
  bool app_page = false;  // the caller is a page of the application's own origin
  Responder respond;
};

// The program's own commands: e2e, flash, main_size, close_chat_windows, update_check,
// update_install (names compared exactly). Answers false, leaving `call` unanswered, for any
// other name. Runs on the main thread; the window commands answer before it returns.
bool dispatch_command(App& app, CommandCall& call);

// Everything a page can call: refused outright to a page outside the application's origin;
// otherwise the program's commands, then the built-in commands that the configuration grants
// to the calling window, else a not-found rejection.
void answer_page_call(App& app, CommandCall call);

// The window commands (main thread; platform failures are ignored).
void flash(App& app, bool chat);
void main_size(App& app, double width, double height);
void close_chat_windows(App& app);

// A window is a chat window when its label begins with this.
inline constexpr std::string_view kChatPrefix = "chat-";
inline bool is_chat_label(std::string_view label) { return label.starts_with(kChatPrefix); }

}  // namespace zopiru::shell
