#include "platform/runtime/service_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace Strake::System {

void SystemNotifier::Notify(std::string_view state) {
  // The environment stays as it is: the watchdog notifies for the whole
  // life of the process.
  sd_notify(0, std::string(state).c_str());
}

std::chrono::microseconds WatchdogTimeout() {
  uint64_t usec = 0;
  if (sd_watchdog_enabled(0, &usec) <= 0) return std::chrono::microseconds(0);
  return std::chrono::microseconds(usec);
}

}  // namespace Strake::System
