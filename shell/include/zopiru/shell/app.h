// The application as the handlers see it: the platform, the built-in configuration, the run
// time, the shared state and the engine factory. It outlives every window, task and job.
#pragma once

#include "zopiru/config/context.h"
#include "zopiru/shell/e2e_bridge.h"
#include "zopiru/shell/platform.h"
#include "zopiru/shell/runtime.h"
#include "zopiru/shell/state_registry.h"

namespace zopiru::shell {

struct App {
  Platform& platform;
  const config::AppContext& context;
  Runtime& runtime;
  EngineFactory engine;
  StateRegistry state;
};

}  // namespace zopiru::shell
