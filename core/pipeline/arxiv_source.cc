/*
 * Downloads a paper's source archive and unpacks it into the `source` folder. fetch_and_unpack
 * drives the steps: it cleans the id, fetches the bytes into memory, unpacks them into a staging
 * folder and swaps that folder in only once it is complete. A missing archive and an exhausted
 * download both come back as an empty optional; errors are kept for staging, unpacking, swapping
 * and the background task.
 */
#include "core/pipeline/arxiv_source.h"

#include <atomic>
#include <fstream>
#include <thread>

#include "core/fetch/http_client.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::arxiv_source {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::arxiv_source";
constexpr int kAttempts = 3;
// Atomic because set_retry_unit may change it while another thread is downloading.
std::atomic<long long> retry_unit_ms{1000};

}  // namespace

void set_retry_unit(std::chrono::milliseconds unit) { retry_unit_ms = unit.count(); }

const net::Client& client(std::optional<std::string_view> contact) {
  // Built on the first call and shared from then on, so it carries the contact given in that call.
  static const net::Client instance =
      fetch::build_client(fetch::ClientService::Arxiv, contact, std::chrono::seconds(120));
  return instance;
}

std::string strip_arxiv_prefix(std::string_view id) {
  std::string_view t = text::unicode::trim(id);
  // Once the prefix matches, six bytes can be removed. A bare "arXiv:" becomes an empty id, which
  // fetch_and_unpack treats as no archive.
  if (text::unicode::char_count(t) > 5 && (t.starts_with("arXiv:") || t.starts_with("arxiv:"))) t.remove_prefix(6);
  return std::string(t);
}

std::optional<std::string> fetch_archive_bytes(std::string_view id, std::optional<std::string_view> contact) {
  std::string url = net::base(net::endpoints::kArxivSite) + "/src/" + net::encode_path_keeping_separators(id);
  net::Request req;
  req.url = url;
  req.max_body_bytes = kMaxArchiveBytes;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // The wait grows with the attempt number: none before the first, then one and two units, so
    // three seconds in total by default.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(retry_unit_ms.load() * attempt));
    auto r = client(contact).send(req);
    std::string n = std::to_string(attempt);
    if (!r) {
      log::warn(kTarget, "arxiv-src network error; retrying if attempts remain",
                {{"error", r.error().display()}, {"url", url}, {"attempt", n}});
      continue;
    }
    if (r->ok()) {
      if (r->body_error) {
        // An archive over the limit would be just as large next time, so it ends the loop, whereas
        // other body errors are retried. The text test depends on the wording of the client's
        // message.
        if (r->body_bytes > kMaxArchiveBytes || r->body_error->find("exceeds the limit") != std::string::npos) {
          log::warn(kTarget, "arxiv-src archive too large; no source downloaded", {{"url", url}});
          return std::nullopt;
        }
        log::warn(kTarget, "arxiv-src body read failed; retrying if attempts remain",
                  {{"error", *r->body_error}, {"url", url}, {"attempt", n}});
        continue;
      }
      return std::move(r->body);
    }
    if (r->status == 404) return std::nullopt;
    // Client errors are final except 429, which asks the caller to slow down and is retried like a
    // 5xx answer.
    if (r->status >= 400 && r->status <= 499 && r->status != 429) {
      log::warn(kTarget, "arxiv-src client error; treating as no source", {{"status", r->status_text()}, {"url", url}});
      return std::nullopt;
    }
    log::warn(kTarget, "arxiv-src non-2xx; retrying if attempts remain",
              {{"status", r->status_text()}, {"url", url}, {"attempt", n}});
  }
  log::warn(kTarget, "arxiv-src gave up after retries; no source downloaded",
            {{"url", url}, {"attempts", std::to_string(kAttempts)}});
  return std::nullopt;
}

Status unpack(std::string_view bytes, const std::filesystem::path& dest) {
  archive::TarOptions options;
  auto tar = archive::unpack_tar_gz(bytes, dest, options);
  if (!tar) return std::unexpected(tar.error());
  // One unpacked entry is enough for success. Only input that is not a tar archive goes on to the
  // single-file case.
  if (tar->counted > 0) return {};
  if (tar->is_tar) {
    // A tar archive whose every entry was refused: nothing to show for it, and
    // the raw archive is no LaTeX file.
    return std::unexpected(Error::context("tar entry", Error::msg("archive holds no entry that can be unpacked safely")));
  }
  auto text = archive::gunzip(bytes, options.limits.max_file_bytes);
  if (!text) return std::unexpected(Error::context("read single-gz", text.error()));
  std::ofstream out(dest / "main.tex", std::ios::binary | std::ios::trunc);
  out.write(text->data(), static_cast<std::streamsize>(text->size()));
  out.close();
  // Checked once after close, so a failed open, a short write and a failed flush all end up here.
  // If errno is 0, EIO stands in for it.
  if (!out) {
    return std::unexpected(
        Error::context("write main.tex", Error::io(std::error_code(errno ? errno : EIO, std::generic_category())), false));
  }
  return {};
}

Result<std::optional<std::string>> fetch_and_unpack(const std::filesystem::path& paper_folder, std::string_view arxiv_id,
                                                    std::optional<std::string_view> contact) {
  std::string id = strip_arxiv_prefix(arxiv_id);
  if (id.empty()) return std::optional<std::string>{};
  auto bytes = fetch_archive_bytes(id, contact);
  if (!bytes) return std::optional<std::string>{};
  std::filesystem::path target = paper_folder / "source";
  auto done = runtime::run_blocking([&]() -> Result<std::optional<std::string>> {
    auto staging = archive::make_staging(target);
    if (!staging) return std::unexpected(staging.error());
    if (auto st = unpack(*bytes, *staging); !st) {
      archive::discard(*staging);
      return std::unexpected(st.error());
    }
    if (auto st = archive::swap_in(*staging, target); !st) {
      archive::discard(*staging);
      return std::unexpected(st.error());
    }
    return std::optional<std::string>(target.string());
  });
  // There are two layers of result: the outer one says whether the background task ran, the inner
  // one how the unpacking went.
  if (!done) return std::unexpected(done.error());
  return std::move(*done);
}

}  // namespace paperloom_core::pipeline::arxiv_source
