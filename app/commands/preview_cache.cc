// The disk cache of page preview images (core/search/preview_cache.h). A get
// answers raw bytes: 1 and the image, or 0 and the key to store it under.
#include "app/commands/args.h"
#include "app/commands/blocking.h"
#include "core/search/preview_cache.h"

namespace paperloom_lib::commands::preview_cache {

namespace {

namespace pc = paperloom_core::search::preview_cache;

// Only builds the path and creates nothing. An empty base is refused, since appending to it would
// give a relative "page-previews" under the working directory.
Result<std::filesystem::path> cache_dir(const CommandContext& ctx) {
  if (ctx.paths.app_cache_dir.empty()) return std::unexpected(Error::msg("no cache dir: the platform has no cache folder"));
  return ctx.paths.app_cache_dir / "page-previews";
}

struct PreviewCacheGetArgs {
  std::string source;
  std::string variant;
};

// The folder is settled before the work goes to the pool. The lambda holds references to dir and
// args, which is sound because this function returns only with the pool's result.
Result<Bytes> preview_cache_get(CommandContext& ctx, const PreviewCacheGetArgs& args) {
  auto dir = cache_dir(ctx);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return on_blocking_pool([&]() -> Result<Bytes> {
    auto answer = pc::lookup(*dir, args.source, args.variant);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return Bytes{std::vector<std::uint8_t>(answer->begin(), answer->end())};
  });
}

// The image bytes: the raw body, or a JSON array of byte values.
Result<std::string> body_bytes(const CommandContext& ctx, const Json& args) {
  // A raw request body wins over the JSON arguments, which are then not looked at.
  if (ctx.raw_body) return *ctx.raw_body;
  const Error wrong = Error::msg("preview_cache_put expects the image bytes as its body");
  if (args.is_binary()) return std::string(args.get_binary().begin(), args.get_binary().end());
  if (!args.is_array()) return std::unexpected(wrong);
  std::string out;
  out.reserve(args.size());
  for (const auto& v : args) {
    // Fractions are refused rather than cut off, so 1.5 fails the whole body instead of being
    // stored as 1.
    if (!v.is_number_integer() && !v.is_number_unsigned()) return std::unexpected(wrong);
    auto n = v.get<std::int64_t>();
    // 255 is kept as the byte 0xFF, while 256 and -1 are refused. An unsigned value too large for
    // int64 turns negative in the conversion and is refused here too.
    if (n < 0 || n > 255) return std::unexpected(wrong);
    out.push_back(static_cast<char>(n));
  }
  return out;
}

// Key, body and folder are checked in that order, and the pool is entered only when all three
// hold, so a refused request writes nothing.
Result<std::nullptr_t> preview_cache_put(CommandContext& ctx, const Json& args) {
  std::string key;
  if (ctx.headers) {
    // Without the header the key stays empty and goes through the same validity check as one that
    // was sent.
    if (auto it = ctx.headers->find("x-preview-key"); it != ctx.headers->end()) key = it->second;
  }
  if (!pc::valid_key(key)) return std::unexpected(Error::msg("preview_cache_put needs a valid x-preview-key header"));
  auto bytes = body_bytes(ctx, args);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (bytes->empty()) return std::unexpected(Error::msg("preview_cache_put got an empty body"));
  auto dir = cache_dir(ctx);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return on_blocking_pool([&]() -> Result<std::nullptr_t> {
    if (auto r = pc::put(*dir, key, *bytes); !r) return std::unexpected(std::move(r.error()));
    return nullptr;
  });
}

}  // namespace

}  // namespace paperloom_lib::commands::preview_cache

// The JSON key is sourcePath although the member is called source.
PL_ARGS_RECORD(paperloom_lib::commands::preview_cache::PreviewCacheGetArgs, field("sourcePath", &T::source), field("variant", &T::variant));

namespace paperloom_lib::commands::preview_cache {

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"preview_cache_get", Mode::Async, command<&preview_cache_get>},
      {"preview_cache_put", Mode::Async, command<&preview_cache_put>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::preview_cache
