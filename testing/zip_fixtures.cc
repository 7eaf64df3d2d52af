/*
 * Builds archives for tests in two ways. write_zip goes through libzip and leaves a file on disk,
 * while make_archive drives libarchive over a memory buffer and returns the bytes. The xlsb
 * helpers only assemble strings: rec frames a body that callers can put together from u32 and
 * wide.
 */
#include "testing/zip_fixtures.h"

#include <archive.h>
#include <archive_entry.h>

#include <zip.h>

#include <stdexcept>

namespace paperloom_testing {

void write_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("cannot create " + path.string());
  for (const auto& [name, content] : entries) {
    // The final 0 leaves the bytes with the caller. libzip reads them in zip_close, so `entries`
    // has to stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    if (!src || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // A successful zip_file_add takes over the source, so it is freed here only when adding
      // failed.
      if (src) zip_source_free(src);
      zip_discard(za);
      throw std::runtime_error("cannot add " + name);
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw std::runtime_error("cannot write " + path.string());
  }
}

// An archive made with libarchive's writer, which happily records what the
// reader must refuse.
std::string make_archive(const std::vector<ArchiveItem>& items, bool zip) {
  ::archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  // The finished archive has to fit into these 4 MiB (1 << 22 bytes).
  std::vector<char> buf(1 << 22);
  size_t used = 0;
  archive_write_open_memory(a, buf.data(), buf.size(), &used);
  for (const auto& it : items) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, it.name.c_str());
    switch (it.kind) {
      case ArchiveItem::File:
        archive_entry_set_filetype(e, AE_IFREG);
        // The header carries the size, so it must be set before archive_write_header and match the
        // data written after it.
        archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
        break;
      case ArchiveItem::Dir: archive_entry_set_filetype(e, AE_IFDIR); break;
      case ArchiveItem::Symlink:
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_symlink(e, it.link.c_str());
        break;
      case ArchiveItem::Fifo: archive_entry_set_filetype(e, AE_IFIFO); break;
      case ArchiveItem::Hardlink:
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_hardlink(e, it.link.c_str());
        break;
    }
    archive_entry_set_perm(e, it.kind == ArchiveItem::Dir ? 0755 : 0644);
    archive_write_header(a, e);
    if (it.kind == ArchiveItem::File) archive_write_data(a, it.content.data(), it.content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  // `used` is final only after the close, which flushes what the gzip filter and the format still
  // hold.
  return std::string(buf.data(), used);
}


namespace xlsb {

// Each varint byte carries seven bits, lowest first, with the high bit set while more follow: 300
// becomes AC 02. The do-while gives zero its one byte, so an empty body still has a length byte of
// 00.
std::string rec(std::uint32_t type, const std::string& body) {
  std::string out;
  auto varint = [&](std::uint32_t v) {
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      out.push_back(static_cast<char>(b));
    } while (v);
  };
  varint(type);
  varint(static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string u32(std::uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }

// The prefix counts characters, not bytes: "AB" gives 02 00 00 00 41 00 42 00, and an empty text
// is just four zero bytes.
std::string wide(const std::string& ascii) {
  std::string out = u32(static_cast<std::uint32_t>(ascii.size()));
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

}  // namespace xlsb

}  // namespace paperloom_testing
