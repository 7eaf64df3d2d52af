/*
 * Keeps synthesised phrases on disk as raw float samples, one file per key. `key` turns the voice
 * settings and the text into a file name, `get` reads an entry and `put` writes one. Modification
 * time serves as the record of use: a hit renews it, and pruning after each `put` removes the
 * files with the oldest times. Failures are not reported as errors: a failed read is a miss, and a
 * failed write just leaves the phrase uncached.
 */
#include "app/voice/phrase_cache.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>

#include <fmt/format.h>

#include "core/text/unicode.h"

namespace paperloom_lib::voice::phrase_cache {

namespace fs = std::filesystem;
namespace u = paperloom_core::text::unicode;

namespace {

// Samples are copied between memory and file byte for byte, with no conversion.
static_assert(std::endian::native == std::endian::little, "entries are little-endian floats");

// A write may take only part of the data, so the loop goes on from where it stopped. A result of 0
// counts as failure, since retrying it could loop forever.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// A temporary name no other writer holds: every writer of one key, in this
// process or another, fills a file of its own and renames only that one.
int open_temp(const fs::path& dir, std::string_view key, fs::path& out) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 8; ++attempt) {
    out = dir / fmt::format("{}.{:016x}.tmp", key, rng());
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    // O_EXCL makes a taken name fail with EEXIST, and only that is worth another random name;
    // other errors would just repeat.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

void prune(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec), end;
  if (ec) return;
  std::vector<std::pair<fs::file_time_type, fs::path>> entries;
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::error_code tec;
    const auto t = fs::last_write_time(it->path(), tec);
    // A file that disappears between the listing and this call is skipped.
    if (!tec) entries.emplace_back(t, it->path());
  }
  if (entries.size() <= kMaxEntries) return;
  // Newest first, so everything from index `kMaxEntries` on is the least recently used.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kMaxEntries; i < entries.size(); ++i) {
    std::error_code ignored;
    fs::remove(entries[i].second, ignored);
  }
}

}  // namespace

std::optional<std::string> PhraseCache::key(std::string_view model_tag, std::string_view voice, float speed,
                                            std::string_view text) {
  const std::string_view trimmed = u::trim(text);
  // The limit is in characters, not bytes. No key means the phrase is not to be cached.
  if (trimmed.empty() || u::char_count(trimmed) > kMaxPhraseChars) return std::nullopt;
  // Three decimals fix the precision: 1.0 and 1.0004 both become "1.000" and share an entry.
  const std::string speed_text = fmt::format("{:.3f}", speed);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  const char zero = 0;
  for (std::string_view part : {model_tag, voice, std::string_view(speed_text), trimmed}) {
    EVP_DigestUpdate(md.get(), part.data(), part.size());
    // The zero byte marks where a part ends; without it "ab" with "c" would hash the same as "a"
    // with "bc".
    EVP_DigestUpdate(md.get(), &zero, 1);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

std::optional<std::vector<float>> PhraseCache::get(std::string_view key) const {
  const fs::path path = dir / (std::string(key) + ".pcm");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buf[65536];
  while (true) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  // Such a file cannot hold whole 4-byte samples, for example one of 10 bytes. It is deleted and
  // reported as a miss, so a later `put` can replace it.
  if (bytes.empty() || bytes.size() % 4 != 0) {
    std::error_code ignored;
    fs::remove(path, ignored);
    return std::nullopt;
  }
  // A hit is a use: the entry becomes the newest.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  (void)::utimensat(AT_FDCWD, path.c_str(), times, 0);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), bytes.size());
  return samples;
}

void PhraseCache::put(std::string_view key, const std::vector<float>& samples) const {
  // `get` rejects an empty file, so storing one would be pointless.
  if (samples.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return;
  fs::path temp;
  const int fd = open_temp(dir, key, temp);
  if (fd >= 0) {
    const bool ok = write_all(fd, reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(float));
    ::close(fd);
    std::error_code rec;
    // The temporary file is in the same folder, so the rename replaces the entry in one step and a
    // reader sees either the old samples or the complete new ones.
    if (ok) fs::rename(temp, dir / (std::string(key) + ".pcm"), rec);
    if (!ok || rec) fs::remove(temp, rec);
  }
  prune(dir);
}

}  // namespace paperloom_lib::voice::phrase_cache
