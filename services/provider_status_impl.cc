/*
 * Reports a provider's health, both for the status service and for EvaluateHealth. Evaluate reads
 * the client's servers, trusted certificates and status once, then grades each server. A server is
 * ERROR when either side does not trust, WARNING for an unknown or near certificate expiry, and
 * HEALTHY otherwise. The provider is then graded from master-key availability, whether all servers
 * warn, and the client certificate's expiry. Report answers with that result and posts it to the
 * health board; get runs Report at once or through keyServerWork, and reasons lists the last
 * probe.
 */
#include "services/provider_status_impl.h"

#include "errors/error_builders.h"
#include "errors/kms_result.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/log.h"

namespace Com::Tarsel::Orna::Kms::Providers::StatusSvc {
namespace {

namespace SslUtils = Kestrel::Common::SslUtils;
using Zyrd::Kms::KmsResult;
using Messages = std::vector<::Lumo::L10n::LocalizableMessage>;

constexpr const char* kOperation = "providers.statussvc.get";
constexpr const char* kPrefix = "com.tarsel.orna.kms.providers.statussvc.";

// Formats messages with the caller's localizer.
class MessageMaker {
 public:
  explicit MessageMaker(const ::Lumo::L10n::Localizer& localizer) : localizer_(localizer) {}

  ::Lumo::L10n::LocalizableMessage Make(const std::string& id,
                                        const std::vector<::Lumo::MsgArgument>& args = {}) const {
    ::Lumo::NamedMessageBuilder builder(id);
    // Arguments are added in the given order and then formatted with the localizer held by
    // reference, which must outlive the maker.
    for (const auto& arg : args) builder.Arg(arg.name, arg.value);
    return ::Lumo::L10n::LocalizableMessageHelpers::formatMessage(localizer_, builder);
  }
  // The message of a key server result, naming the server.
  ::Lumo::L10n::LocalizableMessage ForResult(KmsResult result, const std::string& server) const {
    return Make(Zyrd::ZyrApi::KmsErrorId(result, kOperation), {{"server", server}});
  }

