/* A bare WebKitGTK window showing a page of 40 plain rows: the toolkit's own
 * floor for the benchmarks that weigh the program's window and web process.
 *
 *   bare_webview [ROWS]
 *
 * Prints "bare window shown ms_since_start=N" when the window is first mapped and
 * "bare page loaded ms_since_start=N" once the page has loaded, each with the
 * milliseconds since the process started, read the way the program reads its own
 * ("main window shown", "main page loaded"); then stays until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* The process's start time is field 22 of /proc/self/stat, in clock ticks since boot. */
static long long ms_since_start(void) {
  char buf[1024];
  FILE *f = fopen("/proc/self/stat", "r");
  if (f == NULL) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char *p = strrchr(buf, ')');
  if (p == NULL) return -1;
  unsigned long long start = 0;
  /* After ") " come fields 3 onwards. */
  p += 2;
  for (int field = 3; field < 22 && p != NULL; ++field) {
    p = strchr(p, ' ');
    if (p != NULL) ++p;
  }
  if (p == NULL) return -1;
  start = strtoull(p, NULL, 10);
  double uptime = 0;
  f = fopen("/proc/uptime", "r");
  if (f == NULL) return -1;
  if (fscanf(f, "%lf", &uptime) != 1) uptime = 0;
  fclose(f);
  return (long long)((uptime - (double)start / (double)sysconf(_SC_CLK_TCK)) * 1000.0);
}

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  static gboolean once = FALSE;
  if (event == WEBKIT_LOAD_FINISHED && !once) {
    once = TRUE;
    printf("bare page loaded ms_since_start=%lld\n", ms_since_start());
    fflush(stdout);
  }
}

static gboolean on_map(GtkWidget *widget, GdkEvent *event, gpointer data) {
  (void)widget;
  (void)event;
  (void)data;
  static gboolean once = FALSE;
  if (!once) {
    once = TRUE;
    printf("bare window shown ms_since_start=%lld\n", ms_since_start());
    fflush(stdout);
  }
  return FALSE;
}

int main(int argc, char **argv) {
  int rows = argc > 1 ? atoi(argv[1]) : 40;
  gtk_init(&argc, &argv);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  WebKitWebView *view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), NULL);
  GString *html = g_string_new("<!doctype html><html><body style='font:13px sans-serif'><table>");
  for (int i = 0; i < rows; ++i) {
    g_string_append_printf(html, "<tr><td>Paper %d on sparse retrieval</td><td>A. Author, B. Author</td>"
                                 "<td>2024</td><td>Journal of Benchmarks</td></tr>", i);
  }
  g_string_append(html, "</table></body></html>");
  webkit_web_view_load_html(view, html->str, NULL);
  g_string_free(html, TRUE);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
