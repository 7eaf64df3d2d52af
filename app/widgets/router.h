// Widget links ("paperloom://widget?route=paper&id=P1"): a link parks one route
// for the window that had the focus, brings that window forward and tells it;
// the window's page then takes the route once. A route older than 120 seconds is
// dropped when someone asks for it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "app/workspace/clock.h"

namespace paperloom_lib::widgets {

struct WidgetRouteDto {
  std::string route;
  std::optional<std::string> id;
  std::optional<std::string> path;
  std::uint64_t seq = 0;
};

class WidgetRouteInbox {
 public:
  explicit WidgetRouteInbox(std::shared_ptr<workspace::Clock> clock = std::make_shared<workspace::SteadyClock>())
      : clock_(std::move(clock)) {}
  // Parks a route (replacing any earlier one) and gives its sequence number.
  std::uint64_t park(std::string route, std::optional<std::string> id, std::optional<std::string> path,
                     std::optional<std::string> target);
  // The route for a window of `caller`; `target_open` tells whether a window of
  // the parked route's target label is still open.
  template <class IsOpen>
  std::optional<WidgetRouteDto> take(const std::string& caller, IsOpen target_open) {
    std::lock_guard g(slot_mu_);
    if (!slot_) return std::nullopt;
    const auto now = clock_->now();
    if (slot_->parked <= now && now - slot_->parked > std::chrono::seconds(120)) {
      slot_.reset();
      return std::nullopt;
    }
    if (slot_->target && *slot_->target != caller && target_open(*slot_->target)) return std::nullopt;
    auto out = std::move(slot_->route);
    slot_.reset();
    return out;
  }

 private:
  struct Parked {
    WidgetRouteDto route;
    std::optional<std::string> target;
    workspace::Clock::time_point parked;
  };
  std::shared_ptr<workspace::Clock> clock_;
  std::mutex counter_mu_;  // taken before slot_mu_
  std::uint64_t counter_ = 0;
  std::mutex slot_mu_;
  std::optional<Parked> slot_;
};

WidgetRouteInbox& inbox();

// True when `url` is a widget link (it is consumed then).
bool handle_widget_deep_link(const AppHandle& app, std::string_view url, WidgetRouteInbox& box = inbox());

}  // namespace paperloom_lib::widgets
