// Namespace paperloom_lib::commands::word_addin, the path its callers name; it lives in app/servers/word_addin/.
// The Word add-in's stored settings, its status, the application's Host of its
// API and the manifest.
#include "app/servers/word_addin/word_addin.h"

#include <atomic>

#include <nlohmann/json.hpp>

#include "app/servers/import_server.h"
#include "app/settings/settings.h"
#include "app/shell/host.h"
#include "core/log.h"

namespace paperloom_lib::commands::word_addin {

namespace {

// Connects the shared WordCore to the settings file, the application's windows and the add-in
// manifest. load fills a core from the "wordAddin" key, and persist writes a given value back
// under that key without touching the core, so a caller changes the core and saves as two steps.
// AppHost turns API requests into window events and saves, while status gathers a snapshot from
// the core and the port. The manifest is built from a template on each call and depends only on
// the add-in site's origin.
constexpr std::string_view kTarget = "paperloom_lib::commands::word_addin";
// Atomic because status may read it while another thread sets it. It holds the default port until
// set_http_port is called.
std::atomic<std::uint16_t> g_http_port{import_server::kDefaultPort};

class AppHost final : public api::Host {
 public:
  // The host pointer is borrowed and may be null, in which case no events are sent; a non-null
  // host must outlive this object.
  AppHost(AppPaths paths, shell::ShellHost* host) : paths_(std::move(paths)), host_(host) {}

  std::optional<std::filesystem::path> library_root() override {
    // Read afresh on each call, so a library opened later is picked up without rebuilding the
    // host.
    auto root = import_server::read_last_root(paths_);
    if (!root) return std::nullopt;
    return std::filesystem::path(*root);
  }
  void show_pairing(const state::WordPairRequest& r) override {
    if (host_) {
      // A failed event is only logged. The request stays pending in the core, so status can still
      // report it.
      if (auto st = host_->emit_all("word-addin:pair-request", paperloom_core::json::write(r)); !st) {
        paperloom_core::log::warn(kTarget, "word add-in: pairing event failed: " + st.error().display());
      }
    }
    import_server::focus_main_window(host_);
  }
  void close_pairing(const std::string& id) override {
    // The payload is the bare id string, whereas open-paper sends an object with an "id" key;
    // listeners have to read the two differently. The result is dropped on purpose, as the caller
    // gets no status from this method.
    if (host_) (void)host_->emit_all("word-addin:pair-closed", paperloom_core::json::Json(id));
  }
  void open_paper(const std::string& id) override {
    if (host_) (void)host_->emit_all("word-addin:open-paper", paperloom_core::json::Json{{"id", id}});
    import_server::focus_main_window(host_);
  }
  // The qualifier is needed: inside the class, plain persist would name this one-argument member
  // and hide the free function.
  paperloom_core::Status persist(state::WordAddinSettings settings) override { return word_addin::persist(paths_, settings); }

