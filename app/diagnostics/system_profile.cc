// Namespace paperloom_lib::commands::system_profile, the path its callers name; it lives in app/diagnostics/.
#include "app/diagnostics/system_profile.h"

#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace paperloom_lib::commands::system_profile {

namespace {

// A file that can't be opened gives nullopt, while an empty one gives an empty string; the callers
// fall back only on the first. Reading to the end of the stream matters for /proc, whose files
// report a size of zero.
std::optional<std::string> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Finds the first line that starts with the prefix and returns the rest of it without double
// quotes. The match is made at the start of a line, so "ID=" does not hit "VERSION_ID=". Leading
// spaces stay in the value.
std::optional<std::string> value_of(const std::string& text, std::string_view prefix) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line(text.data() + start, (nl == std::string::npos ? text.size() : nl) - start);
    if (line.starts_with(prefix)) {
      std::string v(line.substr(prefix.size()));
      std::erase(v, '"');
      return v;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return std::nullopt;
}

}  // namespace

SystemProfile read_profile() {
  SystemProfile p;
  p.os_version = os_version_from(slurp("/etc/os-release"), slurp("/etc/lsb-release"));
  if (auto mem = slurp("/proc/meminfo")) {
    if (auto v = value_of(*mem, "MemTotal:")) {
      std::uint64_t kib = 0;
      // Padding is skipped while the number is still zero, and the first non-digit after it ends
      // the number. "   2048 kB" gives 2048, so 2097152 bytes.
      for (char c : *v) {
        if (c >= '0' && c <= '9') kib = kib * 10 + static_cast<unsigned>(c - '0');
        else if (kib) break;
      }
      p.total_memory_bytes = kib * 1024;
    }
  }
  return p;
}

std::optional<std::string> os_version_from(std::optional<std::string> os_release, std::optional<std::string> lsb_release) {
  std::optional<std::string> version;
  if (os_release) version = value_of(*os_release, "VERSION_ID=");
  // lsb-release is consulted only when os-release has no VERSION_ID line; an empty VERSION_ID
  // still counts as found.
  if (!version && lsb_release) version = value_of(*lsb_release, "DISTRIB_RELEASE=");
  std::string id = "linux";
  if (os_release) {
    if (auto v = value_of(*os_release, "ID=")) id = *v;
  }
  std::string kept;
  for (char c : id) {
    const char l = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') {
      // Characters past the sixteenth are dropped, which bounds the length of the name.
      if (kept.size() < 16) kept.push_back(l);
    }
  }
  if (kept.empty()) return std::nullopt;
  std::string major;
  // Takes the first run of digits, at most six: "24.04" gives "24". A version without digits
  // leaves the bare name.
  if (version) {
    std::size_t i = 0;
    while (i < version->size() && !((*version)[i] >= '0' && (*version)[i] <= '9')) ++i;
    while (i < version->size() && (*version)[i] >= '0' && (*version)[i] <= '9' && major.size() < 6) major.push_back((*version)[i++]);
  }
  return major.empty() ? kept : kept + "-" + major;
}

std::optional<std::uint64_t> memory_in_use(const std::filesystem::path& proc, long root) {
  // Processes only: the folders of /proc itself. Threads live under task/ and
  // share their process's memory, so counting them would count it again.
  std::map<long, std::pair<long, std::uint64_t>> procs;  // pid -> (parent, resident bytes)
  const long page = ::sysconf(_SC_PAGESIZE);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto stat = slurp(it->path() / "stat");
    if (!stat) continue;
    // The command name stands in parentheses and may itself hold spaces or ")", so the fields are
    // counted from the last one.
    const std::size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    std::uint64_t rss = 0;
    if (auto statm = slurp(it->path() / "statm")) {
      std::istringstream s(*statm);
      std::uint64_t size = 0, resident = 0;
      s >> size >> resident;
      rss = resident * static_cast<std::uint64_t>(page);
    } else {
      // Field 24 of stat (resident pages), counting from the state as field 3.
      std::string skip;
      // State and parent were fields 3 and 4, so this skips fields 5 to 23 and leaves the stream
      // at 24.
      for (int f = 5; f < 24 && rest >> skip; ++f) {
      }
      long long pages = 0;
      rest >> pages;
      rss = pages > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
    }
    procs[std::stol(name)] = {ppid, rss};
  }
  // An absent root is "unknown", not zero bytes.
  if (!procs.contains(root)) return std::nullopt;
  std::set<long> set{root};
  // The map runs in pid order, and a child can have a lower pid than its parent, so one pass is
  // not enough. With root 50, child 70 and grandchild 60, the first pass adds 70 and the second
  // adds 60.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : procs) {
      if (!set.contains(pid) && set.contains(info.first)) grew |= set.insert(pid).second;
    }
  }
  std::uint64_t total = 0;
  for (long pid : set) total += procs[pid].second;
  return total;
}

}  // namespace paperloom_lib::commands::system_profile
