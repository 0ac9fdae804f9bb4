// The standard process metrics, read from /proc/self when they are written:
// process_cpu_seconds_total, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds, process_max_fds and
// process_start_time_seconds. A figure that cannot be read is left out.
// Thread-safe (reads files only).
#pragma once

#include <string>
#include <string_view>

namespace Zyrd::Metrics {

// Appends the families of the figures it could read.
void WriteProcessMetrics(std::string& out);

// The figures of a /proc/<pid>/stat text, for tests; false when the text
// does not read as one.
struct ProcessStat {
  double cpuSeconds = 0;
  double virtualBytes = 0;
  double residentBytes = 0;
  double startSecondsAfterBoot = 0;
};
bool ParseProcStat(std::string_view text, long ticksPerSecond, long pageSize, ProcessStat& out);

}  // namespace Zyrd::Metrics
