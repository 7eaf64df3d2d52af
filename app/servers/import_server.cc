// Namespace paperloom_lib::commands::import_server, the path its callers name; it lives in app/servers/.
// The import bridge, the import deep links and the loopback server's start.
#include "app/servers/import_server.h"

#include <atomic>
#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/browser_extension/browser_extension.h"
#include "app/servers/http.h"
#include "app/servers/word_addin/word_addin.h"
#include "app/settings/settings.h"
#include "app/shell/host.h"
#include "core/log.h"
#include "core/references/identifiers.h"
#include "core/runtime.h"
#include "core/text/unicode.h"
#include "core/text/utf8.h"
#include "core/json/bounded.h"

namespace paperloom_lib::commands::import_server {

namespace fs = std::filesystem;
using servers::ExchangePtr;
using servers::Request;
using servers::Response;
using servers::Route;
using OJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kTarget = "paperloom_lib::commands::import_server";

// Filled by spawn() through release(), so no destructor runs for the server when spawn() returns
// or at exit.
servers::Server* g_server = nullptr;  // lives as long as the process
// 0 means that no server is listening: spawn() stores the port only after the server has started.
// Atomic because listening_port() may be called from a thread other than the one that ran spawn().
std::atomic<std::uint16_t> g_port{0};

// The bridge is for the browser extension (its service worker sends the
// extension's own origin) and for programs on this computer (no origin). A web
// page's request, a form post or a no-cors fetch, carries the page's origin and
// is refused before anything is read.
std::optional<Response> extension_origin_only(const Request& req) {
  auto origin = req.header("origin");
  // A missing origin passes, but any origin that is present must have the extension scheme, so the
  // literal "null" origin of a sandboxed page gets the 403 too. Returning nullopt lets the request
  // go on to its handler.
  if (origin && !origin->starts_with("chrome-extension://")) return Response::empty(403);
  return std::nullopt;
}


}  // namespace

// Works from the cheap host checks to the identifier parsers, and the first match wins.
// "ARXIV:2301.00001" is lowercased to "arxiv:2301.00001" and gives "arxiv". The host names are
// searched for anywhere in the text, so an address that merely mentions arxiv.org in its query is
// "arxiv" as well. nullopt means that no importer kind fits.
std::optional<std::string> classify(std::string_view url) {
  const std::string low = paperloom_core::text::unicode::ascii_lower(url);
  if (low.find("arxiv.org") != std::string::npos || (low.size() >= 6 && low.starts_with("arxiv:"))) return "arxiv";
  if (low.find("openreview.net") != std::string::npos) return "openreview";
  namespace ids = paperloom_core::references::identifiers;
  // The parsers get the address as it was given, not the lowercased copy. The bare arXiv id is
  // tried last, so an address that the NeurIPS or PMLR parser recognises keeps that kind even if
  // it also holds something that reads as an arXiv id.
  if (ids::find_neurips_ref(url)) return "neurips";
  if (ids::find_pmlr_ref(url)) return "pmlr";
  if (ids::find_arxiv_id(url)) return "arxiv";
  return std::nullopt;
}

// Reads the settings file afresh on each call, so a library opened later counts from the next
// request without any cache to refresh. A missing file, broken JSON, a value that is not a string
// and a folder that no longer exists all give nullopt, which callers treat as no library being
// open.
std::optional<std::string> read_last_root(const AppPaths& paths) {
  std::ifstream in(paths.config_dir / "settings.json", std::ios::binary);
  if (!in) return std::nullopt;
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of a string.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = paperloom_core::json::parse_outside_or_discarded<nlohmann::json>(text);
  // Also catches the discarded value that stands for a failed parse, so find() below runs only on
  // a real object.
  if (!j.is_object()) return std::nullopt;
  auto it = j.find("lastRoot");
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::error_code ec;
  // The error_code overload keeps a file system error from throwing; such an error counts as a
  // folder that is not there.
  if (!fs::exists(it->get<std::string>(), ec)) return std::nullopt;
  return it->get<std::string>();
}

