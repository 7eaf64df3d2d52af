/*
 * Unpacks tar.gz and ZIP archives from memory into a folder, inflates a lone gzip stream, and
 * swaps a finished folder into place. Both unpackers pass entry names through safe_relative before
 * building a path from them, skip the names it refuses, and stop with an error once a limit is
 * crossed. A stream that unpack_tar_gz reports as no tar can go to gunzip instead. An error leaves
 * the files written so far, so the order to keep is make_staging, unpack, then swap_in on success
 * or discard on failure.
 */
#include "core/pipeline/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <optional>

#include "core/log.h"
#include "core/text/unicode.h"

namespace paperloom_core::pipeline::archive {
namespace {

constexpr std::string_view kTarget = "paperloom_core::pipeline::archive";

// Shared by make_staging and swap_in. With the process id it keeps folder names apart, for example
// ".p.new-4711-0" and then ".p.old-4711-1"; being atomic, it gives concurrent calls different
// numbers.
std::atomic<std::uint64_t> staging_seq{0};

// Owns a libarchive reader, so the early returns in the unpackers release it. Do not copy one,
// since both copies would free the same handle.
struct ReadArchive {
  ::archive* a = archive_read_new();
  ~ReadArchive() { archive_read_free(a); }
};
// The same ownership for the disk writer. Freeing it also closes it, which is when libarchive
// applies folder attributes it had put off.
struct WriteDisk {
  ::archive* a = archive_write_disk_new();
  ~WriteDisk() { archive_write_free(a); }
};

// The message belongs to the handle and may be null. It is copied into a string here, while the
// handle is still alive.
Error archive_error(::archive* a, std::string_view fallback) {
  const char* msg = archive_error_string(a);
  return Error::msg(msg ? msg : std::string(fallback));
}

Error ctx(std::string context, Error source) { return Error::context(std::move(context), std::move(source)); }

Error io_ctx(std::string context, std::error_code ec) { return Error::context(std::move(context), Error::io(ec), false); }

// The first header's failure when the stream holds no tar archive at all (a
// single compressed file), as opposed to a damaged one.
bool not_a_tar(::archive* a) {
  const char* msg = archive_error_string(a);
  return archive_errno(a) == EILSEQ || (msg && std::string_view(msg).starts_with("Unrecognized archive format"));
}

// For log and error text only; paths on disk are built from the raw name.
std::string display_path(const char* p) { return text::unicode::sanitize(p ? p : ""); }

}  // namespace

bool is_gzip(std::string_view b) {
  // The casts matter where char is signed: 0x8B would be a negative value there and never compare
  // equal.
  return b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0x1F && static_cast<unsigned char>(b[1]) == 0x8B;
}

bool is_zip(std::string_view b) { return b.size() > 3 && b.substr(0, 4) == std::string_view("PK\x03\x04", 4); }

// Splits the name at its separators and rebuilds it from the parts worth keeping, so "a//./b.tex"
// becomes "a/b.tex". With backslash_separates false, a backslash is an ordinary character of a
// file name; the tar reader passes false and the ZIP reader true.
std::optional<fs::path> safe_relative(std::string_view name, bool backslash_separates) {
  if (name.empty() || name.front() == '/' || (backslash_separates && name.front() == '\\')) return std::nullopt;
  // A drive prefix such as "C:" is refused whatever follows it, even without a slash.
  if (name.size() >= 2 && name[1] == ':' && ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return std::nullopt;
  fs::path out;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && name[end] != '/' && !(backslash_separates && name[end] == '\\')) ++end;
    std::string_view part = name.substr(start, end - start);
    // Refused outright rather than resolved: "a/../b" gives nothing although it would end up below
    // the root.
    if (part == "..") return std::nullopt;
    // System calls end a path at the first NUL, so the file written would differ from the name
    // checked here.
    if (part.find('\0') != std::string_view::npos) return std::nullopt;
    if (!part.empty() && part != ".") out /= std::string(part);
    if (end >= name.size()) break;
    start = end + 1;
  }
  // Names such as "." or "./" leave no parts; they stand for the root itself, which is not an
  // entry to write.
  if (out.empty()) return std::nullopt;
  // Folders nested thousands deep are no source tree: written out, they would
  // lie beyond the longest path the system's calls take, and the paper's folder
  // could no longer be walked or removed.
  if (out.native().size() > kMaxEntryPath) return std::nullopt;
  return out;
}

