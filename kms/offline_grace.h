// The offline grace of a cached master key: when a status refresh reaches
// none of a provider's key servers, the key that a server last confirmed
// usable may go on serving key operations for a set time after that
// confirmation, so a short outage of the key servers does not stop every
// caller. Any answer from a server ends the grace: what it says (a key
// deactivated, destroyed or missing, a refused certificate, a wrong key size)
// takes effect as it would without one.
#pragma once

#include <cstdint>

#include "errors/kms_result.h"

namespace Zyrd::Kms {

// Whether an attempt on a key server that ended in `result` heard from the
// server (anything but a failed or dropped connection, or a time-out).
inline bool IsAnswerFromServer(KmsResult result) {
  return result != KeyServerCommunicationError && result != KeyServerTimeout;
}

struct GraceFacts {
  bool reachedServer = false;  // some attempt of the refresh heard from a server
  bool keyConfirmed = false;   // the cache holds a key that a server confirmed usable
  uint64_t confirmedAtUs = 0;  // monotonic time of that confirmation
  uint64_t nowUs = 0;          // monotonic time of the refresh
  int64_t graceSeconds = 0;    // the setting; 0 for none
};

// The monotonic time until which the cached key goes on serving key
// operations after a refresh, or 0 when the refresh replaces the cache as
// usual.
inline uint64_t OfflineGraceUntil(const GraceFacts& facts) {
  if (facts.graceSeconds <= 0 || facts.reachedServer || !facts.keyConfirmed) return 0;
  const uint64_t until = facts.confirmedAtUs + static_cast<uint64_t>(facts.graceSeconds) * 1000000;
  return facts.nowUs < until ? until : 0;
}

}  // namespace Zyrd::Kms
