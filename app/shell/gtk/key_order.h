// Input in the order it was given. A web view hands its input to the page on
// queues of its own: key presses and releases one at a time, each after the
// page answered the one before; pointer events on a second queue, wheel events
// on a third. On a busy page a click made just after typing overtakes the last
// keys, moves the focus, and those keys land in the field clicked; keys typed
// after the click can overtake it in turn.
//
// The view therefore keeps one queue of the events it forwards (keys, buttons,
// moves, wheel). An event goes on to the engine only when it cannot overtake
// one before it: when every earlier event of another of the engine's queues
// has already reached the page's process (there events are taken strictly in
// the order they arrive). Otherwise it waits, and everything after it waits
// behind it, keys included. What reached the page's process is learnt by
// sequence: the view asks the page's process for a trivial answer, which
// comes back once that process has taken everything sent before the request.
// That needs nothing from the page itself (no listener, no frame, no script
// world of its own), so it holds for every source of input.
//
// The view asks only when the answer can tell it something: when an event
// lies behind another of its queue in the engine, whose answer lets it on to
// the page's process. An event with nothing behind it blocks no other queue
// (it is on its way already), so nobody asks about it until one comes behind
// it; one request covers every event sent before it, of every queue.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>

typedef struct _WebKitWebView WebKitWebView;

namespace paperloom_lib::shell::gtk {

// The engine's own queues.
enum class InputLane : std::uint8_t { Keys, Pointer, Wheel };

// The ordering, free of the toolkit.
class InputOrder {
 public:
  using Clock = std::chrono::steady_clock;
  using Deliver = std::function<void()>;
  // Asks the page's process for the answer of sequence number `seq`; the
  // caller reports it with `answered(seq)`.
  using Ask = std::function<void(std::uint64_t seq)>;

  explicit InputOrder(Ask ask) : ask_(std::move(ask)) {}

  // An event arriving from the desktop. True: it goes on now (the caller lets
  // it through, then calls `handed`). False: it waits; `deliver` hands it on
  // later, in order, and the caller calls `handed` when it has.
  bool arrive(InputLane lane, Deliver deliver, Clock::time_point now);
  // The event just let through or delivered has been given to the engine.
  void handed(InputLane lane, Clock::time_point now);
  // The page's process answered `seq`: everything sent before it was taken.
  void answered(std::uint64_t seq, Clock::time_point now);

  // Everything waiting goes now, in order, and nothing waits from here on
  // (a dialog of the engine's own takes the input while the page is stopped).
  void open();
  // Waiting resumes.
  void close() { open_ = false; }
  bool is_open() const { return open_; }
  // Forget what is on its way (a new page, the view gone); what waits goes first.
  void reset();

  // Since when the oldest request still unanswered was made.
  std::optional<Clock::time_point> waiting_since() const;
  std::size_t held() const { return queue_.size(); }

 private:
  struct Out {
    InputLane lane;
    bool sent;            // reached the page's process (not behind another in the engine's queue)
    std::uint64_t after;  // once sent: the first request whose answer shows it taken
  };
  bool may_hand(InputLane lane) const;
  void ask_if_needed(Clock::time_point now);
  void pump();

  Ask ask_;
  std::deque<Out> out_;
  std::deque<std::pair<InputLane, Deliver>> queue_;
  std::deque<std::pair<std::uint64_t, Clock::time_point>> asked_;  // unanswered requests, in order
  std::uint64_t next_seq_ = 1;
  bool open_ = false;
  bool pumping_ = false;
};

// How long the page may leave input unanswered before the shell says so in
// its log. Input still waits in order: a limit never lets an event overtake.
inline constexpr std::chrono::milliseconds kInputAnswerLimit{1000};

// Keeps the view's input in the order given, for the view's lifetime.
void keep_input_in_order(WebKitWebView* view);

}  // namespace paperloom_lib::shell::gtk
