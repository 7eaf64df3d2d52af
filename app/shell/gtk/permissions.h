// What the pages of the application may ask of the desktop: desktop
// notifications for the application's own page, and nothing for any other.
#pragma once

#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

namespace paperloom_lib::shell::gtk {

// Whether a page at `url` may show desktop notifications: only the embedded
// front end under <scheme>://localhost.
bool grants_notifications(std::string_view url, std::string_view scheme);

// Tells the web processes of `ctx`, before any page asks, that the application's
// own origin may notify, so that its pages find the permission granted at load.
void seed_notification_permissions(WebKitWebContext* ctx, const std::string& scheme);

// Answers the view's permission requests: notifications for the application's
// own page are allowed, every other notification request is refused, and other
// kinds of request are left to WebKit (which refuses them).
void guard_permission_requests(WebKitWebView* view, const std::string& scheme);

}  // namespace paperloom_lib::shell::gtk