// Tells whether dir is one of the known library roots or lies below one. The roots are the last
// one plus the recent ones; duplicates do no harm, as one match is enough.
bool inside_open_library(const AppPaths& paths, const fs::path& dir) {
  std::error_code ec;
  // Resolves symbolic links and ".." before the comparison, so a path such as root/../elsewhere is
  // judged by where it leads. The weak form is used because the folder itself need not exist yet.
  const fs::path target = fs::weakly_canonical(dir, ec);
  // A relative path would be resolved against the process's working directory, which the caller
  // knows nothing about, so it is refused.
  if (ec || !dir.is_absolute()) return false;
  std::vector<std::string> roots;
  if (auto last = read_last_root(paths)) roots.push_back(*last);
  const auto s = settings::read_settings(paths);
  if (s.recent_roots) roots.insert(roots.end(), s.recent_roots->begin(), s.recent_roots->end());
  for (const auto& r : roots) {
    if (!settings::is_usable_root(r)) continue;
    // A root that can't be resolved, such as one on a drive that is gone, is skipped and does not
    // end the search.
    const fs::path root = fs::canonical(r, ec);
    if (ec) continue;
    // Compares whole path components, not text prefixes. With root /lib, /lib/a gives "a" and /lib
    // itself gives ".", both inside; /lib2 gives "../lib2", which is outside. An empty result
    // means that the two share no root, as with different Windows drives.
    auto rel = target.lexically_relative(root);
    if (!rel.empty() && *rel.begin() != "..") return true;
  }
  return false;
}

// Shared by the HTTP route and the deep links. The result holds either the event to send or one of
// three refusals: NoLibrary, BadFolder, or a plain string with the message for an address that
// classify() does not know. The folder is settled first, so an unsupported address with no library
// open reports NoLibrary.
BuiltEvent build_import_event(const AppPaths& paths, const std::string& url, const std::optional<std::string>& folder) {
  std::string chosen;
  // An empty folder string counts as no folder and falls back to the last root.
  if (folder && !folder->empty()) {
    // A named folder must lie in a library the user has open: a caller cannot
    // point the import at an arbitrary place on the disk.
    if (!inside_open_library(paths, *folder)) return BadFolder{};
    chosen = *folder;
  } else if (auto last = read_last_root(paths)) {
    chosen = *last;
  } else {
    return NoLibrary{};
  }
  auto kind = classify(url);
  if (!kind) return "unsupported URL: " + url;
  paperloom_core::log::info(kTarget, "import bridge: request", {{"url", url}, {"parent_dir", chosen}, {"kind", *kind}});
  return BridgeRequestEvent{url, *kind, chosen};
}

void focus_main_window(shell::ShellHost* host) {
  if (!host) return;
  auto w = host->window("main");
  if (!w) return;
  (void)w->unminimize();
  (void)w->set_focus();
}

// ---- the bridge's routes ----

namespace {

// Records which extension copy is calling. The header is optional: if it is missing or does not
// parse, nothing is recorded and the request goes on as usual.
std::optional<browser_extension::SeenExtension> note_caller(const Request& req) {
  auto v = servers::visible_header(req, "x-orvanta-extension");
  if (!v) return std::nullopt;
  auto e = browser_extension::parse_header(*v, browser_extension::now_secs());
  if (!e) return std::nullopt;
  browser_extension::record_seen(*e);
  return e;
}

// Builds the one answer shape that /import uses for success and refusal once the body is accepted.
// Every key is present, with null for what is unknown; folderPath and title are always null
// because the answer is sent before any import has run.
OJson import_answer(bool ok, std::optional<std::string> kind, std::optional<std::string> error, std::string code) {
  OJson j;
  j["ok"] = ok;
  j["kind"] = kind ? OJson(*kind) : OJson(nullptr);
  j["folderPath"] = nullptr;
  j["title"] = nullptr;
  j["error"] = error ? OJson(*error) : OJson(nullptr);
  j["code"] = code;
  return j;
}

}  // namespace

