/*
 * Puts text, PNG images and files on the desktop clipboard and pastes into a window or child web
 * view. An image or file that went up also becomes the pending paste, and a text write clears it.
 * The next paste takes the pending item and replays it in the page as a synthetic paste event;
 * with nothing pending, the shell is asked for an ordinary paste. Pasting by label first puts the
 * caret into the page's chat composer and waits briefly.
 */
#include "app/webviews/paste.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/shell/child_webviews.h"
#include "app/shell/host.h"
#include "app/webviews/child_views.h"
#include "core/fs/os_error.h"
#include "core/fs/read.h"
#include "core/log.h"
#include "core/text/base64.h"
#include "core/text/utf8.h"

namespace paperloom_lib::webviews {

using paperloom_core::Error;

namespace fs = std::filesystem;

namespace {

// Held only while PENDING_PASTE is swapped, never during a clipboard call.
std::mutex pending_mu;
std::optional<PendingPaste> PENDING_PASTE;
// Writers one at a time, so the pending paste matches what went up last.
std::mutex writer_mu;

void set_pending(std::optional<PendingPaste> p) {
  std::lock_guard lock(pending_mu);
  PENDING_PASTE = std::move(p);
}

Error no_clipboard() { return Error::msg("open clipboard: no desktop clipboard"); }

// Reads four bytes, highest first: 00 00 01 00 is 256. The cast to uint8_t keeps bytes from 0x80
// up from being sign-extended into the other positions. The caller makes sure that at + 3 is
// within the data.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The size a PNG announces in its header, checked before anything is decoded.
Status check_png_header(std::string_view png) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length 4, type 4, data 13,
  // checksum 4. This puts the type at 12, the width at 16 and the height at 20, all within reach
  // of the reads below.
  if (png.size() < 33 || png.substr(0, 8) != kSignature || png.substr(12, 4) != "IHDR") {
    return std::unexpected(Error::msg("decode png: not a PNG file"));
  }
  const std::uint64_t w = be32(png, 16), h = be32(png, 20);
  if (w == 0 || h == 0) return std::unexpected(Error::msg("decode png: the image has no pixels"));
  // Counts four bytes per decoded pixel, so 1000 x 1000 pixels make 4,000,000 bytes however small
  // the file is.
  if (w * h * 4 > kMaxClipboardImageBytes) {
    return std::unexpected(Error::msg(fmt::format("decode png: an image of {}x{} pixels is larger than the {} MiB allowed",
                                                  w, h, kMaxClipboardImageBytes >> 20)));
  }
  return {};
}

}  // namespace

// Takes and clears in one step under the lock, so a pending item is pasted at most once; a second
// caller gets nothing.
std::optional<PendingPaste> take_pending_paste() {
  std::lock_guard lock(pending_mu);
  return std::exchange(PENDING_PASTE, std::nullopt);
}

std::string file_uri(std::string_view path) {
  std::string out = "file://";
  constexpr std::string_view kEscaped = " \"#%;<>?[\\]^`{|}";
  // Works on bytes: a space becomes %20, and a two-byte character such as é becomes %C3%A9. The
  // percent sign is escaped too, so a file name that contains "%20" comes back unchanged. Slashes
  // stay.
  for (unsigned char c : path) {
    if (c < 0x20 || c >= 0x7F || kEscaped.find(char(c)) != std::string_view::npos) out += fmt::format("%{:02X}", c);
    else out.push_back(char(c));
  }
  return out;
}

Status write_text(shell::Clipboard* cb, std::string_view text) {
  if (cb == nullptr) return std::unexpected(no_clipboard());
  {
    std::lock_guard lock(writer_mu);
    // A failed write returns here and leaves the pending paste as it was.
    if (auto r = cb->write_text(text); !r) return std::unexpected(r.error());
  }
  // Without this the next paste would deliver an older image or file instead of the new text.
  set_pending(std::nullopt);
  return {};
}

Status write_png(shell::Clipboard* cb, std::string png) {
  if (png.empty()) return std::unexpected(Error::msg("png bytes were empty"));
  if (auto ok = check_png_header(png); !ok) return std::unexpected(ok.error());
  if (cb == nullptr) return std::unexpected(no_clipboard());
  {
    std::lock_guard lock(writer_mu);
    if (auto r = cb->write_png(png); !r) return std::unexpected(r.error());
  }
  // The bytes are moved only now, after the clipboard has used them.
  set_pending(PendingImage{std::move(png)});
  return {};
}

Status write_file_url(shell::Clipboard* cb, const std::string& path) {
  if (path.empty()) return std::unexpected(Error::msg("path was empty"));
  std::error_code ec;
  // Resolves links and relative parts to an absolute path, as the file address needs, and fails
  // when the file does not exist.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(Error::msg("write clipboard: " + path + ": " + ec.message()));
  if (cb == nullptr) return std::unexpected(no_clipboard());
  {
    std::lock_guard lock(writer_mu);
    if (auto r = cb->write_uri_list(file_uri(canonical.string())); !r) return std::unexpected(r.error());
  }
  // Keeps the path as the caller gave it, so a file reached through a link is later pasted under
  // the link's name.
  set_pending(PendingFile{path});
  return {};
}

Result<std::optional<std::string>> read_text(shell::Clipboard* cb) {
  if (cb == nullptr) return std::unexpected(no_clipboard());
  return cb->read_text();
}

Result<std::optional<std::string>> read_png(shell::Clipboard* cb) {
  if (cb == nullptr) return std::unexpected(no_clipboard());
  return cb->read_png();
}

