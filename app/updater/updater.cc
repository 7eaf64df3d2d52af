// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
#include "app/updater/updater.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "app/process/restart.h"
#include "app/shell/host.h"
#include "app/shell/url.h"
#include "app/updater/feed.h"
#include "app/updater/install.h"
#include "app/updater/minisign.h"
#include "core/json/read.h"
#include "core/log.h"
#include "core/net/http.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::updater {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::Status;
using paperloom_core::json::Json;
namespace fs = std::filesystem;
namespace net = paperloom_core::net;
namespace log = paperloom_core::log;

namespace {

// Finds, fetches and installs one update at a time, with the release under way kept in g_pending
// behind a mutex. check reads the feed, refuses a release whose signature is not by the trusted
// key and stores an accepted one as pending. download takes that entry, fetches and verifies the
// installer, and keeps it in memory and, where it can, in the cache directory. install uses the
// bytes in memory, then the cached file, then a fresh download. check must come first, as the
// other two fail without a pending entry.
constexpr std::string_view kTarget = "paperloom_lib::commands::updater";

// `bytes` is set only after verify_installer has passed, which is why install uses it without
// another check.
struct PendingState {
  Release update;
  std::optional<std::string> bytes;
};

// Held only to read or change the slot, never during a download or file work.
std::mutex g_pending_mutex;
std::optional<PendingState> g_pending;

std::optional<PendingState> take_entry() {
  std::lock_guard lock(g_pending_mutex);
  auto e = std::move(g_pending);
  // A moved-from optional still counts as set, so without the reset a second caller would find a
  // hollow entry.
  g_pending.reset();
  return e;
}

void put_back(PendingState entry) {
  std::lock_guard lock(g_pending_mutex);
  g_pending = std::move(entry);
}

bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

net::Client updater_client(const Service& s) {
  net::ClientOptions o;
  o.user_agent = "Orvanta/" + s.running_version;
  o.timeout = s.timeout;
  o.ca_file = s.ca_file;
  return net::Client(o);
}

// The service's download: the whole installer in memory, one progress event per
// piece, then the signature check; nothing touches the disk before it passes.
Result<std::string> download_verified(const Service& s, const Release& r) {
  net::Request req;
  req.url = r.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.max_body_bytes = kMaxImageBytes;
  std::uint64_t last = 0;
  req.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // A repeated count sends no event; as `last` starts at 0, a first report of 0 bytes is silent
    // too.
    if (received == last) return true;
    last = received;
    Json p = Json::object();
    p["downloaded"] = received;
    if (total) p["total"] = *total;
    if (s.events) s.events->emit_json("updater://progress", std::move(p));
    return true;
  };
  auto resp = updater_client(s).send(req);
  if (!resp) return std::unexpected(Error::msg(resp.error().display()));
  if (!resp->ok()) return std::unexpected(Error::msg("the download answered " + resp->status_text()));
  auto body = resp->text();
  if (!body) return std::unexpected(Error::msg(body.error().display()));
  if (auto ok = verify_installer(*body, r.signature, s.public_key); !ok) {
    return std::unexpected(Error::msg(ok.error().display()));
  }
  return std::string(*body);
}

// Writes under a .partial name and renames only after a full write, so the name that regular_file
// looks for does not stand for a half-written installer. Pruning comes last, once the new file is
// in place.
Status write_cache_atomic(const fs::path& dir, const Release& r, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::msg("create cache dir: " + ec.message()));
  const std::string name = cache_file_name(r);
  const fs::path target = dir / name, temp = dir / (name + ".partial");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // close() flushes the last buffered bytes; testing the stream before it could miss a full
    // disk.
    out.close();
    if (!out) return std::unexpected(Error::msg("write cache: could not write " + temp.string()));
  }
  fs::remove(target, ec);
  fs::rename(temp, target, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(Error::msg("finalize cache: " + ec.message()));
  }
  prune_cache_except(dir, name);
  return {};
}

// Where the image is replaced: the AppImage this process runs from, never a
// place a file names.
Result<fs::path> install_target() {
  // The AppImage runtime sets APPIMAGE to the path of the image file; an empty value counts as
  // unset.
  const char* image = std::getenv("APPIMAGE");
  if (!image || !*image) {
    return std::unexpected(Error::msg(
        "install failed: this copy of Orvanta was not started from an AppImage, so it cannot replace itself; "
        "install the new version the way this one was installed"));
  }
  return fs::path(image);
}

