// The folders the researcher chose as libraries. A library is the page's to
// read and write whole, so a folder becomes one only where the native side
// saw the choice: picked in a folder dialog, made empty by the picker for a new
// library, made by a clone, the default library in the program's data folder,
// or kept from an earlier start in the program's own record of these choices
// ("chosen-roots.json" in <data>/paperloom, which only the program writes and
// no page's command adds to). A page that merely names a folder, or plants a
// ".paperloom" folder in one, makes no library of it.
//
// Every root is judged by where it leads (links resolved), as it is kept.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace paperloom_core::files {

// The researcher chose this folder as a library: it counts from now on, in
// this run and after a restart (kept in `chosen_roots_file`, written whole).
// Native code calls this where it saw the choice; no page's command does.
void choose_root(const std::filesystem::path& root);
// Counts for this process only, nothing kept: for a root named on a developer's
// own command line, and for tests' libraries.
void choose_root_for_run(const std::filesystem::path& root);

// True when the folder, links resolved, is a chosen root (above), the default
// library "<data>/com.paperloom/library", or a root of the recent-libraries
// list of the settings file that holds a library's ".paperloom" folder, as long
// as the record has never been written (the lists of an earlier version).
bool is_chosen_root(const std::filesystem::path& root);
// The same for a folder whose links are already resolved (the guards' own walk).
bool is_chosen_real_root(const std::filesystem::path& real);
// The choices at one moment, for looking up many folders in one judgement:
// the record is looked at once, when this is made, and the choices stay as
// they were until it goes (no choice is made while it lasts).
class ChosenNow {
 public:
  ChosenNow();
  ~ChosenNow();
  ChosenNow(const ChosenNow&) = delete;
  ChosenNow& operator=(const ChosenNow&) = delete;
  // `is_chosen_real_root` of a folder whose links are resolved, as absolute,
  // lexically normal text.
  bool contains(std::string_view real) const;
  // Whether a name (absolute, normal, in ASCII lower case) lies in a chosen
  // root when case is not told apart, as a file system that takes names
  // regardless of case would have it; true too for a root that is not all
  // ASCII.
  bool may_hold_folded(std::string_view lower) const;

 private:
  std::shared_ptr<const std::filesystem::path> default_library_;
  std::unique_lock<std::mutex> lock_;
};
// Nothing when the folder is a chosen root, else the refusal that says how to
// open it.
Status guard_chosen_root(const std::filesystem::path& root);

// That refusal, naming the folder as `shown`.
Error not_chosen_refusal(const std::filesystem::path& shown);
// The start of the refusal of `guard_chosen_root`.
inline constexpr std::string_view kNotChosenMark = "was not chosen as a library";

// The record: "chosen-roots.json" in the program's data folder (<data>/paperloom);
// nothing without a home or data folder.
std::optional<std::filesystem::path> chosen_roots_file();
// Forgets this run's choices and reads the record again, as a new start does (for tests).
void reload_chosen_roots();

}  // namespace paperloom_core::files
