#include "app/shell/gtk/file_drops.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace paperloom_lib::shell::gtk {

namespace {

struct DropState {
  std::function<void(TakenDrop)> taken;
  GdkDragContext* pending = nullptr;  // a drop whose list was asked for
  guint time = 0;
  double x = 0, y = 0;
};

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

void forget_pending(DropState* s) {
  if (s->pending) g_object_unref(s->pending);
  s->pending = nullptr;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
  auto* s = static_cast<DropState*>(data);
  // A drag that started in this program is the page's own.
  if (gtk_drag_get_source_widget(context) || !offers_uri_list(context)) return FALSE;
  forget_pending(s);
  s->pending = GDK_DRAG_CONTEXT(g_object_ref(context));
  s->time = time;
  s->x = x;
  s->y = y;
  gtk_drag_get_data(widget, context, uri_list_atom(), time);
  // The engine never sees this drop; the "drag-leave" it heard just before
  // ends the drag for the page as a drag that left.
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint,
                           gpointer data) {
  auto* s = static_cast<DropState*>(data);
  // The lists the engine asks for while the drag moves over the page stay its own.
  if (context != s->pending || gtk_selection_data_get_target(selection) != uri_list_atom()) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  TakenDrop drop;
  if (gchar** uris = gtk_selection_data_get_uris(selection)) {
    for (gchar** u = uris; *u; ++u) drop.uris.emplace_back(*u);
    g_strfreev(uris);
  }
  drop.x = s->x;
  drop.y = s->y;
  drop.width = gtk_widget_get_allocated_width(widget);
  drop.height = gtk_widget_get_allocated_height(widget);
  gtk_drag_finish(context, drop.uris.empty() ? FALSE : TRUE, FALSE, s->time);
  forget_pending(s);
  if (s->taken) s->taken(std::move(drop));
}

}  // namespace

void take_file_drops(WebKitWebView* view, std::function<void(TakenDrop)> taken) {
  auto* state = new DropState{std::move(taken)};
  g_object_set_data_full(G_OBJECT(view), "paperloom-file-drops", state, +[](gpointer p) {
    auto* s = static_cast<DropState*>(p);
    forget_pending(s);
    delete s;
  });
  // Connected before the engine's own handlers, which run after these.
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), state);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), state);
}

}  // namespace paperloom_lib::shell::gtk
