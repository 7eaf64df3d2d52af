/*
 * Makes the throwaway state tests run on and records what the tested code emits. TempDir owns a
 * folder on disk and TempLibrary turns one into a registered library root. The file helpers throw
 * on failure, so a broken setup does not pass unseen. RecordingSink and LogCapture append under a
 * mutex and hand out copies, so a test can read while other threads still write.
 */
#include "testing/fixtures.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/fs/chosen_roots.h"
#include "core/fs/read.h"

namespace paperloom_testing {

TempDir::TempDir() {
  fs::path base = fs::temp_directory_path();
  std::string templ = (base / "paperloom-test-XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so templ holds the real folder name only after
  // this call.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // A destructor must not throw, so the calls that touch the disk report through ec, and a failure
  // leaves files behind instead of ending the program.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable before removing.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk yields a folder before it opens it, so the rights arrive in time. Links are skipped
    // because permissions would follow them to a target outside the folder.
    if (it->is_directory(ec) && !it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// A library a test makes stands for one the researcher chose in an earlier
// step of the same run.
TempLibrary::TempLibrary() {
  fs::create_directories(hidden());
  paperloom_core::files::choose_root_for_run(root());
}

fs::path TempLibrary::paper_dir(const std::string& id) const {
  fs::path p = root() / id;
  fs::create_directories(p);
  return p;
}

void write_file(const fs::path& p, std::string_view content) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  // A failed open shows in the check below too, since it leaves the stream in a failed state.
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  auto text = paperloom_core::files::read_all(p);
  if (!text) throw std::runtime_error("cannot read " + p.string());
  return std::move(*text);
}

// With levels 2 and per 2, l1 is [*l0, *l0], l2 is [*l1, *l1] and the key is *l2, which expands to
// 4 strings. Each anchor is written before the line that uses it, as YAML requires.
std::string yaml_nested_aliases(int levels, int per, const std::string& key) {
  std::string s = "l0: &l0 \"lol\"\n";
  for (int i = 1; i <= levels; ++i) {
    s += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int k = 0; k < per; ++k) s += (k ? ", *l" : "*l") + std::to_string(i - 1);
    s += "]\n";
  }
  return s + key + ": *l" + std::to_string(levels) + "\n";
}

unsigned file_mode(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + p.string());
  // The mask drops the file type but keeps the set-user-ID, set-group-ID and sticky bits.
  return st.st_mode & 07777;
}

void RecordingSink::emit_json(std::string name, Json payload) {
  {
    std::lock_guard lock(mutex_);
    events_.push_back({std::move(name), std::move(payload)});
  }
  // Waiters may want different names and counts, so all are woken, after the lock is released.
  cv_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Json> RecordingSink::payloads(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<Json> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e.payload);
  }
  return out;
}

std::size_t RecordingSink::count(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.name == name;
  return n;
}

void RecordingSink::clear() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

bool RecordingSink::wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The count covers events already held, so one that arrived before the call is not missed.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& e : events_) c += e.name == name;
    return c >= n;
  });
}

std::shared_ptr<RecordingSink> recording_sink() { return std::make_shared<RecordingSink>(); }

LogCapture::LogCapture() : state_(std::make_shared<State>()) {
  // The observer holds its own copy of the shared pointer, not this, so State outlives the capture
  // for as long as a copy of the observer exists.
  previous_ = paperloom_core::log::set_observer([state = state_](const paperloom_core::log::Record& r) {
    std::lock_guard lock(state->mutex);
    state->records.push_back(r);
  });
}

// Nested captures must end innermost first, or the inner one would put back the observer of a
// capture that is already gone.
LogCapture::~LogCapture() { paperloom_core::log::set_observer(std::move(previous_)); }

std::vector<paperloom_core::log::Record> LogCapture::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

std::size_t LogCapture::count(paperloom_core::log::Level level, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& r : state_->records) n += r.level == level && r.message == message;
  return n;
}

}  // namespace paperloom_testing
