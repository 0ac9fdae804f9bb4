/*
 * Builds the daemon's process-wide Series. The constructor registers every family on its own
 * registry and bounds the families whose labels carry provider or server names. It adds the
 * process collector last, so that text follows the families. Global hands out one instance that is
 * never destroyed, and StatusLabel maps HTTP status codes to label text that lives as long as the
 * process.
 */
#include "platform/metrics/series.h"

#include <string>
#include <vector>

#include "platform/metrics/process.h"

namespace Zyrd::Metrics {

// Members are initialized in declaration order and registry is declared first, so it exists before
// the initializers register on it. keyOperations holds 4000 label sets and folds only provider, so
// operation and outcome still count beyond the bound; keyServerProbeReason holds 2 * 1000 * 11 =
// 22000. Families without Cap, such as authFailures, httpRequests and buildInfo, keep every label
// set they are given. Durations above 10 s land in the +Inf bucket. With({}) makes each label-less
// series here, so it appears from the first scrape.
Series::Series()
    : keyOperations(registry
                        .AddCounter("zyrd_key_operations_total",
                                    "Key operations answered, by operation, provider and outcome.",
                                    {"operation", "provider", "outcome"})
                        .Cap(4 * kMaxTrackedNames, {"provider"})),
      keyOperationSeconds(registry.AddHistogram(
          "zyrd_key_operation_duration_seconds",
          "Time from receiving a key operation to answering it, by operation.",
          {0.0001, 0.0005, 0.001, 0.005, 0.01, 0.05, 0.1, 0.5, 1, 5, 10}, {"operation"})),
      keyServerSessions(
          registry
              .AddCounter("zyrd_key_server_sessions_total",
                          "Sessions opened to key servers, by provider, server and outcome.",
                          {"provider", "server", "outcome"})
              .Cap(2 * kMaxTrackedNames, {"provider", "server"})),
      masterKeyCacheHits(registry
                             .AddCounter("zyrd_master_key_cache_hits_total",
                                         "Key operations that found their master key cached.")
                             .With({})),
      masterKeyCacheMisses(
          registry
              .AddCounter("zyrd_master_key_cache_misses_total",
                          "Key operations that had to read their master key from a key server.")
              .With({})),
      providerHealth(registry
                         .AddGauge("zyrd_provider_health",
                                   "Provider health at the last probe of its key servers: 1 "
                                   "healthy, 2 warning, 3 error (no usable master key).",
                                   {"provider"})
                         .Cap(kMaxTrackedNames, {"provider"})),
      keyServerUp(registry
                      .AddGauge("zyrd_key_server_up",
                                "1 when the key server and the daemon trusted each other at the "
                                "last probe, else 0.",
                                {"provider", "server"})
                      .Cap(2 * kMaxTrackedNames, {"provider", "server"})),
      keyServerProbeReason(
          registry
              .AddGauge("zyrd_key_server_probe_reason",
                        "1 for the reason the last probe gave for the key server, 0 for the "
                        "other reasons.",
                        {"provider", "server", "reason"})
              .Cap(2 * kMaxTrackedNames * 11, {"provider", "server"})),
      certificateExpiry(
          registry
              .AddGauge("zyrd_certificate_expiry_timestamp_seconds",
                        "When a certificate expires, in seconds since the Unix epoch: the client "
                        "certificate (server \"\") and the one each key server presented.",
                        {"provider", "kind", "server"})
              .Cap(3 * kMaxTrackedNames, {"provider", "server"})),
      authFailures(registry.AddCounter("zyrd_auth_failures_total",
                                       "Requests whose token was refused, by reason.", {"reason"})),
      httpRequests(registry.AddCounter("zyrd_http_requests_total",
                                       "HTTP requests answered, by status code.", {"code"})),
      httpOpenConnections(
          registry.AddGauge("zyrd_http_open_connections", "HTTP connections open now.").With({})),
      auditWriteFailures(registry
                             .AddCounter("zyrd_audit_write_failures_total",
                                         "Audit records that could not be written.")
                             .With({})),
      processStartTime(registry
                           .AddGauge("zyrd_process_start_time_seconds",
                                     "Start time of the process since the Unix epoch, in seconds.")
                           .With({})),
      buildInfo(registry.AddGauge(
          "zyrd_build_info",
          "Always 1; the labels name the running build (revision: git, empty outside a checkout).",
          {"version", "revision"})) {
  // Registered after all families, so the process metrics are written after the daemon's own.
  registry.AddCollector(WriteProcessMetrics);
}

Series& Global() {
  // The function-local static is initialized once, even with concurrent first calls; the object is
  // never freed, so no destructor runs while other threads may still update it.
  static Series* series = new Series();  // never destroyed: threads may count until exit
  return *series;
}

std::string_view StatusLabel(int status) {
  // The 500 labels "100" to "599" are built once; the returned views point into this vector, which
  // lives until exit.
  static const std::vector<std::string> labels = [] {
    std::vector<std::string> all;
    for (int code = 100; code < 600; ++code) all.push_back(std::to_string(code));
    return all;
  }();
  if (status < 100 || status >= 600) return "other";
  // 404 maps to index 304, the string "404"; codes outside 100..599 share "other", which keeps the
  // code label to 501 values.
  return labels[static_cast<size_t>(status - 100)];
}

}  // namespace Zyrd::Metrics
