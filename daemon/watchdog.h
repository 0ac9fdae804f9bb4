// The service manager's watchdog: "WATCHDOG=1" goes out only while the
// daemon can still do its work. Every period a scheduler item checks that
// the I/O workers ran the no-op it handed them one period before, notifies
// when they all did, and hands them the next one. A wedged scheduler sends
// nothing, and neither does a wedged worker (or the listeners' loop): the
// manager then restarts the daemon.
//
// Started once on the main thread; then touched only by the scheduler's
// items and by whichever thread runs the no-ops. Lives as long as the
// scheduler may run its items (the life of the process).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/runtime/scheduler.h"
#include "platform/runtime/service_notify.h"

namespace Zyrd {

class Watchdog {
 public:
  // Hands a no-op to every worker; calls `answered` (on any thread) once
  // every one of them ran it.
  using Probe = std::function<void(std::function<void()> answered)>;

  // The period that keeps within `timeout`, the manager's limit: a wedged
  // worker stops the notifications within two periods, so a period is a
  // third of it, leaving a third for a late scheduler item.
  static std::chrono::microseconds PeriodFor(std::chrono::microseconds timeout);

  // `scheduler` and `notifier` must outlive the watchdog.
  Watchdog(Strake::System::Scheduler& scheduler, Strake::System::ServiceNotifier& notifier,
           Probe probe, std::chrono::microseconds period);
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Notifies once (start-up just finished) and starts the rounds.
  void Start();

 private:
  void Tick();
  void StartRound();

  Strake::System::Scheduler& scheduler_;
  Strake::System::ServiceNotifier& notifier_;
  Probe probe_;
  std::chrono::microseconds period_;
  // The round whose no-ops were all run, and the one last handed out; shared
  // with the no-ops, which may outlive a round.
  struct Rounds {
    std::atomic<uint64_t> answered{0};
    uint64_t started = 0;  // scheduler thread only
  };
  std::shared_ptr<Rounds> rounds_ = std::make_shared<Rounds>();
};

}  // namespace Zyrd
