#include "daemon/watchdog.h"

#include <algorithm>

namespace Zyrd {

std::chrono::microseconds Watchdog::PeriodFor(std::chrono::microseconds timeout) {
  return std::max(timeout / 3, std::chrono::microseconds(1000));
}

Watchdog::Watchdog(Strake::System::Scheduler& scheduler, Strake::System::ServiceNotifier& notifier,
                   Probe probe, std::chrono::microseconds period)
    : scheduler_(scheduler), notifier_(notifier), probe_(std::move(probe)), period_(period) {}

void Watchdog::Start() {
  notifier_.Notify("WATCHDOG=1");
  // The first round is handed out from the scheduler too: its items then
  // are the only ones that touch the rounds.
  scheduler_.Schedule(std::chrono::microseconds(0), [this] {
    StartRound();
    scheduler_.Schedule(period_, [this] { Tick(); });
  });
}

void Watchdog::Tick() {
  if (rounds_->answered.load() == rounds_->started) notifier_.Notify("WATCHDOG=1");
  StartRound();
  scheduler_.Schedule(period_, [this] { Tick(); });
}

void Watchdog::StartRound() {
  // A round not answered yet is left to finish late: it counts only if no
  // later round finished before it.
  const uint64_t round = ++rounds_->started;
  probe_([rounds = rounds_, round] {
    uint64_t seen = rounds->answered.load();
    while (seen < round && !rounds->answered.compare_exchange_weak(seen, round)) {
    }
  });
}

}  // namespace Zyrd
