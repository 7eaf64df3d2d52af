// The update commands: a check of the update feed, the download of the
// installer into the cache, and the install (after a signature check) with the
// restart. The release the last check found is this process's pending update.
#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "app/commands/diagnostics_settings.h"
#include "app/commands/updater/feed.h"
#include "app/commands/updater/install.h"
#include "app/commands/updater/minisign.h"
#include "app/process/config.h"
#include "app/process/restart.h"
#include "app/shell/host.h"
#include "app/shell/url.h"
#include "core/log.h"
#include "core/net/http.h"

namespace paperloom_lib::commands::updater {

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> notes;
  std::optional<std::string> date;
  bool downloaded = false;
  // Whether this copy can install it: it runs from an AppImage (or has an
  // install target set); otherwise the update is installed the way the
  // program was.
  bool installable = false;
};

struct CheckArgs {
  std::string endpoint;
};

}  // namespace paperloom_lib::commands::updater

PL_ANSWER_RECORD(paperloom_lib::commands::updater::UpdateInfo, field("version", &T::version),
                 field("currentVersion", &T::current_version), field("notes", &T::notes).omit_if_absent(),
                 field("date", &T::date).omit_if_absent(), field("downloaded", &T::downloaded),
                 field("installable", &T::installable));
PL_ARGS_RECORD(paperloom_lib::commands::updater::CheckArgs, field("endpoint", &T::endpoint));

