/*
 * Fetches a submission's attachments one after another until one unpacks, and puts the result into
 * the paper's `source` folder. fetch_and_unpack gets the metadata and orders the attachments,
 * try_one downloads one and runs unpack on a staging folder, and the staging folder replaces
 * `source` only after unpack succeeded. A bad attachment therefore costs one attempt and leaves an
 * existing `source` alone.
 */
#include "core/pipeline/openreview_source.h"

#include <fstream>

#include "core/log.h"
#include "core/pipeline/archive.h"
#include "core/runtime.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::openreview_source {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::openreview_source";
constexpr auto kAttachmentTimeout = std::chrono::seconds(180);

}  // namespace

// Just the first "submission_full" is taken; further ones are skipped by both loops. Attachments
// a, submission_full, b give submission_full, a, b.
std::vector<Candidate> candidates(const fetch::openreview::OpenReviewMeta& meta) {
  std::vector<Candidate> out;
  for (const auto& a : meta.attachments) {
    if (a.name == "submission_full") {
      out.push_back({a.name, a.api_path});
      break;
    }
  }
  for (const auto& a : meta.attachments)
    if (a.name != "submission_full") out.push_back({a.name, a.api_path});
  return out;
}

Result<bool> unpack(std::string_view bytes, const std::filesystem::path& dest) {
  archive::Limits limits;
  if (archive::is_zip(bytes)) {
    auto files = archive::unpack_zip(bytes, dest, limits);
    if (!files) return std::unexpected(files.error());
    // A zip that yields no files is not an answer yet: control goes on to the gzip check and ends
    // in false.
    if (*files > 0) return true;
  }
  if (archive::is_gzip(bytes)) {
    archive::TarOptions options;
    options.log_unsafe = false;
    options.write_context = "tar unpack ";
    auto tar = archive::unpack_tar_gz(bytes, dest, options);
    if (!tar) return std::unexpected(tar.error());
    if (tar->counted > 0) return true;
    // An empty tar ends here. Without this check its raw bytes would be written as main.tex below,
    // since gzip data that is not a tar is taken as one compressed TeX file.
    if (tar->is_tar) return false;
    auto text = archive::gunzip(bytes, limits.max_file_bytes);
    if (!text) return std::unexpected(Error::context("single-gz read", text.error()));
    if (text->empty()) return false;
    std::ofstream out(dest / "main.tex", std::ios::binary | std::ios::trunc);
    out.write(text->data(), static_cast<std::streamsize>(text->size()));
    // Closing flushes the buffer, so the check after it also sees a write that fails only at that
    // point.
    out.close();
    if (!out) {
      return std::unexpected(
          Error::context("write main.tex", Error::io(std::error_code(errno ? errno : EIO, std::generic_category())), false));
    }
    return true;
  }
  return false;
}

// A failed download, an empty body and bytes that do not unpack are NotUsable; an error is kept
// for trouble with the staging folder or the swap. Once made, the staging folder is discarded on
// both failing paths.
Result<Attempt> try_one(const Candidate& candidate, fetch::openreview_api::ApiVersion version,
                        const std::filesystem::path& dest) {
  auto fetched = fetch::openreview_api::get_with_timeout(kAttachmentTimeout, candidate.api_path, version,
                                                         fetch::openreview_api::AuthMode::IfSignedIn);
  if (!fetched) {
    log::debug(kTarget, "openreview-src: attachment unavailable",
               {{"code", std::string(fetch::openreview_api::code_name(fetched.error().code))}});
    return Attempt::NotUsable;
  }
  const std::string* body = &fetched->body;
  if (body->empty()) return Attempt::NotUsable;
  auto done = runtime::run_blocking([&]() -> Result<Attempt> {
    auto staging = archive::make_staging(dest);
    if (!staging) return std::unexpected(staging.error());
    auto unpacked = unpack(*body, *staging);
    if (!unpacked || !*unpacked) {
      if (!unpacked) log::debug(kTarget, "openreview-src unpack: not a known archive", {{"error", unpacked.error().display()}});
      archive::discard(*staging);
      return Attempt::NotUsable;
    }
    if (auto st = archive::swap_in(*staging, dest); !st) {
      archive::discard(*staging);
      return std::unexpected(st.error());
    }
    return Attempt::Unpacked;
  });
  if (!done) return std::unexpected(done.error());
  return *done;
}

std::optional<std::string> fetch_and_unpack(const std::filesystem::path& paper_folder, std::string_view openreview_id) {
  std::string id(text::unicode::trim(openreview_id));
  if (id.empty()) return std::nullopt;
  auto meta = fetch::openreview::fetch_meta_from_api(id);
  if (!meta) {
    log::warn(kTarget, "openreview-src meta fetch failed", {{"error", meta.error().message}});
    return std::nullopt;
  }
  auto list = candidates(*meta);
  if (list.empty()) {
    log::debug(kTarget, "openreview-src: no attachments to try", {{"id", id}});
    return std::nullopt;
  }
  std::filesystem::path dest = paper_folder / "source";
  for (const auto& c : list) {
    auto r = try_one(c, meta->version(), dest);
    if (!r) {
      log::warn(kTarget, "openreview-src: attempt failed", {{"id", id}, {"name", c.name}, {"error", r.error().display()}});
      // An error here concerns one attachment, so the next one still gets its turn.
      continue;
    }
    if (*r == Attempt::Unpacked) {
      log::info(kTarget, "openreview-src: unpacked", {{"id", id}, {"name", c.name}});
      return dest.string();
    }
    log::debug(kTarget, "openreview-src: attachment not a usable archive", {{"id", id}, {"name", c.name}});
  }
  return std::nullopt;
}

}  // namespace paperloom_core::pipeline::openreview_source
