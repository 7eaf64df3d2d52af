// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
// How the providers that talk HTTP to a language-model service send a chat
// request and read its answer: a fresh client per request, the texts of network
// failures, a failed answer turned into a ChatError, and the readers that split a
// streamed answer (server-sent events, JSON lines) as its pieces arrive.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/assistant/chat/turn.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::ai_chat {

struct ChatHttpSettings {
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  // A service that sends nothing for this long has gone away; tests shorten it.
  std::chrono::milliseconds stall_limit = std::chrono::minutes(5);
};
ChatHttpSettings& chat_http_settings();

// A client made for one request: a 15-second limit on connecting, none on the answer.
paperloom_core::net::Client chat_client();

// The failure of an answer whose status is not a success: the service's own
// message when its body carries one (with OpenRouter's upstream provider), else
// the first line of the body.
ChatError http_error(std::uint16_t status, std::string_view body);

// Why a key must not go to this address: plain http reaches only this computer,
// since anyone on the way could read the key. Nothing when it may go.
std::optional<std::string> key_transport_refusal(std::string_view url);

// The first `n` characters of a UTF-8 text, never cutting one in half.
std::string first_chars(std::string_view text, std::size_t n);
// All trailing "/" removed.
std::string_view strip_trailing_slashes(std::string_view url);
std::string trimmed(std::string_view text);

// Decodes a body that arrives in pieces: bytes of a character that continues in
// the next piece wait for it; invalid sequences become U+FFFD.
class Utf8Stream {
 public:
  std::string feed(std::string_view piece);
  std::string finish();

 private:
  std::string pending_;
};

// What a provider's event parser makes of one server-sent event.
struct SseStep {
  bool done = false;
  std::vector<ChatEvent> events;
};
using SseParser = std::function<std::expected<SseStep, ChatError>(std::string_view data)>;

// Splits server-sent events out of the pieces of a body and hands each event's
// data to the parser; the parser's events are sent on the channel at once.
// The longest line (and SSE event) of a streamed answer that is read; past it
// the turn ends with a notice instead of keeping the line whole.
inline constexpr std::size_t kMaxStreamLine = std::size_t{16} << 20;

class SseReader {
 public:
  SseReader(const TurnIo& io, SseParser parser) : io_(io), parser_(std::move(parser)) {}
  // Nothing while the answer goes on; the outcome once it ended (done or failed).
  std::optional<ChatOutcome> feed(std::string_view piece);
  // The body ended: an event still open is parsed, a last line without a break is dropped.
  ChatOutcome finish();

 private:
  std::optional<ChatOutcome> dispatch(std::string_view data);
  const TurnIo& io_;
  SseParser parser_;
  Utf8Stream utf8_;
  std::string lines_;
  std::string data_;
  bool has_data_ = false;
};

// Hands each line of a body (without its line feed) to `line`, which returns the
// outcome when the answer is over.
class LineReader {
 public:
  using Handler = std::function<std::optional<ChatOutcome>(std::string_view line)>;
  explicit LineReader(Handler line) : line_(std::move(line)) {}
  std::optional<ChatOutcome> feed(std::string_view piece);
  // The body ended: what is left is one last line.
  ChatOutcome finish();

 private:
  Handler line_;
  Utf8Stream utf8_;
  std::string buffer_;
};

struct ChatPost {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool carries_key = false;  // refused over plain http to another computer
  // Told the answer's status once its head is in, before any of its body.
  std::function<void(std::uint16_t)> on_status;
};

// The common steps: send, judge the status, then stream a 2xx body through
// `on_piece` (the outcome when the answer is over) and `on_end`. The cancel flag
// is looked at while connecting, while waiting and with every piece.
ChatOutcome post_chat(const TurnIo& io, const ChatPost& post,
                      const std::function<std::optional<ChatOutcome>(std::string_view)>& on_piece,
                      const std::function<ChatOutcome()>& on_end);

// One event's or line's JSON; the reader's message (with its position) only
// when it does not parse, which keeps the common case on the quick parser.
std::expected<Json, std::string> parse_event_json(std::string_view text);

// "Invalid SSE JSON: ..." for an event whose data does not parse.
ChatError invalid_sse_json(std::string_view reader_message);

}  // namespace paperloom_lib::commands::ai_chat