 private:
  AppPaths paths_;
  shell::ShellHost* host_;
};

}  // namespace

// Built on first use, and the language makes that initialization thread-safe. persist and status
// both go through this one object, so they share its lock and core.
WordAddin& instance() {
  static WordAddin w;
  return w;
}

// Changes only the number that status reports; it neither opens nor moves a listening socket.
void set_http_port(std::uint16_t port) { g_http_port = port; }

WordAddinStatus status() {
  auto& w = instance();
  WordAddinStatus s;
  // One copy supplies both the switch and the connections, so these agree with each other.
  // Last-use times and the pending request are read later under their own locks and may be
  // slightly newer.
  const auto settings = w.core->settings();
  s.enabled = settings.enabled;
  for (const auto& c : settings.connections) {
    // last_used is empty for a connection whose token has not been verified since the core was
    // created or last reset.
    s.connections.push_back({c.id, c.label, c.created_at, w.core->last_used(c.id)});
  }
  s.http_port = g_http_port.load();
  s.pending = w.core->pending_pairing();
  s.manifest_url = api::addin_site_origin() + "/word/manifest.xml";
  return s;
}

void load(const AppPaths& paths, state::WordCore& core) {
  const auto s = settings::read_settings(paths);
  state::WordAddinSettings value;
  if (auto it = s.extra.find("wordAddin"); it != s.extra.end()) {
    // The value is read as a whole: one connection without its tokenSha256 makes the read fail,
    // and then even "enabled": true beside it is ignored and the defaults stay.
    if (auto r = paperloom_core::json::read<state::WordAddinSettings>(it->second)) value = std::move(*r);
  }
  // Runs in every case, so a missing or unreadable entry resets the core's settings to disabled
  // with no connections instead of leaving the old ones.
  core.replace_settings(std::move(value));
}

paperloom_core::Status persist(const AppPaths& paths, const state::WordAddinSettings& value) {
  auto& w = instance();
  // Held until update_settings returns, so two saves cannot interleave their read and write. The
  // lock belongs to the shared instance and therefore covers saves to any path.
  std::lock_guard lock(w.store_lock);
  const auto json = paperloom_core::json::write(value);
  return settings::update_settings(paths, [&](settings::AppSettings& s) {
    // Replaces the entire "wordAddin" value and merges nothing: connections absent from the given
    // settings are gone from the file after the save.
    s.extra["wordAddin"] = json;
    return true;
  });
}

std::shared_ptr<api::Host> app_host(AppPaths paths, shell::ShellHost* host) {
  return std::make_shared<AppHost>(std::move(paths), host);
}

std::string manifest() {
  const std::string o = api::addin_site_origin();
  // The text must start right after the opening parenthesis, because an XML declaration is valid
  // only at the very beginning of a document. @BUTTONS@ and @O@ are placeholders filled in at the
  // end; line breaks and indentation go into the output as they stand.
  std::string m = R"(<?xml version="1.0" encoding="UTF-8"?>
<!--
  Orvanta Citations: the citation add-in for Microsoft Word.
  Its task pane and commands are static files served from the add-in site
  under /word/, and they talk to the Orvanta application on the same computer.
  Word on the Mac, on Windows and on the web accepts this manifest. The desktop
  application embeds this file (Settings, Integrations, Microsoft Word), and the
  site's publishing step copies it to the web site.
-->
<OfficeApp xmlns="http://schemas.microsoft.com/office/appforoffice/1.1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:bt="http://schemas.microsoft.com/office/officeappbasictypes/1.0" xmlns:ov="http://schemas.microsoft.com/office/taskpaneappversionoverrides" xsi:type="TaskPaneApp">
  <Id>6f4c2a1e-8b3d-4e59-9a7c-2d1e5b8f0c34</Id>
  <Version>1.0.0.0</Version>
  <ProviderName>Orvanta</ProviderName>
  <DefaultLocale>en-US</DefaultLocale>
  <DisplayName DefaultValue="Orvanta Citations"/>
  <Description DefaultValue="Cite papers from your Orvanta library, keep them in a citation style, and build the bibliography."/>
  <IconUrl DefaultValue="@O@/word/assets/icon-32.png"/>
  <HighResolutionIconUrl DefaultValue="@O@/word/assets/icon-64.png"/>
  <SupportUrl DefaultValue="@O@/word/"/>
  <AppDomains>
    <AppDomain>@O@</AppDomain>
  </AppDomains>
  <Hosts>
    <Host Name="Document"/>
  </Hosts>
  <Requirements>
    <Sets DefaultMinVersion="1.1">
      <Set Name="WordApi" MinVersion="1.3"/>
    </Sets>
  </Requirements>
  <DefaultSettings>
    <SourceLocation DefaultValue="@O@/word/taskpane.html"/>
  </DefaultSettings>
  <Permissions>ReadWriteDocument</Permissions>
  <VersionOverrides xmlns="http://schemas.microsoft.com/office/taskpaneappversionoverrides" xsi:type="VersionOverridesV1_0">
    <Hosts>
      <Host xsi:type="Document">
        <DesktopFormFactor>
          <GetStarted>
            <Title resid="GetStarted.Title"/>
            <Description resid="GetStarted.Description"/>
            <LearnMoreUrl resid="GetStarted.Url"/>
          </GetStarted>
          <FunctionFile resid="Commands.Url"/>
          <ExtensionPoint xsi:type="PrimaryCommandSurface">
            <OfficeTab id="TabReferences">
              <Group id="Orvanta.Group">
                <Label resid="Group.Label"/>
                <Icon>
                  <bt:Image size="16" resid="Icon.16"/>
                  <bt:Image size="32" resid="Icon.32"/>
                  <bt:Image size="80" resid="Icon.80"/>
                </Icon>
@BUTTONS@              </Group>
            </OfficeTab>
          </ExtensionPoint>
        </DesktopFormFactor>
      </Host>
    </Hosts>
    <Resources>
      <bt:Images>
        <bt:Image id="Icon.16" DefaultValue="@O@/word/assets/icon-16.png"/>
        <bt:Image id="Icon.32" DefaultValue="@O@/word/assets/icon-32.png"/>
        <bt:Image id="Icon.80" DefaultValue="@O@/word/assets/icon-80.png"/>
      </bt:Images>
      <bt:Urls>
        <bt:Url id="Taskpane.Url" DefaultValue="@O@/word/taskpane.html"/>
        <bt:Url id="Taskpane.Document.Url" DefaultValue="@O@/word/taskpane.html?view=document"/>
        <bt:Url id="Commands.Url" DefaultValue="@O@/word/commands.html"/>
        <bt:Url id="GetStarted.Url" DefaultValue="@O@/word/"/>
      </bt:Urls>
      <bt:ShortStrings>
        <bt:String id="Group.Label" DefaultValue="Orvanta"/>
        <bt:String id="AddCitation.Label" DefaultValue="Add citation"/>
        <bt:String id="AddBibliography.Label" DefaultValue="Add bibliography"/>
        <bt:String id="Refresh.Label" DefaultValue="Refresh"/>
        <bt:String id="DocumentPreferences.Label" DefaultValue="Document preferences"/>
        <bt:String id="GetStarted.Title" DefaultValue="Cite from your Orvanta library"/>
      </bt:ShortStrings>
      <bt:LongStrings>
        <bt:String id="AddCitation.Tip" DefaultValue="Search your Orvanta library and cite one or more papers at the cursor, or edit the citation the cursor is in."/>
        <bt:String id="AddBibliography.Tip" DefaultValue="Insert the bibliography at the cursor, or update it if the document has one."/>
        <bt:String id="Refresh.Tip" DefaultValue="Format every citation and the bibliography again in the document's style."/>
        <bt:String id="DocumentPreferences.Tip" DefaultValue="Choose the citation style and language for this document."/>
        <bt:String id="GetStarted.Description" DefaultValue="Open References, then Add citation. Orvanta has to be running on this computer."/>
      </bt:LongStrings>
    </Resources>
  </VersionOverrides>
</OfficeApp>
)";
  // One ribbon button. The name is a prefix for resource ids, so a new entry needs matching
  // strings in the template: "Refresh" uses Refresh.Label from ShortStrings and Refresh.Tip from
  // LongStrings.
  struct Button {
    const char* id;
    const char* name;
    // Ready-made XML, inserted without escaping. Both ShowTaskpane actions use the same TaskpaneId
    // and differ only in the page they load.
    const char* action;
  } buttons[] = {
      {"Orvanta.AddCitation", "AddCitation",
       "<Action xsi:type=\"ShowTaskpane\">\n                      <TaskpaneId>Orvanta.Taskpane</TaskpaneId>\n"
       "                      <SourceLocation resid=\"Taskpane.Url\"/>\n                    </Action>"},
      {"Orvanta.AddBibliography", "AddBibliography",
       "<Action xsi:type=\"ExecuteFunction\">\n                      <FunctionName>insertBibliography</FunctionName>\n"
       "                    </Action>"},
      {"Orvanta.Refresh", "Refresh",
       "<Action xsi:type=\"ExecuteFunction\">\n                      <FunctionName>refreshCitations</FunctionName>\n"
       "                    </Action>"},
      {"Orvanta.DocumentPreferences", "DocumentPreferences",
       "<Action xsi:type=\"ShowTaskpane\">\n                      <TaskpaneId>Orvanta.Taskpane</TaskpaneId>\n"
       "                      <SourceLocation resid=\"Taskpane.Document.Url\"/>\n                    </Action>"},
  };
  std::string b;
  for (const auto& x : buttons) {
    const std::string n = x.name;
    // The spaces match the depth of the placeholder in the template. Each control ends with a line
    // break, so the closing Group tag after @BUTTONS@ keeps its own indentation.
    b += "                <Control xsi:type=\"Button\" id=\"" + std::string(x.id) + "\">\n";
    b += "                  <Label resid=\"" + n + ".Label\"/>\n";
    b += "                  <Supertip>\n                    <Title resid=\"" + n + ".Label\"/>\n";
    b += "                    <Description resid=\"" + n + ".Tip\"/>\n                  </Supertip>\n";
    // All buttons share the group's three icons, so a new button needs no image resources of its
    // own.
    b += "                  <Icon>\n                    <bt:Image size=\"16\" resid=\"Icon.16\"/>\n";
    b += "                    <bt:Image size=\"32\" resid=\"Icon.32\"/>\n                    <bt:Image size=\"80\" resid=\"Icon.80\"/>\n";
    b += "                  </Icon>\n                  " + std::string(x.action) + "\n                </Control>\n";
  }
  auto put = [&](std::string_view key, const std::string& value) {
    // Replaces every occurrence, searching from the start each time. The value must therefore not
    // contain its own key, or the loop would never end.
    for (std::size_t at; (at = m.find(key)) != std::string::npos;) m.replace(at, key.size(), value);
  };
  // Buttons go in before the origin, so an @O@ inside a button's XML would be filled in as well.
  put("@BUTTONS@", b);
  // The template writes @O@/word/..., so the origin has to come without a trailing slash; status
  // builds manifest_url on the same assumption.
  put("@O@", o);
  return m;
}

}  // namespace paperloom_lib::commands::word_addin
