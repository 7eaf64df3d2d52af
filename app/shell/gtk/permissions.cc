/*
 * Grants desktop notifications to the application's own pages by two routes that share one rule
 * about origin. The first route answers a signal of the web context with a list of allowed
 * origins, so a page can find the permission granted at load. The second answers each request a
 * view raises, judging it by the address the view shows at that moment. Both handlers read the
 * scheme from a heap copy tied to the life of the object they are connected to.
 */
#include "app/shell/gtk/permissions.h"

#include <optional>

#include "app/shell/gtk/gtk_shell.h"
#include "core/log.h"

namespace paperloom_lib::shell::gtk {

namespace {

constexpr const char* kPermissionLog = "paperloom_lib::shell";

// Owned by the object the signal is connected to.
struct SchemeData {
  std::string scheme;
};

// The returned pointer stays owned by `obj`, which deletes it when finalised. Setting the same key
// again would delete it too, under a handler still using it, so each object is set up once.
SchemeData* attach_scheme(GObject* obj, const char* key, const std::string& scheme) {
  auto* data = new SchemeData{scheme};
  g_object_set_data_full(obj, key, data, +[](gpointer p) { delete static_cast<SchemeData*>(p); });
  return data;
}

}  // namespace

bool grants_notifications(std::string_view url, std::string_view scheme) {
  return is_own_origin(url, scheme, std::nullopt);
}

void seed_notification_permissions(WebKitWebContext* ctx, const std::string& scheme) {
  auto* data = attach_scheme(G_OBJECT(ctx), "paperloom-notification-scheme", scheme);
  g_signal_connect(ctx, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* c, gpointer p) {
                     const auto* d = static_cast<SchemeData*>(p);
                     const std::string own = d->scheme + "://localhost/";
                     WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(own.c_str());
                     GList* allowed = g_list_append(nullptr, origin);
                     webkit_web_context_initialize_notification_permissions(c, allowed, nullptr);
                     // Frees only the list's links; the origin's reference is dropped separately
                     // below.
                     g_list_free(allowed);
                     webkit_security_origin_unref(origin);
                   }),
                   data);
}

void guard_permission_requests(WebKitWebView* view, const std::string& scheme) {
  auto* data = attach_scheme(G_OBJECT(view), "paperloom-permission-scheme", scheme);
  g_signal_connect(view, "permission-request",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitPermissionRequest* request, gpointer p) -> gboolean {
                     // FALSE passes the request on to WebKit's default handling, while the TRUE
                     // below ends it here.
                     if (!WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return FALSE;
                     const auto* d = static_cast<SchemeData*>(p);
                     const char* uri = webkit_web_view_get_uri(v);
                     // A view that has loaded nothing has a null address: it is tested first, and
                     // the request is refused.
                     if (uri && grants_notifications(uri, d->scheme)) {
                       webkit_permission_request_allow(request);
                     } else {
                       paperloom_core::log::info(kPermissionLog, "notification permission refused",
                                                 {{"page", uri ? uri : ""}});
                       webkit_permission_request_deny(request);
                     }
                     return TRUE;
                   }),
                   data);
}

}  // namespace paperloom_lib::shell::gtk
