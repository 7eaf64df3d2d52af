/*
 * Answers a request path with embedded bytes and a content type. resolve_asset cleans the path and
 * asks the table for up to four candidates. AssetTable::get looks a name up and decompresses it
 * into a fresh string, and the first hit is then typed by asset_mime_type from its leading bytes
 * or its extension. Nothing is cached or changed between calls, so repeated requests decompress
 * again. The lookup depends on the entries being sorted by path.
 */
#include "app/shell/assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>
#include <unicode/utf8.h>

#include "core/log.h"

namespace paperloom_lib::shell {

namespace {

constexpr std::string_view kTarget = "paperloom_lib::shell::assets";

bool starts_with_bytes(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Replaces every byte run that is not UTF-8 by U+FFFD, as a lossy decoder does.
std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(in.data());
  const auto len = static_cast<std::int32_t>(in.size());
  std::int32_t i = 0;
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c;
    // U8_NEXT moves i past the sequence it read and sets c negative when that sequence is
    // ill-formed, so the loop advances on bad input too.
    U8_NEXT(s, i, len, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(in.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string_view extension_of(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A dot in front is part of the name: "/.config" has no extension, while "/main.min.js" gives
  // "js".
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes above 0x7F could be as plain char.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::optional<std::string> sniff(std::string_view b) {
  if (starts_with_bytes(b, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with_bytes(b, "\xFF\xD8\xFF")) return "image/jpeg";
  if (starts_with_bytes(b, "GIF87a") || starts_with_bytes(b, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file hold its length, so they are skipped and the form name is read at
  // offset 8.
  if (b.size() >= 12 && starts_with_bytes(b, "RIFF") && b.substr(8, 4) == "WEBP") return "image/webp";
  // The explicit length is needed because the signature starts with a NUL: taken as a C string it
  // would be an empty prefix, which matches all content.
  if (starts_with_bytes(b, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";
  if (starts_with_bytes(b, "wOF2")) return "font/woff2";
  if (starts_with_bytes(b, "wOFF")) return "font/woff";
  if (starts_with_bytes(b, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (starts_with_bytes(b, "OTTO")) return "font/otf";
  // The literal is split so that the "a" of "asm" is not read as another hex digit of the \x00
  // escape.
  if (starts_with_bytes(b, std::string_view("\x00" "asm", 4))) return "application/wasm";
  if (starts_with_bytes(b, "PK\x03\x04")) return "application/zip";
  if (starts_with_bytes(b, "%PDF-")) return "application/pdf";
  if (starts_with_bytes(b, "\x1F\x8B")) return "application/gzip";
  return std::nullopt;
}

}  // namespace

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), path,
                             [](const AssetEntry& e, std::string_view p) { return e.path < p; });
  // lower_bound gives the first entry not less than the path, which may be a different, later
  // name, hence the equality check.
  if (it == entries.end() || it->path != path) return nullptr;
  return &*it;
}

std::optional<std::string> AssetTable::get(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  // The 16 spare bytes keep the buffer non-empty even when both sizes are 0; doubling an empty
  // buffer would never make room.
  out.resize(std::max<std::size_t>(e->plain_size, e->size) + 16);
  std::size_t avail_in = e->size;
  const std::uint8_t* next_in = e->data;
  std::size_t written = 0;
  BrotliDecoderResult r;
  for (;;) {
    std::size_t avail_out = out.size() - written;
    // Computed anew on each pass, since the resize below may move the buffer. With 116 bytes full,
    // the next pass writes at offset 116 of 232.
    auto* next_out = reinterpret_cast<std::uint8_t*>(out.data()) + written;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    written = out.size() - avail_out;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // Success, corrupt data and input that ends too early all leave the loop here; only success
    // gets past the check below.
    break;
  }
  BrotliDecoderDestroyInstance(st);
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  out.resize(written);
  return out;
}

std::string percent_decode_lossy(std::string_view in) {
  std::string raw;
  raw.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    // Both digits must be present and valid, otherwise the "%" stays as it is: "%41" becomes "A",
    // but "100%" and "%zz" are unchanged.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        raw.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    raw.push_back(in[i]);
  }
  // Repair waits until all escapes are decoded, because one character may span several: "%C3%A9"
  // is valid only as a pair.
  return utf8_lossy(raw);
}

std::string asset_mime_type(std::string_view path, std::string_view bytes) {
  const std::string ext = lower(extension_of(path));
  // For an svg the name decides alone, whatever signature the bytes start with.
  if (ext != "svg") {
    if (auto sniffed = sniff(bytes)) return *sniffed;
  }
  if (ext == "html" || ext == "htm") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "json") return "application/json";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "txt") return "text/plain";
  if (ext == "csv") return "text/csv";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "bin") return "application/octet-stream";
  if (ext == "wasm") return "application/wasm";
  if (ext == "png") return "image/png";
  if (ext == "woff2") return "font/woff2";
  if (ext == "woff") return "font/woff";
  return "text/html";
}

std::optional<ResolvedAsset> resolve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view p = request_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::string path = percent_decode_lossy(p);
  if (path.empty()) {
    path = "index.html";
  } else if (path.front() == '/') {
    path.erase(0, 1);
  }
  const std::array<std::string, 4> tries = {"/" + path, "/" + path + ".html", "/" + path + "/index.html",
                                            std::string("/index.html")};
  for (std::size_t i = 0; i < tries.size(); ++i) {
    if (i > 0) paperloom_core::log::debug(kTarget, "asset fallback", {{"path", path}, {"try", tries[i]}});
    auto bytes = table.get(tries[i]);
    if (!bytes) continue;
    ResolvedAsset out;
    out.path = tries[i];
    out.mime = asset_mime_type(out.path, *bytes);
    // Pages go through a lossy UTF-8 round trip, as a text page would.
    out.bytes = out.mime == "text/html" && out.path.ends_with(".html") ? utf8_lossy(*bytes) : std::move(*bytes);
    return out;
  }
  paperloom_core::log::error(kTarget, "asset not found", {{"path", path}});
  return std::nullopt;
}

}  // namespace paperloom_lib::shell
