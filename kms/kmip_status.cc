// KmipKms: version discovery, the status probe and the status cache.
#include <boost/algorithm/string/predicate.hpp>

#include "kms/kmip_kms.h"
#include "kms/offline_grace.h"
#include "platform/kmip/qlkmipsimple.h"
#include "platform/metrics/series.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/log.h"

namespace Zyrd::Kms {
namespace {

// Keys into ServerStatus::errors that name which trust direction failed.
constexpr const char* kClientNotTrustingServer =
    "com.tarsel.orna.kms.providers.statussvc.client_not_trusting_server";
constexpr const char* kServerNotTrustingClient =
    "com.tarsel.orna.kms.providers.statussvc.server_not_trusting_client";

// Accepts digits with at most one dot and at least one digit. "1.1" and "1." pass, while "", "."
// and "1.2.3" fail.
bool IsDecimal(std::string_view text) {
  bool digits = false;
  bool dot = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

// The reason of a trusted server where the master key was read: `r` and
// `cause` from the read, `flags` from judging what it gave.
ProbeReason MasterKeyReason(KmsResult r, int cause, const MasterKeyFlags& flags) {
  // Checks in order: success, found but failing its state check, found but of a size the wrapping
  // does not take, and only then the connection cause.
  if (r == Ok) return ProbeReason::kOk;
  if (flags.found && !flags.usable) return ProbeReason::kMasterKeyNotActive;
  if (flags.found) return ProbeReason::kOther;  // a size the wrapping does not take
  switch (cause) {
    case QLC_CAUSE_NONE:
    case QLC_CAUSE_OTHER:
    case QLC_CAUSE_ITEM_NOT_FOUND:
      // Absent, refused as not the key asked for, or withheld.
      return r == MasterKeyNotFound ? ProbeReason::kMasterKeyMissing : ProbeReason::kOther;
    default:
      return ReasonOfCause(cause);
  }
}

}  // namespace

// Translates a library cause into a probe reason. QLC_CAUSE_NONE means kOk, and any unlisted cause
// is kOther.
ProbeReason ReasonOfCause(int cause) {
  switch (cause) {
    case QLC_CAUSE_NONE:
      return ProbeReason::kOk;
    case QLC_CAUSE_NAME_NOT_RESOLVED:
      return ProbeReason::kDnsFailed;
    case QLC_CAUSE_CONNECTION_REFUSED:
      return ProbeReason::kConnectRefused;
    case QLC_CAUSE_TIMEOUT:
      return ProbeReason::kTimeout;
    case QLC_CAUSE_SERVER_UNTRUSTED:
      return ProbeReason::kTlsServerUntrusted;
    case QLC_CAUSE_SERVER_CERT_EXPIRED:
      return ProbeReason::kTlsServerCertExpired;
    case QLC_CAUSE_CLIENT_REJECTED:
      return ProbeReason::kTlsClientRejected;
    case QLC_CAUSE_AUTHENTICATION:
      return ProbeReason::kKmipAuthFailed;
    case QLC_CAUSE_ITEM_NOT_FOUND:
      return ProbeReason::kMasterKeyMissing;
    default:
      return ProbeReason::kOther;
  }
}

bool IsVersionSupported(const std::string& version) {
  // Version texts are expected to be decimal numbers; anything else counts as
  // a version this client does not speak.
  if (!IsDecimal(version)) return false;
  // A version with no dot, such as "1", is not supported.
  size_t dot = version.find('.');
  if (dot == std::string::npos) return false;
  std::string major = version.substr(0, dot);
  std::string minor = version.substr(dot + 1);
  // The minor part is compared as text, so "1.1" and "1.2" pass while "1.0", "1." and "2.1" fail.
  return boost::iequals(major, "1") && minor.compare("1") >= 0;
}

// A probe's findings: the status that is reported, plus the master key
// that goes into the cache.
struct KmipKms::ProbeResult {
  // Feeds the offline grace decision in UpdateStatus. A probe that heard from no server may keep
  // the old cache.
  bool reachedServer = false;  // some attempt heard from a server
  KmsStatus status;
  Groundwork::SecureBytes key;
  int32_t state = kKeyStateUnknown;
};

// Connects trusting the configured certificates. If the server is untrusted and
// `alwaysTrustServer` is set, it retries with `remoteCert` pinned. It then queries the server's
// versions and succeeds when at least one is supported. `*cause` is overwritten by each connect
// and by a failed query.
KmsResult KmipKms::DiscoverVersions(uint32_t server, bool alwaysTrustServer,
                                    const std::string& remoteCert, std::string& reason,
                                    std::vector<std::string>& versions, int* cause) {
  if (!HasServer(server, reason)) return OtherFailure;
  const char* name = LogServerName(server).c_str();
  qlc_session* session = nullptr;
  qlc_result* result = qlc_connect_key_manager_cached(&session, sessions_.get(),
                                                      BuildSession(server, true, "").data());
  int n = qlc_ok(result);
  // The cause is recorded even on success, so each attempt overwrites whatever the previous one
  // left.
  if (cause != nullptr) *cause = qlc_cause(result);
  if (n == kKmipErrorUntrusted && alwaysTrustServer) {
    qlc_release(result);
    // With no fetched certificate there is nothing to pin, so the retry is skipped and `reason` is
    // not set.
    if (remoteCert.empty()) return KmipFailure;
    session = nullptr;
    result = qlc_connect_key_manager_cached(&session, sessions_.get(),
                                            BuildSession(server, true, remoteCert).data());
    n = qlc_ok(result);
    if (cause != nullptr) *cause = qlc_cause(result);
  }
  if (n != 0) {
    reason = qlc_explain(result);
    Log_Level(2, "Failed to connect to key server %s: %s\n", name,
              Groundwork::LogText(reason, 1024).c_str());
    qlc_release(result);
    return MapKmipError(n);
  }
  qlc_release(result);

  qlc_result* response = qlc_perform(session, "Query, Versions");
  KmsResult r = Ok;
  if (int m = qlc_ok(response); m != 0) {
    reason = qlc_explain(response);
    Log_Level(2, "Failed to query versions in key server %s: %s\n", name,
              Groundwork::LogText(reason, 1024).c_str());
    r = MapKmipError(m);
    if (cause != nullptr) *cause = qlc_cause(response);
  } else if (qlc_find("Versions", response) == nullptr) {
    Log_Level(2, "Key server %s did not return version information\n", name);
    reason = "Key server did not return any version";
    r = NoVersionsFound;
  } else {
    versions.clear();
    bool supported = false;
    // A version that cannot be read stops the loop, and the versions collected so far are kept. If
    // none of those is supported, NoSupportedVersions replaces that read error.
    for (const qlc_node* node = qlc_find("Versions/", response); node != nullptr;
         node = qlc_next(node)) {
      char* text = nullptr;
      if (int k = qlc_value_of(nullptr, node, "%s", &text); k != 0) {
        Log_Level(2, "Failed to get version from the response of key server %s: %d\n", name, k);
        reason = "Failed to get version from the key server";
        r = MapKmipError(k);
        break;
      }
      Log_Level(5, "Found server version %s for key server %s\n", Groundwork::LogText(text).c_str(),
                name);
      versions.emplace_back(text);
      supported = supported || IsVersionSupported(versions.back());
      qlc_free(text);
    }
    if (!supported) {
      reason = "Key server version not supported";
      r = NoSupportedVersions;
    }
  }
  // A failure never leaves QLC_CAUSE_NONE, which ReasonOfCause would otherwise report as kOk.
  if (r != Ok && cause != nullptr && *cause == QLC_CAUSE_NONE) *cause = QLC_CAUSE_OTHER;
  // The session is closed on every path that got this far, and the query response is released
  // after it.
  qlc_disconnect_key_manager(session);
  qlc_release(response);
  return r;
}

// For each server in turn, fetches the presented certificate, checks trust in both directions with
// DiscoverVersions, and reads the master key from the first healthy server until one reports it
// found. It then publishes metrics and the last probe, and wipes the key if it must not be cached.
void KmipKms::Probe(ProbeResult& result) {
  const char* provider = logName_.c_str();
  result.status.masterKeyFound = false;
  result.status.masterKeyUsable = false;
  result.status.keySizeSupported = false;
  result.state = kKeyStateUnknown;

  for (uint32_t i = 0; i < info_->servers.size(); ++i) {
    const char* server = LogServerName(i).c_str();
    ServerStatus s;
    std::string cert;
    std::string reason;
    std::vector<std::string> versions;

    // The certificate serves both as the pin for the second DiscoverVersions attempt and as the
    // cached certificate for GetRemoteServerCertificate.
    const KmsResult fetched = FetchServerCertificate(i, cert, reason);
    result.reachedServer = result.reachedServer || IsAnswerFromServer(fetched);
    if (fetched != Ok) {
      Log_Level(2, "Failed to get remote server cert for server %s of provider %s\n", server,
                provider);
      // On failure the certificate is cleared, so the pinned retry is skipped and this server
      // caches no certificate.
      cert.clear();
      reason.clear();
    }
    bool healthy = false;
    int cause = QLC_CAUSE_NONE;
    // Success here means each side trusts the other with the configured certificates.
    KmsResult r1 = DiscoverVersions(i, false, cert, reason, versions, &cause);
    result.reachedServer = result.reachedServer || IsAnswerFromServer(r1);
    if (r1 == Ok) {
      s.clientTrustServer = true;
      s.serverTrustClient = true;
      healthy = true;
    } else {
      Log_Level(2,
                "DiscoverVersions(alwaysTrustServer=False) failed for server %s of provider %s: "
                "%s\n",
                server, provider, Groundwork::LogText(reason, 1024).c_str());
      s.clientTrustServer = false;
      s.errors[kClientNotTrustingServer] = r1;
      // The first attempt names the cause: a server that is untrusted and
      // also refuses the client is untrusted first.
      s.reason = ReasonOfCause(cause);
      s.message = Groundwork::LogText(reason, kMaxProbeMessage);
      // Success with the certificate pinned shows only that the server accepts this client;
      // clientTrustServer stays false. No cause is passed, so s.reason keeps the first attempt's
      // cause.
      KmsResult r2 = DiscoverVersions(i, true, cert, reason, versions);
      result.reachedServer = result.reachedServer || IsAnswerFromServer(r2);
      if (r2 == Ok) {
        s.serverTrustClient = true;
      } else {
        Log_Level(2,
                  "DiscoverVersions(alwaysTrustServer=True) failed for server %s of provider %s: "
                  "%s\n",
                  server, provider, Groundwork::LogText(reason, 1024).c_str());
        s.serverTrustClient = false;
        s.errors[kServerNotTrustingClient] = r2;
      }
    }
    if (healthy) s.reason = ProbeReason::kOk;  // unless the master key says otherwise below
    Log_Level(6,
              "Status update - provider: %s server: %s serverTrustClient: %d clientTrustServer: "
              "%d\n",
              provider, server, s.serverTrustClient ? 1 : 0, s.clientTrustServer ? 1 : 0);

    // Once a server reports the master key as found, even found but unusable, later servers skip
    // the read.
    if (!result.status.masterKeyFound) {
      if (healthy) {
        // Each attempt starts from nothing: bytes left by a failed attempt on
        // an earlier server must never pass for the cached key.
        Groundwork::Wipe(result.key);
        cause = QLC_CAUSE_NONE;
        // `refreshState` forces a server read. When the cache holds the configured key,
        // GetMasterKey copies it into result.key and re-reads only the state.
        KmsResult r =
            GetMasterKey(i, info_->masterKeyId, true, result.key, result.state, reason, &cause);
        result.reachedServer = result.reachedServer || IsAnswerFromServer(r);
        MasterKeyFlags flags;
        std::string checkReason;
        const bool read = r == Ok;
        if (read) {
          r = CheckMasterKey(result.key.size(), result.state, flags, checkReason);
          // The check's reason is used only when the read itself left none.
          if (reason.empty()) reason = checkReason;
          result.status.masterKeyFound = flags.found;
          result.status.masterKeyUsable = flags.usable;
          result.status.keySizeSupported = flags.sizeSupported;
          Log_Level(6,
                    "Provider %s status update master key found %s usable %s size supported %s\n",
                    provider, flags.found ? "true" : "false", flags.usable ? "true" : "false",
                    flags.sizeSupported ? "true" : "false");
        }
        s.reason = MasterKeyReason(r, cause, flags);
        if (s.reason != ProbeReason::kOk) {
          // A key that was read is described by the check's reason, and a failed read by the
          // read's reason.
          s.message = Groundwork::LogText(read ? checkReason : reason, kMaxProbeMessage);
        }
        if (flags.found && flags.usable && flags.sizeSupported) {
          result.status.masterKeyErrors.clear();
          Log_Level(6, "Provider %s status update master key state %d\n", provider, result.state);
        } else {
          Log_Level(3, "Master key is not available in server %s of provider %s: %s\n", server,
                    provider, Groundwork::LogText(reason, 1024).c_str());
          // One error is collected per failing server. The list is cleared as soon as a server
          // yields a usable key of a supported size.
          result.status.masterKeyErrors.push_back(r);
        }
      } else {
        Log_Level(3, "Key server %s of provider %s is unhealthy\n", server, provider);
        // A server that failed both trust attempts counts toward the master key errors as
        // MasterKeyNotFound.
        result.status.masterKeyErrors.push_back(MasterKeyNotFound);
      }
    }
    s.certificate = std::move(cert);
    result.status.servers.push_back(std::move(s));
  }

  // Metrics and the last probe are published before the key is wiped, including for probes run by
  // GetStatus.
  Publish(result.status);

  // A key of a size the wrapping does not take is of no use to keep either.
  if (!result.status.masterKeyFound || IsKeyDestroyed(result.state) ||
      !result.status.keySizeSupported) {
    Log_Level(6, "Master key not found or already destroyed, clearing cache. Provider %s key %s\n",
              provider, Groundwork::LogText(info_->masterKeyId).c_str());
    // The empty key reaches UpdateStatus, which then empties the cache unless an offline grace
    // keeps the old one.
    Groundwork::Wipe(result.key);
  }
}

// For each server, sets the up gauge to 1 only when both trust directions hold, sets the reason
// gauges one-hot, and records certificate expiry when the certificate's expiry date can be read.
// It then records the client certificate's expiry and stores the per-server reasons as the last
// probe.
void KmipKms::Publish(const KmsStatus& status) {
  std::vector<ServerProbe> probe;
  auto& metrics = Metrics::Global();
  const std::string& provider = info_->name;
  for (size_t i = 0; i < status.servers.size(); ++i) {
    const ServerStatus& s = status.servers[i];
    probe.push_back({ServerName(static_cast<uint32_t>(i)), s.reason, s.message});
    const std::string& server = probe.back().name;
    metrics.keyServerUp.With({provider, server})
        .Set(s.clientTrustServer && s.serverTrustClient ? 1 : 0);
    // Every reason name is written on each call, 1 for the current reason and 0 for the rest, so a
    // reason from an earlier probe is reset.
    for (size_t r = 0; r < kProbeReasonNames.size(); ++r) {
      metrics.keyServerProbeReason.With({provider, server, kProbeReasonNames[r]})
          .Set(static_cast<size_t>(s.reason) == r ? 1 : 0);
    }
    int64_t notAfter = 0;
    if (!s.certificate.empty() &&
        Kestrel::Common::SslUtils::GetPemCertNotAfter(s.certificate, notAfter)) {
      metrics.certificateExpiry.With({provider, "server", server})
          .Set(static_cast<double>(notAfter));
    }
  }
  int64_t notAfter = 0;
  if (Kestrel::Common::SslUtils::GetPemCertNotAfter(info_->clientCertificate, notAfter)) {
    metrics.certificateExpiry.With({provider, "client", ""}).Set(static_cast<double>(notAfter));
  }
  UserLock::WriteGuard guard(*lock_);
  lastProbe_ = std::move(probe);
  probed_ = true;
}

// The list is copied even before the first probe. The return value tells whether any probe has
// been published.
bool KmipKms::GetLastProbe(std::vector<ServerProbe>& servers) {
  UserLock::ReadGuard guard(*lock_);
  servers = lastProbe_;
  return probed_;
}

// Probes outside the lock, then decides under the write lock whether an offline grace keeps the
// old cached key. A zero grace swaps in the probe's key and state. The status is replaced either
// way, so key operations during a grace still use the old key.
void KmipKms::UpdateStatus() {
  const char* provider = logName_.c_str();
  Log_Level(6, "Provider %s update status\n", provider);
  ProbeResult probe;
  Probe(probe);
  const uint64_t now = clock_.MonotonicUs();
  const bool confirmed =
      probe.status.masterKeyFound && probe.status.masterKeyUsable && probe.status.keySizeSupported;
  uint64_t graceUntil = 0;
  bool graceRanOut = false;
  {
    UserLock::WriteGuard guard(*lock_);
    // A cached key counts toward a grace only when it is non-empty and was confirmed. A non-zero
    // result is the monotonic deadline that ExpireGrace enforces.
    graceUntil = OfflineGraceUntil({probe.reachedServer, !cachedKey_.empty() && confirmedAtUs_ != 0,
                                    confirmedAtUs_, now, graceSeconds_});
    if (graceUntil == 0) {
      // The grace counts as run out when no server was reached and a grace had been running.
      graceRanOut = !probe.reachedServer && graceUntilUs_.load() != 0;
      cachedKey_.swap(probe.key);
      cachedState_ = probe.state;
      // The new key is marked confirmed only when it was found, usable and of a supported size.
      confirmedAtUs_ = confirmed ? now : 0;
      // The previous key, now in `probe.key`, is wiped when the probe goes.
    }
    graceUntilUs_.store(graceUntil);
    cachedStatus_ = std::move(probe.status);
    statusValid_ = true;
  }
  if (graceUntil != 0) {
    Log_Level(3,
              "Provider %s: no key server reachable; key operations go on with the cached master "
              "key until %s\n",
              provider, WallTime(graceUntil).c_str());
  } else if (graceRanOut) {
    Log_Level(2, "Provider %s: offline grace ran out; the cached master key is dropped\n",
              provider);
  }
}

// Reads the deadline without the lock on the fast path, then checks again under the write lock. A
// refresh or another caller that changed the deadline in between wins, and the cache is left
// alone.
void KmipKms::ExpireGrace() {
  const uint64_t until = graceUntilUs_.load(std::memory_order_acquire);
  if (until == 0 || clock_.MonotonicUs() < until) return;
  {
    UserLock::WriteGuard guard(*lock_);
    if (graceUntilUs_.load() != until) return;  // a refresh or another caller came first
    Groundwork::Wipe(cachedKey_);
    cachedState_ = kKeyStateUnknown;
    confirmedAtUs_ = 0;
    graceUntilUs_.store(0);
  }
  Log_Level(2, "Provider %s: offline grace ran out; the cached master key is dropped\n",
            logName_.c_str());
}

// Converts a monotonic deadline to wall time by its distance from now. A deadline 5 s past the
// monotonic clock prints as the real time 5 s from now.
std::string KmipKms::WallTime(uint64_t us) const {
  const int64_t ahead = static_cast<int64_t>(us) - static_cast<int64_t>(clock_.MonotonicUs());
  return Groundwork::FormatUtcMillis(clock_.RealtimeUs() + ahead);
}

// A server is needed when no status is cached yet, or when a server trusted both ways has no
// cached certificate that GetRemoteServerCertificate could serve.
bool KmipKms::StatusNeedsServer() {
  UserLock::ReadGuard guard(*lock_);
  if (!statusValid_) return true;
  for (size_t i = 0; i < cachedStatus_.servers.size(); ++i) {
    const ServerStatus& server = cachedStatus_.servers[i];
    if (server.clientTrustServer && server.serverTrustClient && server.certificate.empty()) {
      return true;
    }
  }
  return false;
}

// A cache miss runs a fresh probe. That probe sets neither statusValid_ nor the cached key; only
// UpdateStatus stores those, and the probed key is discarded with the ProbeResult.
void KmipKms::GetStatus(KmsStatus& status) {
  {
    UserLock::ReadGuard guard(*lock_);
    if (statusValid_) {
      status = cachedStatus_;
      Log_Level(6, "Provider %s getting status from cache\n", logName_.c_str());
      return;
    }
  }
  Log_Level(6, "Provider %s getting status from server\n", logName_.c_str());
  ProbeResult probe;
  Probe(probe);
  status = std::move(probe.status);
}

}  // namespace Zyrd::Kms
