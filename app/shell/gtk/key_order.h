// Keys before clicks. A web view hands its key presses to the page one at a
// time, each only after the page has answered the one before, while pointer
// events travel on a queue of their own. On a busy page a click made just
// after typing overtakes the last keys, moves the focus, and those keys land
// in the field clicked. The view therefore counts the key presses it hands on
// and the key presses the page has seen, and holds a pointer event back until
// the page has seen every key pressed before it (for a short while at most).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

typedef struct _WebKitWebView WebKitWebView;

namespace paperloom_lib::shell::gtk {

// The counting and holding, free of the toolkit.
class PointerHold {
 public:
  using Clock = std::chrono::steady_clock;
  using Deliver = std::function<void()>;

  explicit PointerHold(Clock::duration limit) : limit_(limit) {}

  // A key press handed to the page.
  void key_sent() { ++sent_; }
  // A key press that came back to the view unhandled (its second pass, on its
  // way to the window): it was counted as sent once already.
  void key_returned() {
    if (sent_ > seen_) --sent_;
  }
  // The page saw a key press. More than were sent never count, so that keys of
  // the page's own making do not make later keys look seen.
  void key_seen() {
    if (seen_ < sent_) ++seen_;
  }

  // Whether a pointer event arriving now has to wait: a button press while
  // keys are still on their way (a press is what moves the focus), or any
  // event while earlier ones wait (a later one never overtakes them).
  bool must_hold(bool press) const { return !held_.empty() || (press && seen_ < sent_); }
  // Holds a pointer event behind the keys sent so far.
  void hold(Deliver deliver, Clock::time_point now) { held_.push_back({sent_, now + limit_, std::move(deliver)}); }

  // The held events that may go now, oldest first: those whose keys the page
  // has seen, and those that waited their limit (their keys are then taken as
  // seen, so that a key the page never reports holds back no later click).
  std::vector<Deliver> take_due(Clock::time_point now);
  // Everything held, oldest first, with the counts started afresh (a new page).
  std::vector<Deliver> take_all();
  // When the oldest held event's limit runs out.
  std::optional<Clock::time_point> next_deadline() const;

  std::uint64_t expired() const { return expired_; }

 private:
  struct Held {
    std::uint64_t keys_before;
    Clock::time_point deadline;
    Deliver deliver;
  };
  Clock::duration limit_;
  std::uint64_t sent_ = 0, seen_ = 0, expired_ = 0;
  std::deque<Held> held_;
};

// How long a pointer event waits at most for the keys before it: longer than
// keys lag behind on a loaded machine (a few tenths of a second), short enough
// that a key the page never reports (its process gone) costs one late click.
inline constexpr std::chrono::milliseconds kPointerHoldLimit{1000};

// Keeps the view's clicks behind its keys for the view's lifetime. Adds the
// key reporter to the view's content manager (before its first page loads).
void keep_clicks_behind_keys(WebKitWebView* view);

}  // namespace paperloom_lib::shell::gtk
