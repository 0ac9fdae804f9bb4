/*
 * Validates and stores a provider's list of trusted server certificates, and reads them back in
 * standardized form. set refuses an empty provider, an over-long list, and any entry that is too
 * large or does not standardize and validate, all before taking the config lock. It then writes
 * the store and drops the provider's cached client, so the next lookup rebuilds it with the new
 * list. get reads the store without the lock and standardizes each entry.
 */
#include "services/server_certificates_impl.h"

#include "config/config_lock.h"
#include "config/trust_material.h"
#include "errors/error_builders.h"
#include "platform/configstore/provider_rules.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::Providers::ServerCertificatesSvc {

using Zyrd::ZyrApi::MakeInvalidParameterError;
using Zyrd::ZyrApi::MakeProviderStoreError;
using Zyrd::ZyrApi::Message;
namespace SslUtils = Kestrel::Common::SslUtils;
using OrnaConfigStore::ProviderRules::kMaxPemSize;

ServerCertificatesImpl::ServerCertificatesImpl(
    std::shared_ptr<Zyrd::State::ProviderLookup> providers)
    : providers_(std::move(providers)) {}

void ServerCertificatesImpl::set(const std::string& provider,
                                 const std::vector<std::string>& certificates,
                                 ::Lumo::AsyncResult<void> result) {
  if (provider.empty()) {
    Log_Level(2, "Server certificate set called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  // The count is checked before any entry is parsed, so an over-long list is refused as
  // unsupported without any validation work.
  if (certificates.size() > kMaxCertificates) {
    Log_Level(2, "Only %d certificates supported, %lu provided\n",
              static_cast<int>(kMaxCertificates), static_cast<unsigned long>(certificates.size()));
    return result.SetError(Zyrd::ZyrApi::MakeUnsupportedError(
        {Message("com.tarsel.orna.kms.providers.server_certs.limit_error",
                 {{"num", std::to_string(kMaxCertificates)}})}));
  }
  for (const auto& certificate : certificates) {
    // The size cap is checked before each entry is parsed.
    if (certificate.size() > kMaxPemSize) {
      Log_Level(2, "Server certificate set called with a certificate over %zu bytes\n",
                kMaxPemSize);
      return result.SetError(MakeInvalidParameterError("certificates"));
    }
    // Validation runs on a copy, so the entries are stored exactly as given, not standardized; get
    // standardizes them on the way out.
    std::string standardized = certificate;
    if (!SslUtils::StandardizePemCert(standardized) || !SslUtils::ValidatePemCert(standardized)) {
      return result.SetError(MakeInvalidParameterError("certificates"));
    }
  }
  Log_Level(6, "Server certificate set called on provider = %s\n",
            Groundwork::LogText(provider).c_str());
  // Clients are built under a read hold of this same lock, so none can be built from the old list
  // between the store write and the cache drop.
  UserLock::WriteGuard lock(Zyrd::Config::ConfigLock());
  int rc = Zyrd::Config::SetServerCertificates(provider, certificates);
  if (rc != 0) {
    Log_Level(2, "Server certificate set failed for provider %s: %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  // Dropping the cached client makes the next GetProvider read the new list from the store.
  providers_->DeleteProviderFromState(provider);
  result.SetResult();
}

void ServerCertificatesImpl::get(const std::string& provider, ::Lumo::AsyncResult<Info> result) {
  if (provider.empty()) {
    Log_Level(2, "Server certificate get called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  Log_Level(6, "Server certificate get called on provider = %s\n",
            Groundwork::LogText(provider).c_str());
  Info info;
  int rc = Zyrd::Config::GetServerCertificates(provider, info.certificates);
  if (rc != 0) {
    Log_Level(2, "Server certificate get failed for provider %s: %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  // Entries are standardized in place. If one fails, the whole call fails with
  // invalid_config_value, so no partial list is returned.
  for (auto& certificate : info.certificates) {
    if (!SslUtils::StandardizePemCert(certificate)) {
      Log_Level(2, "Failed to standardize the certificate from config store: %s\n",
                Groundwork::LogText(certificate).c_str());
      return result.SetError(Zyrd::ZyrApi::MakeError(
          {Message("com.tarsel.orna.kms.invalid_config_value", {{"parameter", "certificates"}})}));
    }
  }
  result.SetResult(info);
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::ServerCertificatesSvc
