// Namespace paperloom_lib::commands::local_models, the path its callers name; it lives in app/voice/.
// The file service behind every downloadable voice model: one file downloaded
// into a model folder through a ".part" file (progress on the caller's channel,
// cancel, digest and format checks before the rename), the listing of the model
// files of one extension, and their removal. Which folder holds which model is
// the callers' business (the stt, tts and voice model commands).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ipc/channel.h"

namespace paperloom_lib::commands::local_models {

// The two hub download commands' "args" (also accepted as an array of its values).
struct DownloadArgs {
  std::string id;
  std::string repo;
  std::string file;
  std::optional<std::string> remote_path;
  std::optional<std::string> revision;
};

// What a downloaded file must start with, so that an error page served with a
// success status never becomes a model.
enum class ModelFormat { Any, Ggml, Onnx };

// One download; the texts are borrowed for the call.
struct UrlDownloadSpec {
  std::string_view id;
  std::string_view file;
  std::string_view url;
  std::optional<std::string_view> sha256;
  ModelFormat format = ModelFormat::Any;
};

struct InstalledModel {
  std::string file;
  std::uint64_t size_bytes = 0;
};

using Outcome = std::expected<void, std::string>;

// Empty, "/", a backslash or ".." anywhere: "Invalid model filename.".
Outcome safe_filename(std::string_view name);

// The format a file's name implies: ".onnx" is ONNX; ".bin" in a whisper folder is ggml.
ModelFormat format_for(std::string_view file, bool whisper_folder);

// The hub address of a download, each part checked and percent-encoded: the
// repository is owner/name of [A-Za-z0-9._-] without "..", the revision one such
// segment, the remote path segments of any text but "", "." and "..".
std::expected<std::string, std::string> hub_url(std::string_view base, const DownloadArgs& args);

// Downloads from the model hub (its base address is the endpoint "model_hub").
Outcome run_download(const std::filesystem::path& folder, const DownloadArgs& args, ModelFormat format, Channel& channel);
Outcome run_url_download(const std::filesystem::path& folder, const UrlDownloadSpec& spec, Channel& channel);

// Sets the cancel flag of the download running under `id`, if there is one.
void cancel(std::string_view id);

std::vector<InstalledModel> list_installed_in(const std::filesystem::path& folder, std::string_view extension);
Outcome delete_in(const std::filesystem::path& folder, std::string_view file);

// The folder `name` in the application data folder, made with its parents; on
// failure `failure` followed by the system's text.
std::expected<std::filesystem::path, std::string> model_folder(const AppPaths& paths, std::string_view name,
                                                               std::string_view failure);

// A download that receives nothing for this long fails; tests shorten it.
std::chrono::milliseconds stall_limit();
void set_stall_limit(std::chrono::milliseconds limit);

}  // namespace paperloom_lib::commands::local_models

#include "core/json/record.h"

PL_JSON_RECORD(paperloom_lib::commands::local_models::DownloadArgs, field("id", &T::id), field("repo", &T::repo),
               field("file", &T::file), field("remotePath", &T::remote_path), field("revision", &T::revision));
PL_JSON_RECORD(paperloom_lib::commands::local_models::InstalledModel, field("file", &T::file),
                 field("sizeBytes", &T::size_bytes));
