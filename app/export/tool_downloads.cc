// Namespace paperloom_lib::commands::export_tools, the path its callers name; it lives in app/export/.
// The managed export tools: their status, the download of a pinned release
// (streamed, checked against its SHA-256 digest while it arrives, unpacked and
// proved to run before it replaces anything) and its removal.
#include <openssl/evp.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/export/tools.h"
#include "app/ipc/channel.h"
#include "app/process/paths.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_lib::commands::export_tools {
namespace {

namespace fs = std::filesystem;
namespace net = paperloom_core::net;
constexpr std::string_view kTarget = "export";

// The blocking pool's round trip, with the pool's own failure text.
template <class F>
std::expected<void, std::string> on_pool(F body) {
  auto r = paperloom_core::runtime::run_blocking(std::move(body));
  // r nests two results: the outer one says whether the pool ran the body at all, and *r is the
  // body's own success or error text, passed on unchanged.
  if (!r) return std::unexpected(std::string("background task failed"));
  return *r;
}

}  // namespace

// Reports the copy that locate finds, while the download offer and the downloaded flag come from
// the pinned release. The two can differ: a tool installed elsewhere gives source "installed" and
// no offer, yet downloaded is still true if the pinned copy is also on disk.
ToolStatus status(const AppPaths& paths, ExportTool tool, bool refresh) {
  const auto found = locate(paths, tool, refresh);
  const auto pin = pinned(tool);
  ToolStatus s;
  s.tool = std::string(exe(tool));
  if (found.path) {
    s.source = found.source == ToolSource::Downloaded ? "downloaded" : "installed";
    s.path = paperloom_core::text::unicode::sanitize(found.path->string());
    s.version = found.version.text();
  } else {
    s.source = "missing";
  }
  s.outdated = found.outdated;
  // The offer covers both "missing" and "downloaded", so a copy fetched earlier can be fetched
  // again or replaced by the pinned version.
  if (downloadable(pin) && s.source != "installed") s.download = ToolDownload{pin.version, pin.size};
  s.needed = minimum_text(tool);
  s.install = install_hint(tool);
  // Without a tools folder the status is still returned, with downloaded left at its default. The
  // error_code overload makes an unreadable path count as false instead of throwing.
  if (auto dir = tools_dir(paths)) {
    std::error_code ec;
    s.downloaded = fs::is_regular_file(downloaded_path(*dir, tool, pin.version), ec);
  }
  return s;
}

std::expected<ToolStatus, std::string> remove_tool(const AppPaths& paths, ExportTool tool) {
  auto dir = tools_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  auto removed = on_pool([&]() -> std::expected<void, std::string> {
    remove_other_versions(*dir, tool, std::nullopt);
    return {};
  });
  if (!removed) return std::unexpected(removed.error());
  // What was remembered about the tool must go after the files do, and the refreshed status then
  // describes what is left, which may be a copy installed elsewhere.
  forget(tool);
  return status(paths, tool, true);
}

