/*
 * Routes calls from a window's page to shell commands and answers each call at most once through a
 * shared Responder. answer_page_call first refuses pages outside the application, then tries the
 * kCommands table through dispatch_command, then the kBuiltins table, whose entries also need the
 * configuration's grant for the calling window, and otherwise rejects the name. Commands read
 * typed arguments with bool_arg and number_arg, which turn a missing or mistyped key into a French
 * error text. The e2e and update commands move their work onto the runtime and answer from a
 * completion callback, while flash, main_size and close_chat_windows act on the platform's windows
 * at once.
 */
#include "zopiru/shell/commands.h"

#include <algorithm>
#include <atomic>

#include "zopiru/shell/update_commands.h"

namespace zopiru::shell {

// Shared by every copy of a Responder. The atomic exchange lets only the first answer through. If
// the last copy goes away unanswered, the destructor sends kNoAnswer, so a dropped Responder still
// gives its caller an answer.
struct Responder::Once {
  explicit Once(Send s) : send(std::move(s)) {}
  ~Once() {
    if (!answered.exchange(true)) send(base::unexpected(std::string(kNoAnswer)));
  }
  void answer(base::Expected<std::string, std::string> result) {
    if (!answered.exchange(true)) send(std::move(result));
  }
  Send send;
  std::atomic<bool> answered{false};
};

Responder::Responder(Send send) : once_(std::make_shared<Once>(std::move(send))) {}

// Serializes with no indentation. If dumping still throws, the call is rejected with the library's
// message instead of being left unanswered.
void Responder::resolve(const Json& value) const {
  // A Responder without a shared Once ignores resolve and reject alike.
  if (!once_) return;
  std::string text;
  try {
    // Texts may hold bytes that were stored or received outside UTF-8: they reach the page
    // as U+FFFD rather than turning a whole answer (a notes list, say) into an error.
    text = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return once_->answer(base::unexpected(std::string(e.what())));
  }
  once_->answer(std::move(text));
}

void Responder::reject(std::string text) const {
  if (once_) once_->answer(base::unexpected(std::move(text)));
}

namespace {

// `want` says what was expected, agreed in gender: "nombre attendu", "valeur JSON attendue".
std::string bad_argument(std::string_view command, std::string_view key, std::string_view want) {
  return "argument « " + std::string(key) + " » manquant ou invalide pour " +
         std::string(command) + " : " + std::string(want);
}

// Returns null both when args is not an object and when the key is absent, so callers report
// either case with the same message.
const Json* find_arg(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

base::Expected<bool, std::string> bool_arg(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call.args, key);
  if (!v || !v->is_boolean()) return base::unexpected(bad_argument(call.name, key, "booléen attendu"));
  return v->get<bool>();
}

// Any JSON number, integer or float, is accepted and read as a double; for example 1200 gives
// 1200.0.
base::Expected<double, std::string> number_arg(const CommandCall& call, std::string_view key) {
  const Json* v = find_arg(call.args, key);
  if (!v || !v->is_number()) return base::unexpected(bad_argument(call.name, key, "nombre attendu"));
  return v->get<double>();
}

void flash_command(App& app, CommandCall& call) {
  const auto chat = bool_arg(call, "chat");
  // On a missing or non-boolean key the call is rejected and flash is never reached.
  if (!chat) return call.respond.reject(chat.error());
  flash(app, *chat);
  call.respond.resolve(nullptr);
}

void main_size_command(App& app, CommandCall& call) {
  const auto width = number_arg(call, "width");
  if (!width) return call.respond.reject(width.error());
  const auto height = number_arg(call, "height");
  if (!height) return call.respond.reject(height.error());
  main_size(app, *width, *height);
  call.respond.resolve(nullptr);
}

void close_chat_windows_command(App& app, CommandCall& call) {
  close_chat_windows(app);
  call.respond.resolve(nullptr);
}

// call is moved into the task, so the caller's CommandCall is emptied once this returns. The task
// checks the bridge state, the cmd string and the args key in that order, rejecting at the first
// failure, and only then hands the engine work to a blocking job.
void e2e_command(App& app, CommandCall& call) {
  // The arguments are moved, never copied, on their way to the engine: copying a JSON value
  // recurses as deep as it nests, and a page can nest deeper than a thread's stack.
  app.runtime.spawn([&app, call = std::move(call)]() mutable {
    auto state = app.state.get<E2eBridge>();
    if (!state) return call.respond.reject("état E2E non enregistré");
    const Json* cmd = find_arg(call.args, "cmd");
    if (!cmd || !cmd->is_string()) return call.respond.reject(bad_argument("e2e", "cmd", "texte attendu"));
    // find is safe here: find_arg has already returned a cmd, which requires call.args to be an
    // object. args may hold any JSON value, null included; only its absence is rejected.
    const auto args = call.args.find("args");
    if (args == call.args.end()) {
      return call.respond.reject(bad_argument("e2e", "args", "valeur JSON attendue"));
    }
    // The completion callback keeps only a copy of the Responder. It handles three outcomes: the
    // job itself failed (out.value empty, text in out.failure), the engine returned an error, or
    // the engine returned a JSON value, which is resolved.
    app.runtime.spawn_blocking<EngineResult>(
        [state = std::move(state), name = cmd->get<std::string>(), args = std::move(*args)]() mutable {
          return run_e2e_command(std::move(state), std::move(name), std::move(args));
        },
        [respond = call.respond](JobOutcome<EngineResult> out) {
          if (!out.value) return respond.reject(std::move(out.failure));
          if (!*out.value) return respond.reject(std::move(*out.value).error());
          respond.resolve(**out.value);
        });
  });
}

struct Command {
  std::string_view name;
  void (*run)(App&, CommandCall&);
};

// Searched linearly by exact name in dispatch_command; the first matching entry wins.
constexpr Command kCommands[] = {
    {"e2e", e2e_command},
    {"flash", flash_command},
    {"main_size", main_size_command},
    {"close_chat_windows", close_chat_windows_command},
    {"update_check", update_check_command},
    {"update_install", update_install_command},
};

// The shell's built-in commands; each needs the configuration's grant for the calling window.
struct Builtin {
  std::string_view name;
  Json (*run)(const App&);
};

// Each entry computes a JSON value from the app, which answer_page_call resolves only after the
// grant check passes.
constexpr Builtin kBuiltins[] = {
    {"app_version", [](const App& app) { return Json(app.context.version); }},
};

}  // namespace

// Returns true when the name matched a command, whether or not that command has answered yet.
// false leaves the call untouched so the builtins can be tried.
bool dispatch_command(App& app, CommandCall& call) {
  for (const auto& c : kCommands) {
    if (c.name == call.name) {
      c.run(app, call);
      return true;
    }
  }
  return false;
}

void answer_page_call(App& app, CommandCall call) {
  // A window that has left the application's pages (a link followed to another site) must not
  // reach the engine or the windows.
  if (!call.app_page) {
    return call.respond.reject("commande " + call.name + " refusée à une page extérieure");
  }
  // kCommands entries run without the per-window grant check that builtins go through below.
  if (dispatch_command(app, call)) return;
  for (const auto& b : kBuiltins) {
    if (b.name != call.name) continue;
    if (!app.context.grant(call.name, call.window)) {
      return call.respond.reject("commande " + call.name + " non autorisée pour la fenêtre « " +
                                 call.window + " »");
    }
    return call.respond.resolve(b.run(app));
  }
  call.respond.reject("commande introuvable : " + call.name);
}

// Requests attention for each window whose chat status matches chat and which reports that it is
// not focused. A window whose focus cannot be read is skipped, and failed requests are ignored.
void flash(App& app, bool chat) {
  auto& p = app.platform;
  for (const auto& label : p.window_labels()) {
    if (is_chat_label(label) != chat) continue;
    const auto focused = p.is_focused(label);
    if (!focused || *focused) continue;
    (void)p.request_attention(label);
  }
}

// Does nothing without a main window or when it is maximized. If the maximized state cannot be
// read, the size is still set. Each side is clamped to 300–4000; for example 5000×200 becomes
// 4000×300.
void main_size(App& app, double width, double height) {
  auto& p = app.platform;
  if (!p.has_window("main")) return;
  const auto maximized = p.is_maximized("main");
  if (maximized && *maximized) return;
  (void)p.set_size("main", std::clamp(width, 300.0, 4000.0), std::clamp(height, 300.0, 4000.0));
}

// Destroys every window whose label is a chat label; a failed destroy is ignored and the loop goes
// on.
void close_chat_windows(App& app) {
  for (const auto& label : app.platform.window_labels()) {
    if (is_chat_label(label)) (void)app.platform.destroy(label);
  }
}

}  // namespace zopiru::shell
