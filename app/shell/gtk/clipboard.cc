/*
 * Puts text, a PNG image or a URI list on the desktop's clipboard, and reads text or an image
 * back. Each operation is a lambda handed to on_main, which runs it in place on the main thread or
 * posts it there and blocks for the answer. The lambda first asks regular_clipboard for GTK's
 * clipboard object and passes its error on if there is none. Failures come back as error values,
 * while a clipboard without the wanted content reads as an empty optional.
 */
#include "app/shell/gtk/clipboard.h"

#include <gtk/gtk.h>

#include <future>
#include <string>

namespace paperloom_lib::shell::gtk {

using paperloom_core::Error;

namespace {

// Takes over `err`: its message is copied before it is freed, so a caller must not use it
// afterwards. With a null `err`, "decode png: " and "no PNG decoder" join to "decode png: no PNG
// decoder".
Error failed(const char* step, GError* err, const char* fallback) {
  std::string m = std::string(step) + (err ? err->message : fallback);
  if (err) g_error_free(err);
  return Error::msg(m);
}

// The clipboard object belongs to GTK, so callers must not unref it.
Result<GtkClipboard*> regular_clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(Error::msg("open clipboard: no display"));
  GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (cb == nullptr) return std::unexpected(Error::msg("open clipboard: the display has no clipboard"));
  return cb;
}

// GTK calls this whenever a program asks for the list, perhaps long after write_uri_list has
// returned. The string must outlive each request, so it is not freed here.
void give_uri_list(GtkClipboard*, GtkSelectionData* sel, guint, gpointer data) {
  const auto* text = static_cast<const std::string*>(data);
  gtk_selection_data_set(sel, gdk_atom_intern_static_string("text/uri-list"), 8,
                         reinterpret_cast<const guchar*>(text->data()), static_cast<gint>(text->size()));
}

// Called by GTK once the clipboard's content is replaced or cleared.
void drop_uri_list(GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }

}  // namespace

GtkClipboardService::GtkClipboardService(std::function<void(std::function<void()>)> post_main,
                                         std::function<bool()> on_main)
    : post_main_(std::move(post_main)), on_main_(std::move(on_main)) {}

template <class R, class F>
R GtkClipboardService::on_main(F f) {
  // Waiting here on the main thread would block the very loop that has to run the posted closure.
  if (on_main_()) return f();
  std::promise<R> done;
  auto answer = done.get_future();
  // Capturing by reference holds because this frame stays blocked in get() until the closure has
  // set the value.
  post_main_([&] { done.set_value(f()); });
  return answer.get();
}

Status GtkClipboardService::write_text(std::string_view text) {
  return on_main<Status>([&]() -> Status {
    auto cb = regular_clipboard();
    if (!cb) return std::unexpected(cb.error());
    // The length is passed because a string_view need not end in a zero byte.
    gtk_clipboard_set_text(*cb, text.data(), static_cast<gint>(text.size()));
    return {};
  });
}

Status GtkClipboardService::write_png(std::string_view png) {
  return on_main<Status>([&]() -> Status {
    auto cb = regular_clipboard();
    if (!cb) return std::unexpected(cb.error());
    GError* err = nullptr;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", &err);
    if (loader == nullptr) return std::unexpected(failed("decode png: ", err, "no PNG decoder"));
    const bool wrote = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &err);
    // A GError may be filled only once, so close gets `err` only if the write left it unset.
    const bool closed = gdk_pixbuf_loader_close(loader, wrote ? &err : nullptr);
    // The loader owns the pixbuf, so the loader is released only after the clipboard has taken the
    // image.
    GdkPixbuf* pixbuf = wrote && closed ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf == nullptr) {
      g_object_unref(loader);
      return std::unexpected(failed("decode png: ", err, "not a PNG image"));
    }
    if (err) g_error_free(err);
    gtk_clipboard_set_image(*cb, pixbuf);  // offers image/png and the other image types
    g_object_unref(loader);
    return {};
  });
}

Status GtkClipboardService::write_uri_list(std::string_view uri_list) {
  return on_main<Status>([&]() -> Status {
    auto cb = regular_clipboard();
    if (!cb) return std::unexpected(cb.error());
    static const GtkTargetEntry kTargets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    auto* text = new std::string(uri_list);
    if (!gtk_clipboard_set_with_data(*cb, kTargets, 1, give_uri_list, drop_uri_list, text)) {
      // On success GTK owns the string and frees it through drop_uri_list; on refusal it ignores
      // the callbacks, so it is freed here.
      delete text;
      return std::unexpected(Error::msg("write clipboard: the clipboard refused the file list"));
    }
    return {};
  });
}

Result<std::optional<std::string>> GtkClipboardService::read_text() {
  return on_main<Result<std::optional<std::string>>>([&]() -> Result<std::optional<std::string>> {
    auto cb = regular_clipboard();
    if (!cb) return std::unexpected(cb.error());
    gchar* text = gtk_clipboard_wait_for_text(*cb);  // serves the event loop meanwhile
    if (text == nullptr) return std::optional<std::string>();
    std::string out(text);
    g_free(text);
    return out;
  });
}

Result<std::optional<std::string>> GtkClipboardService::read_png() {
  return on_main<Result<std::optional<std::string>>>([&]() -> Result<std::optional<std::string>> {
    auto cb = regular_clipboard();
    if (!cb) return std::unexpected(cb.error());
    // Like the text request, this runs a nested main loop, so other events may be handled before
    // it returns.
    GdkPixbuf* image = gtk_clipboard_wait_for_image(*cb);
    if (image == nullptr) return std::optional<std::string>();
    // 8-bit RGBA whatever the other program offered.
    GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(image) ? GDK_PIXBUF(g_object_ref(image))
                                                      : gdk_pixbuf_add_alpha(image, FALSE, 0, 0, 0);
    // `rgba` holds a reference of its own in both cases, even where it is the same object as
    // `image`.
    g_object_unref(image);
    if (rgba == nullptr) return std::unexpected(Error::msg("read clipboard image: cannot convert it to RGBA"));
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* err = nullptr;
    const bool saved = gdk_pixbuf_save_to_buffer(rgba, &buffer, &size, "png", &err, nullptr);
    g_object_unref(rgba);
    if (!saved) return std::unexpected(failed("encode clipboard png: ", err, "failed"));
    // PNG data contains zero bytes, so the copy goes by size.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
  });
}

}  // namespace paperloom_lib::shell::gtk
