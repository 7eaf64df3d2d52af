/* A bare WebKitGTK window showing a page of 40 plain rows: the toolkit's own
 * floor for the benchmarks that weigh the program's window and web process.
 *
 *   bare_webview [ROWS]
 *
 * Prints "bare page loaded" once the page has loaded, then stays until killed. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <webkit2/webkit2.h>

static void on_load(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)view;
  (void)data;
  if (event == WEBKIT_LOAD_FINISHED) {
    printf("bare page loaded\n");
    fflush(stdout);
  }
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
