// Namespace paperloom_lib::commands::updater, the path its callers name; it lives in app/updater/.
#include "app/updater/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>

#include "core/pipeline/atomic.h"

namespace paperloom_lib::commands::updater {

using paperloom_core::Error;

// Turns the bytes of an installer into one application image and puts it in place of a given file.
// install_image checks the target first, has image_from_installer pick out the image in memory,
// and leaves the write to write_atomic_sync. No signature is looked at here, so callers must
// verify the bytes before passing them in. The whole image is extracted before anything is
// written, so a damaged archive leaves the target untouched.
paperloom_core::Result<std::string> image_from_installer(std::string_view installer, std::uint64_t max_bytes) {
  const bool gzip = installer.size() >= 2 && static_cast<unsigned char>(installer[0]) == 0x1f &&
                    static_cast<unsigned char>(installer[1]) == 0x8b;
  if (!gzip) return std::string(installer);
  std::unique_ptr<archive, int (*)(archive*)> a(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), installer.data(), installer.size()) != ARCHIVE_OK) {
    return std::unexpected(Error::msg(std::string("the installer is not a tar.gz archive: ") + archive_error_string(a.get())));
  }
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still yields a usable entry, so only worse results end the read.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      return std::unexpected(Error::msg(std::string("the installer archive is damaged: ") + archive_error_string(a.get())));
    }
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (!name.ends_with(".AppImage")) continue;
    // The first member named .AppImage decides: a link or other special member is an error here,
    // not skipped in favour of a later one.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) || archive_entry_symlink(e)) {
      return std::unexpected(Error::msg("the installer's member " + name + " is not a regular file"));
    }
    // The size in the header only spares needless reading; the loop below counts the real bytes,
    // also when no size is set.
    if (archive_entry_size_is_set(e) && static_cast<std::uint64_t>(archive_entry_size(e)) > max_bytes) {
      return std::unexpected(Error::msg("the installer's member " + name + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    std::string out;
    char buf[1 << 16];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return std::unexpected(Error::msg(std::string("the installer archive is damaged: ") + archive_error_string(a.get())));
      if (n == 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      // With max_bytes 100000, a full first piece of 65536 bytes passes and a full second one
      // makes 131072 and is refused.
      if (out.size() > max_bytes) {
        return std::unexpected(Error::msg("the installer's member " + name + " is larger than " + std::to_string(max_bytes) + " bytes"));
      }
    }
    return out;
  }
  return std::unexpected(Error::msg("the installer archive holds no .AppImage file"));
}

paperloom_core::Status install_image(const std::filesystem::path& target, std::string_view installer) {
  struct stat st{};
  // stat follows links, so a link to a regular file passes; a missing target is refused.
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(Error::msg(target.string() + " is not an application image"));
  }
  auto image = image_from_installer(installer);
  if (!image) return std::unexpected(image.error());
  auto written = paperloom_core::pipeline::atomic::write_atomic_sync(target, *image, {.mode = 0755});
  if (!written) return std::unexpected(Error::msg("could not replace " + target.string() + ": " + written.error().display()));
  return {};
}

}  // namespace paperloom_lib::commands::updater
