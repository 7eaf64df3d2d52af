// Namespace paperloom_lib::commands::local_models, the path its callers name; it lives in app/voice/.
#include "app/voice/local_models.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::local_models {

namespace fs = std::filesystem;
namespace net = paperloom_core::net;

namespace {

constexpr std::string_view kTarget = "local_models";
// A progress message goes out once at least this many bytes have arrived since the last one, so a
// large file does not put a message on the channel for each chunk.
constexpr std::uint64_t kProgressStep = 2'000'000;

// Process-wide, and atomic because set_stall_limit may be called while a download on another
// thread reads it.
std::atomic<std::int64_t> g_stall_ms{60'000};

// The downloads in flight: cancel flags by key, and the destinations being
// written (two downloads of one file would share its part file).
struct Running {
  // Guards both containers. It is held for lookups and edits but not during a transfer, so
  // cancel() can get in while a download runs.
  std::mutex mu;
  // The transparent std::less<> lets a string_view id be looked up without building a string.
  std::map<std::string, std::shared_ptr<std::atomic<bool>>, std::less<>> cancels;
  std::set<fs::path> destinations;
};
// Allocated once and deliberately not destroyed, so a download thread still running at process
// exit does not meet a destroyed mutex.
Running& running() {
  static auto* r = new Running;
  return *r;
}

std::string sys_error(int err) { return std::error_code(err, std::generic_category()).message(); }

// Writes two lower-case digits per byte, high half first: 0xAF gives "af". The digest comparison
// in do_download relies on the lower case.
std::string hex(const unsigned char* bytes, unsigned int n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Explicit ASCII ranges keep the answer independent of the locale. A slash is not among them, so
// an "a/b/c" repository fails on its second part, "b/c".
bool hub_segment(std::string_view s) {
  if (s.empty() || s.find("..") != std::string_view::npos) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
  });
}

// `head` holds up to eight bytes and may be shorter when the body was, hence the length checks
// before the bytes are looked at.
bool has_magic(ModelFormat format, std::string_view head) {
  switch (format) {
    case ModelFormat::Any:
      return true;
    case ModelFormat::Ggml:
      // whisper.cpp writes the magic 0x67676d6c as a little-endian word ("lmgg").
      return head.size() >= 4 && (head.substr(0, 4) == "lmgg" || head.substr(0, 4) == "ggml");
    case ModelFormat::Onnx:
      // A ModelProto opens with its ir_version: field 1 as a varint.
      return !head.empty() && head[0] == '\x08';
  }
  return false;
}

// Any needs no name here: has_magic accepts it, so the message that uses this text is not reached.
std::string_view format_name(ModelFormat format) { return format == ModelFormat::Ggml ? "ggml" : "ONNX"; }

// The result is dropped: a progress message has no say in whether the download goes on.
void send(Channel& channel, Json message) { (void)channel.send(message); }

// A null total tells the receiver that the length is unknown, which is different from a length of
// zero.
Json progress(std::uint64_t received, std::optional<std::uint64_t> total) {
  Json m = Json::object();
  m["type"] = "progress";
  m["received"] = received;
  m["total"] = total ? Json(*total) : Json(nullptr);
  return m;
}

Json done(std::string_view file, std::uint64_t size) {
  Json m = Json::object();
  m["type"] = "done";
  m["file"] = std::string(file);
  m["sizeBytes"] = size;
  return m;
}

// The part file, closed (and, when asked, removed) on every way out.
struct PartFile {
  fs::path path;
  int fd = -1;
  ~PartFile() { close(); }
  // Resetting fd makes a second call harmless. The destructor runs after an explicit close, and by
  // then the old number may belong to another open file.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  void remove() {
    close();
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// On success this ends the channel itself with "done". On failure it only returns the text, and
// run_url_download sends the "error" message, so the channel is ended once either way.
Outcome do_download(const fs::path& folder, const UrlDownloadSpec& dl, Channel& channel,
                    const std::atomic<bool>& cancel) {
  // Repeated here although run_download has checked the name, because run_url_download can also be
  // called directly.
  if (auto ok = safe_filename(dl.file); !ok) return ok;
  const fs::path dest = folder / std::string(dl.file);
  std::error_code ec;
  // A regular file already at the destination counts as installed: the call answers "done" with
  // its size and makes no request.
  if (fs::is_regular_file(dest, ec)) {
    const auto size = fs::file_size(dest, ec);
    (void)channel.end(done(dl.file, ec ? 0 : size));
    return {};
  }

  const net::Client client{net::ClientOptions{.user_agent = "Orvanta",
                                              .timeout = std::chrono::milliseconds(0),
                                              .connect_timeout = std::chrono::seconds(20)}};
  // A null md means that no digest was asked for. Both on_body and the final check test for it.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(nullptr, &EVP_MD_CTX_free);
  if (dl.sha256) {
    md.reset(EVP_MD_CTX_new());
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  }

  // The operator adds to the name without a separator: "model.onnx" becomes "model.onnx.part".
  // Staying in the same folder lets the final rename replace a name instead of copying data.
  PartFile part{fs::path(dest) += ".part"};
  std::optional<std::string> create_error, write_error;
  std::optional<std::uint64_t> total;
  std::uint64_t received = 0, last_progress = 0;
  std::string head;  // the first bytes, for the format check
  bool cancelled = false, stalled = false;
  // Read once, so a change of the limit during the transfer affects neither this download nor the
  // number in its message.
  const auto limit = stall_limit();
  // Starts before the request, so the wait for the connection and the headers counts towards the
  // stall limit as well.
  auto last_arrival = std::chrono::steady_clock::now();

  net::Request req;
  req.url = std::string(dl.url);
  req.on_head = [&](const net::Response& r) {
    // An error status opens no file. part.fd then stays -1, on_body refuses the error text, and
    // the status is reported after the transfer.
    if (!r.ok()) return;
    if (auto len = r.headers.get("content-length")) {
      std::uint64_t n = 0;
      // A value that is empty or holds anything but digits leaves total unset, and the later
      // length comparison is skipped.
      bool digits = !len->empty();
      for (char c : *len) digits = digits && c >= '0' && c <= '9', n = n * 10 + static_cast<std::uint64_t>(c - '0');
      if (digits) total = n;
    }
    // O_TRUNC discards what an earlier broken download left in the part file. A download starts
    // from the first byte and does not resume.
    part.fd = ::open(part.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (part.fd < 0) {
      create_error = "Couldn't create file: " + sys_error(errno);
      return;
    }
    // Sent only after the part file is open, so a receiver that has seen this message can count on
    // the file being there.
    send(channel, progress(0, total));
  };
  // Asked by the transfer itself about once a second even while nothing arrives,
  // so a cancel or a stalled server ends the download without waiting for a chunk.
  req.cancelled = [&] {
    if (cancel.load()) cancelled = true;
    // A cancel takes precedence, so a user who cancels a stalled download reads "Cancelled" and
    // not the stall text.
    if (!cancelled && std::chrono::steady_clock::now() - last_arrival >= limit) stalled = true;
    return cancelled || stalled;
  };
  req.on_body = [&](std::string_view chunk, std::optional<std::uint64_t>) {
    if (cancel.load()) {
      cancelled = true;
      return false;
    }
    if (create_error || part.fd < 0) return false;
    last_arrival = std::chrono::steady_clock::now();
    // Collects across chunks, since the first chunk may be shorter than the magic: chunks of 3 and
    // 100 bytes give 3 and then 5 more.
    if (head.size() < 8) head.append(chunk.substr(0, 8 - head.size()));
    if (md) EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    std::size_t off = 0;
    // write() may take fewer bytes than offered, so the loop goes on from `off`. An interrupted
    // call is simply repeated.
    while (off < chunk.size()) {
      const ssize_t n = ::write(part.fd, chunk.data() + off, chunk.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_error = "Write failed: " + (n < 0 ? sys_error(errno) : std::string("no bytes were written"));
        return false;
      }
      off += static_cast<std::size_t>(n);
    }
    received += chunk.size();
    if (received - last_progress >= kProgressStep) {
      last_progress = received;
      send(channel, progress(received, total));
    }
    return true;
  };
  auto response = client.send(req);

  // Checked before the response, because a transfer stopped by the callbacks may also come back as
  // a failed request or a broken body.
  if (cancelled) {
    part.remove();
    return std::unexpected(std::string("Cancelled"));
  }
  if (stalled) {
    part.remove();
    // Rounds up to whole seconds and shows at least one: 300 ms gives (300 + 999) / 1000 = 1, and
    // 1500 ms gives 2.
    const auto secs = std::max<std::int64_t>(1, (limit.count() + 999) / 1000);
    return std::unexpected("The download of " + std::string(dl.file) + " stalled: nothing arrived for " +
                           std::to_string(secs) + (secs == 1 ? " second" : " seconds") + ". Try again.");
  }
  // The texts are the program's own: the transport's words go to the log only.
  if (!response) {
    paperloom_core::log::warn(kTarget, "model download request failed",
                              {{"file", std::string(dl.file)}, {"error", response.error().display()}});
    return std::unexpected("The model hub could not be reached to download " + std::string(dl.file) +
                           ". Check the connection and try again.");
  }
  if (!response->ok()) {
    if (response->status == 404) {
      return std::unexpected("The model hub has no file " + std::string(dl.file) +
                             " (HTTP 404): the model may have moved or been renamed. Choose another model.");
    }
    return std::unexpected("The model hub answered HTTP " + std::to_string(response->status) + " for " +
                           std::string(dl.file) + ". Try again later.");
  }
  // Local file errors come before body_error: on_body ends the transfer when it returns false, and
  // the cause on this side says more than a broken body.
  if (create_error) return std::unexpected(*create_error);
  if (write_error) return std::unexpected(*write_error);
  if (response->body_error) {
    paperloom_core::log::warn(kTarget, "model download broke off",
                              {{"file", std::string(dl.file)}, {"error", *response->body_error}});
    return std::unexpected("The download of " + std::string(dl.file) + " broke off before it was complete. Try again.");
  }
  if (part.fd < 0) return std::unexpected(std::string("Couldn't create file: the answer had no body"));
  // The data is flushed to disk before the rename, so the model's name does not appear ahead of
  // its contents.
  if (::fsync(part.fd) != 0) return std::unexpected("Flush failed: " + sys_error(errno));
  part.close();

  // A body shorter or longer than announced, or one that is no model of the
  // expected format (an error page), never takes the model's name.
  if (total && *total != received) {
    part.remove();
    return std::unexpected("The download of " + std::string(dl.file) + " was incomplete (" + std::to_string(received) +
                           " of " + std::to_string(*total) + " bytes). Try again.");
  }
  if (!has_magic(dl.format, head)) {
    part.remove();
    return std::unexpected("The download of " + std::string(dl.file) + " is not a " +
                           std::string(format_name(dl.format)) +
                           " model file (the hub sent something else, such as a web page). Choose another model.");
  }
  if (md) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(md.get(), digest, &len);
    const std::string got = hex(digest, len);
    // The expected digest may be given in upper case, while hex() writes lower case. A digest of
    // the wrong length simply compares unequal.
    const std::string want = paperloom_core::text::unicode::ascii_lower(*dl.sha256);
    if (want != got) {
      part.remove();
      return std::unexpected("The download of " + std::string(dl.file) +
                             " was corrupted (checksum mismatch). Try again.");
    }
  }
  // Last step, after all checks. On POSIX the rename replaces the name in one step, so other
  // readers see either no model or the complete one.
  fs::rename(part.path, dest, ec);
  if (ec) return std::unexpected("Finalize failed: " + ec.message());
  (void)channel.end(done(dl.file, received));
  return {};
}

}  // namespace

Outcome safe_filename(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
      name.find("..") != std::string_view::npos)
    return std::unexpected(std::string("Invalid model filename."));
  return {};
}

