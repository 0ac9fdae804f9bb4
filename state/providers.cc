/*
 * Caches one Kms client per provider name and refreshes their status on a timer. GetProvider
 * returns the cached client while the cache is fresh. Otherwise it reads the configuration under a
 * read hold of the config lock and builds a client, storing it only when caching is on. The
 * backend's config lock orders builds against configuration writes, while lock_ guards only map_.
 * Configure starts the timer, and each status run schedules the next.
 */
#include "state/providers.h"

#include "daemon/settings.h"
#include "platform/runtime/config.h"
#include "platform/util/log.h"

namespace Zyrd::State {

Providers::Providers(ProvidersBackend& backend, const Groundwork::Clock& clock,
                     Groundwork::RandomSource& random)
    : backend_(backend), clock_(clock), random_(random), lock_("", 0xff000000) {}

void Providers::Configure(const Strake::Service::Config& config,
                          Strake::System::Scheduler& scheduler) {
  // Defaults apply when a key is absent, and the Clamp functions bound each interval.
  settings_.caching = config.GetBool(Settings::kCaching, true);
  settings_.statusUpdateIntervalSeconds =
      Settings::ClampStatusUpdateInterval(config.GetInt(Settings::kStatusUpdateInterval, 300));
  settings_.cacheStaleTimeoutSeconds =
      Settings::ClampCacheStaleTimeout(config.GetInt(Settings::kCacheStaleTimeout, 1800));
  settings_.offlineGraceSeconds =
      Settings::ClampOfflineGrace(config.GetInt(Settings::kOfflineGrace, 0));
  scheduler_ = &scheduler;
  Log_Level(5, "Status update interval = %d\n", settings_.statusUpdateIntervalSeconds);
  Log_Level(5, "Cache stale timeout seconds = %d\n", settings_.cacheStaleTimeoutSeconds);
  Log_Level(5, "Offline grace seconds = %d\n", settings_.offlineGraceSeconds);
  if (settings_.caching) {
    // The refresh stamp starts here, so the cache counts as fresh until one stale timeout has
    // passed.
    lastRefreshUs_.store(clock_.MonotonicUs());
    ScheduleStatusUpdate(true);
  }
}

bool Providers::CheckFresh() {
  uint64_t now = clock_.MonotonicUs();
  // Example: with the default 1800, a cache refreshed 1800.9 s ago truncates to 1800 and is still
  // fresh; at 1801 s it is dropped.
  uint64_t ageSeconds = (now - lastRefreshUs_.load()) / 1000000;
  if (ageSeconds <= static_cast<uint64_t>(settings_.cacheStaleTimeoutSeconds)) return true;
  // The write hold waits for builds in progress to finish. Resetting the stamp makes later callers
  // see a fresh, empty cache that they refill, and this caller builds because the result is false.
  UserLock::WriteGuard config(backend_.ConfigLock());
  DeleteAllProvidersFromState();
  lastRefreshUs_.store(clock_.MonotonicUs());
  return false;
}

std::shared_ptr<Kms::Kms> Providers::Lookup(const std::string& name) const {
  UserLock::ReadGuard guard(*lock_);
  auto it = map_.find(name);
  return it == map_.end() ? nullptr : it->second;
}

std::shared_ptr<Kms::Kms> Providers::GetProvider(const std::string& name) {
  if (settings_.caching && CheckFresh()) {
    // A miss or a stale cache falls through to a build from the store.
    if (auto client = Lookup(name)) return client;
  }
  UserLock::ReadGuard config(backend_.ConfigLock());
  return AddProviderToState(name);
}

std::shared_ptr<Kms::Kms> Providers::AddProviderToState(const std::string& name) {
  std::shared_ptr<const Kms::KmsInfo> info;
  // A nonzero status and a null info both count as an unknown provider and yield nullptr.
  if (backend_.ReadClientConfig(name, info) != 0 || !info) {
    Log_Level(3, "Error getting provider %s\n", Groundwork::LogText(name).c_str());
    return nullptr;
  }
  std::shared_ptr<Kms::Kms> client =
      backend_.MakeClient(std::move(info), settings_.offlineGraceSeconds);
  if (!settings_.caching) return client;

  std::shared_ptr<Kms::Kms> held;
  {
    UserLock::WriteGuard guard(*lock_);
    // try_emplace keeps a client that another thread stored first, and both callers return that
    // one, so each name shares one client.
    held = map_.try_emplace(name, std::move(client)).first->second;
  }
  Log_Level(5, "Added provider %s to providers state\n", Groundwork::LogText(name).c_str());
  return held;
}

void Providers::DeleteProviderFromState(const std::string& name) {
  {
    UserLock::WriteGuard guard(*lock_);
    map_.erase(name);
  }
  Log_Level(5, "Deleted provider %s from providers state\n", Groundwork::LogText(name).c_str());
}

void Providers::DeleteAllProvidersFromState() {
  {
    UserLock::WriteGuard guard(*lock_);
    map_.clear();
  }
  Log_Level(5, "Deleted all providers from providers state\n");
}

size_t Providers::Size() const {
  UserLock::ReadGuard guard(*lock_);
  return map_.size();
}

void Providers::ScheduleStatusUpdate(bool first) {
  if (scheduler_ == nullptr) return;
  const uint64_t interval = static_cast<uint64_t>(settings_.statusUpdateIntervalSeconds) * 1000000;
  // Example: an interval of 300 s gives a spread of 60 s, so later runs come about 270 to 330 s
  // apart; the first run comes at a random point within one interval.
  const uint64_t spread = interval / 5;  // 10 % either side
  const uint64_t delay =
      first ? random_.Below(interval) : interval - spread / 2 + random_.Below(spread + 1);
  pendingUpdate_ =
      scheduler_->Schedule(std::chrono::microseconds(delay), [this] { RunStatusUpdate(); });
}

void Providers::RunStatusUpdate() {
  Log_Level(6, "Updating status\n");
  std::vector<std::string> ids;
  if (backend_.ListProviderIds(ids) == 0) {
    Refreshed clients;
    {
      // The read hold covers only the lookups and builds. UpdateStatus runs after the hold is
      // released, so slow key servers do not block configuration writes.
      UserLock::ReadGuard config(backend_.ConfigLock());
      for (const auto& id : ids) {
        auto client = Lookup(id);
        if (!client) client = AddProviderToState(id);
        if (client) clients.emplace_back(id, std::move(client));
      }
    }
    for (const auto& [id, client] : clients) client->UpdateStatus();
    lastRefreshUs_.store(clock_.MonotonicUs());
    // The observer receives only the providers whose client could be found or built.
    if (refreshObserver_) refreshObserver_(clients);
  }
  // The next run is scheduled even when listing fails; the refresh stamp is then left as it was,
  // so the cache can go stale.
  ScheduleStatusUpdate(false);
}

}  // namespace Zyrd::State
