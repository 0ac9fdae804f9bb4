// The daemon's own series, on one process-wide registry. Every family is
// registered when Global() is first called, so a scrape lists each of them
// (with no samples while no labelled series was used yet).
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/metrics/metrics.h"

namespace Zyrd::Metrics {

// Most distinct providers (key operations, health) and provider/server pairs
// (key-server sessions) a family tracks; further ones count under
// kOverflowValue.
inline constexpr size_t kMaxTrackedNames = 1000;

struct Series {
  Registry registry;

  // operation ("generate_key", "decrypt"), provider, outcome ("success",
  // "failure"). A call that names no configured provider counts under
  // provider "".
  Family<Counter>& keyOperations;
  Family<Histogram>& keyOperationSeconds;  // operation
  Family<Counter>& keyServerSessions;      // provider, server, outcome
  Counter& masterKeyCacheHits;
  Counter& masterKeyCacheMisses;
  // provider: 1 healthy, 2 warning, 3 error, as the provider status reports
  // it, from the last probe (status refresh or a status call with nothing
  // cached).
  Family<Gauge>& providerHealth;
  Family<Gauge>& keyServerUp;           // provider, server: trusted both ways at the last probe
  Family<Gauge>& keyServerProbeReason;  // provider, server, reason: 1 for the current one
  // provider, kind ("client", "server"), server: notAfter of the client
  // certificate and of the certificate each server presented.
  Family<Gauge>& certificateExpiry;
  // reason: why a request's token was refused (a bounded set).
  Family<Counter>& authFailures;
  Family<Counter>& httpRequests;  // code
  Gauge& httpOpenConnections;
  Counter& auditWriteFailures;
  Gauge& processStartTime;
  Family<Gauge>& buildInfo;  // version, revision

  Series();
};

Series& Global();

// The status code label of HTTP responses, without building a string for the
// usual codes.
std::string_view StatusLabel(int status);

}  // namespace Zyrd::Metrics