// The sentence is chosen by the kind of failure first, then by words found in `transport`, with
// case counting: "Recv failure: Connection reset by peer" gives the broken-off text, and a text
// with none of the words is returned as it is.
std::string no_answer_text(std::string_view host, net::NoAnswer why, std::string_view transport) {
  // The transport's own words go to the log; the researcher reads what happened.
  log::warn(kTarget, "updater: the update server gave no answer", {{"host", std::string(host)}, {"why", std::string(transport)}});
  const std::string at = "the update server at " + std::string(host);
  if (why == net::NoAnswer::Unreachable) {
    return "couldn't reach " + at + ". Check this computer's internet connection, then try again.";
  }
  const auto says = [&](std::string_view part) { return transport.find(part) != std::string_view::npos; };
  if (says("SSL") || says("certificate") || says("TLS")) {
    return at + " could not be reached securely (its certificate is not one this computer trusts).";
  }
  if (says("Empty reply") || says("Recv failure") || says("reset by peer") || says("Send failure")) {
    return at + " broke off its answer. Try again later.";
  }
  // The client's own limits are already said in words.
  return std::string(transport);
}

}  // namespace

Result<std::optional<UpdateInfo>> check(const Service& s, std::string_view endpoint) {
  const std::string& version = s.running_version;
  std::string_view e = endpoint;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!e.empty() && blank(e.front())) e.remove_prefix(1);
  while (!e.empty() && blank(e.back())) e.remove_suffix(1);
  const std::string url = expand_endpoint_template(e, version);
  auto parts = shell::parse_url(url);
  if (!parts || !parts->host) {
    return std::unexpected(Error::msg("The update server address is not a full web address: " + url));
  }
  if (parts->scheme != "https") {
    return std::unexpected(Error::msg("The update server address must begin with https:// (it is " + url + ")"));
  }
  // The feed is a small JSON file: an answer that is larger, slower or silent
  // longer than these bounds is not one, whatever the installer download may take.
  net::Request req;
  req.url = url;
  req.headers = {{"Accept", "application/json"}};
  req.max_body_bytes = kMaxFeedBytes;
  // The smaller bound wins, so a service set to a short timeout keeps it here too.
  req.timeout = std::min(s.timeout, kFeedTimeout);
  req.stall_limit = std::min(s.timeout, kFeedStallLimit);
  net::NoAnswer why = net::NoAnswer::Other;
  auto resp = updater_client(s).send(req, why);
  if (!resp) return std::unexpected(Error::msg("update check failed: " + no_answer_text(*parts->host, why, resp.error().display())));
  std::optional<Release> release;
  // 204 means the server has nothing to offer; `release` stays empty and takes the same way out as
  // a feed with no newer version.
  if (resp->status != 204) {
    if (!resp->ok()) return std::unexpected(Error::msg("update check failed: the server answered " + resp->status_text()));
    auto body = resp->text();
    if (!body) return std::unexpected(Error::msg("update check failed: " + body.error().display()));
    auto feed = parse_feed(*body, version);
    if (!feed) return std::unexpected(Error::msg("update check failed: " + feed.error().display()));
    release = std::move(*feed);
  }
  const fs::path& dir = s.cache_dir;
  // Drops the pending release and prunes the cache with nothing to keep, so an entry from an
  // earlier check does not outlive one that found no acceptable release.
  auto forget = [&] {
    {
      std::lock_guard lock(g_pending_mutex);
      g_pending.reset();
    }
    prune_cache_except(dir, std::nullopt);
  };
  if (!release) {
    forget();
    return std::nullopt;
  }
  // Only a release that could be installed is announced: one whose signature is
  // by the trusted key. The installer itself is checked again once fetched.
  if (auto signed_ok = check_release_signature(release->signature, s.public_key); !signed_ok) {
    forget();
    const std::string shown = paperloom_core::text::unicode::excerpt(release->version);
    log::warn(kTarget, "updater: release refused at the check", {{"version", shown}, {"why", signed_ok.error().display()}});
    return std::unexpected(Error::msg("Version " + shown + " is not offered: " + signed_ok.error().display()));
  }
  const std::string name = cache_file_name(*release);
  const bool on_disk = regular_file(dir / name);
  // `name` and `info` are filled before the release is moved into g_pending below; after that its
  // strings can no longer be relied on.
  UpdateInfo info{release->version, release->current_version, release->notes, release->date, false,
                  install_target().has_value()};
  bool held = false;
  {
    std::lock_guard lock(g_pending_mutex);
    // A second check of the same version keeps the entry whose bytes are already in memory;
    // replacing it would throw the download away.
    held = g_pending && g_pending->bytes && g_pending->update.version == release->version;
    if (!held) g_pending = PendingState{std::move(*release), std::nullopt};
  }
  prune_cache_except(dir, name);
  info.downloaded = on_disk || held;
  return info;
}

