/*
 * Refuses the recogniser on x86 processors that lack any of four instruction sets, unless a
 * replacement check is set in one shared atomic pointer; null there means the processor's own
 * answer.
 */
#include "app/voice/cpu.h"

#include <atomic>

namespace paperloom_lib::voice::cpu {
namespace {

std::atomic<Check> g_check{nullptr};

}  // namespace

bool has_recogniser_features() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                          __builtin_cpu_supports("f16c") && __builtin_cpu_supports("bmi2");
  return yes;
#else
  return true;
#endif
}

Check set_check(Check check) { return g_check.exchange(check); }

std::expected<void, std::string> require_recogniser() {
  // Loaded once into a local, so the pointer tested is the pointer called even if set_check swaps
  // it meanwhile.
  const Check check = g_check.load();
  if (check ? check() : has_recogniser_features()) return {};
  return std::unexpected(std::string(kNeedsAvx2));
}

}  // namespace paperloom_lib::voice::cpu