// The handlers run long after this call returns, so they hold their own copies of paths and
// version. The host is kept as a bare pointer and must outlive the server; it may be null, in
// which case nothing is emitted or focused.
std::vector<Route> bridge_routes(AppPaths paths, shell::ShellHost* host, std::string version) {
  std::vector<servers::Layer> layers{servers::Layer{extension_origin_only, nullptr}};
  std::vector<Route> out;
  out.push_back({"GET", "/status",
                 [paths, version](const Request& req, ExchangePtr x) {
                   // Noted before managed_copy_seen() is asked below, which uses the caller's
                   // browser, or "chrome" when the caller did not identify itself.
                   auto caller = note_caller(req);
                   OJson j;
                   j["ok"] = true;
                   auto last = read_last_root(paths);
                   j["lastRoot"] = last ? OJson(*last) : OJson(nullptr);
                   j["version"] = version;
                   OJson ext;
                   ext["version"] = browser_extension::builtin_version();
                   auto dir = browser_extension::managed_dir();
                   auto fv = dir ? browser_extension::folder_version(*dir) : std::nullopt;
                   ext["folderVersion"] = fv ? OJson(*fv) : OJson(nullptr);
                   ext["managedCopySeen"] = browser_extension::managed_copy_seen(caller ? caller->browser : "chrome",
                                                                                 browser_extension::now_secs(), 86400);
                   j["extension"] = ext;
                   x->respond(Response::json(200, j));
                 },
                 false, layers});
  out.push_back({"POST", "/import",
                 [paths, host](const Request& req, ExchangePtr x) {
                   Response refusal;
                   auto body = servers::json_body(req, &refusal);
                   // When json_body() returns nothing, it has put the answer to send into refusal.
                   if (!body) return x->respond(refusal);
                   if (!body->is_object()) return x->respond(servers::unprocessable("invalid type: expected struct ImportRequest"));
                   auto url = body->find("url");
                   if (url == body->end() || !url->is_string()) return x->respond(servers::unprocessable("missing field `url`"));
                   std::optional<std::string> parent;
                   if (auto p = body->find("parentDir"); p != body->end() && !p->is_null()) {
                     if (!p->is_string()) return x->respond(servers::unprocessable("parentDir: invalid type, expected a string"));
                     parent = p->get<std::string>();
                   }
                   auto built = build_import_event(paths, url->get<std::string>(), parent);
                   if (std::holds_alternative<NoLibrary>(built)) {
                     return x->respond(Response::json(
                         400, import_answer(false, std::nullopt, "no workspace open - open one in the app first", "no-workspace")));
                   }
                   if (std::holds_alternative<BadFolder>(built)) {
                     return x->respond(Response::json(
                         400, import_answer(false, std::nullopt, "the folder is not inside a library open in the app", "bad-folder")));
                   }
                   if (auto* err = std::get_if<std::string>(&built)) {
                     // An unsupported address is answered with status 200 and ok false, so a
                     // client must read ok or code and not rely on the status alone.
                     return x->respond(Response::json(200, import_answer(false, std::nullopt, *err, "unsupported")));
                   }
                   const auto& e = std::get<BridgeRequestEvent>(built);
                   if (host) {
                     if (auto st = host->emit_all("import-bridge:request", paperloom_core::json::write(e)); !st) {
                       paperloom_core::log::warn(kTarget, "import bridge: emit failed: " + st.error().display());
                     }
                   }
                   focus_main_window(host);
                   // "queued" says only that the request was accepted; a failed emit is logged
                   // above and does not change the answer.
                   x->respond(Response::json(200, import_answer(true, e.kind, std::nullopt, "queued")));
                 },
                 true, layers});
  out.push_back({"POST", "/extension/setup",
                 [host](const Request& req, ExchangePtr x) {
                   Response refusal;
                   // The body must parse as JSON, but its content is not used.
                   if (!servers::json_body(req, &refusal)) return x->respond(refusal);
                   (void)note_caller(req);
                   auto r = browser_extension::set_up();
                   OJson j;
                   if (!r) {
                     paperloom_core::log::warn(kTarget, "browser extension: set-up failed: " + r.error().display());
                     j["ok"] = false;
                     j["folder"] = nullptr;
                     j["version"] = browser_extension::builtin_version();
                     j["error"] = r.error().display();
                     return x->respond(Response::json(500, j));
                   }
                   // The JSON library throws when it writes a string that is not valid UTF-8, and
                   // a folder name on disk may hold such bytes, so the path is cleaned before it
                   // goes into the event and the answer.
                   const std::string folder = paperloom_core::text::to_valid_utf8(r->string());
                   if (host) {
                     if (auto st = host->emit_all("browser-extension:setup", paperloom_core::json::Json(folder)); !st) {
                       paperloom_core::log::warn(kTarget, "browser extension: emit failed: " + st.error().display());
                     }
                   }
                   focus_main_window(host);
                   j["ok"] = true;
                   j["folder"] = folder;
                   j["version"] = browser_extension::builtin_version();
                   j["error"] = nullptr;
                   x->respond(Response::json(200, j));
                 },
                 true, layers});
  return out;
}