// A result with is_tar false is a success, not an error: the gzip data held something other than a
// tar archive.
Result<TarResult> unpack_tar_gz(std::string_view bytes, const fs::path& dest, const TarOptions& options) {
  TarResult result;
  if (!is_gzip(bytes)) return std::unexpected(ctx("tar entry", Error::msg("not a gzip stream")));
  ReadArchive in;
  archive_read_support_filter_gzip(in.a);
  archive_read_support_format_tar(in.a);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    // Nothing the tar reader recognises: the caller treats the stream as one compressed file.
    return result;
  }
  WriteDisk out;
  // A second guard at write time: libarchive itself refuses to write through a symbolic link or to
  // a path with "..".
  archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);

  std::uint64_t total = 0, entries = 0;
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    // Codes below ARCHIVE_WARN are failures. A warning still yields a usable entry, so it passes
    // here and in the checks below.
    if (rc < ARCHIVE_WARN) {
      // Only the first header can show that this is no tar. Once one has been read, the same
      // failure means a damaged archive.
      if (first && not_a_tar(in.a)) return result;
      return std::unexpected(ctx("tar entry", archive_error(in.a, "unreadable tar entry")));
    }
    first = false;
    result.is_tar = true;
    // Counted before the name and type checks, so skipped entries use up the limit too.
    if (++entries > options.limits.max_entries) {
      return std::unexpected(
          ctx("tar entry", Error::msg(fmt::format("archive holds more than {} entries", options.limits.max_entries))));
    }
    std::string path = display_path(archive_entry_pathname(entry));
    const char* raw_name = archive_entry_pathname(entry);
    auto rel = raw_name ? safe_relative(raw_name, false) : std::nullopt;
    auto type = archive_entry_filetype(entry);
    // A hard link can carry the regular file type, so the type alone would not reveal it.
    bool plain = (type == AE_IFREG || type == AE_IFDIR) && archive_entry_hardlink(entry) == nullptr;
    if (!rel || !plain) {
      // Links, devices and names that leave the folder are never written.
      if (options.log_unsafe) log::warn(kTarget, "skipping unsafe tar entry", {{"path", path}});
      continue;
    }
    // Refuses on the declared size before the file is created. The size may be absent, so the loop
    // below also counts the bytes that really arrive.
    if (type == AE_IFREG && archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > options.limits.max_file_bytes) {
      return std::unexpected(ctx(std::string(options.write_context) + path,
                                 Error::msg(fmt::format("entry is larger than {} bytes", options.limits.max_file_bytes))));
    }
    fs::path target = dest / *rel;
    // The disk writer takes its destination from the entry, so the name from the archive has to be
    // replaced by the checked path first.
    archive_entry_set_pathname(entry, target.c_str());
    // Keeps nothing of the recorded mode but the owner's execute bit: 0700 becomes 0755, 0600
    // becomes 0644, and a setuid bit is dropped.
    archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : ((archive_entry_perm(entry) & 0100) ? 0755 : 0644));
    if (archive_write_header(out.a, entry) < ARCHIVE_WARN) {
      return std::unexpected(ctx(std::string(options.write_context) + path, archive_error(out.a, "cannot write entry")));
    }
    if (type == AE_IFREG) {
      std::uint64_t file_bytes = 0;
      while (true) {
        const void* buf = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(in.a, &buf, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(ctx("tar entry", archive_error(in.a, "unreadable tar entry")));
        file_bytes += size;
        total += size;
        // Tested before the block is written, so data past a limit does not reach the disk.
        // file_bytes starts again with each file, while total runs over the whole archive.
        if (file_bytes > options.limits.max_file_bytes || total > options.limits.max_total_bytes) {
          return std::unexpected(ctx(std::string(options.write_context) + path,
                                     Error::msg("archive exceeds the size limit for unpacked sources")));
        }
        if (archive_write_data_block(out.a, buf, size, offset) < ARCHIVE_WARN) {
          return std::unexpected(ctx(std::string(options.write_context) + path, archive_error(out.a, "cannot write entry")));
        }
      }
    }
    if (archive_write_finish_entry(out.a) < ARCHIVE_WARN) {
      return std::unexpected(ctx(std::string(options.write_context) + path, archive_error(out.a, "cannot write entry")));
    }
    // Folders count as well as files, unlike in unpack_zip.
    ++result.counted;
  }
  return result;
}

Result<std::string> gunzip(std::string_view bytes, std::uint64_t max_bytes) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib accept the gzip wrapper only; raw deflate or zlib data
  // is an error.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::unexpected(Error::msg("cannot start gzip decompression"));
  // Created only after inflateInit2 succeeded; from here on, each return releases the inflate
  // state.
  std::unique_ptr<z_stream, void (*)(z_stream*)> guard(&z, [](z_stream* s) { inflateEnd(s); });
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[1 << 16];
  while (true) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof(buf);
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return std::unexpected(Error::msg(z.msg ? z.msg : "corrupt gzip stream"));
    }
    out.append(buf, sizeof(buf) - z.avail_out);
    // Checked after every buffer, so the output can pass the limit by at most 64 KiB before it is
    // refused. Exactly max_bytes is accepted.
    if (out.size() > max_bytes) return std::unexpected(Error::msg(fmt::format("decompressed file is larger than {} bytes", max_bytes)));
    if (rc == Z_STREAM_END) break;
    // Spare room in the buffer means inflate had nothing more to give, so with no input left the
    // end is missing. A full buffer may hide pending output and needs another round.
    if (z.avail_in == 0 && z.avail_out != 0) return std::unexpected(Error::msg("truncated gzip stream"));
  }
  return out;
}

