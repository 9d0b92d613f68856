// An application over the fake platform, and page calls whose answers a test can wait for.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "fake_platform.h"
#include "zopiru/config/context.h"
#include "zopiru/shell/app.h"
#include "zopiru/shell/commands.h"

namespace zopiru::shell::testing {

const config::AssetTable& test_assets();  // the fixture pages, embedded at build time

// A page call in flight: its answer is the JSON text or the error text.
struct PendingCall {
  CommandCall call;
  std::shared_future<base::Expected<std::string, std::string>> answer;

  base::Expected<std::string, std::string> wait() const {
    if (answer.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      return base::unexpected(std::string("<no answer>"));
    }
    return answer.get();
  }
  bool answered() const {
    return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
};

inline PendingCall page_call(std::string name, Json args, std::string window = "main",
                             bool app_page = true) {
  auto promise = std::make_shared<std::promise<base::Expected<std::string, std::string>>>();
  PendingCall pc;
  pc.answer = promise->get_future().share();
  pc.call.name = std::move(name);
  pc.call.args = std::move(args);
  pc.call.window = std::move(window);
  pc.call.app_page = app_page;
  pc.call.respond = Responder([promise](base::Expected<std::string, std::string> r) {
    promise->set_value(std::move(r));
  });
  return pc;
}

struct TestApp {
  explicit TestApp(EngineFactory engine = nullptr)
      : context(config::build_context(test_assets())),
        runtime(std::make_unique<Runtime>()),
        app{platform, context, *runtime, std::move(engine), {}} {}
  // Tasks still running use `app`: let them finish first.
  ~TestApp() { runtime.reset(); }

  // Sends the call the way the backend does and answers its future.
  PendingCall send(std::string name, Json args, std::string window = "main", bool app_page = true) {
    auto pc = page_call(std::move(name), std::move(args), std::move(window), app_page);
    answer_page_call(app, pc.call);
    return pc;
  }

  FakePlatform platform;
  config::AppContext context;
  std::unique_ptr<Runtime> runtime;
  App app;
};

// The answer as the page sees it: "ok <json>" or "err <text>".
inline std::string outcome(const base::Expected<std::string, std::string>& r) {
  return r ? "ok " + *r : "err " + r.error();
}

}  // namespace zopiru::shell::testing