namespace {

// The downloads in flight: their cancel flags by id, and the tools being fetched.
struct Downloads {
  // Guards both cancels and running; it is held for lookups and updates, not during a transfer.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancels;
  std::set<ExportTool> running;
};
Downloads& downloads() {
  // Allocated once and deliberately not deleted, so a thread still downloading at process exit
  // doesn't meet a destroyed mutex or map.
  static auto* d = new Downloads;
  return *d;
}

// Every tool other than Pandoc gets the Typst endpoint, so a new ExportTool value needs its own
// case here.
const net::Endpoint& endpoint_of(ExportTool tool) {
  return tool == ExportTool::Pandoc ? net::endpoints::kPandocReleases : net::endpoints::kTypstReleases;
}

std::expected<void, std::string> download_inner(const AppPaths& paths, ExportTool tool, Channel& channel,
                                                const std::atomic<bool>& cancel) {
  auto dir = tools_dir(paths);
  if (!dir) return std::unexpected(dir.error());
  const auto pin = pinned(tool);
  const std::string name(exe(tool));
  // Nothing unchecked is ever installed: without the published digest there is
  // nothing to check the archive against.
  if (!downloadable(pin))
    return std::unexpected("This build has no published checksum for the " + name +
                           " download, so it can't be installed safely. " + install_hint(tool));
  // The three paths are siblings in the tools folder and carry the tool and version, so a repeated
  // download reuses the same names; the running set keeps two downloads of one tool apart.
  const fs::path download = *dir / ("." + name + "-" + pin.version + ".download");
  const fs::path unpack = *dir / ("." + name + "-" + pin.version + ".unpack");
  const fs::path version_dir = *dir / (name + "-" + pin.version);
  paperloom_core::log::info(kTarget, "downloading", {{"tool", name}, {"version", pin.version}});

  const net::Client client{net::ClientOptions{.user_agent = "Orvanta",
                                              .timeout = std::chrono::milliseconds(0),
                                              .connect_timeout = std::chrono::seconds(20)}};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::FILE* file = nullptr;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
  bool cancelled = false;
  std::optional<std::string> write_error;
  auto open_file = [&]() -> bool {
    if (file != nullptr) return true;
    // Opened on the first chunk. "wb" truncates whatever an earlier attempt left under this name,
    // so the file and the digest both start from zero bytes.
    file = std::fopen(download.c_str(), "wb");
    if (file == nullptr) write_error = "Couldn't write the download: " + std::error_code(errno, std::generic_category()).message();
    return file != nullptr;
  };

  net::Request req;
  req.url = net::base(endpoint_of(tool)) + pin.path;
  req.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) {
    if (cancel.load()) cancelled = true;  // also while the body stalls
    return !cancelled;
  };
  req.on_body = [&](std::string_view chunk, std::optional<std::uint64_t> announced) {
    if (!total) total = announced;
    if (cancel.load()) {
      cancelled = true;
      return false;
    }
    if (!open_file()) return false;
    // The digest covers the chunks as they arrive, so the archive needn't be read back from disk
    // afterwards.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    if (std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size()) {
      write_error = "Couldn't write the download: " + std::error_code(errno, std::generic_category()).message();
      return false;
    }
    // Counted only after a full write. Chunks of 1000 and 500 bytes report 1000, then 1500,
    // against the announced total or, while none is known, the pinned size.
    received += chunk.size();
    (void)channel.send({{"type", "progress"}, {"received", received}, {"total", total.value_or(static_cast<std::uint64_t>(pin.size))}});
    return true;
  };
  auto response = client.send(req);
  // The file is a raw handle, unlike md, so each return while it may be open calls this first.
  // Clearing the pointer makes a second call harmless. fclose flushes buffered bytes, so a full
  // disk may show up only here.
  auto close_file = [&]() -> bool {
    if (file == nullptr) return true;
    const bool ok = std::fclose(file) == 0;
    file = nullptr;
    return ok;
  };
  // The callbacks' own reasons for stopping are tested before the response, so a cancelled
  // transfer or a failed write isn't reported as a network failure.
  if (cancelled) {
    close_file();
    std::error_code ignored;
    fs::remove(download, ignored);
    return std::unexpected(std::string("Download cancelled."));
  }
  if (write_error) {
    close_file();
    return std::unexpected(*write_error);
  }
  if (!response) {
    close_file();
    return std::unexpected("Couldn't reach GitHub to download " + name + ": " + response.error().display());
  }
  if (!response->ok()) {
    close_file();
    return std::unexpected("GitHub answered HTTP " + std::to_string(response->status) + " for the " + name + " download.");
  }
  if (response->body_error) {
    close_file();
    return std::unexpected("The download stopped: " + *response->body_error);
  }
  // A successful response without a body never reached on_body. This creates an empty file, and
  // the digest of zero bytes is then compared like any other.
  if (!open_file()) return std::unexpected(*write_error);
  if (!close_file()) return std::unexpected(std::error_code(errno, std::generic_category()).message());

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), digest, &len);
  // An exact text comparison: the 32 digest bytes become 64 lowercase hex digits, so the pinned
  // digest must be written in lowercase too.
  if (hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len)) != pin.sha256) {
    std::error_code ignored;
    fs::remove(download, ignored);
    return std::unexpected("The " + name + " download didn't match its published checksum, so it wasn't installed.");
  }

  auto unpacked = on_pool([&]() -> std::expected<void, std::string> {
    std::error_code ec;
    fs::remove_all(unpack, ec);
    fs::create_directories(unpack, ec);
    if (ec) return std::unexpected(ec.message());
    // The program is unpacked under its plain name, which is where version_dir / name finds it
    // once the folder is renamed.
    auto r = extract_member(download, pin.kind, name, unpack / name);
    if (!r) return std::unexpected(r.error());
    return {};
  });
  if (!unpacked) return std::unexpected(unpacked.error());

  std::error_code ec;
  fs::remove(download, ec);
  // A rename can't replace a folder that has contents, so an earlier copy of the same version goes
  // first. The final name then appears only with extraction complete.
  fs::remove_all(version_dir, ec);
  ec.clear();
  fs::rename(unpack, version_dir, ec);
  if (ec) return std::unexpected("Couldn't install " + name + ": " + ec.message());
  remove_other_versions(*dir, tool, version_dir);

  const fs::path installed = version_dir / name;
  // A matching digest proves the bytes, not that the program starts on this system. A copy that
  // fails is removed, so it isn't found as downloaded later.
  if (!probe(installed, tool)) {
    fs::remove_all(version_dir, ec);
    return std::unexpected("The downloaded " + name + " didn't run on this computer.");
  }
  // A failed size query doesn't undo the install; the message then carries 0 instead of the error
  // value file_size returns.
  const auto size = fs::file_size(installed, ec);
  (void)channel.end({{"type", "done"}, {"file", name}, {"sizeBytes", ec ? 0 : size}});
  return {};
}

}  // namespace

