/*
 * Turns a widget link into a parked route and a nudge to a window. The link is split into host,
 * path and query, its parameters are decoded, and the route goes into the inbox under the label of
 * the focused window. Only then is a window raised and sent an event without the route in it, so
 * the page has to come back and take the route from the inbox. The inbox holds a single slot,
 * guarded by its own locks.
 */
#include "app/widgets/router.h"

#include "app/shell/assets.h"
#include "app/windows/windows.h"
#include "app/shell/host.h"
#include "core/log.h"

namespace paperloom_lib::widgets {

constexpr std::string_view kTarget = "paperloom_lib::widgets";

// Both locks are held until the slot is filled, so sequence numbers enter the slot in the order
// they were given out: a slower caller with number 4 can't overwrite the route numbered 5. Keep
// the order counter, then slot; taking a route needs the slot lock alone.
std::uint64_t WidgetRouteInbox::park(std::string route, std::optional<std::string> id, std::optional<std::string> path,
                                     std::optional<std::string> target) {
  std::lock_guard counter(counter_mu_);
  std::lock_guard slot(slot_mu_);
  const std::uint64_t seq = ++counter_;
  // The clock is read under the lock, and this time is what the route's age is later measured
  // from.
  slot_ = Parked{{std::move(route), std::move(id), std::move(path), seq}, std::move(target), clock_->now()};
  return seq;
}

// Allocated once and never deleted, so no destructor at exit can pull it away from a thread still
// using it.
WidgetRouteInbox& inbox() {
  static WidgetRouteInbox* box = new WidgetRouteInbox();  // lives until the process ends
  return *box;
}

namespace {

struct LinkParts {
  std::string host, path, query;
};

LinkParts split_link(std::string_view url) {
  LinkParts out;
  auto colon = url.find(':');
  std::string_view rest = colon == std::string_view::npos ? url : url.substr(colon + 1);
  // The fragment goes first, because a '?' behind the '#' belongs to the fragment and must not
  // start a query.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // Without "//" there is no host and the whole rest is the path, as in
  // "paperloom:widget?route=x".
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Drops user info up to the last '@', then a port: "u@Widget:80" becomes "widget" once
    // lowercased below.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    authority = authority.substr(0, authority.find(':'));
    for (char c : authority) out.host.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  out.path = std::string(rest);
  return out;
}

// Pluses turn into spaces before the percent-decoding, so that an encoded plus survives: "a+b%2B"
// gives "a b+". The other order would lose it.
std::string form_decode(std::string_view s) {
  std::string plus(s);
  for (auto& c : plus)
    if (c == '+') c = ' ';
  return shell::percent_decode_lossy(plus);
}

}  // namespace

// The result says whether the link was a widget link, not whether a route was parked: one without
// a usable route is logged, consumed and leaves the inbox as it was.
bool handle_widget_deep_link(const AppHandle& app, std::string_view url, WidgetRouteInbox& box) {
  const auto parts = split_link(url);
  std::string_view bare = parts.path;
  while (bare.starts_with("/")) bare.remove_prefix(1);
  while (bare.ends_with("/")) bare.remove_suffix(1);
  if (parts.host != "widget" && bare != "widget") return false;

  std::optional<std::string> route, id, path;
  std::string_view q = parts.query;
  // Each round cuts off one piece up to '&'. Empty pieces, as from "&&", are skipped, and the last
  // piece empties q and ends the loop.
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an encoded '&' or '=' stays part of its value. A piece
    // without '=' is a key with an empty value.
    auto eq = piece.find('=');
    std::string key = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // A repeated key overwrites the earlier value; unknown keys are ignored.
    if (key == "route") route = std::move(value);
    else if (key == "id") id = std::move(value);
    else if (key == "path") path = std::move(value);
  }
  if (!route || route->empty()) {
    paperloom_core::log::warn(kTarget, "widget deep link: missing route= parameter", {{"link", std::string(url)}});
    return true;
  }
  // Read before any window is raised below, as raising one may move the focus and with it the
  // target.
  const auto target = focused_window_label(app);
  paperloom_core::log::debug(kTarget, "widget deep link: parked for the renderer",
                             {{"route", *route}, {"target", target.value_or("")}});
  // Parked before the event goes out, so a page that answers at once already finds its route. The
  // log line above still needs the strings that are moved away here.
  box.park(std::move(*route), std::move(id), std::move(path), target);
  if (app.host) {
    if (auto w = app.host->window(target.value_or("main"))) {
      (void)w->show();
      (void)w->unminimize();
      (void)w->set_focus();
    }
    // With no focused window "main" is raised but no event is sent; the route then has no target,
    // and whichever window asks first gets it.
    if (target) (void)app.host->emit_to(*target, "widget:route-pending", shell::Json(nullptr));
  }
  return true;
}

}  // namespace paperloom_lib::widgets