ModelFormat format_for(std::string_view file, bool whisper_folder) {
  if (file.ends_with(".onnx")) return ModelFormat::Onnx;
  // A .bin file outside a whisper folder gets Any and so passes has_magic whatever its first bytes
  // are.
  if (whisper_folder && file.ends_with(".bin")) return ModelFormat::Ggml;
  return ModelFormat::Any;
}

std::expected<std::string, std::string> hub_url(std::string_view base, const DownloadArgs& args) {
  const std::string_view repo = args.repo;
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || !hub_segment(repo.substr(0, slash)) || !hub_segment(repo.substr(slash + 1)))
    return std::unexpected(std::string("Invalid model repository: expected owner/name."));
  const std::string revision = args.revision.value_or("main");
  if (!hub_segment(revision)) return std::unexpected(std::string("Invalid model revision."));
  // Without a remote path the local file name is also the path in the repository.
  const std::string_view path = args.remote_path ? std::string_view(*args.remote_path) : std::string_view(args.file);
  std::string encoded;
  std::size_t start = 0;
  while (true) {
    const auto end = path.find('/', start);
    // Splits at each slash so that the slashes stay while the rest is encoded: "sub dir/f?x#.bin"
    // becomes "sub%20dir/f%3Fx%23.bin". Two slashes in a row, or one at either end, give an empty
    // segment and are refused.
    const std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::unexpected(std::string("Invalid model path."));
    if (!encoded.empty()) encoded += '/';
    encoded += net::encode_path_segment(seg);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  std::string url(base);
  if (!url.empty() && url.back() == '/') url.pop_back();
  url += '/';
  url += net::encode_path_segment(repo.substr(0, slash));
  url += '/';
  url += net::encode_path_segment(repo.substr(slash + 1));
  url += "/resolve/" + net::encode_path_segment(revision) + "/" + encoded + "?download=true";
  return url;
}

