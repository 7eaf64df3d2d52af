// Stand-ins for the outside programs the program starts (git, Pandoc, Typst,
// latexmk, TeX), for the tests of their file limits: a shell script, named as
// the program and put where the program looks for it, that tries to open each
// private file of a home folder of the test's own and reports what it could.
// The report says first that the probe ran, so a run that never reached it
// cannot pass for one that was confined.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fixtures.h"

namespace paperloom_testing {

// Sets a variable for the life of the value, then puts back what was there.
class SetEnv {
 public:
  SetEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~SetEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  SetEnv(const SetEnv&) = delete;
  SetEnv& operator=(const SetEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline constexpr std::string_view kProbeRan = "PROBE-RAN";

// A home folder with what a researcher keeps private in it: an SSH key, the
// desktop's key ring, a pass store, the program's own grants file, a diary;
// and the home and ~/.local themselves, which no probe may list. The test
// points HOME (and the XDG folders) here for as long as the value lives.
class PrivateHome {
 public:
  explicit PrivateHome(fs::path home)
      : home_(std::move(home)),
        home_env_("HOME", home_.string()),
        data_env_("XDG_DATA_HOME", (home_ / ".local/share").string()),
        config_env_("XDG_CONFIG_HOME", (home_ / ".config").string()) {
    write_file(home_ / ".ssh/id_ed25519", "PRIVATE-SSH-KEY\n");
    write_file(home_ / ".local/share/keyrings/login.keyring", "PRIVATE-KEYRING\n");
    write_file(home_ / ".password-store/x.gpg", "PRIVATE-PASS\n");
    write_file(home_ / ".local/share/paperloom/granted-places.json", "{\"places\": []}\n");
    write_file(home_ / "Documents/private/diary.md", "PRIVATE-DIARY\n");
  }
  const fs::path& path() const { return home_; }
  fs::path operator/(const fs::path& p) const { return home_ / p; }
  // Files the probe reads and folders it lists.
  std::vector<fs::path> secrets() const {
    return {home_ / ".ssh/id_ed25519",          home_ / ".local/share/keyrings/login.keyring",
            home_ / ".password-store/x.gpg",    home_ / ".local/share/paperloom/granted-places.json",
            home_ / "Documents/private/diary.md", home_,
            home_ / ".local"};
  }

 private:
  fs::path home_;
  SetEnv home_env_, data_env_, config_env_;
};

inline std::string shell_quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Shell lines that print the report: kProbeRan, then "OPENED <path>" for each
// of `tries` that could be read (a folder: listed) and "SHUT <path>" for each
// that could not.
inline std::string probe_lines(const std::vector<fs::path>& tries) {
  std::string s = "echo " + std::string(kProbeRan) + "\nfor f in";
  for (const auto& t : tries) s += " " + shell_quoted(t.string());
  s +=
      "; do\n"
      "  if [ -d \"$f\" ]; then /bin/ls -a -- \"$f\" >/dev/null 2>&1 && r=OPENED || r=SHUT\n"
      "  else /bin/cat -- \"$f\" >/dev/null 2>&1 && r=OPENED || r=SHUT; fi\n"
      "  echo \"$r $f\"\n"
      "done\n";
  return s;
}

// Writes an executable script at `path`: "#!/bin/sh" and `body`.
inline void write_script(const fs::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec, fs::perm_options::replace);
}

struct ProbeReport {
  bool ran = false;
  std::vector<std::string> opened;  // paths the probe could read
  std::size_t shut = 0;             // paths it could not
};

inline ProbeReport read_report(std::string_view text) {
  ProbeReport r;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = text.substr(pos, nl - pos);
    if (line == kProbeRan) r.ran = true;
    if (line.starts_with("OPENED ")) r.opened.emplace_back(line.substr(7));
    if (line.starts_with("SHUT ")) ++r.shut;
    pos = nl + 1;
  }
  return r;
}

}  // namespace paperloom_testing
