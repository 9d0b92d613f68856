// The yardstick for the program's start: a bare window showing a one-line page. Prints the time
// from launch ($ZOPIRU_BENCH_T0, nanoseconds of the real-time clock) to the page loaded.
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <webkit2/webkit2.h>

static void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer t0) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  printf("{\"start_ms\":%.3f}\n", ((double)ts.tv_sec * 1e9 + ts.tv_nsec - *(double*)t0) / 1e6);
  gtk_main_quit();
}

int main(int argc, char** argv) {
  const char* env = getenv("ZOPIRU_BENCH_T0");
  static double t0;
  t0 = env ? strtod(env, NULL) : 0;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1150, 760);  // the program's main window
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), &t0);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<p>x</p>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
