/*
 * Holds each provider's latest health under one mutex and mirrors each Set and Replace into the
 * providerHealth gauge. Both publish while holding the lock, so the gauge follows the map's order
 * of writes; AddUnjudged only inserts and publishes nothing. The free functions format a map, with
 * the worst entry as the overall value, which relies on the enum numbering kHealthy 1 up to kError
 * 3.
 */
#include "state/health_board.h"

#include <algorithm>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "platform/metrics/series.h"

namespace Zyrd::State {
namespace {

// The gauge shows what the board holds, so /metrics, /healthz and status agree.
void Publish(const std::string& provider, ProviderHealth health) {
  Metrics::Global().providerHealth.With({provider}).Set(static_cast<double>(health));
}

}  // namespace

void HealthBoard::Set(const std::string& provider, ProviderHealth health) {
  std::lock_guard<std::mutex> lock(mutex_);
  map_[provider] = health;
  Publish(provider, health);
}

void HealthBoard::Replace(HealthMap all) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The swap replaces the whole map, so providers missing from all are dropped.
  map_.swap(all);
  for (const auto& [provider, health] : map_) Publish(provider, health);
}

void HealthBoard::AddUnjudged(const std::vector<std::string>& providers) {
  std::lock_guard<std::mutex> lock(mutex_);
  // try_emplace leaves an existing entry untouched, so a provider that already has a health keeps
  // it.
  for (const auto& name : providers) map_.try_emplace(name, ProviderHealth::kWarning);
}

HealthMap HealthBoard::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return map_;
}

const char* HealthText(ProviderHealth health) {
  switch (health) {
    case ProviderHealth::kHealthy:
      return "HEALTHY";
    case ProviderHealth::kWarning:
      return "WARNING";
    case ProviderHealth::kError:
      return "ERROR";
  }
  return "ERROR";
}

ProviderHealth Overall(const HealthMap& map) {
  ProviderHealth worst = ProviderHealth::kHealthy;
  // A higher number is worse, so std::max picks the worst entry; an empty map stays kHealthy.
  for (const auto& [name, health] : map) worst = std::max(worst, health);
  return worst;
}

std::string HealthJson(const HealthMap& map) {
  boost::json::object providers;
  for (const auto& [name, health] : map) providers[name] = HealthText(health);
  return boost::json::serialize(boost::json::object{{"health", HealthText(Overall(map))},
                                                    {"providers", std::move(providers)}});
}

std::string HealthSummary(const HealthMap& map) {
  size_t counts[3] = {0, 0, 0};
  // Each value from 1 to 3 indexes counts 0 to 2. Example: two healthy and one warning give
  // "WARNING: 3 providers, 2 healthy, 1 warning, 0 error".
  for (const auto& [name, health] : map) ++counts[static_cast<int>(health) - 1];
  return std::string(HealthText(Overall(map))) + ": " + std::to_string(map.size()) +
         (map.size() == 1 ? " provider, " : " providers, ") + std::to_string(counts[0]) +
         " healthy, " + std::to_string(counts[1]) + " warning, " + std::to_string(counts[2]) +
         " error";
}

}  // namespace Zyrd::State
