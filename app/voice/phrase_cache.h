// The on-disk cache of short phrases the Kokoro engine has spoken: one file of
// little-endian 32-bit float samples per phrase, named by a digest of the model,
// voice, speed and text; the 48 most recently used are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace paperloom_lib::voice::phrase_cache {

struct PhraseCache {
  std::filesystem::path dir;

  // Nothing for an empty phrase or one of more than 64 characters: those are not cached.
  static std::optional<std::string> key(std::string_view model_tag, std::string_view voice, float speed,
                                        std::string_view text);
  std::optional<std::vector<float>> get(std::string_view key) const;
  // Every failure is ignored: the caller has the samples anyway.
  void put(std::string_view key, const std::vector<float>& samples) const;
};

inline constexpr std::size_t kMaxEntries = 48;
inline constexpr std::size_t kMaxPhraseChars = 64;

}  // namespace paperloom_lib::voice::phrase_cache
