// Namespace paperloom_lib::commands::zotero, the path its callers name; it lives in app/zotero/.
#include "app/zotero/zotero.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <set>

#include "app/keychain/secret_store.h"
#include "core/fetch/http_client.h"
#include "core/fetch/zotero/local_sqlite.h"
#include "core/fetch/zotero/sync.h"
#include "core/fetch/zotero/web.h"
#include "core/pipeline/jobs.h"
#include "core/runtime.h"
#include "core/net/endpoints.h"
#include "core/tasks.h"
#include "core/text/unicode.h"
#include "core/text/uuid.h"

namespace paperloom_lib::commands::zotero {

using paperloom_core::Error;
using paperloom_core::Result;
using paperloom_core::json::Json;
namespace uni = paperloom_core::text::unicode;

namespace {

// The most items or notes put in one request: 120 items go out as 50, 50 and 20.
constexpr std::size_t kBatch = 50;

std::string trimmed(std::string_view s) { return std::string(uni::trim(s)); }

// The key the call names, else the one kept for this user id. Never logged.
std::string api_key_for(const std::string& user_id, const std::string& given) {
  std::string key = trimmed(given);
  if (!key.empty()) return key;
  // A key that is absent or cannot be read becomes an empty string, which the callers here that
  // need a key test for. The user id is trimmed so that stray spaces do not change the name looked
  // up.
  return secret_store::store::get(std::string(secret_store::kZoteroApiKeyPrefix) + trimmed(user_id)).value_or("");
}

// Counts characters, not bytes, so a multi-byte character is not cut in half. The ellipsis comes
// on top of the limit.
std::string truncate(std::string_view text, std::size_t limit) {
  if (uni::char_count(text) <= limit) return std::string(text);
  return std::string(uni::first_chars(text, limit)) + "\u2026";
}

}  // namespace

// Takes its arguments by value because it fills in the key and the batch id before handing them
// on. The caller's copy does not change.
z::ZoteroImportReport import_library(z::ZoteroImportArgs args, const paperloom_core::events::SinkPtr& events,
                                     const z::ProgressFn& progress) {
  if (args.source == "web") args.api_key = api_key_for(args.user_id, args.api_key);
  paperloom_core::tasks::TaskBuilder builder;
  builder.kind = "import.zotero";
  builder.label = fmt::format("Importing Zotero library ({})", args.source == "web" ? "web API" : "local");
  builder.cancellable = true;
  builder.root_path = args.root_path;
  // The task names the batch the run takes, and where it reads from.
  args.batch_id = paperloom_core::pipeline::next_batch_id();
  builder.meta = paperloom_core::tasks::TaskMeta{args.batch_id};
  builder.meta->source = args.source;
  auto task = builder.start(events ? events : paperloom_core::events::null_sink());
  auto report = z::import_items(args, progress, &task);
  // The task is closed on either path; an import error is returned inside the report as well.
  if (report.error) task.fail(*report.error);
  else task.done();
  return report;
}

// A background run shows no task: it gets no new batch id here and passes a null task to the sync.
// The key is looked up either way.
z::sync::ZoteroSyncResult sync_library(z::sync::ZoteroSyncArgs args, bool background,
                                       const paperloom_core::events::SinkPtr& events,
                                       const z::sync::SyncProgressFn& progress) {
  if (args.source == "web") args.api_key = api_key_for(args.user_id, args.api_key);
  std::optional<paperloom_core::tasks::TaskHandle> task;
  if (!background) {
    paperloom_core::tasks::TaskBuilder builder;
    builder.kind = "sync.zotero";
    builder.label = "Syncing with Zotero";
    builder.cancellable = true;
    builder.root_path = args.root_path;
    args.batch_id = paperloom_core::pipeline::next_batch_id();
    builder.meta = paperloom_core::tasks::TaskMeta{args.batch_id};
    builder.meta->source = args.source;
    task.emplace(builder.start(events ? events : paperloom_core::events::null_sink()));
  }
  // The handle lives in the optional until the end of the function, so the pointer stays valid for
  // the whole sync.
  auto result = z::sync::sync(args, progress, task ? &*task : nullptr);
  if (task) {
    if (result.error) task->fail(*result.error);
    else task->done();
  }
  return result;
}

// Two failures are possible, one of the blocking job itself and one of the count inside it.
TestResult test_local(const std::string& data_dir) {
  auto r = paperloom_core::runtime::run_blocking(
      [dir = std::filesystem::path(data_dir)] { return z::local_sqlite::count_blocking(dir); });
  // Folds the two layers into one result, so a single check below turns either failure into the
  // text for the user.
  Result<std::pair<std::uint64_t, std::uint64_t>> counts =
      r ? std::move(*r) : std::unexpected(Error::context("zotero local count join", std::move(r.error())));
  if (!counts) return TestResult{false, z::local_failure_text(data_dir, counts.error()), std::nullopt, std::nullopt};
  return TestResult{true, std::nullopt, counts->first, counts->second};
}

// The checks run from cheap to costly, and the request is sent only with a numeric user id and a
// key that is not empty.
TestResult test_web(const TestWebArgs& args) {
  const std::string user = trimmed(args.user_id);
  if (user.empty()) return TestResult{false, "user id is empty", std::nullopt, std::nullopt};
  // The id goes into the request's path: digits only, as Zotero's user ids are.
  if (!z::web::valid_user_id(user)) return TestResult{false, "user id must be digits only", std::nullopt, std::nullopt};
  const std::string key = api_key_for(user, args.api_key);
  if (key.empty()) return TestResult{false, "API key is empty", std::nullopt, std::nullopt};
  z::web::SendOptions o;
  // One item is enough, because the total is read from the response headers and not from the body.
  o.url = fmt::format("{}/users/{}/items?format=json&limit=1&start=0",
                      paperloom_core::net::base(paperloom_core::net::endpoints::kZoteroApi), user);
  o.api_key = key;
  o.timeout = std::chrono::seconds(30);
  auto res = z::web::send_request(o);
  // Said as the import and the sync say it: what happened and what to do.
  if (!res) {
    return TestResult{false, z::web_failure_text(Error::context("network", std::move(res.error())), "test"),
                      std::nullopt, std::nullopt};
  }
  if (!res->ok()) {
    return TestResult{false, z::web_failure_text(Error::msg(fmt::format("HTTP {}", res->status)), "test"), std::nullopt,
                      std::nullopt};
  }
  // A reply without a readable total still counts as a working connection and reports 0 items.
  return TestResult{true, std::nullopt, z::web::parse_total_results(res->headers).value_or(0), std::nullopt};
}

bool connector_ping() {
  paperloom_core::net::Request req;
  req.url = paperloom_core::net::base(paperloom_core::net::endpoints::kZoteroConnector) + "/connector/ping";
  // A short limit, since this only asks whether something answers; an error, a timeout or a status
  // that is not OK all read as false.
  req.timeout = std::chrono::seconds(2);
  auto res = paperloom_core::fetch::http_client::CLIENT().send(req);
  return res && res->ok();
}

namespace {

// The items paired with their papers: a paper id only when the root is a library
// and the id one of its papers; otherwise an empty id (nothing skipped or linked).
struct Pairing {
  // Empty when the call names no root, and then no links are read or written.
  std::optional<std::filesystem::path> root;
  std::vector<std::string> ids;
};

Result<Pairing> pair_items(const PushArgs& a) {
  Pairing p;
  // One entry per item from the start, so the callers can index ids by item position on each
  // successful return.
  p.ids.assign(a.items.size(), std::string());
  if (a.root_path.empty()) return p;
  auto root = z::library_root(a.root_path);
  if (!root) return std::unexpected(std::move(root.error()));
  p.root = *root;
  // With lists of different lengths nothing tells which paper belongs to which item, so all the
  // ids stay empty and each item is sent.
  if (a.paper_ids.size() != a.items.size()) return p;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (z::is_paper_of(*root, a.paper_ids[i])) p.ids[i] = a.paper_ids[i];
  }
  return p;
}

// Without a library, a link to any of them counts; with one, only links to that library do.
std::set<std::string> linked_ids(const Pairing& p, const std::optional<std::string>& library) {
  std::set<std::string> out;
  if (!p.root) return out;
  for (const auto& lp : z::sync::scan_links(*p.root)) {
    // An item deleted on the remote side does not count as linked, so its paper can be pushed
    // again.
    if (lp.link.deleted_remote) continue;
    if (library && lp.link.library != *library) continue;
    out.insert(lp.paper_id);
  }
  return out;
}

// Turns a key of the reply into a position in a batch of n items: "7" and "+7" give 7, while "50"
// in a batch of 50, an empty key or one with other characters gives nothing.
std::optional<std::size_t> batch_position(const std::string& key, std::size_t n) {
  std::string_view s = key;
  if (s.starts_with('+')) s.remove_prefix(1);
  // At most 18 digits, which a 64-bit size holds, so the sum below cannot overflow there.
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  if (v >= n) return std::nullopt;
  return v;
}

// Removes the notes from the item, even when they are not a list, and returns the texts that are
// not blank. An entry may be a string or an object with a string under "note"; others are dropped.
std::vector<std::string> take_notes(Json& item) {
  std::vector<std::string> out;
  if (!item.is_object()) return out;
  auto it = item.find("notes");
  if (it == item.end()) return out;
  // Moved out before the erase, which invalidates the iterator.
  Json notes = std::move(*it);
  item.erase("notes");
  if (!notes.is_array()) return out;
  for (const auto& n : notes) {
    const Json* text = nullptr;
    if (n.is_string()) text = &n;
    else if (n.is_object() && n.contains("note") && n["note"].is_string()) text = &n["note"];
    if (!text) continue;
    auto t = trimmed(text->get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Sends the items that have no link in batches. A failed batch is counted and the next one is
// still tried, so the result can show pushed and failed items side by side.
Result<PushResult> push_local(const PushArgs& a) {
  PL_ASSIGN_OR_RETURN(auto pairing, pair_items(a));
  // No library is named, so a paper linked to any of them is skipped.
  const auto linked = linked_ids(pairing, std::nullopt);
  PushResult out;
  std::vector<Json> send;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!pairing.ids[i].empty() && linked.count(pairing.ids[i])) {
      ++out.already_linked;
      continue;
    }
    send.push_back(a.items[i]);
  }
  const std::string base = paperloom_core::net::base(paperloom_core::net::endpoints::kZoteroConnector);
  for (std::size_t start = 0; start < send.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, send.size() - start);
    Json body = Json::object();
    body["items"] = Json(std::vector<Json>(send.begin() + static_cast<std::ptrdiff_t>(start),
                                           send.begin() + static_cast<std::ptrdiff_t>(start + n)));
    // Each batch gets a session id of its own.
    body["sessionID"] = paperloom_core::text::new_uuid_v4();
    body["uri"] = paperloom_core::net::base(paperloom_core::net::endpoints::kMakerSite) + "/export";
    paperloom_core::net::Request req;
    req.method = "POST";
    req.url = base + "/connector/saveItems";
    req.headers = {{"Content-Type", "application/json"}, {"X-Zotero-Connector-API-Version", "2"}, {"Origin", base}};
    // Invalid UTF-8 in an item is replaced, because dump would otherwise throw.
    req.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    req.timeout = std::chrono::seconds(30);
    auto res = paperloom_core::fetch::http_client::CLIENT().send(req);
    if (!res) {
      out.failed += n;
      out.errors.push_back("connect: " + res.error().display());
    } else if (!res->ok()) {
      out.failed += n;
      out.errors.push_back(fmt::format("HTTP {}: {}", res->status, truncate(res->body, 300)));
    } else {
      out.pushed += n;
    }
  }
  // Also true when nothing had to be sent because each item was already linked.
  out.ok = out.failed == 0 && out.errors.empty();
  return out;
}

// Needs a numeric user id and a key before it reads any links. Each batch is posted without its
// notes, then the reply is used to link papers and to send the notes as children of the new items.
Result<PushResult> push_web(const PushArgs& a) {
  const std::string user = trimmed(a.user_id);
  if (user.empty()) return std::unexpected(Error::msg("user id is empty"));
  if (!z::web::valid_user_id(user)) return std::unexpected(Error::msg("user id must be digits only"));
  const std::string key = api_key_for(user, a.api_key);
  if (key.empty()) return std::unexpected(Error::msg("API key is empty"));
  PL_ASSIGN_OR_RETURN(auto pairing, pair_items(a));
  // Only links to this user's library count, so a paper linked elsewhere is still sent.
  const auto linked = linked_ids(pairing, "users/" + user);
  PushResult out;
  std::vector<std::pair<std::string, Json>> send;
  for (std::size_t i = 0; i < a.items.size(); ++i) {
    if (!pairing.ids[i].empty() && linked.count(pairing.ids[i])) {
      ++out.already_linked;
      continue;
    }
    // The paper id travels with its item because skipping shifts the positions: with items 0, 1
    // and 2 and item 1 linked, send[1] is item 2.
    send.emplace_back(pairing.ids[i], a.items[i]);
  }
  const std::string url =
      paperloom_core::net::base(paperloom_core::net::endpoints::kZoteroApi) + "/users/" + user + "/items";
  auto post = [&](const Json& body) {
    z::web::SendOptions o;
    o.method = "POST";
    o.url = url;
    o.api_key = key;
    o.headers = {{"Zotero-API-Key", key}, {"Content-Type", "application/json"}};
    o.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    // A write that hangs must not hold the call for ever.
    o.timeout = std::chrono::minutes(2);
    return z::web::send_request(o);
  };
  for (std::size_t start = 0; start < send.size(); start += kBatch) {
    const std::size_t n = std::min(kBatch, send.size() - start);
    // Indexed by position in the batch, the same number the reply uses as its key, so the notes
    // find their item again.
    std::vector<std::vector<std::string>> notes(n);
    Json items = Json::array();
    for (std::size_t i = 0; i < n; ++i) {
      Json item = send[start + i].second;
      notes[i] = take_notes(item);
      items.push_back(std::move(item));
    }
    auto res = post(items);
    // No answer at all ends the call with this error, whereas an HTTP error status only fails its
    // own batch and the loop goes on.
    if (!res) return std::unexpected(std::move(res.error()));
    if (!res->ok()) {
      out.failed += n;
      out.errors.push_back(fmt::format("HTTP {}: {}", res->status, truncate(res->body, 300)));
      continue;
    }
    auto answer = paperloom_core::json::parse_value(res->body);
    if (!answer || !answer->is_object()) {
      // Nothing tells which items Zotero kept: none is counted as sent.
      out.failed += n;
      out.errors.push_back("unrecognised Zotero write response");
      continue;
    }
    const Json& obj = *answer;
    // The pointers lead into the parsed answer and are valid as long as it is. Keys are ordered as
    // text, so "10" comes before "2".
    auto sorted_entries = [](const Json& o) {
      std::vector<std::pair<std::string, const Json*>> v;
      for (auto it = o.begin(); it != o.end(); ++it) v.emplace_back(it.key(), &*it);
      std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
      return v;
    };
    auto successful = obj.find("successful");
    if (successful != obj.end() && successful->is_object()) {
      for (const auto& [k, v] : sorted_entries(*successful)) {
        auto pos = batch_position(k, n);
        if (!pos || !pairing.root) continue;
        // The position counts from the start of the batch: key "3" in the second batch is
        // send[53].
        const std::string& paper = send[start + *pos].first;
        if (paper.empty()) continue;
        auto item = z::web::item_from_api_json(*v, user);
        if (!item) {
          out.errors.push_back("link " + paper + ": unrecognised Zotero write response");
          continue;
        }
        // A failed link leaves the item counted as pushed, since it was accepted, but the recorded
        // error makes the final ok false.
        if (auto st = z::sync::link_after_import(*pairing.root / paper, *item, {}); !st) {
          out.errors.push_back("link " + paper + ": " + st.error().display());
        }
      }
      out.pushed += successful->size();
    } else {
      out.pushed += n;
    }
    if (auto f = obj.find("failed"); f != obj.end() && f->is_object()) {
      out.failed += f->size();
      for (const auto& [k, v] : sorted_entries(*f)) {
        // A failure without a readable code or message is still reported, with code 0 and empty
        // text.
        std::int64_t code = 0;
        std::string message;
        if (v->is_object()) {
          if (auto c = v->find("code"); c != v->end() && c->is_number_integer()) code = c->get<std::int64_t>();
          if (auto m = v->find("message"); m != v->end() && m->is_string()) message = m->get<std::string>();
        }
        out.errors.push_back(fmt::format("code {}: {}", code, message));
      }
    }
    std::vector<Json> note_records;
    // Each value is the key of a created item and becomes the parent of its notes, which is why
    // they cannot go out with the item itself.
    if (auto s = obj.find("success"); s != obj.end() && s->is_object()) {
      for (const auto& [k, v] : sorted_entries(*s)) {
        auto pos = batch_position(k, n);
        if (!pos || !v->is_string()) continue;
        for (const auto& text : notes[*pos]) {
          note_records.push_back(Json{{"itemType", "note"}, {"parentItem", v->get<std::string>()}, {"note", text}});
        }
      }
    }
    // Notes are batched apart from the items, as one batch of items can yield more than 50 of
    // them. A failed note request adds an error but leaves the failed count alone, as that counts
    // items.
    for (std::size_t ns = 0; ns < note_records.size(); ns += kBatch) {
      const std::size_t nn = std::min(kBatch, note_records.size() - ns);
      Json body(std::vector<Json>(note_records.begin() + static_cast<std::ptrdiff_t>(ns),
                                  note_records.begin() + static_cast<std::ptrdiff_t>(ns + nn)));
      auto nr = post(body);
      if (!nr) out.errors.push_back("notes: " + nr.error().display());
      else if (!nr->ok()) out.errors.push_back(fmt::format("notes HTTP {}: {}", nr->status, truncate(nr->body, 200)));
    }
  }
  // Both parts matter: link and note errors leave the failed count at 0.
  out.ok = out.failed == 0 && out.errors.empty();
  return out;
}

}  // namespace paperloom_lib::commands::zotero
