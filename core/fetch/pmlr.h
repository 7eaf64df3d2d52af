// PMLR proceedings: a paper's record from its landing page (citation meta tags,
// the BibTeX block, the info line and the abstract), and the import of such a
// paper into a new paper folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/fetch/metadata_writer.h"
#include "core/fetch/paper_folder.h"
#include "core/fetch/proceedings.h"
#include "core/references/identifiers.h"

namespace paperloom_core::fetch::pmlr {

using references::identifiers::PmlrRef;

using PmlrMeta = proceedings::PaperMeta;
using proceedings::err;
using proceedings::to_metadata_yaml;

using PmlrImportResult = paper_folder::FlowResult;

// "<pmlr base>/<volume>/<key>.html".
std::string landing_url(const PmlrRef& ref);

Result<PmlrMeta> parse_landing(std::string_view html, const PmlrRef& ref, std::string_view url);

std::string collapse_ws(std::string_view text);
std::optional<std::string> non_empty(std::string_view text);
// "Family, Given" becomes "Given Family"; other forms are only collapsed.
std::string flip_author(std::string_view name);
// The braced value of `field` (lower case) in a BibTeX entry, braces removed and
// white space collapsed; quoted and bare values are not read.
std::optional<std::string> bibtex_field(std::string_view bibtex, std::string_view field);
std::vector<std::string> split_bibtex_authors(std::string_view authors);
// "http://" on the proceedings host becomes the site's https base address.
std::string normalize_pdf_url(std::string_view url);

// A PMLR paper into a new folder under `parent`, unless the library holds one
// with the same title and first author; failures are answers.
PmlrImportResult import(const PmlrRef& ref, const std::filesystem::path& parent);

}  // namespace paperloom_core::fetch::pmlr