// Registers the download, runs it without holding the lock, and removes the entries again. It
// blocks until the transfer is over.
Outcome run_url_download(const fs::path& folder, const UrlDownloadSpec& dl, Channel& channel) {
  auto& r = running();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const fs::path dest = folder / std::string(dl.file);
  {
    std::lock_guard g(r.mu);
    // Both must be free: a shared id would make cancel() ambiguous, and a shared destination would
    // mix two bodies in one part file.
    if (r.cancels.contains(dl.id) || r.destinations.contains(dest)) {
      std::string text = "A download of " + std::string(dl.file) + " is already running.";
      (void)channel.end({{"type", "error"}, {"message", text}});
      return std::unexpected(std::move(text));
    }
    r.cancels.emplace(std::string(dl.id), flag);
    r.destinations.insert(dest);
  }
  auto outcome = do_download(folder, dl, channel, *flag);
  {
    std::lock_guard g(r.mu);
    // The entry is there, since this call added it and nothing else erases entries. It goes before
    // the error message is sent, so a receiver may retry with the same id at once.
    r.cancels.erase(r.cancels.find(dl.id));
    r.destinations.erase(dest);
  }
  if (!outcome) {
    paperloom_core::log::warn(kTarget, "model download failed", {{"file", std::string(dl.file)}, {"error", outcome.error()}});
    (void)channel.end({{"type", "error"}, {"message", outcome.error()}});
  }
  return outcome;
}

