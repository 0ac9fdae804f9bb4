#include "daemon/daemon.h"

#include <malloc.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "api/endpoint.h"
#include "api/provider.h"
#include "config/config_transfer.h"
#include "config/provider_config.h"
#include "daemon/logger.h"
#include "daemon/settings.h"
#include "daemon/stats.h"
#include "daemon/watchdog.h"
#include "errors/message_catalogue.h"
#include "platform/audit/audit.h"
#include "platform/lumo/jsonrpc.h"
#include "platform/lumo/localizer.h"
#include "platform/metrics/series.h"
#include "platform/runtime/app.h"
#include "platform/runtime/keyed_pool.h"
#include "platform/runtime/service_notify.h"
#include "platform/runtime/system.h"
#include "platform/ssl/firewall_utils.h"
#include "platform/ssl/signal_utils.h"
#include "platform/ssl/trackers.h"
#include "platform/util/feature_state.h"
#include "platform/util/log.h"
#include "platform/util/paths.h"
#include "platform/util/secure_memory.h"
#include "platform/util/ssl_init.h"
#include "services/provider_status_impl.h"
#include "platform/util/version.h"
#include "state/firewall.h"
#include "state/global_providers.h"
#include "state/health_board.h"

namespace Zyrd {
namespace {

using Kestrel::Common::StrakeLumo::ErrorsTracker;

// Threads for calls that wait on key servers, shared and per provider: a
// provider whose servers never answer holds at most its share, and a
// provider with no call running always gets a thread of its own.
constexpr size_t kKeyServerThreads = 16;
constexpr size_t kKeyServerThreadsPerProvider = 4;
using Kestrel::Common::StrakeLumo::TrafficTracker;

void ReportRuntimeInitFailure(const std::exception& e) {
  // The journal reads the priority from the line's start, as for log lines.
  std::string line = std::string(Groundwork::StandardErrorIsJournal() ? "<3>" : "") +
                     "Initializing strake failed: " + Groundwork::EscapeForLog(e.what()) + "\n";
  fputs(line.c_str(), stderr);
  fflush(stderr);
}

// The daemon's threads (HTTP workers, scheduler, signal watcher) allocate
// small, short-lived blocks, and a block is often freed on another thread
// than the one that allocated it. With glibc's default of one malloc arena per
// thread (up to eight per core), each arena keeps its own free space and
// reaches its own high-water mark, so resident memory creeps up for a long
// time under steady load although the live heap does not grow. One arena
// shared by all threads reuses every freed block; the per-thread caches in
// front of it keep the common allocation path free of its lock. Must run
// before any thread starts; MALLOC_ARENA_MAX in the environment, when set,
// is left in force.
void LimitMallocArenas() {
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (mallopt(M_ARENA_MAX, 1) != 1) Log_Level(3, "Cannot limit the malloc arenas\n");
}

// OpenSSL's own locked, dont-dump heap, where it keeps the private numbers of
// the client keys it parses.
constexpr size_t kOpenSslSecureHeap = 256 * 1024;

// Keeps secrets out of core files and swap. The process becomes non-dumpable
// (no core file, no ptrace or /proc/PID/mem by others of the same user)
// before any secret is read, and the secure pool maps and locks its first
// pages; a memory-lock limit too small for them is reported once and the
// daemon goes on with pages that swap may still take.
void ProtectSecrets() {
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) {
    Log_Level(3, "Cannot make the process non-dumpable: a core file may hold keys\n");
  }
  const bool locked = Groundwork::SecureMemoryPrepare();
  const bool opensslHeap = CRYPTO_secure_malloc_init(kOpenSslSecureHeap, 16) == 1;
  if (!locked || !opensslHeap) {
    rlimit limit{};
    getrlimit(RLIMIT_MEMLOCK, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) {
      Log_Level(3, "Memory for keys cannot be locked: keys may be written to swap\n");
    } else {
      Log_Level(3,
                "Memory for keys cannot be locked (RLIMIT_MEMLOCK is %llu bytes): keys may be "
                "written to swap\n",
                static_cast<unsigned long long>(limit.rlim_cur));
    }
  }
}

// Steps 1-3: feature table, OpenSSL, and the runtime over the defaults and
// the configuration file. Failures here never stop start-up.
void InitRuntime() {
  FeatureState_Init();
  SSL_Init(nullptr, nullptr, nullptr);

  std::shared_ptr<Strake::Service::Config> config;
  try {
    config = Strake::Service::CreateScratchConfig();
    Settings::WriteDefaults(*config);
    Strake::Service::SetAppInfo({"zyrd", Groundwork::VersionNumber(), ZYRD_BUILD_NUMBER, 0});
  } catch (const std::exception& e) {
    ReportRuntimeInitFailure(e);
    return;
  }
  try {
    Strake::Service::InitApp(config, Groundwork::RootPath(Settings::kConfigPath));
  } catch (const std::exception& e) {
    ReportRuntimeInitFailure(e);
  }
}

// Hands the firewall command, when one is set, to the ruleset changes. A
// program that is not an absolute path is kept as well, so that every change
// fails visibly instead of the firewall silently staying as it is.
void ConfigureFirewallCommand(const Strake::Service::Config& config) {
  const std::string program = config.GetString(Settings::kFirewallCommand, "");
  if (program.empty()) return;
  if (program.front() != '/') {
    Log_Level(2, "%s %s is not an absolute path: every firewall change will fail\n",
              Settings::kFirewallCommand, program.c_str());
  } else {
    Log_Level(5, "Firewall changes run %s\n", program.c_str());
  }
  Kestrel::Common::FirewallUtils::SetCommand(program);
}

}  // namespace