// ---- deep links ----

bool DeepLinkInbox::buffer_unless_ready(const BridgeRequestEvent& e) {
  std::lock_guard lock(mu_);
  if (ready_) return false;
  pending_.push_back(e);
  return true;
}

// Hands over the waiting events in order of arrival and switches the inbox to ready under the same
// lock. From then on events are no longer buffered, so each event is either in a returned list or
// emitted, not both.
std::vector<BridgeRequestEvent> DeepLinkInbox::take() {
  std::lock_guard lock(mu_);
  ready_ = true;
  return std::exchange(pending_, {});
}

void DeepLinkInbox::reset_for_test() {
  std::lock_guard lock(mu_);
  ready_ = false;
  pending_.clear();
}

DeepLinkInbox& inbox() {
  static DeepLinkInbox box;
  return box;
}

ParsedLink parse_link(std::string_view link) {
  ParsedLink p;
  auto colon = link.find(':');
  if (colon == std::string_view::npos) {
    p.path = std::string(link);
    return p;
  }
  p.scheme = std::string(link.substr(0, colon));
  std::string_view rest = link.substr(colon + 1);
  // The fragment must be cut off before the query is looked for, because a '?' after the '#'
  // belongs to the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    p.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    p.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    p.host = std::string(rest.substr(0, slash));
    // Without a slash the whole rest is the host, since substr() with npos runs to the end.
    p.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  } else {
    p.path = std::string(rest);
  }
  return p;
}

void run_deep_link_import(const AppPaths& paths, shell::ShellHost* host, const std::string& url) {
  auto built = build_import_event(paths, url, std::nullopt);
  // No folder is passed above, so BadFolder can't arise here; it is handled with NoLibrary to
  // cover the whole variant.
  if (std::holds_alternative<NoLibrary>(built) || std::holds_alternative<BadFolder>(built)) {
    paperloom_core::log::warn(kTarget, "deep link: no workspace open - ignoring import");
    return;
  }
  if (auto* err = std::get_if<std::string>(&built)) {
    paperloom_core::log::warn(kTarget, "deep link: " + *err);
    return;
  }
  const auto& e = std::get<BridgeRequestEvent>(built);
  // Comes before the host check and the emit, so a link that starts the app waits in the inbox
  // until take() is called. A buffered import does not bring the window forward.
  if (inbox().buffer_unless_ready(e)) {
    paperloom_core::log::info(kTarget, "deep link: buffered import until renderer is ready");
    return;
  }
  if (!host) return;
  if (auto st = host->emit_all("import-bridge:request", paperloom_core::json::write(e)); !st) {
    paperloom_core::log::warn(kTarget, "deep link: emit failed: " + st.error().display());
    return;
  }
  focus_main_window(host);
}

