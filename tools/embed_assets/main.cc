// Build tool: packs the front end's built files into the executable.
//
//   embed_assets DIST_DIR OUT_CC OUT_BIN [QUALITY [CACHE_DIR]]
//
// Every regular file under DIST_DIR is brotli-compressed into OUT_BIN (at QUALITY,
// 0 to 11, default 11: the smallest, and the slowest by far); OUT_CC
// pulls that blob into read-only data with .incbin and defines the sorted asset
// table `paperloom_assets::table()`. The blob's digest is written into OUT_CC as
// data, so a compiler cache never reuses an object built from an older blob.
// With CACHE_DIR, each file's compressed form is kept there under its content's
// digest, so a change of the front end compresses only the files it changed;
// entries this run did not use are removed.
#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace fs = std::filesystem;

namespace {

struct Item {
  std::string path;
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t plain = 0;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool compressible(const std::string& path) {
  for (const char* ext : {".png", ".jpg", ".jpeg", ".woff2", ".woff", ".gif", ".webp", ".zip", ".gz"}) {
    if (path.ends_with(ext)) return false;
  }
  return true;
}

std::string brotli(const std::string& plain, int quality) {
  std::size_t cap = BrotliEncoderMaxCompressedSize(plain.size());
  if (cap == 0) cap = plain.size() + 1024;
  std::string out(cap, '\0');
  std::size_t size = cap;
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

std::uint64_t fnv1a(const std::string& data) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Writes `data` to `path` whole or not at all (a killed build leaves no half entry).
bool write_whole(const fs::path& path, const std::string& data) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

int main(int argc, char** argv) {
  if (argc < 4 || argc > 6) {
    std::fprintf(stderr, "usage: embed_assets DIST_DIR OUT_CC OUT_BIN [QUALITY [CACHE_DIR]]\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path out_cc = argv[2];
  const fs::path out_bin = fs::absolute(argv[3]);
  int quality = 11;
  if (argc >= 5) {
    quality = std::atoi(argv[4]);
    if (quality < 0 || quality > 11) {
      std::fprintf(stderr, "embed_assets: the quality is 0 to 11, not %s\n", argv[4]);
      return 2;
    }
  }
  const fs::path cache = argc >= 6 ? fs::path(argv[5]) : fs::path();
  std::error_code ec;
  if (!cache.empty()) fs::create_directories(cache, ec);
  std::vector<std::string> used;
  if (!fs::is_directory(dist, ec)) {
    std::fprintf(stderr, "embed_assets: %s is not a folder (was the front end built?)\n", dist.c_str());
    return 1;
  }

  std::vector<Item> items;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Item item;
    item.path = "/" + fs::relative(it->path(), dist).generic_string();
    items.push_back(std::move(item));
  }
  if (ec) {
    std::fprintf(stderr, "embed_assets: cannot walk %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.path < b.path; });

  std::string blob;
  std::uint64_t digest = 1469598103934665603ull;  // FNV-1a over the blob
  for (auto& item : items) {
    const std::string plain = read_file(dist / item.path.substr(1));
    const int q = compressible(item.path) ? quality : std::min(quality, 4);
    std::string packed;
    fs::path entry;
    if (!cache.empty()) {
      char name[64];
      std::snprintf(name, sizeof name, "%016llx-%zu-q%d", static_cast<unsigned long long>(fnv1a(plain)), plain.size(), q);
      entry = cache / name;
      used.emplace_back(name);
      if (fs::is_regular_file(entry, ec)) packed = read_file(entry);
    }
    if (packed.empty()) {
      packed = brotli(plain, q);
      if (!entry.empty() && !packed.empty() && !write_whole(entry, packed)) {
        std::fprintf(stderr, "embed_assets: cannot write %s\n", entry.c_str());
        return 1;
      }
    }
    if (packed.empty() && !plain.empty()) {
      std::fprintf(stderr, "embed_assets: compressing %s failed\n", item.path.c_str());
      return 1;
    }
    while (blob.size() % 16) blob.push_back('\0');
    item.offset = blob.size();
    item.size = packed.size();
    item.plain = plain.size();
    blob += packed;
  }
  for (unsigned char c : blob) digest = (digest ^ c) * 1099511628211ull;

  {
    std::ofstream bin(out_bin, std::ios::binary | std::ios::trunc);
    bin.write(blob.data(), static_cast<std::streamsize>(blob.size()));
    if (!bin) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", out_bin.c_str());
      return 1;
    }
  }

  std::string cc;
  cc += "// Generated by tools/embed_assets; do not edit.\n";
  cc += "#include \"app/shell/assets.h\"\n\n";
  cc += "__asm__(\".section .rodata.paperloom_assets,\\\"a\\\"\\n\"\n";
  cc += "        \".balign 16\\n\"\n";
  cc += "        \".global paperloom_assets_blob\\n\"\n";
  cc += "        \".hidden paperloom_assets_blob\\n\"\n";
  cc += "        \"paperloom_assets_blob:\\n\"\n";
  cc += std::string("        \".incbin \\\"") + out_bin.string() + "\\\"\\n\"\n";
  cc += "        \".byte 0\\n\"\n";
  cc += "        \".previous\\n\");\n\n";
  cc += "extern \"C\" const unsigned char paperloom_assets_blob[];\n\n";
  cc += "namespace {\n";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(digest));
  cc += "[[gnu::used]] const char kBlobDigest[] = \"" + std::string(buf) + "\";\n";
  cc += "constexpr paperloom_lib::shell::AssetEntry kEntries[] = {\n";
  for (const auto& item : items) {
    cc += "    {" + c_string(item.path) + ", paperloom_assets_blob + " + std::to_string(item.offset) + ", " +
          std::to_string(item.size) + ", " + std::to_string(item.plain) + "},\n";
  }
  if (items.empty()) cc += "    {\"\", paperloom_assets_blob, 0, 0},\n";
  cc += "};\n}  // namespace\n\n";
  cc += "namespace paperloom_assets {\n";
  cc += "paperloom_lib::shell::AssetTable table() {\n";
  cc += items.empty() ? "  return {};\n" : "  return {kEntries};\n";
  cc += "}\n}  // namespace paperloom_assets\n";

  // Rewrite only on change, so an unchanged front end rebuilds nothing.
  if (read_file(out_cc) != cc) {
    std::ofstream out(out_cc, std::ios::binary | std::ios::trunc);
    out << cc;
    if (!out) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", out_cc.c_str());
      return 1;
    }
  }
  if (!cache.empty()) {
    std::sort(used.begin(), used.end());
    for (auto it = fs::directory_iterator(cache, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!std::binary_search(used.begin(), used.end(), name)) fs::remove(it->path(), ec);
    }
  }
  std::printf("embed_assets: %zu files, %zu bytes stored (quality %d)\n", items.size(), blob.size(), quality);
  return 0;
}
