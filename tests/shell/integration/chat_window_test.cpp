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

#include "scenario_run.h"
#include "zopiru/config/assets.h"
#include "zopiru/shell/run.h"

// Last: Xlib defines macros (Status, None, Bool) that the program's headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace zopiru::shell;
using namespace zopiru::shell::testing;
namespace fs = std::filesystem;

std::string scenario;
bool measuring = false;
Json memory = Json::object();

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) fail("cannot read " + path.native());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

Json window_states(GtkShell& shell) {
  Json windows = Json::object();
  for (const auto& label : shell.window_labels()) {
    const auto s = shell.window_state(label);
    if (!s) continue;
    windows[label] = {{"title", s->title}, {"width", s->width}, {"height", s->height}};
  }
  return windows;
}

// The shell keeps its windows to itself; the harness finds a toplevel by the title it shows.
GtkWindow* toplevel(GtkShell& shell, const std::string& label) {
  const auto state = shell.window_state(label);
  if (!state) fail("no window " + label);
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* title = gtk_window_get_title(w);
    if (title && state->title == title && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  if (!found) fail("no toplevel titled " + state->title);
  return found;
}

// WM_DELETE_WINDOW, as a window manager sends it for the close button of a frame.
void wm_close(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event)) fail("XSendEvent");
  XFlush(display);
}

// Without a window manager every window opens at the top left corner: the chat window moves
// beside `main` so that the screenshots show both.
void place_beside_main(GtkShell& shell, const std::string& label) {
  int x = 0, y = 0, width = 0, height = 0;
  GtkWindow* main = toplevel(shell, "main");
  gtk_window_get_position(main, &x, &y);
  gtk_window_get_size(main, &width, &height);
  gtk_window_move(toplevel(shell, label), x + width + 16, y);
}

void screenshot(const std::string& name) {
  const char* dir = std::getenv("ZOPIRU_SCREENSHOTS");
  if (!dir || !*dir) return;
  fs::create_directories(dir);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                               gdk_window_get_height(root));
  if (!shot) fail("no screenshot");
  const auto path = fs::path(dir) / (name + ".png");
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr);
  g_object_unref(shot);
  if (!saved) fail("cannot save " + path.native() + ": " + (error ? error->message : ""));
}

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
  if (action == "state") {
    call.respond.resolve({{"windows", window_states(shell)}});
    return true;
  }
  if (action == "shot") {
    if (!measuring) screenshot(call.args.value("name", "shot"));
  } else if (action == "place") {
    place_beside_main(shell, call.args.value("label", ""));
  } else if (action == "wm_close") {
    wm_close(toplevel(shell, call.args.value("label", "")));
  } else if (action == "memory") {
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
  scenario = read_file(argv[1]);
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