void handle_deep_link(const AppHandle& app, const std::string& link) {
  const ParsedLink p = parse_link(link);
  // Accepts both spellings of the route: "import" as the host, or as the path with any number of
  // slashes around it. With the host form the path is not looked at.
  if (!(p.host && *p.host == "import")) {
    std::string_view path = p.path;
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    if (path != "import") {
      paperloom_core::log::warn(kTarget, "deep link: unrecognized route (expected /import)", {{"link", link}});
      return;
    }
  }
  std::optional<std::string> url;
  for (auto& [k, v] : servers::form_pairs(p.query)) {
    if (k == "url") {
      url = v;
      // The first url parameter wins; later ones are ignored.
      break;
    }
  }
  if (!url || url->empty()) {
    paperloom_core::log::warn(kTarget, "deep link: missing or empty url= parameter", {{"link", link}});
    return;
  }
  // The import reads settings from disk, so it is posted and does not hold up the thread that
  // delivered the link. The task copies paths and the address, while the host pointer must still
  // be valid when it runs.
  paperloom_core::runtime::post([paths = app.paths, host = app.host, u = *url] { run_deep_link_import(paths, host, u); });
}

// The library address travels in the fragment, which is parsed like a query: "#addLibrary=abc"
// gives the value "abc". Unlike an import, the event is emitted at once on the calling thread.
void handle_excalidraw_library_deep_link(const AppHandle& app, const std::string& link) {
  const ParsedLink p = parse_link(link);
  if (!p.fragment) {
    paperloom_core::log::warn(kTarget, "excalidraw library deep link: missing fragment", {{"link", link}});
    return;
  }
  std::optional<std::string> value;
  for (auto& [k, v] : servers::form_pairs(*p.fragment)) {
    if (k == "addLibrary") {
      value = v;
      break;
    }
  }
  if (!value || value->empty()) {
    paperloom_core::log::warn(kTarget, "excalidraw library deep link: missing addLibrary param", {{"link", link}});
    return;
  }
  if (!app.host) return;
  if (auto st = app.host->emit_all("excalidraw:add-library", paperloom_core::json::Json(*value)); !st) {
    paperloom_core::log::warn(kTarget, "excalidraw library deep link: emit failed: " + st.error().display());
    return;
  }
  focus_main_window(app.host);
}

// ---- the server ----

paperloom_core::Result<std::unique_ptr<servers::Server>> serve_loopback(const AppPaths& paths, shell::ShellHost* host,
                                                                        std::uint16_t port, word_addin::api::ApiState word) {
  servers::Options o;
  o.port = port;
  // Set on the server as a whole, so it covers the bridge and the add-in routes alike, whereas the
  // extension origin check is attached to the bridge routes only.
  o.layers.push_back(servers::Layer{servers::loopback_only, nullptr});
  // word is still needed for the version and the add-in routes below, so it must not be moved from
  // here.
  o.fallback.layers = word_addin::api::fallback_layers(word);
  auto routes = bridge_routes(paths, host, word.version);
  for (auto& r : word_addin::api::routes(word)) routes.push_back(std::move(r));
  return servers::serve(std::move(o), std::move(routes));
}

void spawn(const AppHandle& app) {
  const std::uint16_t port = browser_extension::configured_bridge_port();
  auto& word = word_addin::instance();
  // The stored add-in settings load in the background; until then it counts as off.
  paperloom_core::runtime::post_blocking([paths = app.paths, core = word.core] { word_addin::load(paths, *core); });
  word_addin::api::ApiState st;
  st.core = word.core;
  st.host = word_addin::app_host(app.paths, app.host);
  st.version = app.config ? app.config->version : "";
  // Starts the server before any port is published, because the port in use is known only from the
  // running server. On failure the function returns with g_port still 0 and the add-in and
  // extension are not told of a port.
  auto server = serve_loopback(app.paths, app.host, port, std::move(st));
  if (!server) {
    paperloom_core::log::warn(kTarget, "import bridge failed: " + server.error().display());
    return;
  }
  g_port = (*server)->port();
  word_addin::set_http_port(g_port);
  // The managed extension's files carry the port the bridge really took.
  browser_extension::set_bridge_port(g_port);
  paperloom_core::log::info(kTarget, "import bridge listening on http://127.0.0.1:" + std::to_string(g_port.load()));
  g_server = server->release();
}

std::uint16_t listening_port() { return g_port; }

}  // namespace paperloom_lib::commands::import_server
