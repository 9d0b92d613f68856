// The real program on its embedded pages and the WebKitGTK backend, with a real chat window:
// once `main` has loaded, the scenario script (argument 1) is evaluated in it and asks this
// harness (command `test`) for the windows' state, for screenshots of the screen, and to close
// a chat window with the window manager's close message. The run passes when the scenario ends
// by closing `main` and the program exits with code 0.
//   chat_window_test SCENARIO.js            the test; screenshots go to $ZOPIRU_SCREENSHOTS
//   chat_window_test SCENARIO.js --measure  prints the proportional set size of the program and
//                                           its web processes, unified then split, as JSON
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "files.h"
#include "scenario_run.h"
#include "window_tools.h"
#include "zopiru/config/assets.h"
#include "zopiru/shell/run.h"

namespace {

using namespace zopiru::shell;
using namespace zopiru::shell::testing;
namespace fs = std::filesystem;

std::string scenario;
bool measuring = false;
Json memory = Json::object();

// Proportional set size, in KiB, of one process: all of it, and its anonymous part (heaps, the
// script engine's, caches), which other programs mapping the same libraries leave unchanged.
struct Pss {
  long all = 0;
  long anon = 0;
};
Pss pss_kib(int pid) {
  Pss pss;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.rfind("Pss:", 0) == 0) pss.all = std::strtol(line.c_str() + 4, nullptr, 10);
    if (line.rfind("Pss_Anon:", 0) == 0) pss.anon = std::strtol(line.c_str() + 9, nullptr, 10);
  }
  return pss;
}
std::string comm_of(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// The proportional set size of the program and of every process below it (its web processes),
// in MiB. Pages of shared libraries are split between every process that maps them, so web
// processes of other programs lower the figure: they are counted beside it.
Json tree_pss(int root) {
  std::multimap<int, int> children;
  std::vector<int> webkit;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    int parent = 0;
    rest >> state >> parent;
    const int pid = std::stoi(name);
    children.emplace(parent, pid);
    if (comm_of(pid).rfind("WebKit", 0) == 0) webkit.push_back(pid);
  }
  Json processes = Json::object();
  double total = 0, anon = 0;
  std::vector<int> todo{root};
  std::vector<int> ours;
  while (!todo.empty()) {
    const int pid = todo.back();
    todo.pop_back();
    ours.push_back(pid);
    const Pss pss = pss_kib(pid);
    const double mib = static_cast<double>(pss.all) / 1024;
    processes[comm_of(pid) + " " + std::to_string(pid)] = mib;
    total += mib;
    anon += static_cast<double>(pss.anon) / 1024;
    for (auto [it, end] = children.equal_range(pid); it != end; ++it) todo.push_back(it->second);
  }
  const auto others = std::count_if(webkit.begin(), webkit.end(), [&](int pid) {
    return std::find(ours.begin(), ours.end(), pid) == ours.end();
  });
  return {{"pss_mib", total},
          {"anon_mib", anon},
          {"processes", processes},
          {"other_web_processes", others}};
}

bool test_command(App&, GtkShell& shell, CommandCall& call) {
  if (call.name != "test") return false;
  const std::string action = call.args.value("action", "");
  if (action == "shot" && measuring) {
    call.respond.resolve(nullptr);
    return true;
  }
  if (auto answer = window_action(shell, call.args)) {
    call.respond.resolve(std::move(*answer));
    return true;
  }
  if (action == "memory") {
    memory[call.args.value("step", "")] = tree_pss(getpid());
  } else if (action == "done") {
    scenario_done = true;
    if (measuring) std::cout << memory.dump() << std::endl;
    call.respond.resolve(nullptr);
    if (!shell.request_close("main")) fail("no main window");
    return true;
  } else {
    fail(call.args.value("message", "unknown action " + action));
  }
  call.respond.resolve(nullptr);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: chat_window_test SCENARIO.js [--measure]");
  scenario = zopiru::testing::read_file(argv[1]);
  if (scenario.empty()) fail(std::string("cannot read ") + argv[1]);
  measuring = argc > 2 && std::string(argv[2]) == "--measure";
  if (measuring) scenario = "window.zopiruMeasure = true;\n" + scenario;

  prepare_scenario_run("chat-window");

  RunHooks hooks;
  hooks.command = test_command;
  hooks.page_loaded = [](App&, GtkShell& shell, const std::string& label) {
    static bool started = false;
    if (label != "main" || started) return;
    started = true;
    if (!shell.evaluate_script("main", scenario)) fail("cannot evaluate the scenario");
  };
  run_application(zopiru::config::embedded_assets(), hooks);
}
