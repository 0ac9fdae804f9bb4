/*
 * Reports, for one provider's key servers, the certificate each presents and whether it matches
 * one of the provider's trusted certificates. list checks the name, gets the client from the
 * providers state, and hands the per-server work to keyServerWork_, so the answer is set from
 * whichever thread runs the task. List reads the trusted set once, then walks the servers by
 * index. A server whose certificate cannot be fetched gets a localized message in its own summary
 * instead of failing the call.
 */
#include "services/remote_impl.h"

#include "errors/error_builders.h"
#include "errors/kms_result.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::Providers::ServerCertificates::RemoteSvc {

namespace {

void List(Zyrd::Kms::Kms& client, const std::optional<FilterSpec>& spec,
          const ::Lumo::L10n::Localizer& localizer,
          const ::Lumo::AsyncResult<std::vector<Summary>>& result) {
  std::vector<std::string> trustedCerts;
  client.GetTrustedServerCertificates(trustedCerts);
  const uint32_t count = client.GetServerCount();
  std::vector<Summary> summaries;
  for (uint32_t i = 0; i < count; ++i) {
    Summary summary;
    client.GetServerName(i, summary.server);
    // The server-name filter runs before the remote fetch, so servers it excludes are never
    // contacted.
    if (spec && spec->servers && spec->servers->count(summary.server) == 0) continue;
    std::string pem;
    std::string reason;
    Zyrd::Kms::KmsResult r = client.GetRemoteServerCertificate(i, pem, reason);
    if (r == Zyrd::Kms::Ok) {
      for (const auto& trusted : trustedCerts) {
        // Matching goes through ComparePemCerts, and the first match ends the scan.
        if (Kestrel::Common::SslUtils::ComparePemCerts(pem, trusted)) {
          summary.trusted = true;
          break;
        }
      }
      summary.certificate = std::move(pem);
    } else {
      ::Lumo::NamedMessageBuilder message(
          Zyrd::ZyrApi::KmsErrorId(r, "providers.server_certificates.remotesvc.list"));
      message.Arg("server", summary.server);
      summary.messages.push_back(
          ::Lumo::L10n::LocalizableMessageHelpers::formatMessage(localizer, message));
    }
    // The trust filter can only run after the fetch, because the verdict comes from it.
    if (spec && spec->trusted && *spec->trusted != summary.trusted) continue;
    summaries.push_back(std::move(summary));
  }
  result.SetResult(summaries);
}

}  // namespace

RemoteImpl::RemoteImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                       Zyrd::State::KeyServerWork keyServerWork)
    : providers_(std::move(providers)), keyServerWork_(std::move(keyServerWork)) {}

void RemoteImpl::list(const std::string& provider, const std::optional<FilterSpec>& spec,
                      const ::Lumo::Core::AsyncActivation& activation,
                      ::Lumo::AsyncResult<std::vector<Summary>> result) {
  if (provider.empty()) {
    Log_Level(2, "List server certificates failed: Empty provider ID\n");
    return result.SetError(Zyrd::ZyrApi::MakeInvalidArgumentError({}));
  }
  std::shared_ptr<Zyrd::Kms::Kms> client = providers_->GetProvider(provider);
  if (client == nullptr) return result.SetError(Zyrd::ZyrApi::MakeNotFoundError({}));

  // The certificates are fetched from the servers unless a status refresh
  // cached them.
  keyServerWork_(provider, [client, spec, localizer = activation.requestLocalizer, result] {
    // Runs on whatever thread keyServerWork_ chooses. The client, the spec and the localizer were
    // captured by value, so they are still valid there.
    List(*client, spec, *localizer, result);
  });
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::ServerCertificates::RemoteSvc