// Runs the download to its end before returning. Failures end the channel here, while success has
// already ended it in download_inner with "done".
std::expected<ToolStatus, std::string> download_tool(const AppPaths& paths, ExportTool tool, const std::string& id,
                                                     Channel& channel) {
  auto& d = downloads();
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(d.mu);
    // Two downloads of one tool would write the same temporary files.
    if (d.running.contains(tool)) {
      std::string text = "A download of " + std::string(exe(tool)) + " is already running.";
      (void)channel.end({{"type", "error"}, {"message", text}});
      return std::unexpected(std::move(text));
    }
    d.running.insert(tool);
    d.cancels[id] = flag;
  }
  // Runs without the lock, so cancel_download can reach the flag meanwhile.
  auto outcome = download_inner(paths, tool, channel, *flag);
  {
    std::lock_guard g(d.mu);
    // A later download given the same id has put its own flag in the map; comparing flags leaves
    // that entry for its owner to erase.
    if (auto it = d.cancels.find(id); it != d.cancels.end() && it->second == flag) d.cancels.erase(it);
    d.running.erase(tool);
  }
  forget(tool);
  if (!outcome) {
    (void)channel.end({{"type", "error"}, {"message", outcome.error()}});
    return std::unexpected(outcome.error());
  }
  return status(paths, tool, true);
}

// Only raises the flag; the transfer notices it at its next progress or body callback. Once the
// body has arrived the flag is no longer read and the install carries on. An unknown or finished
// id does nothing.
void cancel_download(const std::string& id) {
  auto& d = downloads();
  std::lock_guard g(d.mu);
  if (auto it = d.cancels.find(id); it != d.cancels.end()) it->second->store(true);
}

}  // namespace paperloom_lib::commands::export_tools
