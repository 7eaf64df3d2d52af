// Which files of a library are its Markdown notes (the one definition shared by
// everything that lists notes), and the links between notes and papers that the
// research graph shows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/graph/types.h"

namespace paperloom_core::graph::notes_scan {

// The regular files with the extension "md" (any case) found by walking
// `folder` and its subfolders, in the walk's order. Entries whose name starts
// with "." or is "node_modules" are left out, the subfolders of a folder that
// holds ".universe-repo.json" (another repository's clone) are not entered,
// links below the folder are not followed, unreadable entries are skipped.
// Not a folder: an empty list. Never fails.
std::vector<std::filesystem::path> walk_notes_dir(const std::filesystem::path& folder);
// The same walk, also naming in `entered` every folder whose entries it read
// (`folder` first): a watch of those folders sees every change of its answer.
std::vector<std::filesystem::path> walk_notes_dir(const std::filesystem::path& folder,
                                                  std::vector<std::filesystem::path>* entered);

struct ScannedNote {
  std::string path;
  std::string label;
  bool operator==(const ScannedNote&) const = default;
};

struct NoteLink {
  std::string from;
  std::string to;  // a note path, or "pl://paper/<id>"
  bool operator==(const NoteLink&) const = default;
};

struct NotesScan {
  std::vector<ScannedNote> notes;
  std::vector<NoteLink> links;
};

// Paper folder (trailing separators removed, ASCII lower case) to paper id.
using FolderMap = std::unordered_map<std::string, std::string>;
FolderMap folder_map(const std::vector<types::PaperBrief>& papers);

struct Edge {
  std::string from;
  std::string to;
  bool to_paper = false;
  bool operator==(const Edge&) const = default;
};

// The notes below root/notes and every paper's "notes.md", with their links.
// Reads at most 16 files at a time; never fails (unreadable files are left out).
NotesScan scan(const std::filesystem::path& root, const std::vector<types::PaperBrief>& papers);

// What a "[[name]]" link may stand for: the notes by path, and each name (a
// note's file name without ".md", else a paper's title; ASCII case ignored) with
// the note path or "pl://paper/<id>" it names.
struct WikiNames {
  std::unordered_map<std::string, std::string> by_name;
  std::unordered_map<std::string, bool> paths;
};
WikiNames wiki_names(const std::vector<std::string>& note_paths, const std::vector<types::PaperBrief>& papers);

// Markdown links, "![[x.md]]" embeds and, given the names, "[[name]]",
// "[[name|text]]" and "[[name#heading]]" links that name a known note or paper.
std::vector<Edge> extract_edges(std::string_view note_path, std::string_view text, const FolderMap& folders,
                                const WikiNames* wiki = nullptr);
std::string resolve_relative_md(std::string_view target, std::string_view note_path);
std::optional<std::string> percent_decode(std::string_view text);
std::optional<std::string> paper_id_for_folder_note(std::string_view path, const FolderMap& folders);
std::string paper_note_path(std::string_view folder);
std::string basename_no_ext(std::string_view path);
// The separator of a path given as text: "\" when it holds one and no "/".
char separator_of(std::string_view path);
// Whether `path`, with links followed as far as it exists, lies inside `root`.
bool within_root(const std::filesystem::path& root, const std::filesystem::path& path);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace paperloom_core::graph::notes_scan
