// Why a key server is not fully usable, as one bounded value per server from
// each status probe: what operators see in the status tools and metrics.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace Zyrd::Kms {

enum class ProbeReason {
  kOk,                    // trusted both ways; the master key, when asked here, is usable
  kDnsFailed,             // the server's host name did not resolve
  kConnectRefused,        // nothing listens at the server's address
  kTimeout,               // no answer within the connection time-out
  kTlsServerUntrusted,    // the server's certificate is not among the trusted ones
  kTlsServerCertExpired,  // ... because it (or its issuer) has expired
  kTlsClientRejected,     // the server refused the client certificate
  kKmipAuthFailed,        // the server refused the KMIP credential
  kMasterKeyMissing,      // the server does not give out the master key
  kMasterKeyNotActive,    // the master key is there but not in the Active state
  kOther,                 // anything else; the server's message says what
};

inline constexpr std::array<std::string_view, 11> kProbeReasonNames = {"ok",
                                                                       "dns_failed",
                                                                       "connect_refused",
                                                                       "timeout",
                                                                       "tls_server_untrusted",
                                                                       "tls_server_cert_expired",
                                                                       "tls_client_rejected",
                                                                       "kmip_auth_failed",
                                                                       "master_key_missing",
                                                                       "master_key_not_active",
                                                                       "other"};

inline std::string_view ProbeReasonName(ProbeReason reason) {
  return kProbeReasonNames[static_cast<size_t>(reason)];
}

// The reason a KMIP library cause (QLC_CAUSE_*) stands for; kOther for
// causes it does not know.
ProbeReason ReasonOfCause(int cause);

// Most bytes of a server's message kept with its reason.
inline constexpr size_t kMaxProbeMessage = 300;

// One server as the last probe of its provider found it.
struct ServerProbe {
  std::string name;
  ProbeReason reason = ProbeReason::kOther;
  // Why, in the words of the server or the KMIP library, bounded and escaped
  // like log text; empty for kOk.
  std::string message;
};

}  // namespace Zyrd::Kms
