/*
 * Uploads bytes or a file over HTTP with a bearer token, in one multipart request when they fit in
 * a chunk and otherwise as numbered chunks under a fresh upload id, followed by a completing
 * request. Chunks go out in order, since each carries its byte offset and the server answers 409
 * when its own count differs. Chunk sends retry dropped connections and 5xx answers; single and
 * completing requests are sent once. The token's destination is checked before each request that
 * carries it. The pause between attempts is a process-wide function behind a mutex, replaceable at
 * run time.
 */
#include "app/chunked_upload/chunked_upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/fs/guard.h"
#include "core/fs/scope.h"
#include "core/net/http.h"
#include "core/text/uuid.h"
#include "core/json/bounded.h"

namespace paperloom_lib::chunked_upload {

namespace net = paperloom_core::net;
using paperloom_core::Error;

namespace {

std::mutex wait_mu;
// Callers hold wait_mu while they use the returned reference, because set_wait may replace the
// function from another thread.
Wait& wait_cell() {
  static Wait w = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
  return w;
}

// Copies the function under the lock and calls it after release, so a sleeping upload blocks
// neither set_wait nor another upload's pause. An empty function means no pause.
void pause_for(int seconds) {
  Wait w;
  {
    std::lock_guard lock(wait_mu);
    w = wait_cell();
  }
  if (w) w(std::chrono::seconds(seconds));
}

std::string system_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// Changes only A to Z, whatever the locale; bytes of UTF-8 sequences pass through unchanged.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1));
}

// The 409 answer's "size": a non-negative integer written without fraction or exponent.
std::optional<std::uint64_t> held_size(const std::string& body) {
  auto j = paperloom_core::json::parse_outside_or_discarded<nlohmann::json>(body);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("size");
  // Accepts 150 but not -1, 150.0 or "150"; these count as an unknown size.
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

}  // namespace

// Hands back the previous function so that the caller can restore it later.
Wait set_wait(Wait wait) {
  std::lock_guard lock(wait_mu);
  Wait old = std::move(wait_cell());
  wait_cell() = std::move(wait);
  return old;
}

// Accepts https to any host, and plain http only to this computer. The scheme and host are
// compared without regard to case.
Status check_token_url(std::string_view url) {
  const std::string low = lower_ascii(url.substr(0, std::min<std::size_t>(url.size(), 8)));
  if (low.starts_with("https://")) return {};
  if (low.starts_with("http://")) {
    std::string_view rest = url.substr(7);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('@') == std::string_view::npos) {
      std::string host;
      // A bracketed IPv6 host holds colons itself, so it is cut after the "]": "[::1]:8080" gives
      // "[::1]". Without a "]", npos + 1 wraps to 0 and the empty host is refused.
      if (authority.starts_with("[")) {
        host = std::string(authority.substr(0, authority.find(']') + 1));
      } else {
        host = std::string(authority.substr(0, authority.find(':')));
      }
      host = lower_ascii(host);
      if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return {};
    }
  }
  return std::unexpected(Error::invalid("the sign-in is sent only over https (or to this computer): " +
                                        std::string(url.substr(0, url.find_first_of("?#")))));
}

std::vector<net::FormPart> file_form(std::string bytes) {
  std::vector<net::FormPart> parts;
  parts.push_back(net::FormPart{"file", std::move(bytes), std::nullopt, std::string("blob"),
                                std::string("application/octet-stream")});
  return parts;
}

// The id is drawn once per object, so all chunks and their retries address the same upload.
// Trailing slashes are dropped to leave exactly one before the id.
ChunkedUpload::ChunkedUpload(const net::Client& client, std::string token, std::string base_url)
    : client_(client), token_(std::move(token)), upload_id_(paperloom_core::text::new_uuid_v4()) {
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  chunk_url_ = base_url + "/" + upload_id_;
}

// Returns nothing on success and the failure text otherwise. At most three attempts are made, with
// pauses of 1 and then 2 seconds; other statuses, such as 4xx, end it at once.
std::optional<std::string> ChunkedUpload::send(std::uint64_t offset, const std::string& chunk) const {
  const std::string at = std::to_string(offset);
  if (auto ok = check_token_url(chunk_url_); !ok) return ok.error().display();
  for (int attempt = 1;; ++attempt) {
    net::Request req;
    req.method = "POST";
    req.url = chunk_url_ + "?offset=" + at;
    req.headers = {{"Authorization", "Bearer " + token_}, {"X-Upload-Chunk-Size", std::to_string(chunk.size())}};
    req.multipart = file_form(chunk);  // a fresh copy per attempt: the kept chunk is resent on retry
    auto r = client_.send(req);
    if (!r) {
      if (attempt >= 3) return "chunk at byte " + at + " failed: " + r.error().display();
      pause_for(attempt);
      continue;
    }
    if (r->ok()) return std::nullopt;
    // With offset 100 and a 50-byte chunk, a held size of 150 counts as success; 100 or 130 ends
    // the upload, as resending would not bring the two sides into step.
    if (r->status == 409) {
      const auto size = held_size(r->body);
      // The backend already holds exactly this chunk: an earlier attempt arrived and its reply was lost.
      if (size && *size == offset + chunk.size()) return std::nullopt;
      return "upload out of step at byte " + at + ": server has " +
             (size ? std::to_string(*size) + " bytes" : std::string("an unknown size"));
    }
    // On the third attempt a 5xx falls through to the final error, which carries its status and
    // body.
    if (r->status >= 500 && r->status <= 599 && attempt < 3) {
      pause_for(attempt);
      continue;
    }
    const std::string body = r->body_error ? std::string() : trim(r->body);
    return "chunk at byte " + at + " failed: HTTP " + std::to_string(r->status) + " " + body;
  }
}

