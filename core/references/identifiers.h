// Finders of paper identifiers in free text, links and bibliography entries.
// Pure functions of their input; the patterns are compiled once per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace paperloom_core::references::identifiers {

// Site hosts written into the link patterns.
inline constexpr std::string_view ARXIV_HOST = "arxiv.org";
inline constexpr std::string_view OPENREVIEW_HOST = "openreview.net";
inline constexpr std::string_view PMLR_HOST = "proceedings.mlr.press";
inline constexpr std::string_view JMLR_HOST = "jmlr.org";
inline constexpr std::string_view NEURIPS_HOST = "papers.nips.cc";
inline constexpr std::string_view NEURIPS_HOST_2 = "proceedings.neurips.cc";

struct NeuripsRef {
  std::string host;    // lower case
  std::string prefix;  // "paper_files/paper" or "paper"
  std::string year;
  std::string hash;    // lower case
  std::optional<std::string> track;

  // "https://{host}/{prefix}/{year}/{folder}/{hash}-{kind}[-{track}].{extension}"
  std::string build_url(std::string_view folder, std::string_view kind, std::string_view extension) const;
  bool operator==(const NeuripsRef&) const = default;
};

struct PmlrRef {
  std::string volume;  // "v123" / "r4", lower case
  std::string key;     // lower case
  bool operator==(const PmlrRef&) const = default;
};

std::optional<std::string> find_arxiv_id(std::string_view text);
std::optional<std::string> find_doi(std::string_view text);
std::optional<std::string> find_openreview_id(std::string_view text);
std::optional<PmlrRef> find_pmlr_ref(std::string_view text);
std::optional<NeuripsRef> find_neurips_ref(std::string_view text);

}  // namespace paperloom_core::references::identifiers
