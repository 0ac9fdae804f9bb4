// Messages to the service manager that started the process ("READY=1",
// "STATUS=...", "WATCHDOG=1", "STOPPING=1"), over the socket NOTIFY_SOCKET
// names. Without NOTIFY_SOCKET nothing is sent and nothing changes.
//
// ServiceNotifier is the seam the daemon's readiness and watchdog code is
// written against; SystemNotifier sends for real. Thread-safe.
#pragma once

#include <chrono>
#include <string_view>

namespace Strake::System {

class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Sends one state line (or several, each ending in a line feed but the
  // last). Failures are not reported: the manager may be gone.
  virtual void Notify(std::string_view state) = 0;
};

class SystemNotifier final : public ServiceNotifier {
 public:
  void Notify(std::string_view state) override;
};

// How often the manager expects "WATCHDOG=1" from this process at the
// latest (WATCHDOG_USEC, when WATCHDOG_PID is unset or names this process);
// zero when it expects none.
std::chrono::microseconds WatchdogTimeout();

}  // namespace Strake::System
