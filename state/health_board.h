// The last known health of each provider, for monitors: written after every
// status refresh and every provider status call, read by the health
// endpoint and the status line the service manager shows. Reading it
// contacts no key server.
//
// Thread-safe: one mutex guards the map, held only to copy it in or out.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Zyrd::State {

// The numbering of the status services' health.
enum class ProviderHealth : int { kHealthy = 1, kWarning = 2, kError = 3 };

using HealthMap = std::map<std::string, ProviderHealth>;

class HealthBoard {
 public:
  // What the latest status of `provider` said.
  void Set(const std::string& provider, ProviderHealth health);
  // After a refresh of every provider: the providers it did not list are
  // gone.
  void Replace(HealthMap all);
  // Lists providers the board does not know yet as kWarning (start-up: not
  // judged until their first status).
  void AddUnjudged(const std::vector<std::string>& providers);
  HealthMap Snapshot() const;

 private:
  mutable std::mutex mutex_;
  HealthMap map_;
};

// "HEALTHY", "WARNING" or "ERROR".
const char* HealthText(ProviderHealth health);
// The worst health of `map`; kHealthy when it is empty.
ProviderHealth Overall(const HealthMap& map);
// {"health":"<overall>","providers":{"<name>":"<health>",...}}
std::string HealthJson(const HealthMap& map);
// One line for people: "HEALTHY: 3 providers, 2 healthy, 1 warning, 0 error".
std::string HealthSummary(const HealthMap& map);

}  // namespace Zyrd::State