 private:
  const ::Lumo::L10n::Localizer& localizer_;
};

// The trust messages of one server: each flag that is false, followed by
// the result that made it false.
void AddTrustMessages(const Zyrd::Kms::ServerStatus& status, const std::string& name,
                      const MessageMaker& make, Messages& messages) {
  // The two flags are checked in a fixed order, client trusting server first. Each false flag adds
  // two messages, so a server trusted by neither side gets four.
  for (const auto& [trusted, id] :
       {std::pair{status.clientTrustServer, std::string(kPrefix) + "client_not_trusting_server"},
        std::pair{status.serverTrustClient, std::string(kPrefix) + "server_not_trusting_client"}}) {
    if (trusted) continue;
    messages.push_back(make.Make(id, {{"server", name}}));
    // The status keys its errors by the same message id. When no entry is recorded, OtherFailure
    // is reported instead.
    auto error = status.errors.find(id);
    messages.push_back(make.ForResult(
        error != status.errors.end() ? error->second : Zyrd::Kms::OtherFailure, name));
  }
}

// When `pem`, a server's certificate, is one of the trusted ones and
// expires within the warning period (or has expired: a negative count),
// adds the message that says so and returns true.
bool AddExpiryMessage(const std::string& pem, const std::vector<std::string>& trustedCerts,
                      const MessageMaker& make, Messages& messages) {
  for (const auto& trusted : trustedCerts) {
    // Only the first trusted certificate equal to `pem` decides. A server certificate not among
    // the trusted ones adds nothing.
    if (!SslUtils::ComparePemCerts(trusted, pem)) continue;
    int64_t days = 0;
    // An unreadable expiry and one beyond kExpiryWarningDays both return false with no message. A
    // certificate that expired three days ago gives days -3, and the message carries "-3".
    if (!SslUtils::GetPemCertDaysToExpire(pem, days) || days > StatusImpl::kExpiryWarningDays) {
      return false;
    }
    messages.push_back(make.Make(std::string(kPrefix) + "server_certificate_expiring",
                                 {{"days", std::to_string(days)}}));
    return true;
  }
  return false;
}

// The health of server `index` that trusts and is trusted, adding why it is
// not healthy to `messages`.
Health EvaluateTrustedServer(Zyrd::Kms::Kms& client, uint32_t index, const std::string& name,
                             const std::vector<std::string>& trustedCerts, const MessageMaker& make,
                             Messages& messages) {
  // A server that both sides trust is still only WARNING when there is no trusted certificate to
  // compare its own against.
  if (trustedCerts.empty()) {
    messages.push_back(make.Make(std::string(kPrefix) + "trusted_server_certificates.unknown"));
    return Health::WARNING;
  }
  std::string pem;
  std::string reason;
  KmsResult r = client.GetRemoteServerCertificate(index, pem, reason);
  // A failed fetch of the server's certificate adds two messages, the unknown expiry and the fetch
  // result, and grades the server WARNING.
  if (r != Zyrd::Kms::Ok) {
    messages.push_back(
        make.Make(std::string(kPrefix) + "server_certificate_unknown_expiry", {{"server", name}}));
    messages.push_back(make.ForResult(r, name));
    return Health::WARNING;
  }
  return AddExpiryMessage(pem, trustedCerts, make, messages) ? Health::WARNING : Health::HEALTHY;
}

// The provider's health as the client's status shows it.
Info Evaluate(Zyrd::Kms::Kms& client, const std::string& provider, bool attestationCaller,
              const ::Lumo::L10n::Localizer& localizer) {
  const MessageMaker make(localizer);
  const uint32_t count = client.GetServerCount();
  std::vector<std::string> trustedCerts;
  client.GetTrustedServerCertificates(trustedCerts);
  if (trustedCerts.empty()) {
    Log_Level(2, "Unable to get trusted certificates for provider %s\n",
              Groundwork::LogText(provider).c_str());
  }
  Zyrd::Kms::KmsStatus status;
  client.GetStatus(status);

  Info info;
  // This starts true and turns false at the first server that is not WARNING. With zero servers it
  // stays true.
  bool allWarning = true;
  for (uint32_t i = 0; i < count; ++i) {
    ServerInfo server;
    client.GetServerName(i, server.name);
    // A probe reports every server; a status without this one trusts nothing.
    const Zyrd::Kms::ServerStatus trust =
        i < status.servers.size() ? status.servers[i] : Zyrd::Kms::ServerStatus{};
    server.clientTrustServer = trust.clientTrustServer;
    server.serverTrustClient = trust.serverTrustClient;
    AddTrustMessages(trust, server.name, make, server.messages);
    if (trust.clientTrustServer && trust.serverTrustClient) {
      server.health =
          EvaluateTrustedServer(client, i, server.name, trustedCerts, make, server.messages);
    } else {
      // A trusted certificate that has expired is why the daemon refuses
      // its server: say so, from what the last probe saw.
      if (!trust.clientTrustServer && !trust.certificate.empty()) {
        AddExpiryMessage(trust.certificate, trustedCerts, make, server.messages);
      }
      server.health = Health::ERROR;
    }
    allWarning = allWarning && server.health == Health::WARNING;
    // Master key errors are kept per server index but land in the provider's messages, so
    // attestation callers still see them.
    if (i < status.masterKeyErrors.size()) {
      info.messages.push_back(make.ForResult(status.masterKeyErrors[i], server.name));
    }
    // Servers are graded even for an attestation caller, since allWarning needs them; only the
    // list in the answer is left empty.
    if (!attestationCaller) info.servers.push_back(std::move(server));
  }

  std::string clientCert;
  client.GetClientCert(clientCert);
  int64_t days = 0;
  // The branches are tried in order. A missing or unusable master key, or an unsupported key size,
  // is ERROR whatever the servers say. For example, with the master key ready and zero servers,
  // allWarning is still true and the provider is WARNING.
  if (!(status.masterKeyFound && status.masterKeyUsable && status.keySizeSupported)) {
    Log_Level(2, "Master key is not available in any server of the provider %s\n",
              Groundwork::LogText(provider).c_str());
    info.health = Health::ERROR;
  } else if (allWarning) {
    Log_Level(2, "All servers of the provider are warning %s\n",
              Groundwork::LogText(provider).c_str());
    info.health = Health::WARNING;
  } else if (clientCert.empty() || !SslUtils::GetPemCertDaysToExpire(clientCert, days)) {
    info.messages.push_back(make.Make(std::string(kPrefix) + "client_certificate_unknown_expiry"));
    info.health = Health::WARNING;
  } else if (days > StatusImpl::kExpiryWarningDays) {
    info.health = Health::HEALTHY;
  } else {
    info.messages.push_back(make.Make(std::string(kPrefix) + "client_certificate_expiring",
                                      {{"days", std::to_string(days)}}));
    info.health = Health::WARNING;
  }
  return info;
}

// Answers `result` and puts the health on `board`, when there is one.
void Report(Zyrd::Kms::Kms& client, const std::string& provider, bool attestationCaller,
            const ::Lumo::L10n::Localizer& localizer, Zyrd::State::HealthBoard* board,
            const ::Lumo::AsyncResult<Info>& result) {
  Info info = Evaluate(client, provider, attestationCaller, localizer);
  if (board != nullptr) {
    // The cast takes Health's numeric value as it is, so the two enums must keep matching values.
    board->Set(provider, static_cast<Zyrd::State::ProviderHealth>(info.health));
  }
  result.SetResult(info);
}

}  // namespace

Zyrd::State::ProviderHealth EvaluateHealth(Zyrd::Kms::Kms& client, const std::string& provider,
                                           const ::Lumo::L10n::Localizer& localizer) {
  // Passing true as the attestation flag skips building the server list, since only the health is
  // returned.
  return static_cast<Zyrd::State::ProviderHealth>(
      Evaluate(client, provider, true, localizer).health);
}

StatusImpl::StatusImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                       Zyrd::State::KeyServerWork keyServerWork, Zyrd::State::HealthBoard* board)
    : providers_(std::move(providers)), keyServerWork_(std::move(keyServerWork)), board_(board) {}

