// The window session: which extra main windows were open, kept in windows.json in
// the per-user folder so that the next start reopens them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"

namespace paperloom_lib {

std::filesystem::path session_file(const AppPaths& paths);
// Writes the labels as one compact JSON array; every failure is silent.
void write_session_labels(const AppPaths& paths, const std::vector<std::string>& labels);
// The labels of the open windows beginning with "main-", optionally without one.
std::vector<std::string> session_labels(const AppHandle& app, const std::string* excluding = nullptr);
void persist_session_windows(const AppHandle& app);
void persist_session_windows_excluding(const AppHandle& app, const std::string& label);
// The labels stored in the file; empty when it is missing or not an array of texts.
std::vector<std::string> read_session_labels(const AppPaths& paths);
// Reopens every stored label that is not "main" and not open yet.
void restore_session_windows(const AppHandle& app);

}  // namespace paperloom_lib