namespace paperloom_lib::commands::updater {

namespace fs = std::filesystem;
namespace net = paperloom_core::net;
namespace log = paperloom_core::log;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::updater";

struct PendingState {
  Release update;
  std::optional<std::string> bytes;
};

std::mutex g_pending_mutex;
std::optional<PendingState> g_pending;

std::optional<PendingState> take_entry() {
  std::lock_guard lock(g_pending_mutex);
  auto e = std::move(g_pending);
  g_pending.reset();
  return e;
}

void put_back(PendingState entry) {
  std::lock_guard lock(g_pending_mutex);
  g_pending = std::move(entry);
}

std::string running_version(const CommandContext& ctx) { return ctx.config ? ctx.config->version : std::string("0.0.0"); }

fs::path cache_dir(const CommandContext& ctx) { return ctx.paths.app_cache_dir / "updates"; }

bool regular_file(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

net::Client updater_client(const diagnostics::DiagnosticsSettings& s, const CommandContext& ctx) {
  net::ClientOptions o;
  o.user_agent = "Orvanta/" + running_version(ctx);
  o.timeout = s.updater_timeout;
  o.ca_file = s.updater_ca_file;
  return net::Client(o);
}

// The service's download: the whole installer in memory, one progress event per
// piece, then the signature check; nothing touches the disk before it passes.
Result<std::string> download_verified(CommandContext& ctx, const Release& r, const diagnostics::DiagnosticsSettings& s) {
  net::Request req;
  req.url = r.url;
  req.headers = {{"Accept", "application/octet-stream"}};
  req.max_body_bytes = kMaxImageBytes;
  std::uint64_t last = 0;
  req.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    if (received == last) return true;
    last = received;
    Json p = Json::object();
    p["downloaded"] = received;
    if (total) p["total"] = *total;
    if (ctx.events) ctx.events->emit_json("updater://progress", std::move(p));
    return true;
  };
  auto resp = updater_client(s, ctx).send(req);
  if (!resp) return std::unexpected(Error::msg(resp.error().display()));
  if (!resp->ok()) return std::unexpected(Error::msg("the download answered " + resp->status_text()));
  auto body = resp->text();
  if (!body) return std::unexpected(Error::msg(body.error().display()));
  if (auto ok = verify_installer(*body, r.signature, s.updater_public_key); !ok) {
    return std::unexpected(Error::msg(ok.error().display()));
  }
  return std::string(*body);
}

Status write_cache_atomic(const CommandContext& ctx, const Release& r, std::string_view bytes) {
  const fs::path dir = cache_dir(ctx);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::msg("create cache dir: " + ec.message()));
  const std::string name = cache_file_name(r);
  const fs::path target = dir / name, temp = dir / (name + ".partial");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
Result<fs::path> install_target(const diagnostics::DiagnosticsSettings&) {
  const char* image = std::getenv("APPIMAGE");
  if (!image || !*image) {
    return std::unexpected(Error::msg(
        "install failed: this copy of Orvanta was not started from an AppImage, so it cannot replace itself; "
        "install the new version the way this one was installed"));
  }
  return fs::path(image);
}

Result<std::optional<UpdateInfo>> updater_check(CommandContext& ctx, const CheckArgs& args) {
  const std::string version = running_version(ctx);
  std::string_view e = args.endpoint;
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
  const auto s = diagnostics::read_settings(ctx.paths, ctx.config);
  auto resp = updater_client(s, ctx).get(url, {{"Accept", "application/json"}});
  if (!resp) return std::unexpected(Error::msg("update check failed: " + resp.error().display()));
  std::optional<Release> release;
  if (resp->status != 204) {
    if (!resp->ok()) return std::unexpected(Error::msg("update check failed: the server answered " + resp->status_text()));
    auto body = resp->text();
    if (!body) return std::unexpected(Error::msg("update check failed: " + body.error().display()));
    auto feed = parse_feed(*body, version);
    if (!feed) return std::unexpected(Error::msg("update check failed: " + feed.error().display()));
    release = std::move(*feed);
  }
  const fs::path dir = cache_dir(ctx);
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
  if (auto signed_ok = check_release_signature(release->signature, s.updater_public_key); !signed_ok) {
    forget();
    log::warn(kTarget, "updater: release refused at the check",
              {{"version", release->version}, {"why", signed_ok.error().display()}});
    return std::unexpected(Error::msg("Version " + release->version + " is not offered: " + signed_ok.error().display()));
  }
  const std::string name = cache_file_name(*release);
  const bool on_disk = regular_file(dir / name);
  UpdateInfo info{release->version, release->current_version, release->notes, release->date, false,
                  install_target(s).has_value()};
  bool held = false;
  {
    std::lock_guard lock(g_pending_mutex);
    held = g_pending && g_pending->bytes && g_pending->update.version == release->version;
    if (!held) g_pending = PendingState{std::move(*release), std::nullopt};
  }
  prune_cache_except(dir, name);
  info.downloaded = on_disk || held;
  return info;
}

Result<std::nullptr_t> updater_download(CommandContext& ctx, const NoArgs&) {
  auto entry = take_entry();
  if (!entry) return std::unexpected(Error::msg("no pending update - call updater_check first"));
  if (entry->bytes || regular_file(cache_dir(ctx) / cache_file_name(entry->update))) {
    put_back(std::move(*entry));
    return nullptr;
  }
  const auto s = diagnostics::read_settings(ctx.paths, ctx.config);
  auto bytes = download_verified(ctx, entry->update, s);
  if (!bytes) {
    put_back(std::move(*entry));
    return std::unexpected(Error::msg("download failed: " + bytes.error().display()));
  }
  if (auto cached = write_cache_atomic(ctx, entry->update, *bytes); !cached) {
    log::warn(kTarget, "updater: failed to cache installer: " + cached.error().display());
  }
  entry->bytes = std::move(*bytes);
  put_back(std::move(*entry));
  return nullptr;
}

Result<std::nullptr_t> install_and_restart(CommandContext& ctx, const fs::path& target, std::string_view bytes) {
  if (auto ok = install_image(target, bytes); !ok) return std::unexpected(Error::msg("install failed: " + ok.error().display()));
  log::info(kTarget, "updater: installed; restarting", {{"target", target.string()}});
  request_restart(target);
  if (ctx.host) (void)ctx.host->request_exit(0);
  return nullptr;
}

Result<std::nullptr_t> updater_install(CommandContext& ctx, const NoArgs&) {
  auto entry = take_entry();
  if (!entry) return std::unexpected(Error::msg("no pending update - call updater_check first"));
  const auto s = diagnostics::read_settings(ctx.paths, ctx.config);
  auto target = install_target(s);
  if (!target) return std::unexpected(target.error());
  if (entry->bytes) return install_and_restart(ctx, *target, *entry->bytes);
  const fs::path cached = cache_dir(ctx) / cache_file_name(entry->update);
  if (regular_file(cached)) {
    std::ifstream in(cached, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::error_code ec;
    if (in.bad()) {
      log::warn(kTarget, "updater: could not read cached installer: " + cached.string());
      fs::remove(cached, ec);
    } else if (auto ok = verify_installer(bytes, entry->update.signature, s.updater_public_key); !ok) {
      log::warn(kTarget, "updater: cached installer failed verification: " + ok.error().display());
      fs::remove(cached, ec);
    } else {
      return install_and_restart(ctx, *target, bytes);
    }
  }
  auto bytes = download_verified(ctx, entry->update, s);
  if (!bytes) return std::unexpected(Error::msg("download/install failed: " + bytes.error().display()));
  if (auto c = write_cache_atomic(ctx, entry->update, *bytes); !c) {
    log::warn(kTarget, "updater: failed to cache installer: " + c.error().display());
  }
  return install_and_restart(ctx, *target, *bytes);
}

Result<std::nullptr_t> updater_clear_cache(CommandContext& ctx, const NoArgs&) {
  {
    std::lock_guard lock(g_pending_mutex);
    if (g_pending) g_pending->bytes.reset();
  }
  prune_cache_except(cache_dir(ctx), std::nullopt);
  return nullptr;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"updater_check", Mode::Async, blocking_command<&updater_check>},
      {"updater_clear_cache", Mode::Sync, command<&updater_clear_cache>},
      {"updater_download", Mode::Async, blocking_command<&updater_download>},
      {"updater_install", Mode::Async, blocking_command<&updater_install>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::updater