Result<std::size_t> unpack_zip(std::string_view bytes, const fs::path& dest, const Limits& limits) {
  ReadArchive in;
  archive_read_support_format_zip(in.a);
  if (archive_read_open_memory(in.a, bytes.data(), bytes.size()) != ARCHIVE_OK) {
    return std::unexpected(ctx("zip open", archive_error(in.a, "not a ZIP archive")));
  }
  std::size_t files = 0;
  std::uint64_t total = 0, entries = 0;
  while (true) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(in.a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      // The format is recognised while reading the first header, so a failure there means the
      // bytes are no ZIP, and a later one means a bad entry.
      if (entries == 0) return std::unexpected(ctx("zip open", archive_error(in.a, "not a ZIP archive")));
      return std::unexpected(ctx("zip entry", archive_error(in.a, "unreadable ZIP entry")));
    }
    if (++entries > limits.max_entries)
      return std::unexpected(ctx("zip entry", Error::msg(fmt::format("archive holds more than {} entries", limits.max_entries))));
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    auto rel = safe_relative(name, true);
    if (!rel) {
      log::warn(kTarget, "zip: entry name escapes archive root, skipping");
      continue;
    }
    auto type = archive_entry_filetype(entry);
    // The name is tested as well as the type, because a folder may be marked only by its trailing
    // separator.
    bool dir = name.ends_with("/") || name.ends_with("\\") || type == AE_IFDIR;
    fs::path target = dest / *rel;
    std::error_code ec;
    if (dir) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(io_ctx("zip mkdir " + target.string(), ec));
      continue;
    }
    // Type 0 means the archive recorded no type; such an entry is written as a file.
    if (type != AE_IFREG && type != 0) continue;  // a link or device recorded in the archive
    if (archive_entry_is_encrypted(entry)) {
      return std::unexpected(ctx("zip entry", Error::msg("encrypted entry " + name)));
    }
    // A ZIP need not list its folders, so parents are made for each file.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(io_ctx("zip mkparent " + target.parent_path().string(), ec));
    // Truncates, so when a name occurs twice the later entry replaces the earlier one.
    std::ofstream file(target, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(io_ctx("zip create " + target.string(), std::error_code(errno, std::generic_category())));
    std::uint64_t file_bytes = 0;
    while (true) {
      const void* buf = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(in.a, &buf, &size, &offset);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return std::unexpected(ctx("zip entry", archive_error(in.a, "unreadable ZIP entry")));
      file_bytes += size;
      total += size;
      if (file_bytes > limits.max_file_bytes || total > limits.max_total_bytes)
        return std::unexpected(ctx("zip extract " + target.string(), Error::msg("archive exceeds the size limit for unpacked sources")));
      file.write(static_cast<const char*>(buf), static_cast<std::streamsize>(size));
      if (!file) return std::unexpected(io_ctx("zip extract " + target.string(), std::error_code(errno, std::generic_category())));
    }
    // Buffered data may reach the disk only on close, so a full disk can first show up here.
    file.close();
    if (!file) return std::unexpected(io_ctx("zip extract " + target.string(), std::error_code(errno, std::generic_category())));
    ++files;
  }
  return files;
}

// The folder lies beside target so that the later rename stays within one folder and moves no
// data.
Result<fs::path> make_staging(const fs::path& target) {
  fs::path parent = target.parent_path();
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_ctx("create source dir", ec));
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path staging = parent / fmt::format(".{}.new-{}-{}", target.filename().string(), ::getpid(), staging_seq++);
    // False without an error means the folder already exists, perhaps left by an earlier process
    // with the same id; the next number is tried.
    if (fs::create_directory(staging, ec)) return staging;
    if (ec) return std::unexpected(io_ctx("create source dir", ec));
  }
  return std::unexpected(io_ctx("create source dir", std::make_error_code(std::errc::file_exists)));
}

// Moves the old folder aside, renames staging into place, and only then deletes the old contents.
// On failure staging is left for the caller to discard.
Status swap_in(const fs::path& staging, const fs::path& target) {
  std::error_code ec;
  fs::path old;
  // Looks at target itself without following a link, so even a dangling link is moved aside.
  if (fs::exists(fs::symlink_status(target, ec))) {
    old = target.parent_path() / fmt::format(".{}.old-{}-{}", target.filename().string(), ::getpid(), staging_seq++);
    fs::rename(target, old, ec);
    if (ec) return std::unexpected(io_ctx("clean source dir", ec));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code restore;
    // Puts the previous contents back under their name. The error reported is still the one from
    // the failed rename.
    if (!old.empty()) fs::rename(old, target, restore);
    return std::unexpected(io_ctx("create source dir", ec));
  }
  // The new contents are already in place, so a failure to delete the old ones does not fail the
  // swap.
  if (!old.empty()) fs::remove_all(old, ec);
  return {};
}

void discard(const fs::path& staging) {
  std::error_code ec;
  fs::remove_all(staging, ec);
}

}  // namespace paperloom_core::pipeline::archive
