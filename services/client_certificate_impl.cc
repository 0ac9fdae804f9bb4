/*
 * Serves the client certificate of a key provider: create makes a new key and certificate, set
 * stores a caller's certificate with either a given private key or the key kept with the
 * provider's CSR, and get reads the pair back. Each write goes through Zyrd::Config under the
 * config write lock. On success, a write removes the provider from the lookup's state; a failed
 * store leaves that state alone. Nonzero store codes become provider-store errors that carry the
 * code.
 */
#include "services/client_certificate_impl.h"

#include "config/config_lock.h"
#include "config/trust_material.h"
#include "errors/error_builders.h"
#include "platform/configstore/provider_rules.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::Providers::ClientCertificateSvc {

using Zyrd::ZyrApi::MakeError;
using Zyrd::ZyrApi::MakeInvalidArgumentError;
using Zyrd::ZyrApi::MakeInvalidParameterError;
using Zyrd::ZyrApi::MakeProviderStoreError;
using Zyrd::ZyrApi::Message;
namespace SslUtils = Kestrel::Common::SslUtils;
using OrnaConfigStore::ProviderRules::kMaxPemSize;

ClientCertificateImpl::ClientCertificateImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers)
    : providers_(std::move(providers)) {}

void ClientCertificateImpl::create(const std::string& provider, ::Lumo::AsyncResult<void> result) {
  if (provider.empty()) {
    Log_Level(2, "Client certificate create called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  Log_Level(6, "Client certificate create called on provider = %s\n",
            Groundwork::LogText(provider).c_str());
  Groundwork::SecureString key;
  std::string certificate;
  // Key and certificate are generated before the write lock is taken, so the lock covers only the
  // store. A generation failure answers crypto_error.create and touches nothing.
  if (!SslUtils::GenerateKeyAndCert(key, certificate)) {
    Log_Level(2, "Failed to generate a new certificate/key for provider %s\n",
              Groundwork::LogText(provider).c_str());
    return result.SetError(
        MakeError({Message("com.tarsel.orna.kms.providers.crypto_error.create")}));
  }
  UserLock::WriteGuard lock(Zyrd::Config::ConfigLock());
  // The key leaves its SecureString as a plain copy only because SetClientCertificate takes a
  // std::string. `wipe` is bound to that copy at once, before any return path.
  std::string plainKey(key.view());
  Groundwork::WipeOnExit wipe(plainKey);
  int rc = Zyrd::Config::SetClientCertificate(provider, certificate, plainKey);
  if (rc != 0) {
    Log_Level(2, "Failed to save the client certificate/key for provider %s: %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  // This is reached only when the store returned 0, so the provider leaves the state only once its
  // new certificate is saved.
  providers_->DeleteProviderFromState(provider);
  result.SetResult();
}

void ClientCertificateImpl::set(const std::string& provider, const SetSpec& spec,
                                ::Lumo::AsyncResult<void> result) {
  if (provider.empty()) {
    Log_Level(2, "Client certificate set called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  // Both sizes are checked against kMaxPemSize before the lock is taken or any PEM is parsed. A
  // certificate or key of exactly kMaxPemSize bytes still passes.
  if (spec.certificate.size() > kMaxPemSize) {
    Log_Level(2, "Client certificate set called with a certificate over %zu bytes\n", kMaxPemSize);
    return result.SetError(MakeInvalidParameterError("certificate"));
  }
  if (spec.privateKey && spec.privateKey->size() > kMaxPemSize) {
    Log_Level(2, "Client certificate set called with a private key over %zu bytes\n", kMaxPemSize);
    return result.SetError(MakeInvalidParameterError("privateKey"));
  }
  Log_Level(6, "Client certificate set called on provider = %s %s private key\n",
            Groundwork::LogText(provider).c_str(), spec.privateKey ? "with" : "without");
  UserLock::WriteGuard lock(Zyrd::Config::ConfigLock());
  // Both store calls below share this: it logs the code and answers with a provider-store error
  // naming the provider. Each caller returns right after it.
  auto fail = [&](int rc) {
    Log_Level(2, "Client certificate set failed for provider (%s): %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    result.SetError(MakeProviderStoreError(rc, provider));
  };

  std::string key;
  Groundwork::WipeOnExit wipeKey(key);
  // Without a key in the spec, the key saved with the provider's CSR is used, so a certificate
  // issued for that CSR can be set on its own.
  if (spec.privateKey) {
    key.assign(spec.privateKey->view());
  } else {
    std::string csr;
    int rc = Zyrd::Config::GetClientCsr(provider, csr, key);
    // The empty-key test comes before the return-code test. Whenever no key came back, even when
    // GetClientCsr also failed, the caller gets private_key_unknown rather than a store error.
    if (key.empty()) {
      Log_Level(2, "Unable to find private key for provider %s\n",
                Groundwork::LogText(provider).c_str());
      return result.SetError(
          MakeInvalidArgumentError({Message("com.tarsel.orna.kms.providers.private_key_unknown")}));
    }
    if (rc != 0) return fail(rc);
  }
  // The checks run on a standardized copy. A certificate that does not standardize or does not
  // match the key is refused as private_key_mismatch before anything is written.
  std::string standardized = spec.certificate;
  if (!SslUtils::StandardizePemCert(standardized) ||
      !SslUtils::ValidatePemCertWithKey(standardized, key)) {
    Log_Level(
        2, "Client certificate set called on an invalid certificate/key pair for provider (%s)\n",
        Groundwork::LogText(provider).c_str());
    return result.SetError(
        MakeInvalidArgumentError({Message("com.tarsel.orna.kms.providers.private_key_mismatch")}));
  }
  int rc = Zyrd::Config::SetClientCertificate(provider, spec.certificate, key);
  if (rc != 0) return fail(rc);
  providers_->DeleteProviderFromState(provider);
  result.SetResult();
}

void ClientCertificateImpl::get(const std::string& provider, const std::optional<GetSpec>& spec,
                                ::Lumo::AsyncResult<Info> result) {
  if (provider.empty()) {
    Log_Level(2, "Client certificate get called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  Log_Level(6, "Client certificate get called on provider = %s\n",
            Groundwork::LogText(provider).c_str());
  Info info;
  std::string key;
  Groundwork::WipeOnExit wipeKey(key);
  // The certificate and key are read together. The key stays in a local string unless the caller
  // asks for it below.
  int rc = Zyrd::Config::GetClientCertificate(provider, info.certificate, key);
  if (rc != 0) {
    Log_Level(2, "Client certificate get failed for provider (%s): %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  // An empty certificate, meaning none is stored, is returned as empty. Only a non-empty one must
  // standardize; one that does not is reported as an invalid config value, not a store error.
  if (!info.certificate.empty() && !SslUtils::StandardizePemCert(info.certificate)) {
    Log_Level(2, "Failed to standardize the certificate from config store: %s\n",
              Groundwork::LogText(info.certificate).c_str());
    return result.SetError(MakeError(
        {Message("com.tarsel.orna.kms.invalid_config_value", {{"parameter", "certificate"}})}));
  }
  // The private key is returned only when a spec is given and its Wanted() is true; with no spec
  // the answer holds the certificate alone.
  if (spec && spec->Wanted()) info.privateKey.emplace(key);
  result.SetResult(info);
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::ClientCertificateSvc