// Errors found here end the channel here, because run_url_download, which otherwise reports them,
// has not been reached.
Outcome run_download(const fs::path& folder, const DownloadArgs& args, ModelFormat format, Channel& channel) {
  if (auto ok = safe_filename(args.file); !ok) {
    (void)channel.end({{"type", "error"}, {"message", ok.error()}});
    return ok;
  }
  auto url = hub_url(net::base(net::endpoints::kModelHub), args);
  if (!url) {
    (void)channel.end({{"type", "error"}, {"message", url.error()}});
    return std::unexpected(url.error());
  }
  paperloom_core::log::info(kTarget, "downloading model", {{"repo", args.repo}, {"file", args.file}});
  // The spec only borrows its texts. args and url outlive the call, which returns after the
  // transfer.
  return run_url_download(folder, UrlDownloadSpec{args.id, args.file, *url, std::nullopt, format}, channel);
}

// Only raises the flag and does not wait. The download notices it at its next chunk or its next
// periodic check, and a flag raised after the transfer has ended changes nothing.
void cancel(std::string_view id) {
  auto& r = running();
  std::lock_guard g(r.mu);
  if (auto it = r.cancels.find(id); it != r.cancels.end()) it->second->store(true);
}

// `extension` comes without its dot. A folder that is missing or cannot be read gives an empty
// list, not an error.
std::vector<InstalledModel> list_installed_in(const fs::path& folder, std::string_view extension) {
  std::vector<InstalledModel> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only the text after the last dot counts, so "a.bin.part" is not listed under "bin". A name
    // that starts with its only dot, such as ".bin", has no extension.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") continue;
    if (std::string_view(name).substr(dot + 1) != extension) continue;
    if (!paperloom_core::text::unicode::is_valid(name)) continue;
    // A separate error code, so that one unreadable entry is listed with size 0 and the listing
    // goes on.
    std::error_code size_ec;
    const auto size = it->is_regular_file(size_ec) ? fs::file_size(it->path(), size_ec) : 0;
    out.push_back(InstalledModel{name, size_ec ? 0 : static_cast<std::uint64_t>(size)});
  }
  // Ignores case. Names that differ only in case keep the order in which the folder gave them.
  std::stable_sort(out.begin(), out.end(), [](const InstalledModel& a, const InstalledModel& b) {
    return paperloom_core::text::unicode::to_lower(a.file) < paperloom_core::text::unicode::to_lower(b.file);
  });
  return out;
}

Outcome delete_in(const fs::path& folder, std::string_view file) {
  if (auto ok = safe_filename(file); !ok) return ok;
  const fs::path path = folder / std::string(file);
  std::error_code ec;
  // A missing file is not an error, so deleting twice succeeds. The part file is cleared in either
  // case.
  if (fs::is_regular_file(path, ec)) {
    fs::remove(path, ec);
    if (ec) return std::unexpected("Delete failed: " + ec.message());
  }
  std::error_code ignored;
  fs::remove(fs::path(path) += ".part", ignored);
  return {};
}

std::expected<fs::path, std::string> model_folder(const AppPaths& paths, std::string_view name,
                                                 std::string_view failure) {
  // Without this check an empty base would make the folder relative to the working directory.
  if (paths.app_data_dir.empty()) return std::unexpected(std::string("No app data dir: no data folder is known"));
  fs::path dir = paths.app_data_dir / std::string(name);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(std::string(failure) + ec.message());
  return dir;
}

std::chrono::milliseconds stall_limit() { return std::chrono::milliseconds(g_stall_ms.load()); }
// Takes effect for downloads started afterwards; a running one keeps the limit it read.
void set_stall_limit(std::chrono::milliseconds limit) { g_stall_ms.store(limit.count()); }

}  // namespace paperloom_lib::commands::local_models
