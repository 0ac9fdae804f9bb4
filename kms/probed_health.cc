/*
 * Rates a provider 1, 2 or 3 from one status probe. ProbedHealth first requires a usable master
 * key, then asks ServerHealth about each server, and reads the client certificate's expiry only
 * when some server is not in warning.
 */
#include "kms/probed_health.h"

#include "platform/ssl/ssl_utils.h"

namespace Zyrd::Kms {
namespace {

namespace SslUtils = Kestrel::Common::SslUtils;

constexpr int kHealthy = 1;
constexpr int kWarning = 2;
constexpr int kError = 3;

int ServerHealth(const ServerStatus& server, const std::vector<std::string>& trustedCerts,
                 std::time_t now) {
  if (!server.clientTrustServer || !server.serverTrustClient) return kError;
  if (trustedCerts.empty() || server.certificate.empty()) return kWarning;
  for (const std::string& trusted : trustedCerts) {
    if (!SslUtils::ComparePemCerts(trusted, server.certificate)) continue;
    int64_t days = 0;
    // An expiry date that cannot be read counts as healthy here. With exactly 30 days left the
    // server warns; with 31 it does not.
    return SslUtils::GetPemCertDaysToExpire(server.certificate, days, now) &&
                   days <= kExpiryWarningDays
               ? kWarning
               : kHealthy;
  }
  // A presented certificate that matches no trusted one still counts as healthy.
  return kHealthy;
}

}  // namespace

int ProbedHealth(const KmsStatus& status, const std::vector<std::string>& trustedCerts,
                 const std::string& clientCert, std::time_t now) {
  if (!(status.masterKeyFound && status.masterKeyUsable && status.keySizeSupported)) {
    return kError;
  }
  bool allWarning = true;
  for (const ServerStatus& server : status.servers) {
    // An empty server list leaves allWarning true, so it yields kWarning.
    allWarning = allWarning && ServerHealth(server, trustedCerts, now) == kWarning;
  }
  if (allWarning) return kWarning;
  int64_t days = 0;
  if (clientCert.empty() || !SslUtils::GetPemCertDaysToExpire(clientCert, days, now)) {
    return kWarning;
  }
  return days > kExpiryWarningDays ? kHealthy : kWarning;
}

}  // namespace Zyrd::Kms
