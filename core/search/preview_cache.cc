/*
 * A lookup hashes the source's path, size and modification time with the variant into a file name
 * and tries to read that file. On a miss the caller gets the name back and can pass it to put with
 * the finished bytes; put writes them through store and at intervals runs prune. A changed source
 * yields a new name, so outdated entries are not overwritten but stay until pruning. An entry's
 * own modification time serves as its time of last use: lookup renews it and prune sorts by it.
 */
#include "core/search/preview_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "core/fs/read.h"
#include "core/text/utf8.h"

namespace paperloom_core::search::preview_cache {

namespace fs = std::filesystem;

std::atomic<std::uint64_t> PUTS{0};

namespace {

constexpr std::int64_t kTempMaxAgeSeconds = 3600;

// Takes digits from the low end and reverses them, so 120 is collected as "021" first. Written by
// hand because std::to_string has no overload for 128-bit integers.
std::string decimal(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Times before the epoch become 0, since a negative second count would wrap to a huge unsigned
// value. The 128-bit product cannot overflow.
unsigned __int128 ns_of(const struct timespec& t) {
  if (t.tv_sec < 0) return 0;
  return static_cast<unsigned __int128>(t.tv_sec) * 1000000000u + static_cast<unsigned __int128>(t.tv_nsec);
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

Error io_error(int err) { return Error::io(std::error_code(err, std::generic_category())); }

}  // namespace

std::string key_for(std::string_view variant, std::string_view source_path, std::uint64_t size,
                    unsigned __int128 mtime_ns) {
  const std::string path = text::to_valid_utf8(source_path);
  const std::string size_text = std::to_string(size);
  const std::string time_text = decimal(mtime_ns);
  std::string material;
  // The leading "1" and the zero byte after each field are part of the key format; changing either
  // makes the existing entries unreachable. For variant "v", path "/a", size 1 and time 2 the
  // material is 11 bytes long.
  for (std::string_view field : {std::string_view("1"), variant, std::string_view(path), std::string_view(size_text),
                                 std::string_view(time_text)}) {
    material.append(field);
    material.push_back('\0');
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(material.data(), material.size(), digest, &len, EVP_sha256(), nullptr);
  // SHA-256 gives 32 bytes, hence 64 hex characters, the form valid_key accepts.
  return hex(digest, len);
}

bool valid_key(std::string_view key) {
  return key.size() == 64 &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Result<std::string> lookup(const fs::path& cache_dir, const std::string& source_path, std::string_view variant) {
  struct stat st {};
  if (::stat(source_path.c_str(), &st) != 0) return std::unexpected(io_error(errno));
  std::string key = key_for(variant, source_path, static_cast<std::uint64_t>(st.st_size), ns_of(st.st_mtim));
  fs::path entry = cache_dir / key;
  if (auto cached = files::read_all(entry)) {
    // A hit makes the entry young for pruning; the access time stays.
    int fd = ::open(entry.c_str(), O_WRONLY | O_CLOEXEC);
    // Renewing the time is best effort: if the file cannot be opened for writing, the hit is still
    // returned and the entry merely keeps its older place in the pruning order.
    if (fd >= 0) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
      (void)::futimens(fd, times);
      ::close(fd);
    }
    return "\x01" + *cached;
  }
  // The explicit length keeps the zero byte; built from a plain C string, the prefix would be
  // empty.
  return std::string("\x00", 1) + key;
}

Status store(const fs::path& cache_dir, const std::string& key, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(cache_dir, ec);
  if (ec) return std::unexpected(Error::io(ec));
  // The temporary file sits in the cache folder itself so that the rename stays within one file
  // system and replaces an entry in one step. Process id and time keep writers of the same key
  // apart, and prune recognises the ".tmp" ending.
  fs::path tmp = cache_dir / ("." + key + "." + std::to_string(::getpid()) + "." + std::to_string(now_ns()) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(io_error(errno ? errno : EIO));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a late write error shows in the stream state before the
    // rename. EIO stands in when the stream failed without setting errno.
    out.close();
    if (!out) return std::unexpected(io_error(errno ? errno : EIO));
  }
  fs::rename(tmp, cache_dir / key, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(Error::io(ec));
  }
  return {};
}

void prune(const fs::path& cache_dir, std::uint64_t limit, std::uint64_t target) {
  struct Record {
    struct timespec mtime;
    std::uint64_t size;
    fs::path path;
  };
  std::error_code ec;
  fs::directory_iterator it(cache_dir, ec);
  if (ec) return;
  std::vector<Record> records;
  std::uint64_t total = 0;
  auto now = std::chrono::system_clock::now();
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    struct stat st {};
    // lstat does not follow links, so symbolic links, like folders, are neither counted nor
    // deleted.
    if (::lstat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string name = p.filename().string();
    if (name.ends_with(".tmp")) {
      auto age = std::chrono::duration_cast<std::chrono::seconds>(
                     now.time_since_epoch() - std::chrono::seconds(st.st_mtim.tv_sec) -
                     std::chrono::nanoseconds(st.st_mtim.tv_nsec))
                     .count();
      // A younger temporary file may still be in the hands of a running store. At exactly 3600
      // seconds it still stays.
      if (age > kTempMaxAgeSeconds) {
        std::error_code ignored;
        fs::remove(p, ignored);
      }
      continue;
    }
    records.push_back(Record{st.st_mtim, static_cast<std::uint64_t>(st.st_size), p});
    total += static_cast<std::uint64_t>(st.st_size);
  }
  // Pruning starts above limit but continues down to target; the gap between them keeps the next
  // few stores from triggering deletions again.
  if (total <= limit) return;
  std::stable_sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const auto& r : records) {
    if (total <= target) break;
    std::error_code rm;
    // A file that could not be removed still counts towards total, so the loop goes on to newer
    // entries to make up for it.
    if (fs::remove(r.path, rm) && !rm) total -= r.size;
  }
}

Status put(const fs::path& cache_dir, const std::string& key, std::string_view bytes) {
  auto stored = store(cache_dir, key, bytes);
  if (!stored) return stored;
  // fetch_add returns the count before this store: 0 for the first and 32 for the 33rd, and both
  // prune. A failed store returns earlier and does not advance the count.
  if (PUTS.fetch_add(1) % kPruneEvery == 0) prune(cache_dir, kPruneLimit, kPruneTarget);
  return {};
}

}  // namespace paperloom_core::search::preview_cache