// An HTTP error status is still a reply, with ok false; only a refused URL or a failed exchange
// becomes an error.
Result<UploadReply> send_for_reply(const net::Client& client, net::Request request, std::string_view token) {
  if (auto ok = check_token_url(request.url); !ok) return std::unexpected(ok.error());
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.headers.emplace_back("Accept", "application/json");
  auto r = client.send(request);
  if (!r) return std::unexpected(Error::http(r.error().display()));
  UploadReply out;
  out.ok = r->ok();
  out.status = r->status;
  if (!r->body_error) out.body = r->body;
  return out;
}

namespace {

Result<UploadReply> complete(const net::Client& client, const std::string& url, std::string_view token,
                             const ChunkedUpload& upload) {
  net::Request req;
  req.method = "POST";
  // Expects a url without a query of its own, since "?" is appended directly.
  req.url = url + "?upload=" + upload.upload_id();
  return send_for_reply(client, std::move(req), token);
}

}  // namespace

Result<UploadReply> upload_bytes(const net::Client& client, const std::string& url, std::string_view token,
                                 const std::string& payload) {
  if (auto ok = check_token_url(url); !ok) return std::unexpected(ok.error());
  // An empty payload also takes this path, so the chunk loop below always has something to send.
  if (payload.size() <= kChunkSize) {
    net::Request req;
    req.method = "POST";
    req.url = url;
    req.multipart = file_form(payload);
    return send_for_reply(client, std::move(req), token);
  }
  ChunkedUpload upload(client, std::string(token), url + "/chunks");
  for (std::size_t offset = 0; offset < payload.size();) {
    const std::size_t end = std::min(offset + kChunkSize, payload.size());
    if (auto err = upload.send(offset, payload.substr(offset, end - offset))) return std::unexpected(Error::msg(*err));
    offset = end;
  }
  return complete(client, url, token, upload);
}

namespace {

// The file's bytes from where the descriptor stands, `limit` at most; the
// read failure as "<shown>: <system text>".
Result<std::string> read_some(int fd, std::size_t limit, std::string_view shown) {
  // Reads until the buffer is full or the file ends, because one read may return less than asked.
  // A result shorter than `limit` therefore means end of file, which send_chunks relies on.
  std::string buffer(limit, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error::msg(std::string(shown) + ": " + system_text(errno)));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  buffer.resize(filled);
  return buffer;
}

// The file opened once inside the allowed places: what is sent is the file judged.
Result<paperloom_core::files::GuardedFile> open_for_upload(const std::filesystem::path& path, std::string_view shown) {
  auto file = paperloom_core::files::open_front_file(path);
  if (!file && file.error().kind() == paperloom_core::error::Kind::Io)
    return std::unexpected(Error::msg(std::string(shown) + ": " + system_text(file.error().io_code().value())));
  return file;
}

// Reads from the descriptor's current position but counts offsets from 0, so the descriptor must
// stand at the start. A file of exactly two chunks ends at the third, empty read; a shorter last
// chunk ends it without another read.
Status send_chunks(const ChunkedUpload& upload, int fd, std::string_view shown) {
  for (std::uint64_t offset = 0;;) {
    PL_ASSIGN_OR_RETURN(std::string chunk, read_some(fd, kChunkSize, shown));
    if (chunk.empty()) return {};
    if (auto err = upload.send(offset, chunk)) return std::unexpected(Error::msg(*err));
    offset += chunk.size();
    if (chunk.size() < kChunkSize) return {};
  }
}

}  // namespace

// Sends the chunks only; the completing request is left to the caller, who holds the upload id.
Status send_file_in_chunks(const ChunkedUpload& upload, const std::filesystem::path& path, std::string_view shown) {
  PL_ASSIGN_OR_RETURN(auto file, open_for_upload(path, shown));
  return send_chunks(upload, file.fd(), shown);
}

Result<UploadReply> upload_file(const net::Client& client, const std::string& url, std::string_view token,
                                const std::filesystem::path& path, std::string_view shown) {
  if (auto ok = check_token_url(url); !ok) return std::unexpected(ok.error());
  PL_ASSIGN_OR_RETURN(auto file, open_for_upload(path, shown));
  struct stat st {};
  // Asks the open descriptor, not the path, so the size belongs to the file that will be read even
  // if the path is replaced meanwhile.
  if (::fstat(file.fd(), &st) != 0) return std::unexpected(Error::msg(std::string(shown) + ": " + system_text(errno)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(Error::msg(std::string(shown) + ": " + system_text(EISDIR)));
  if (static_cast<std::uint64_t>(st.st_size) <= kChunkSize) {
    // One more byte than a chunk tells a file that grew past it since.
    PL_ASSIGN_OR_RETURN(std::string bytes, read_some(file.fd(), kChunkSize + 1, shown));
    if (bytes.size() <= kChunkSize) {
      net::Request req;
      req.method = "POST";
      req.url = url;
      req.multipart = file_form(std::move(bytes));
      return send_for_reply(client, std::move(req), token);
    }
    // The file outgrew one chunk after fstat, and the probe has moved the position; without the
    // rewind the chunks would lack the beginning.
    if (::lseek(file.fd(), 0, SEEK_SET) != 0) return std::unexpected(Error::msg(std::string(shown) + ": " + system_text(errno)));
  }
  ChunkedUpload upload(client, std::string(token), url + "/chunks");
  if (auto sent = send_chunks(upload, file.fd(), shown); !sent) return std::unexpected(sent.error());
  return complete(client, url, token, upload);
}

}  // namespace paperloom_lib::chunked_upload
