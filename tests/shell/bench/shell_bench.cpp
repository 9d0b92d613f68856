// Measures the real program on its embedded pages: time from launch ($ZOPIRU_BENCH_T0, in
// nanoseconds of the real-time clock, set just before the launch) to the main page loaded,
// the UI process's resident memory with `main` open, the page's share of the start (from its
// load request, its web process's start included, to the end of its load event) and the
// page → native → page round trip of a window command over 1,000 sequential calls. Prints one
// JSON line, then closes `main`.
#include <glib.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include "zopiru/config/assets.h"
#include "zopiru/shell/run.h"

namespace {

using namespace zopiru::shell;

// `flash` with no chat window open does no window work: what is left is the bridge itself.
constexpr const char* kRoundTrips = R"js((async () => {
  const bridge = window.__SHELL_BRIDGE__;
  for (let i = 0; i < 100; i += 1) await bridge.invoke('flash', { chat: true });
  const start = performance.now();
  for (let i = 0; i < 1000; i += 1) await bridge.invoke('flash', { chat: true });
  const ms = (performance.now() - start) / 1000;
  const page_ms = performance.getEntriesByType('navigation')[0].loadEventEnd;
  await bridge.invoke('bench', { round_trip_ms: ms, page_ms });
})();)js";

double now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

Json result;

}  // namespace

int main() {
  const char* t0 = std::getenv("ZOPIRU_BENCH_T0");
  const double launched = t0 ? std::strtod(t0, nullptr) : now_ns();

  RunHooks hooks;
  hooks.page_loaded = [launched](App&, GtkShell& shell, const std::string& label) {
    if (label != "main" || result.contains("start_ms")) return;
    result["start_ms"] = (now_ns() - launched) / 1e6;
    // Let the page settle before the memory is read and the calls begin.
    g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
          auto* s = static_cast<GtkShell*>(data);
          result["rss_mib"] = static_cast<double>(rss_kib()) / 1024;
          (void)s->evaluate_script("main", kRoundTrips);
          return G_SOURCE_REMOVE;
        },
        &shell);
  };
  hooks.command = [](App&, GtkShell& shell, CommandCall& call) {
    if (call.name != "bench") return false;
    result["round_trip_ms"] = call.args.value("round_trip_ms", -1.0);
    result["page_ms"] = call.args.value("page_ms", -1.0);
    std::cout << result.dump() << std::endl;
    call.respond.resolve(nullptr);
    (void)shell.request_close("main");
    return true;
  };
  run_application(zopiru::config::embedded_assets(), hooks);
}
