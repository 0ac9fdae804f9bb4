/*
 * Writes the runtime's defaults and checks a loaded configuration against a table with one rule
 * per known key: its type, the fallback for an unreadable value and a clamp for numbers.
 * CheckSettings walks every configured key and looks up its rule. CheckValue then re-parses the
 * value through a scratch Config, so its verdict matches how the value's readers convert it. The
 * public Clamp functions are the ones readers apply (Stats::Start uses ClampStatsLogInterval), so
 * a warning names the value actually used.
 */
#include "daemon/settings.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "platform/runtime/config.h"
#include "platform/util/log.h"

namespace Zyrd::Settings {

// These values match the fallbacks in kRules, so an unreadable value falls back to the same
// default.
void WriteDefaults(Strake::Service::Config& config) {
  config.SetString(kLogLevel, "info");
  config.SetBool(kCaching, true);
  config.SetInt(kStatusUpdateInterval, 300);
  config.SetInt(kCacheStaleTimeout, 1800);
  config.SetInt(kIoThreads, 1);
  config.SetInt(kMaxThreads, 10);
}

namespace {

enum class Kind { kText, kBool, kInt };

struct Rule {
  std::string_view key;
  Kind kind;
  int64_t fallback = 0;  // the value an unreadable one gives way to
  // Null for text and bool rules; CheckValue calls it only for kInt, where every rule sets it.
  int32_t (*clamp)(int64_t) = nullptr;
};

// The runtime's own bound on its thread pool.
int32_t ClampThreads(int64_t threads) {
  return static_cast<int32_t>(std::clamp<int64_t>(threads, 1, 256));
}

// Every setting the daemon reads. "log/level" is checked where the runtime
// applies it.
const Rule kRules[] = {
    {kLogLevel, Kind::kText},
    {kCaching, Kind::kBool, 1},
    {kStatusUpdateInterval, Kind::kInt, 300, ClampStatusUpdateInterval},
    {kCacheStaleTimeout, Kind::kInt, 1800, ClampCacheStaleTimeout},
    {kIoThreads, Kind::kInt, 1, ClampThreads},
    {kMaxThreads, Kind::kInt, 10, ClampThreads},
    {kStatsLogInterval, Kind::kInt, 0, ClampStatsLogInterval},
    {kOfflineGrace, Kind::kInt, 0, ClampOfflineGrace},
    {kFirewallCommand, Kind::kText},
    {kCredentialGet, Kind::kBool, 0},
};

// The warning for `value` of `rule`, or "" when it is usable as it is.
// Values are read the way their readers read them (Config's conversions).
std::string CheckValue(const Rule& rule, const std::string& value) {
  Strake::Service::Config probe;
  probe.SetString("v", value);
  const std::string what =
      "Setting " + std::string(rule.key) + " '" + Groundwork::LogText(value) + "'";
  switch (rule.kind) {
    case Kind::kText:
      return "";
    case Kind::kBool:
      // A readable value gives the same result whatever the default; an unreadable one yields
      // false with default false and true with default true.
      if (probe.GetBool("v", false) == probe.GetBool("v", true)) return "";
      return what + " is not true or false; using " + (rule.fallback != 0 ? "true" : "false");
    case Kind::kInt: {
      const int64_t number = probe.GetInt("v", 0);
      if (number != probe.GetInt("v", 1)) {
        return what + " is not a whole number; using " + std::to_string(rule.clamp(rule.fallback));
      }
      // For example, statusUpdateIntervalSeconds of 30 clamps to 60, giving "is out of range;
      // using 60", while 3600 passes unchanged.
      const int32_t used = rule.clamp(number);
      if (used == number) return "";
      return what + " is out of range; using " + std::to_string(used);
    }
  }
  return "";
}

}  // namespace

std::vector<std::string> CheckSettings(const Strake::Service::Config& config) {
  std::vector<std::string> warnings;
  for (const auto& key : config.Keys()) {
    const Rule* rule = nullptr;
    for (const auto& r : kRules) {
      // Keys are compared exactly; a key matching no rule is reported and not checked further.
      if (r.key == key) rule = &r;
    }
    if (rule == nullptr) {
      warnings.push_back("Unknown setting " + Groundwork::LogText(key) + " in " + kConfigPath +
                         " is ignored");
      continue;
    }
    std::string warning = CheckValue(*rule, config.GetString(key, ""));
    if (!warning.empty()) warnings.push_back(std::move(warning));
  }
  return warnings;
}

int32_t ClampStatusUpdateInterval(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 60, 3600));
}

int32_t ClampCacheStaleTimeout(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 70, 3600));
}

int32_t ClampOfflineGrace(int64_t seconds) {
  return static_cast<int32_t>(std::clamp<int64_t>(seconds, 0, 86400));
}

int32_t ClampStatsLogInterval(int64_t seconds) {
  // Stats::Start reads an unset value as 0, and the fallback of 0 in kRules also clamps to 300.
  return static_cast<int32_t>(
      std::clamp<int64_t>(seconds, 300, std::numeric_limits<int32_t>::max()));
}

}  // namespace Zyrd::Settings