void StatusImpl::get(const std::string& provider, const ::Lumo::Core::AsyncActivation& activation,
                     ::Lumo::AsyncResult<Info> result) {
  if (provider.empty()) {
    Log_Level(2, "Unable to get status for an empty provider\n");
    return result.SetError(Zyrd::ZyrApi::MakeInvalidArgumentError({}));
  }
  std::shared_ptr<Zyrd::Kms::Kms> client = providers_->GetProvider(provider);
  if (client == nullptr) return result.SetError(Zyrd::ZyrApi::MakeNotFoundError({}));
  // A caller whose auth data names the user "<ATTEST>" gets health and messages but no per-server
  // list.
  const bool attestationCaller =
      activation.authData != nullptr && activation.authData->username == "<ATTEST>";

  if (!client->StatusNeedsServer()) {
    return Report(*client, provider, attestationCaller, *activation.requestLocalizer, board_,
                  result);
  }
  // The task copies the client pointer, provider, localizer handle and result. The board is
  // captured as this object's pointer at the time of the call.
  keyServerWork_(provider, [client, provider, attestationCaller,
                            localizer = activation.requestLocalizer, board = board_, result] {
    Report(*client, provider, attestationCaller, *localizer, board, result);
  });
}

void StatusImpl::reasons(const std::string& provider,
                         ::Lumo::AsyncResult<std::vector<ServerReason>> result) {
  if (provider.empty()) return result.SetError(Zyrd::ZyrApi::MakeInvalidArgumentError({}));
  std::shared_ptr<Zyrd::Kms::Kms> client = providers_->GetProvider(provider);
  if (client == nullptr) return result.SetError(Zyrd::ZyrApi::MakeNotFoundError({}));
  std::vector<Zyrd::Kms::ServerProbe> probe;
  // reasons never goes through keyServerWork; it reports the last probe as the client kept it.
  client->GetLastProbe(probe);
  std::vector<ServerReason> out;
  out.reserve(probe.size());
  // The probe vector is local, so its names and messages are moved out rather than copied, and
  // each reason is turned into its name string.
  for (Zyrd::Kms::ServerProbe& server : probe) {
    out.push_back({std::move(server.name), std::string(Zyrd::Kms::ProbeReasonName(server.reason)),
                   std::move(server.message)});
  }
  result.SetResult(out);
}

}  // namespace Com::Tarsel::Orna::Kms::Providers::StatusSvc