namespace {

// ---- pasting into a web view ----

struct PastedFile {
  // The type goes into the script unescaped, so it has to stay one of the fixed strings set below;
  // the name is escaped there.
  std::string name, type, bytes;
};

std::string pasted_name(const std::string& path) {
  const fs::path p(path);
  const std::string name = p.filename().string();
  // A path ending in a slash has an empty filename, and the page still needs some name for the
  // file.
  if (name.empty() || name == "." || name == "..") return "file";
  return paperloom_core::text::to_valid_utf8(name);
}

std::string pasted_type(const std::string& name) {
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and no extension, so ".pdf" is plain bytes while "A.PDF" is
  // a PDF.
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == "pdf" ? "application/pdf" : "application/octet-stream";
}

Result<std::optional<PastedFile>> pasted_file() {
  // Taken before the file is read, so a file that cannot be read is not tried again: the next
  // paste is an ordinary one.
  auto pending = take_pending_paste();
  if (!pending) return std::optional<PastedFile>();
  if (auto* image = std::get_if<PendingImage>(&*pending)) {
    return std::optional<PastedFile>(PastedFile{"image.png", "image/png", std::move(image->png)});
  }
  const std::string path = std::get<PendingFile>(*pending).path;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::unexpected(Error::msg("stat " + path + ": " + ec.message()));
  // Checked before reading, so that an oversized file is never loaded into memory.
  if (size > kMaxPasteBytes) {
    return std::unexpected(Error::msg(fmt::format("{} is too large to paste ({} bytes)", path, size)));
  }
  auto bytes = paperloom_core::files::read_all(path);
  if (!bytes) return std::unexpected(Error::msg("read " + path + ": " + paperloom_core::files::os_error_text(bytes.error())));
  const std::string name = pasted_name(path);
  return std::optional<PastedFile>(PastedFile{name, pasted_type(name), std::move(*bytes)});
}

std::string paste_event_script(const PastedFile& f) {
  // Base64 has no quotes or backslashes and fits into the string literal as it is. The name is
  // written as a JSON string, with invalid UTF-8 replaced, because dump would otherwise throw. In
  // the page atob yields one character per byte, which the loop copies into the array.
  return "(function(){try{var s=atob(\"" + paperloom_core::text::base64_encode(f.bytes) +
         "\");var b=new Uint8Array(s.length);for(var i=0;i<s.length;i++)b[i]=s.charCodeAt(i);"
         "var dt=new DataTransfer();dt.items.add(new File([b]," +
         nlohmann::json(f.name).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ",{type:\"" + f.type +
         "\"}));var t=document.activeElement||document.body;"
         "t.dispatchEvent(new ClipboardEvent(\"paste\",{clipboardData:dt,bubbles:true,cancelable:true,composed:true}));"
         "}catch(e){}})();";
}

}  // namespace

Status perform_paste(shell::ShellHost* host, const std::string& label) {
  auto file = pasted_file();
  if (!file) return std::unexpected(file.error());
  if (host == nullptr) return std::unexpected(Error::msg("paste on '" + label + "' failed: no desktop"));
  // A child web view is the shell's too, but not one of its windows.
  shell::ChildWebViews* child = host->child_webviews();
  // From here on a null child means that the label is handled as a window of the host.
  if (child && !child->exists(label)) child = nullptr;
  // The flag asks for an ordinary paste only when no file is pending; otherwise the view is just
  // focused. Focus comes first because the script sends its event to the page's active element.
  auto focus = child ? child->focus_and_paste(label, !file->has_value()) : host->focus_and_paste(label, !file->has_value());
  if (!focus) {
    return std::unexpected(Error::msg("paste on '" + label + "' failed: " + focus.error().display()));
  }
  if (*file) {
    std::string script = paste_event_script(**file);
    if (auto r = child ? child->run_script(label, std::move(script)) : host->run_script(label, std::move(script)); !r) {
      return std::unexpected(Error::msg("paste on '" + label + "' failed: " + r.error().display()));
    }
  }
  return {};
}

namespace {

// Puts the caret into the chat composer of the page (Gemini, ChatGPT, Claude, or
// any content-editable editor), unless the user's caret is in another editor.
constexpr const char* kFocusComposerScript = R"JS((function(){try{
var c=null;var rt=document.querySelector("rich-textarea");
if(rt){c=rt.querySelector('[contenteditable="true"]')||rt.querySelector('div[role="textbox"]')||rt;}
else{c=document.querySelector("#prompt-textarea")||document.querySelector('[contenteditable="true"]');}
if(!c||typeof c.focus!=="function")return;
var a=document.activeElement;
var editor=a&&(a.isContentEditable||a.tagName==="TEXTAREA"||a.tagName==="INPUT");
if(editor&&a!==c)return;
if(a===c&&typeof c.blur==="function")c.blur();
c.focus();
}catch(e){}})();)JS";

}  // namespace

// The script blurs a composer that already has the focus and focuses it again, so that the page's
// focus handler runs in that case too.
const char* focus_composer_script() { return kFocusComposerScript; }

Status paste_into_label(shell::ShellHost* host, const std::string& label) {
  auto kind = find_webview(host, label);
  if (!kind) return std::unexpected(kind.error());
  auto st = *kind == ViewKind::Child ? host->child_webviews()->run_script(label, kFocusComposerScript)
                                     : host->run_script(label, kFocusComposerScript);
  // Only logged: the paste goes on and lands wherever the page has its focus.
  if (!st) {
    paperloom_core::log::warn("paperloom_lib::commands::ai_paste",
                              "focus-composer eval failed for '" + label + "': " + st.error().display());
  }
  // The page's focus handler runs before the paste arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return perform_paste(host, label);
}

}  // namespace paperloom_lib::webviews
