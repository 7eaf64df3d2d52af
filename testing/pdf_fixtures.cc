/*
 * Makes PDF files for tests and runs command-line tools on a time limit. Pages described as data,
 * for instance by text_page, are drawn through cairo by write_pdf, while deep_page_tree_pdf
 * assembles the bytes of a PDF by hand to control its object structure. run_tool is independent of
 * both and hands back a program's standard output and exit status.
 */
#include "testing/pdf_fixtures.h"

#include <cstdio>

#include <cairo-pdf.h>
#include <cairo.h>

#include <stdexcept>

namespace paperloom_testing::pdf {

// Draws the pages in order, the images of each below its text. Throws std::runtime_error when the
// surface reports an error at the end.
std::filesystem::path write_pdf(const std::filesystem::path& path, const Layout& layout) {
  // Cairo wants a size when the surface is created, so an empty layout falls back to a default
  // Page.
  const Page first = layout.pages.empty() ? Page{} : layout.pages.front();
  cairo_surface_t* surface = cairo_pdf_surface_create(path.c_str(), first.width, first.height);
  if (layout.title) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_TITLE, layout.title->c_str());
  if (layout.creator) cairo_pdf_surface_set_metadata(surface, CAIRO_PDF_METADATA_CREATOR, layout.creator->c_str());
  cairo_t* cr = cairo_create(surface);
  for (const Page& page : layout.pages) {
    // Has to precede any drawing on the page, as cairo applies the size to the current page.
    cairo_pdf_surface_set_size(surface, page.width, page.height);
    for (const Image& img : page.images) {
      cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_RGB24, img.width, img.height);
      unsigned char* data = cairo_image_surface_get_data(picture);
      const int stride = cairo_image_surface_get_stride(picture);
      for (int y = 0; y < img.height; ++y) {
        // The stride counts bytes and may exceed four times the width, so the row is found in
        // bytes before the cast.
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<size_t>(y) * stride);
        for (int x = 0; x < img.width; ++x) row[x] = 0xFF000000u | (img.pixel(x, y) & 0xFFFFFFu);
      }
      // Cairo must be told that the pixels were changed behind its back.
      cairo_surface_mark_dirty(picture);
      // The save and restore keep one image's offset and scale from carrying over to the next
      // image or the text.
      cairo_save(cr);
      cairo_translate(cr, img.x, img.y);
      cairo_scale(cr, img.scale, img.scale);
      cairo_set_source_surface(cr, picture, 0, 0);
      cairo_paint(cr);
      cairo_restore(cr);
      cairo_surface_destroy(picture);
    }
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    for (const TextLine& line : page.lines) {
      cairo_set_font_size(cr, line.size);
      cairo_move_to(cr, line.x, line.y);
      cairo_show_text(cr, line.text.c_str());
    }
    cairo_show_page(cr);
  }
  cairo_destroy(cr);
  // Finishing writes out the rest of the file, so the status is read after it to include late
  // write errors.
  cairo_surface_finish(surface);
  const bool ok = cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  if (!ok) throw std::runtime_error("cairo could not write " + path.string());
  return path;
}

// Puts the first baseline at y 80 and steps by 1.4 times the size: size 10 gives 80, 94, 108.
// Lines are neither wrapped nor moved to a second page.
Page text_page(const std::vector<std::string>& lines, double size) {
  Page p;
  double y = 80;
  for (const auto& l : lines) {
    p.lines.push_back({l, size, 72, y});
    y += size * 1.4;
  }
  return p;
}

std::uint32_t photo_pixel(int x, int y) {
  // Smooth gradients with a little deterministic noise.
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u;
  // Unsigned arithmetic wraps, so the same x and y give the same noise on every run, from 0 to 3
  // after the mask below.
  h = (h ^ (h >> 13)) * 1274126177u;
  const int noise = static_cast<int>((h >> 28) & 0x3);
  // The mask wraps the gradient instead of clamping it: at x 600, y 0 the quotient 257 becomes 1
  // before noise.
  const int r = ((x * 3 + y) / 7 + noise) & 0xFF;
  const int g = ((x + y * 2) / 5 + noise) & 0xFF;
  const int b = ((x * x + y * y) / 2000 + noise) & 0xFF;
  return static_cast<std::uint32_t>((r << 16) | (g << 8) | b);
}

// Chains depth Pages nodes, each the only child of the one before, down to a single page. With
// depth 3, object 1 is the catalog, 2 to 4 are the nodes and 5 is the page, whose parent is 4.
std::string deep_page_tree_pdf(std::size_t depth) {
  std::vector<std::string> objects;
  objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  for (std::size_t i = 0; i < depth; ++i) {
    const std::size_t num = 2 + i;
    std::string parent = i == 0 ? "" : " /Parent " + std::to_string(num - 1) + " 0 R";
    objects.push_back("<< /Type /Pages /Kids [" + std::to_string(num + 1) + " 0 R] /Count 1" + parent + " >>");
  }
  objects.push_back("<< /Type /Page /Parent " + std::to_string(depth + 1) + " 0 R /MediaBox [0 0 200 200] >>");
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, because the xref table needs the byte where it starts.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one higher than the objects because entry 0, the free-list head, is included.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  char line[32];
  for (std::size_t off : offsets) {
    // An xref entry must be exactly 20 bytes, so the space before the newline matters.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
    out += line;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace paperloom_testing::pdf

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern char** environ;

namespace paperloom_testing {

// Looks argv[0] up in PATH, so argv must not be empty. Standard error is discarded. If the pipe or
// the spawn fails, the result is returned as default-constructed.
ToolResult run_tool(const std::vector<std::string>& argv, int timeout_seconds) {
  ToolResult result;
  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the tool; the copy made on descriptor 1 does
  // not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, read would never report end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buf[65536];
  bool killed = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // Output read before the deadline stays in the result.
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = poll(&p, 1, static_cast<int>(left.count()));
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // stop.
    if (n <= 0) continue;
    ssize_t got = read(fds[0], buf, sizeof buf);
    if (got <= 0) break;
    result.out.append(buf, static_cast<size_t>(got));
  }
  close(fds[0]);
  int status = 0;
  // Reaps the child after a kill too, so no zombie remains.
  waitpid(pid, &status, 0);
  // A tool that exits with 3 gives 3; one ended by a signal or by the deadline gives -1.
  result.status = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace paperloom_testing
