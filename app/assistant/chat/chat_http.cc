// Namespace paperloom_lib::commands::ai_chat, the path its callers name; it lives in app/assistant/chat/.
#include "app/assistant/chat/chat_http.h"

#include <fmt/format.h>

#include "app/assistant/mcp_client/http.h"
#include "core/json/bounded.h"
#include "core/json/read.h"
#include "core/text/utf8.h"

namespace paperloom_lib::commands::ai_chat {

namespace net = paperloom_core::net;

// Sends a chat request and turns the body that comes back into one ChatOutcome, with small text
// helpers beside it. post_chat drives the exchange: each piece goes to the caller's on_piece, such
// as SseReader::feed or LineReader::feed, which decodes it through a Utf8Stream, cuts it into
// lines and stops the transfer by returning an outcome. If the body ends first, the reader's
// finish reports a cut-off answer unless the last data settles the outcome. The settings are one
// process-wide object read anew for each request, so a change affects later requests.
ChatHttpSettings& chat_http_settings() {
  static ChatHttpSettings s;
  return s;
}

net::Client chat_client() {
  net::ClientOptions o;
  o.connect_timeout = chat_http_settings().connect_timeout;
  // Zero sets no total limit, since a long answer may stream for minutes; silence is bounded by
  // the stall_limit that post_chat sets.
  o.timeout = std::chrono::milliseconds(0);
  return net::Client(std::move(o));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte tells the character's length; a stray continuation byte counts as one
    // character. With n = 2, "né!" advances 1 and then 2 bytes and returns "né".
    std::size_t len = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    i += len;
    ++count;
  }
  // A text that ends inside a character can push i past the end, hence the min.
  return std::string(text.substr(0, std::min(i, text.size())));
}

