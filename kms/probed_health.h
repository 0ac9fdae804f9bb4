// A provider's health judged from what a status probe found, with the rules
// of the provider status service: 3 (error) without a usable master key on
// any server; 2 (warning) when every server is in warning (no trusted
// certificates, its certificate unknown, or the trusted certificate it
// presents expires within kExpiryWarningDays) or the client certificate is
// missing, unreadable or expires within kExpiryWarningDays; 1 (healthy)
// otherwise. A server not trusted both ways is in error. Reads only its
// arguments.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "kms/kms.h"

namespace Zyrd::Kms {

inline constexpr int64_t kExpiryWarningDays = 30;

int ProbedHealth(const KmsStatus& status, const std::vector<std::string>& trustedCerts,
                 const std::string& clientCert, std::time_t now = std::time(nullptr));

}  // namespace Zyrd::Kms