Status download(const Service& s) {
  // The entry leaves the slot for the length of the download, so the mutex is free meanwhile; each
  // way out below has to put it back or the release is lost.
  auto entry = take_entry();
  if (!entry) return std::unexpected(Error::msg("no pending update - call updater_check first"));
  // A cached file counts as downloaded by its presence alone; install verifies its content before
  // use.
  if (entry->bytes || regular_file(s.cache_dir / cache_file_name(entry->update))) {
    put_back(std::move(*entry));
    return {};
  }
  auto bytes = download_verified(s, entry->update);
  if (!bytes) {
    put_back(std::move(*entry));
    return std::unexpected(Error::msg("download failed: " + bytes.error().display()));
  }
  // A failed cache write is only logged, as the bytes kept in memory are enough for install.
  if (auto cached = write_cache_atomic(s.cache_dir, entry->update, *bytes); !cached) {
    log::warn(kTarget, "updater: failed to cache installer: " + cached.error().display());
  }
  // This move empties *bytes, so it must follow the cache write.
  entry->bytes = std::move(*bytes);
  put_back(std::move(*entry));
  return {};
}

namespace {

// The restart is asked for only after the image is replaced; a failed install returns before it.
// `host` may be null, and then no exit is requested here.
Status install_and_restart(const Service& s, const fs::path& target, std::string_view bytes) {
  if (auto ok = install_image(target, bytes); !ok) return std::unexpected(Error::msg("install failed: " + ok.error().display()));
  log::info(kTarget, "updater: installed; restarting", {{"target", target.string()}});
  request_restart(target);
  if (s.host) (void)s.host->request_exit(0);
  return {};
}

}  // namespace

Status install(const Service& s) {
  auto entry = take_entry();
  if (!entry) return std::unexpected(Error::msg("no pending update - call updater_check first"));
  // Settled before any download, so a copy that cannot replace itself does not fetch an installer
  // for nothing.
  auto target = install_target();
  if (!target) return std::unexpected(target.error());
  if (entry->bytes) return install_and_restart(s, *target, *entry->bytes);
  const fs::path cached = s.cache_dir / cache_file_name(entry->update);
  if (regular_file(cached)) {
    std::ifstream in(cached, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    // A cached file that cannot be read or verified is removed, and control falls through to a
    // fresh download.
    if (in.bad()) {
      log::warn(kTarget, "updater: could not read cached installer: " + cached.string());
      fs::remove(cached, ec);
    } else if (auto ok = verify_installer(bytes, entry->update.signature, s.public_key); !ok) {
      log::warn(kTarget, "updater: cached installer failed verification: " + ok.error().display());
      fs::remove(cached, ec);
    } else {
      return install_and_restart(s, *target, bytes);
    }
  }
  auto bytes = download_verified(s, entry->update);
  if (!bytes) return std::unexpected(Error::msg("download/install failed: " + bytes.error().display()));
  if (auto c = write_cache_atomic(s.cache_dir, entry->update, *bytes); !c) {
    log::warn(kTarget, "updater: failed to cache installer: " + c.error().display());
  }
  return install_and_restart(s, *target, *bytes);
}

void clear_cache(const fs::path& cache_dir) {
  {
    std::lock_guard lock(g_pending_mutex);
    // The release itself stays pending, so download can fetch it again without a new check.
    if (g_pending) g_pending->bytes.reset();
  }
  prune_cache_except(cache_dir, std::nullopt);
}

}  // namespace paperloom_lib::commands::updater