// The result is a view into the caller's text and lives no longer than it.
std::string_view strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string trimmed(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

ChatError http_error(std::uint16_t status, std::string_view body) {
  std::string_view first = body.substr(0, body.find('\n'));
  // Only a first line shorter than the body was ended by a line feed, so only then is the carriage
  // return part of the line break.
  if (first.size() < body.size() && first.ends_with('\r')) first.remove_suffix(1);
  const std::string snippet = first_chars(first, 400);
  std::string message = fmt::format("HTTP {} - {}", status, snippet);
  const Json parsed = paperloom_core::json::parse_outside_or_discarded<Json>(body);
  if (!parsed.is_discarded()) {
    // Accepts both {"error":{"message":"Overloaded"}} and a bare {"message":"Overloaded"}; with
    // status 529 either gives "HTTP 529 - Overloaded". Any other shape keeps the first-line
    // snippet.
    const Json& err = parsed.is_object() && parsed.contains("error") ? parsed["error"] : parsed;
    if (err.is_object() && err.contains("message") && err["message"].is_string() &&
        !err["message"].get_ref<const std::string&>().empty()) {
      message = fmt::format("HTTP {} - {}", status, err["message"].get_ref<const std::string&>());
      if (err.contains("metadata") && err["metadata"].is_object()) {
        const Json& meta = err["metadata"];
        if (meta.contains("provider_name") && meta["provider_name"].is_string()) {
          message += " (via " + meta["provider_name"].get<std::string>() + ")";
        }
        if (meta.contains("raw") && meta["raw"].is_string()) {
          message += ": " + first_chars(meta["raw"].get_ref<const std::string&>(), 200);
        }
      }
    }
  }
  // Cleaned after the shortening, because the service's bytes may be invalid UTF-8 or end inside a
  // character.
  return ChatError{paperloom_core::text::to_valid_utf8(message), paperloom_core::text::to_valid_utf8(first_chars(body, 2000)),
                   status};
}

std::optional<std::string> key_transport_refusal(std::string_view url) {
  std::string scheme(url.substr(0, std::min<std::size_t>(url.size(), 7)));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://" || mcp_client::url_is_loopback(url)) return std::nullopt;
  return std::string(
      "This address would send the API key unencrypted over the network. Use an https:// address, "
      "or a server on this computer.");
}

std::string Utf8Stream::feed(std::string_view piece) {
  // Quick path: with nothing held back and a valid piece, no bytes need to wait.
  if (pending_.empty() && paperloom_core::text::is_valid_utf8(piece)) return std::string(piece);
  pending_.append(piece);
  // Hold back the start of a character whose remaining bytes are still to come.
  std::size_t keep = 0;
  // An unfinished character has at most 3 bytes. If a piece ends in E2 82, the start of the
  // three-byte "€", the loop passes 82, finds E2 at back = 2 and keeps 2 bytes; the next piece's
  // AC completes it.
  for (std::size_t back = 1; back <= 3 && back <= pending_.size(); ++back) {
    const auto c = static_cast<unsigned char>(pending_[pending_.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t len = c >= 0xF0 && c < 0xF8 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len > back) keep = back;
    break;
  }
  // Built before the erase, since the view points into pending_.
  std::string out = paperloom_core::text::to_valid_utf8(std::string_view(pending_).substr(0, pending_.size() - keep));
  pending_.erase(0, pending_.size() - keep);
  return out;
}

std::string Utf8Stream::finish() {
  std::string out = paperloom_core::text::to_valid_utf8(pending_);
  pending_.clear();
  return out;
}

std::expected<Json, std::string> parse_event_json(std::string_view text) {
  auto v = paperloom_core::json::parse_outside<Json>(text);
  if (v) return std::move(*v);
  // The typed reader's message carries the position; it refuses the same texts.
  auto slow = paperloom_core::json::parse_value(text);
  // If the second reader accepts the text after all, the first one's error still stands, so a
  // failed parse never turns into success.
  if (slow) return std::unexpected(v.error());
  return std::unexpected(slow.error().display());
}

ChatError invalid_sse_json(std::string_view reader_message) {
  return ChatError::msg("Invalid SSE JSON: " + std::string(reader_message));
}

std::optional<ChatOutcome> SseReader::dispatch(std::string_view data) {
  auto step = parser_(data);
  if (!step) return ChatOutcome(std::unexpected(std::move(step.error())));
  // Events go out before done is checked, so those in the final step are not lost.
  for (auto& e : step->events) io_.emit(std::move(e));
  if (step->done) return ChatOutcome();
  return std::nullopt;
}

// A stream that stops without the provider's end marker lost the rest of the
// answer (a dropped connection, a proxy's time limit): what came is kept and
// shown, but the turn is not complete.
static ChatError cut_off() {
  return ChatError::msg("The answer was cut off: the connection ended before the provider finished it.");
}

static ChatError line_too_long() {
  return ChatError::msg(fmt::format("The answer sent a line longer than {} MiB; the rest was not read.",
                                    kMaxStreamLine >> 20));
}

std::optional<ChatOutcome> SseReader::feed(std::string_view piece) {
  // What is kept holds no line feed (every line before it was handed on), so
  // only the new chunk is searched: a line that never ends costs its length once.
  const std::size_t searched = lines_.size();
  lines_ += utf8_.feed(piece);
  std::size_t start = 0;
  for (std::size_t nl = lines_.find('\n', searched); nl != std::string::npos; nl = lines_.find('\n', start)) {
    std::string_view line(lines_.data() + start, nl - start);
    start = nl + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line closes an event; without data, as between keep-alive comments, nothing is
    // dispatched.
    if (line.empty()) {
      if (has_data_) {
        std::string data = std::move(data_);
        data_.clear();
        has_data_ = false;
        if (auto end = dispatch(data)) return end;
      }
    } else if (line.starts_with("data:")) {
      // Other fields, such as "event:", are skipped, so the parser sees only the data.
      std::string_view value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      // Several data lines make one event: "data: a" and "data: b" give "a\nb". has_data_ also
      // lets an empty "data:" line count as data.
      if (has_data_) data_ += '\n';
      data_ += value;
      has_data_ = true;
      // Many short data lines can add up without any line being too long, so the event has its own
      // check.
      if (data_.size() > kMaxStreamLine) return ChatOutcome(std::unexpected(line_too_long()));
    }
  }
  // Erased once after the loop, so a piece with many lines moves the rest only once.
  lines_.erase(0, start);
  if (lines_.size() > kMaxStreamLine) return ChatOutcome(std::unexpected(line_too_long()));
  return std::nullopt;
}

ChatOutcome SseReader::finish() {
  lines_ += utf8_.finish();
  if (has_data_) {
    has_data_ = false;
    // Even if this last event is parsed and its events are sent, the answer counts as cut off
    // unless the step is done or fails.
    if (auto end = dispatch(data_)) return *end;
  }
  return std::unexpected(cut_off());
}

std::optional<ChatOutcome> LineReader::feed(std::string_view piece) {
  const std::size_t searched = buffer_.size();  // as in SseReader::feed
  buffer_ += utf8_.feed(piece);
  std::size_t start = 0;
  for (std::size_t nl = buffer_.find('\n', searched); nl != std::string::npos; nl = buffer_.find('\n', start)) {
    std::string_view line(buffer_.data() + start, nl - start);
    start = nl + 1;
    // Unlike SseReader, this passes on blank lines and a trailing carriage return. The view points
    // into buffer_ and is valid only during the call.
    if (auto end = line_(line)) return end;
  }
  buffer_.erase(0, start);
  if (buffer_.size() > kMaxStreamLine) return ChatOutcome(std::unexpected(line_too_long()));
  return std::nullopt;
}

ChatOutcome LineReader::finish() {
  buffer_ += utf8_.finish();
  if (!buffer_.empty()) {
    if (auto end = line_(buffer_)) return *end;
  }
  return std::unexpected(cut_off());
}

ChatOutcome post_chat(const TurnIo& io, const ChatPost& post,
                      const std::function<std::optional<ChatOutcome>(std::string_view)>& on_piece,
                      const std::function<ChatOutcome()>& on_end) {
  // Checked before a client is made, so a refused key never leaves the process.
  if (post.carries_key) {
    if (auto refused = key_transport_refusal(post.url)) return std::unexpected(ChatError::msg(*refused));
  }
  const net::Client client = chat_client();
  net::Request req;
  req.method = "POST";
  req.url = post.url;
  req.headers = post.headers;
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = post.body;
  req.stall_limit = chat_http_settings().stall_limit;
  req.cancelled = [&io] { return io.cancelled(); };
  if (post.on_status) {
    req.on_head = [&post](const net::Response& head) { post.on_status(static_cast<std::uint16_t>(head.status)); };
  }
  std::optional<ChatOutcome> ended;
  // Returning false stops the transfer; ended then holds the reason.
  req.on_body = [&](std::string_view piece, std::optional<std::uint64_t>) {
    if (io.cancelled()) {
      ended = std::unexpected(ChatError::cancelled());
      return false;
    }
    if (piece.empty()) return true;
    ended = on_piece(piece);
    return !ended.has_value();
  };
  auto sent = client.send(req);
  // Looked at before sent, because stopping the body early may itself show up as a send error. The
  // cancel test comes next for the same reason, ahead of "Request failed".
  if (ended) return std::move(*ended);
  if (io.cancelled()) return std::unexpected(ChatError::cancelled());
  if (!sent) return std::unexpected(ChatError::msg("Request failed: " + sent.error().display()));
  if (!sent->ok()) {
    // A body that broke off is not quoted; the message then carries just the status.
    const std::string body = sent->body_error ? std::string() : sent->body;
    return std::unexpected(http_error(static_cast<std::uint16_t>(sent->status), body));
  }
  // Must come before on_end, which would report a cut-off answer and lose the network's own error
  // text.
  if (sent->body_error) return std::unexpected(ChatError::msg("Stream error: " + *sent->body_error));
  return on_end();
}

}  // namespace paperloom_lib::commands::ai_chat
