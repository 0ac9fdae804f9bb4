/*
 * Produces the standard process families as exposition text at the moment it is called, reading
 * /proc and getrlimit, for use as a registry collector. ParseProcStat turns the stat text into
 * seconds and bytes. WriteProcessMetrics writes each figure as its own unlabeled family and leaves
 * out any figure it cannot read.
 */
#include "platform/metrics/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/metrics/metrics.h"

namespace Zyrd::Metrics {
namespace {

// Reads until the stream ends rather than by file size; a path that cannot be opened gives an
// empty string, which the parsers then reject.
std::string ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Append(std::string& out, const char* name, const char* type, const char* help, double value) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  out.append(name).append(" ").append(FormatValue(value)).append("\n");
}

// Seconds since the epoch at which the system booted; 0 when unknown.
double BootTime() {
  std::istringstream stat(ReadFile("/proc/stat"));
  std::string word;
  double seconds = 0;
  // Scans the whitespace-separated words for "btime" and takes the number after it; with no such
  // word, or no number after it, the result is 0.
  while (stat >> word) {
    if (word == "btime" && stat >> seconds) return seconds;
  }
  return 0;
}

int OpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the count still includes the descriptor the directory stream holds,
    // hence the subtraction: with 0, 1 and 2 open, the four entries give 3.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory stream's own descriptor
}

}  // namespace

bool ParseProcStat(std::string_view text, long ticksPerSecond, long pageSize, ProcessStat& out) {
  // The command name is in parentheses and may hold blanks and ')': the
  // fields that follow start after the last ')'.
  const size_t close = text.rfind(')');
  // sysconf returns -1 on failure, so non-positive rates are refused here instead of being divided
  // by.
  if (close == std::string_view::npos || ticksPerSecond <= 0 || pageSize <= 0) return false;
  std::vector<std::string_view> fields;  // fields[0] is field 3 (state)
  size_t at = close + 1;
  while (at < text.size()) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\n')) ++at;
    size_t end = at;
    while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  auto field = [&](size_t number, double& value) {
    // Fields count from 1, with the pid as 1 and the parenthesised name as 2, so number n is
    // fields[n-3]; a field that is missing, signed or not all digits fails the whole parse.
    if (number < 3 || number - 3 >= fields.size()) return false;
    const std::string_view f = fields[number - 3];
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), n);
    if (ec != std::errc() || end != f.data() + f.size()) return false;
    value = static_cast<double>(n);
    return true;
  };
  double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
  if (!field(14, utime) || !field(15, stime) || !field(22, start) || !field(23, vsize) ||
      !field(24, rss)) {
    return false;
  }
  const double ticks = static_cast<double>(ticksPerSecond);
  // utime, stime and starttime are in clock ticks and rss in pages: at 100 ticks per second, utime
  // 250 and stime 50 give 3 CPU seconds, and rss 1000 with 4096-byte pages gives 4096000 bytes.
  out.cpuSeconds = (utime + stime) / ticks;
  out.startSecondsAfterBoot = start / ticks;
  out.virtualBytes = vsize;
  out.residentBytes = rss * static_cast<double>(pageSize);
  return true;
}

void WriteProcessMetrics(std::string& out) {
  ProcessStat stat;
  if (ParseProcStat(ReadFile("/proc/self/stat"), sysconf(_SC_CLK_TCK), sysconf(_SC_PAGESIZE),
                    stat)) {
    Append(out, "process_cpu_seconds_total", "counter",
           "Total user and system CPU time spent in seconds.", stat.cpuSeconds);
    Append(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
           stat.virtualBytes);
    Append(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
           stat.residentBytes);
    // The start time needs the boot time, so it is left out when /proc/stat yields no btime.
    if (const double boot = BootTime(); boot > 0) {
      Append(out, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.",
             boot + stat.startSecondsAfterBoot);
    }
  }
  if (const int fds = OpenFds(); fds >= 0) {
    Append(out, "process_open_fds", "gauge", "Number of open file descriptors.", fds);
  }
  rlimit limit{};
  // An unlimited soft limit has no number to report, so that family is left out.
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    Append(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.",
           static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace Zyrd::Metrics
