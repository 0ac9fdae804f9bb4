#include "platform/util/hostinfo.h"

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

uint64_t Hostinfo_SystemTimerNS() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
}

int64_t Hostinfo_GetTimeOfDay() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

namespace Groundwork {

std::string FormatUtcMillis(int64_t microsSinceEpoch) {
  // Every log line and audit record carries a stamp, and most fall in the
  // same second as the one before on their thread: the date and time text is
  // kept per thread and made again only when the second changes.
  thread_local int64_t cachedSecond = INT64_MIN;
  thread_local char cachedText[64];  // "YYYY-MM-DDTHH:MM:SS"
  int64_t second = microsSinceEpoch / 1000000;
  int64_t micros = microsSinceEpoch % 1000000;
  if (micros < 0) {  // before 1970: the millisecond counts up from the second below
    micros += 1000000;
    second -= 1;
  }
  if (second != cachedSecond) {
    const time_t seconds = static_cast<time_t>(second);
    struct tm tm;
    gmtime_r(&seconds, &tm);
    snprintf(cachedText, sizeof cachedText, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
             tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cachedSecond = second;
  }
  const int millis = static_cast<int>(micros / 1000);
  std::string text(cachedText);
  text += '.';
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

namespace {

class HostClock final : public Clock {
 public:
  uint64_t MonotonicNs() const override { return Hostinfo_SystemTimerNS(); }
  int64_t RealtimeUs() const override { return Hostinfo_GetTimeOfDay(); }
};

}  // namespace

const Clock& SystemClock() {
  static const HostClock clock;
  return clock;
}

}  // namespace Groundwork
