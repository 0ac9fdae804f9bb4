/*
 * Stores and reads back the secret credential of a key provider through Zyrd::Config. set writes
 * under the config write lock and, on success, removes the provider from the lookup's state. get
 * is refused outright unless the credential-get feature is enabled.
 */
#include "services/credential_impl.h"

#include "config/config_lock.h"
#include "config/trust_material.h"
#include "errors/error_builders.h"
#include "platform/util/feature_state.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::Providers::CredentialSvc {

using Zyrd::ZyrApi::MakeInvalidParameterError;
using Zyrd::ZyrApi::MakeProviderStoreError;

CredentialImpl::CredentialImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers)
    : providers_(std::move(providers)) {}

void CredentialImpl::set(const std::string& provider, const Groundwork::SecureString& credential,
                         ::Lumo::AsyncResult<void> result) {
  if (provider.empty()) {
    Log_Level(2, "Credential set called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  UserLock::WriteGuard lock(Zyrd::Config::ConfigLock());
  // The secret leaves its SecureString as a plain copy only because SetCredential takes a
  // std::string; `wipe` is bound to that copy at once.
  std::string plain(credential.view());
  Groundwork::WipeOnExit wipe(plain);
  int rc = Zyrd::Config::SetCredential(provider, plain);
  if (rc != 0) {
    Log_Level(2, "Credential set failed for provider %s: %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  providers_->DeleteProviderFromState(provider);
  result.SetResult();
}

void CredentialImpl::get(const std::string& provider, ::Lumo::AsyncResult<Info> result) {
  // The feature check comes first. With the feature off, even an empty provider gets the bare
  // error with no message rather than an invalid-parameter one.
  if (*FeatureList[kFeatureCredentialGet] == 0) {
    Log_Level(2, "Credential get is not supported\n");
    return result.SetError(Zyrd::ZyrApi::MakeError({}));
  }
  if (provider.empty()) {
    Log_Level(2, "Credential get called on an empty provider\n");
    return result.SetError(MakeInvalidParameterError("provider"));
  }
  std::string stored;
  Groundwork::WipeOnExit wipe(stored);
  int rc = Zyrd::Config::GetCredential(provider, stored);
  if (rc != 0) {
    Log_Level(2, "Credential get failed for provider %s: %d\n",
              Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(MakeProviderStoreError(rc, provider));
  }
  // The stored text goes back wrapped in a SecureString, while the local copy stays bound to
  // `wipe`.
  result.SetResult(Info{Groundwork::SecureString(stored)});
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::CredentialSvc