bool InitSignals(ZyrApi::Endpoint* endpoint) {
  // SIGHUP follows log rotation: the audit log is opened again, so records
  // from then on go to the file now at its path. The daemon's own log is
  // standard error, which it never reopens.
  return Kestrel::Common::SignalUtils::SignalsInit([endpoint] { ExitDaemon(0, endpoint); },
                                                   [] {
                                                     Log_Level(4, "Reopening the audit log\n");
                                                     Tsl::Audit::ReopenAuditLog();
                                                   });
}

void ExitDaemon(int status, ZyrApi::Endpoint* endpoint) {
  Strake::System::SystemNotifier().Notify("STOPPING=1");
  Log_Level(3, "Exiting with status %d\n", status);
  Kestrel::Common::SignalUtils::SignalsExit();
  if (endpoint != nullptr) endpoint->Stop();
  State::GlobalFirewall().CloseAll();
  SSL_Exit();
  Strake::System::QuickExit(status);
}

void RunDaemon() {
  // A hangup (log rotation) before the handlers are in place must not end the
  // daemon; the audit log notices a moved file by itself.
  signal(SIGHUP, SIG_IGN);
  // Standard error may be a pipe to a log collector: if that reader goes
  // away, log lines are lost (the write fails with EPIPE) but the daemon
  // keeps serving. Sockets and key-server connections never raise it.
  signal(SIGPIPE, SIG_IGN);
  // Under the service manager each line carries its priority, so the
  // journal can filter by it; anywhere else lines stay plain.
  Groundwork::SetJournalPriorities(Groundwork::StandardErrorIsJournal());
  Groundwork::SetLogThreadName("main");
  Log_Level(4, "Starting %s\n", Groundwork::VersionLine("zyrd").c_str());
  ProtectSecrets();
  LimitMallocArenas();
  const auto started = std::chrono::system_clock::now().time_since_epoch();
  Metrics::Global().processStartTime.Set(std::chrono::duration<double>(started).count());
  Metrics::Global().buildInfo.With({Groundwork::VersionNumber(), Groundwork::GitRevision()}).Set(1);
  InitRuntime();
  for (const auto& warning : Settings::CheckSettings(Strake::Service::GetApp()->GetConfig())) {
    Log_Level(3, "%s\n", warning.c_str());
  }

  auto defaultLogger = Strake::Service::Logger::sDefaultLogger;
  auto trafficTracker = std::make_shared<TrafficTracker>(defaultLogger);
  auto errorsTracker = std::make_shared<ErrorsTracker>(defaultLogger);

  try {
    HostCtl::Host::GetSystemInfo()->RegisterProcess(getpid(), 0);

    ZyrApi::GetDaemonLogger();
    auto loggerWrapper = std::make_shared<ZyrApi::LumoLoggerWrapper>(&Log_Level);

    Config::RestoreConfig();
    ConfigureFirewallCommand(Strake::Service::GetApp()->GetConfig());
    State::GlobalFirewall().OpenAll();

    auto localizer = std::make_shared<const Lumo::L10n::Localizer>(
        std::vector<std::string>{"en_US"}, ZyrApi::ResolveMessage);

    // Every task runs at once on the thread that hands it over.
    Lumo::Executor executor = [](std::function<void()> task) { task(); };
    State::Providers& providers = State::GlobalProviders();
    ZyrApi::ProviderDependencies deps = ZyrApi::DefaultDependencies();
    // The providers state is process-wide and outlives every request.
    deps.providers =
        std::shared_ptr<State::ProviderLookup>(&providers, [](State::ProviderLookup*) {});
    deps.readVouchdPublicKey = [](std::string& key) { return Config::ReadVouchdPublicKey(key); };
    auto keyServerPool = std::make_unique<Strake::Service::KeyedPool>(
        kKeyServerThreads, kKeyServerThreadsPerProvider, "kms-io-");
    deps.keyServerWork = [pool = keyServerPool.get()](const std::string& provider,
                                                      std::function<void()> task) {
      pool->Enqueue(provider, std::move(task));
    };
    // Each provider's last known health; until its first status, every
    // configured provider is listed as not judged yet.
    State::HealthBoard health;
    if (std::vector<std::string> ids; Config::ListProviderIds(ids) == 0) health.AddUnjudged(ids);
    deps.health = &health;
    Lumo::Provider::ApiProviderPtr apiProvider =
        ZyrApi::CreateLocalProvider(executor, loggerWrapper, deps);

    auto endpoint = std::make_unique<ZyrApi::Endpoint>(
        ZyrApi::HttpPortFromEnvironment(),
        Lumo::Protocol::MakeJsonRpcHandler(apiProvider, localizer, loggerWrapper), loggerWrapper,
        &health);

    // The status refreshes wait on key servers, for minutes when servers do
    // not answer: they get a thread of their own, so the scheduler's items
    // (statistics, watchdog) stay on time.
    Strake::System::SystemNotifier notifier;
    Strake::System::AsioScheduler refreshScheduler("refresh");
    providers.SetRefreshObserver([&health, &notifier, localizer](const auto& refreshed) {
      State::HealthMap map;
      for (const auto& [id, client] : refreshed) {
        map[id] =
            Com::Tarsel::Orna::Kms::Providers::StatusSvc::EvaluateHealth(*client, id, *localizer);
      }
      notifier.Notify("STATUS=" + State::HealthSummary(map));
      health.Replace(std::move(map));
    });
    Strake::Service::App* app = Strake::Service::GetApp();
    providers.Configure(app->GetConfig(), refreshScheduler);
    Stats::Global().Start(app->GetConfig(), app->GetScheduler());

    // Releases what start-up built, in reverse order of construction.
    auto releaseApi = [&] {
      endpoint.reset();
      keyServerPool.reset();
      apiProvider.reset();
      localizer.reset();
      loggerWrapper.reset();
    };

    if (!endpoint->Start()) {
      Log_Level(2, "HTTP endpoint failed to start. Exiting.\n");
      releaseApi();
      errorsTracker->Stop();
      trafficTracker->SetStopped(true);
      ExitDaemon(1, nullptr);
    }

    int status = 0;
    std::unique_ptr<Watchdog> watchdog;
    if (InitSignals(endpoint.get())) {
      notifier.Notify("READY=1\nSTATUS=Serving; the first status refresh is pending");
      if (const auto timeout = Strake::System::WatchdogTimeout(); timeout.count() > 0) {
        watchdog = std::make_unique<Watchdog>(
            app->GetScheduler(), notifier, endpoint->WorkerProbe(), Watchdog::PeriodFor(timeout));
        watchdog->Start();
        Log_Level(5, "Watchdog notifications every %lld ms\n",
                  static_cast<long long>(Watchdog::PeriodFor(timeout).count() / 1000));
      }
      app->Run();
    } else {
      Log_Level(2, "Failed to install signal handlers. Exiting.\n");
      status = 1;
    }

    trafficTracker->SetStopped(true);
    endpoint->Stop();
    releaseApi();
    errorsTracker->Stop();
    trafficTracker->SetStopped(true);
    ExitDaemon(status, nullptr);
  } catch (const std::exception& e) {
    Log_Level(2, "Exiting with error: %s\n", e.what());
    errorsTracker->Stop();
    trafficTracker->SetStopped(true);
    ExitDaemon(1, nullptr);
  }
}

}  // namespace Zyrd
