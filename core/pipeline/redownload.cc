/*
 * Decides whether a paper's PDF has to be fetched again from arXiv and does so, leaving a usable
 * PDF untouched. A file that occupies the target name is first renamed aside, then the download
 * writes to that name, and a failed download renames the old file back.
 */
#include "core/pipeline/redownload.h"

#include <chrono>

#include "core/fetch/http_client.h"
#include "core/log.h"
#include "core/net/endpoints.h"
#include "core/net/http.h"
#include "core/pdf/pdf.h"

namespace paperloom_core::pipeline::redownload {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "paperloom_core::pipeline";

std::int64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : s;
}
}  // namespace

Result<std::optional<fs::path>> maybe_redownload(std::string_view paper_id, const fs::path& folder,
                                                 const std::optional<std::string>& pdf_path,
                                                 const std::optional<std::string>& arxiv_id) {
  if (!arxiv_id) return std::optional<fs::path>{};
  std::string paper(paper_id);
  if (pdf_path) {
    std::error_code ec;
    bool exists = fs::exists(*pdf_path, ec);
    // A lookup error, a missing file and a file that does not load all fall through to the
    // download.
    if (!ec && exists && pdf::is_loadable(*pdf_path)) return std::optional<fs::path>{};
  }
  fs::path target = folder / (paper + ".pdf");
  std::optional<fs::path> backup;
  // Only a recorded PDF that sits at the download target is moved; one recorded elsewhere stays in
  // place. The comparison is on normalized path text.
  if (pdf_path && fs::path(*pdf_path).lexically_normal() == target.lexically_normal()) {
    std::error_code ec;
    if (fs::exists(target, ec) && !ec) {
      fs::path b = folder / (paper + ".corrupt-" + std::to_string(now_secs()) + ".bak.pdf");
      fs::rename(target, b, ec);
      if (ec) {
        log::warn(kTarget, "redownload: failed to move corrupt PDF aside; proceeding with overwrite",
                  {{"paper", paper}, {"from", *pdf_path}, {"to", b.string()}, {"error", Error::io(ec).display()}});
      } else {
        log::info(kTarget, "redownload: corrupt PDF backed up", {{"paper", paper}, {"backup", b.string()}});
        // Set only after the rename succeeded, so the restore below runs only when there is a file
        // to put back.
        backup = b;
      }
    }
  }
  std::string url = net::base(net::endpoints::kArxivSite) + "/pdf/" + *arxiv_id + ".pdf";
  auto st = fetch::download_pdf_to(fetch::http_client::CLIENT(), url, target);
  if (st) {
    log::info(kTarget, "redownload: fresh PDF fetched", {{"paper", paper}, {"arxiv_id", *arxiv_id}});
    return std::optional<fs::path>(target);
  }
  // If putting the file back fails too, that is only logged; the caller still gets the download
  // error.
  if (backup) {
    std::error_code ec;
    fs::rename(*backup, target, ec);
    if (ec) {
      log::error(kTarget, "redownload: failed to restore original PDF from backup",
                 {{"paper", paper}, {"backup", backup->string()}, {"error", Error::io(ec).display()}});
    }
  }
  log::warn(kTarget, "redownload: arxiv fetch failed; keeping existing PDF",
            {{"paper", paper}, {"arxiv_id", *arxiv_id}, {"error", st.error().display()}});
  // The error is moved out here, so the log call that displays it has to come first.
  return std::unexpected(
      Error::context("PDF missing or unreadable; re-downloading it from " + url + " failed", std::move(st.error())));
}

}  // namespace paperloom_core::pipeline::redownload
