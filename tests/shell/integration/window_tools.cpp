/*
 * Carries out, from inside the program, the window actions that a windowed test asks for through
 * `test`. Each action finds the GTK toplevel behind a shell label by matching the title the shell
 * reports, then acts on it through GTK, GDK or Xlib directly. `window_action` reads the action and
 * label from the call's arguments and dispatches. Any lookup, X or file failure ends the run
 * through `fail` instead of answering the page.
 */
#include "window_tools.h"

#include <cstdlib>
#include <filesystem>

#include "scenario_run.h"

// Last: Xlib defines macros (Status, None, Bool) that the program's headers use as names.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace zopiru::shell::testing {

namespace {

namespace fs = std::filesystem;

// The shell keeps its windows to itself; the harness finds a toplevel by the title it shows.
GtkWindow* toplevel(GtkShell& shell, const std::string& label) {
  // A label the shell does not know fails here, before any GTK lookup; an empty label taken from
  // the call's arguments ends the same way.
  const auto state = shell.window_state(label);
  if (!state) fail("no window " + label);
  GtkWindow* found = nullptr;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* title = gtk_window_get_title(w);
    // Hidden windows are skipped; when several visible toplevels show the same title, the last one
    // in the list is kept.
    if (title && state->title == title && gtk_widget_get_visible(GTK_WIDGET(w))) found = w;
  }
  g_list_free(all);
  if (!found) fail("no toplevel titled " + state->title);
  return found;
}

}  // namespace

Json window_states(GtkShell& shell) {
  Json windows = Json::object();
  for (const auto& label : shell.window_labels()) {
    const auto s = shell.window_state(label);
    if (!s) continue;
    windows[label] = {{"title", s->title}, {"width", s->width}, {"height", s->height}};
  }
  return windows;
}

void wm_close(GtkShell& shell, const std::string& label) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(toplevel(shell, label)));
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = GDK_WINDOW_XID(gdk);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // An empty event mask with no propagation sends the message to the client that created the
  // window, which is this program itself.
  if (!XSendEvent(display, event.xclient.window, False, NoEventMask, &event)) fail("XSendEvent");
  // Xlib buffers its requests, so the flush puts the message on the wire before control returns to
  // GTK.
  XFlush(display);
}

void place_beside_main(GtkShell& shell, const std::string& label) {
  int x = 0, y = 0, width = 0, height = 0;
  GtkWindow* main = toplevel(shell, "main");
  gtk_window_get_position(main, &x, &y);
  gtk_window_get_size(main, &width, &height);
  // For example, `main` at (0, 0) and 1150 pixels wide puts `label` at (1166, 0), leaving a
  // 16-pixel gap.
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

std::optional<Json> window_action(GtkShell& shell, const Json& args) {
  const std::string action = args.value("action", "");
  const std::string label = args.value("label", "");
  if (action == "state") return Json{{"windows", window_states(shell)}};
  if (action == "wm_close") wm_close(shell, label);
  else if (action == "place") place_beside_main(shell, label);
  else if (action == "shot") screenshot(args.value("name", "shot"));
  else return std::nullopt;
  return Json(nullptr);
}

}  // namespace zopiru::shell::testing
