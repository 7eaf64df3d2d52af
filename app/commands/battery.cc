// The battery's charge from the kernel's power-supply class (its folder is a
// setting, so tests give a folder of their own).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include "app/commands/args.h"
#include "app/commands/diagnostics_settings.h"

namespace paperloom_lib::commands::battery {

// percent stays within 0 to 100, so eight bits are enough.
struct BatteryStatus {
  std::uint8_t percent = 0;
  bool charging = false;
};

}  // namespace paperloom_lib::commands::battery

PL_ANSWER_RECORD(paperloom_lib::commands::battery::BatteryStatus, field("percent", &T::percent),
                 field("charging", &T::charging));

namespace paperloom_lib::commands::battery {

namespace fs = std::filesystem;

namespace {

// The file's first line; nothing when it is absent; an error for any other failure.
Result<std::optional<std::string>> attribute(const fs::path& dir, const char* name) {
  const fs::path p = dir / name;
  std::ifstream in(p);
  if (!in) {
    // A missing file is normal, since not every supply has every attribute, so it must stay
    // distinct from a file that exists but cannot be opened.
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(Error::msg("could not read " + p.string() + ": " + std::strerror(errno)));
  }
  std::string line;
  // getline already removes the newline; the loop then trims spaces and carriage returns, because
  // callers compare the text exactly, as with "Battery".
  std::getline(in, line);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
  return line;
}

// Absent, empty and non-numeric text all give nothing. strtod stops at the first character that
// does not fit, so "85 x" reads as 85.
std::optional<double> number(const std::optional<std::string>& s) {
  if (!s || s->empty()) return std::nullopt;
  char* end = nullptr;
  const double v = std::strtod(s->c_str(), &end);
  if (end == s->c_str()) return std::nullopt;
  return v;
}

// The first entry that passes the type and scope checks decides the answer, and later ones are not
// read. The caller gets null when there is no such battery or its charge cannot be worked out.
Result<std::optional<BatteryStatus>> battery_status(CommandContext& ctx, const NoArgs&) {
  const fs::path root = diagnostics::read_settings(ctx.paths, ctx.config).power_supply_dir;
  std::error_code ec;
  fs::directory_iterator it(root, ec), end;
  if (ec) return std::unexpected(Error::msg("could not list " + root.string() + ": " + ec.message()));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(Error::msg("could not list " + root.string() + ": " + ec.message()));
    const fs::path dir = it->path();
    auto type = attribute(dir, "type");
    if (!type) return std::unexpected(type.error());
    if (!*type || **type != "Battery") continue;
    auto scope = attribute(dir, "scope");
    if (!scope) return std::unexpected(scope.error());
    // A battery without a scope file counts as the system's own.
    if (*scope && **scope != "System") continue;  // a device's battery, or a scope we do not know
    std::optional<double> fraction;
    // Both values must come from the same pair, as energy and charge are different units. With
    // energy_now 30 and energy_full 40 the fraction is 0.75 and the charge pair is skipped.
    // Requiring a full value above zero also rules out dividing by zero.
    for (auto [now, full] : {std::pair{"energy_now", "energy_full"}, std::pair{"charge_now", "charge_full"}}) {
      auto n = attribute(dir, now);
      auto f = attribute(dir, full);
      if (!n) return std::unexpected(n.error());
      if (!f) return std::unexpected(f.error());
      auto nv = number(*n), fv = number(*f);
      if (nv && fv && *fv > 0) {
        fraction = *nv / *fv;
        break;
      }
    }
    if (!fraction) {
      auto cap = attribute(dir, "capacity");
      if (!cap) return std::unexpected(cap.error());
      // capacity is already a percentage, so it is scaled down to match the fraction above: 75
      // becomes 0.75.
      if (auto c = number(*cap)) fraction = *c / 100.0;
    }
    auto status = attribute(dir, "status");
    if (!status) return std::unexpected(status.error());
    // strtod also accepts "nan" and "inf". Clamping does not remove a NaN, and converting one to
    // an integer is undefined, so such values end here.
    if (!fraction || !std::isfinite(*fraction * 100)) return std::nullopt;
    // A battery can report more than its full value: 41 of 40 gives 102.5, which is clamped to
    // 100.
    const double pct = std::round(std::clamp(*fraction * 100, 0.0, 100.0));
    BatteryStatus b;
    b.percent = static_cast<std::uint8_t>(pct);
    // A full battery counts as charging; a missing status file or any other text does not.
    b.charging = *status && (**status == "Charging" || **status == "Full");
    return b;
  }
  return std::nullopt;
}

}  // namespace

std::span<const CommandSpec> table() {
  static const CommandSpec t[] = {
      {"battery_status", Mode::Sync, command<&battery_status>},
  };
  return t;
}

}  // namespace paperloom_lib::commands::battery
