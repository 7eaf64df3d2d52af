// Namespace paperloom_lib::commands::zotero, the path its callers name; it lives in app/zotero/.
// Zotero from the application: the import of a whole library and the
// synchronisation of a library, each a task of its own; the connection tests;
// and the sending of papers to the desktop program's connector or to the web
// API. A user's web API key lives in the keychain under "zotero-api-key:<userId>";
// an empty key in the arguments means that stored key. Every function waits on
// the network or the disk: call it from a worker thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/events.h"
#include "core/fetch/zotero/import.h"
#include "core/fetch/zotero/sync_run.h"
#include "core/json/read.h"

namespace paperloom_lib::commands::zotero {

namespace z = paperloom_core::fetch::zotero;

// The whole library as the cancellable task "import.zotero", which names the
// batch the run takes and where it reads from.
z::ZoteroImportReport import_library(z::ZoteroImportArgs args, const paperloom_core::events::SinkPtr& events,
                                     const z::ProgressFn& progress);
// One synchronisation with the Zotero library, as the cancellable task
// "sync.zotero" unless it runs in the background. The key never reaches a log,
// the report or the task.
z::sync::ZoteroSyncResult sync_library(z::sync::ZoteroSyncArgs args, bool background,
                                       const paperloom_core::events::SinkPtr& events,
                                       const z::sync::SyncProgressFn& progress);

// A connection test: the items (and attachments) found, or what went wrong and what to do.
struct TestResult {
  bool ok = false;
  std::optional<std::string> error;
  std::optional<std::uint64_t> item_count;
  std::optional<std::uint64_t> attachment_count;
};
TestResult test_local(const std::string& data_dir);
struct TestWebArgs {
  std::string user_id;
  std::string api_key;
};
TestResult test_web(const TestWebArgs& args);
// Whether the desktop program's connector answers within two seconds.
bool connector_ping();

// Items to send, with the library and the papers they come from: a paper of the
// library already linked to Zotero is skipped, and one the web API creates is linked.
struct PushArgs {
  std::string user_id;
  std::string api_key;
  std::vector<paperloom_core::json::Json> items;
  std::string root_path;
  std::vector<std::string> paper_ids;
};
struct PushResult {
  bool ok = true;
  std::uint64_t pushed = 0;
  std::uint64_t failed = 0;
  std::vector<std::string> errors;
  std::uint64_t already_linked = 0;
};
paperloom_core::Result<PushResult> push_local(const PushArgs& args);
paperloom_core::Result<PushResult> push_web(const PushArgs& args);

}  // namespace paperloom_lib::commands::zotero
