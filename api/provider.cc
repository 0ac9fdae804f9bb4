/*
 * Assembles the daemon's API provider from metadata files and service implementations, and writes
 * its audit records. CreateLocalProvider loads the CLI, metamodel, authentication and
 * authorization metadata and binds each service implementation to the dependencies it is given. It
 * then stacks the result in layers: the local provider, the authorization filter, one
 * authentication filter per token handler, the operation id provider and, outermost, the call
 * registrar. The registrar hands each call's attributes to WriteAuditRecord, which bounds and
 * escapes caller text through AsLogText and writes one record line. A metadata load failure or a
 * missing dependency stops the process through VERIFY.
 */
#include "api/provider.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <vector>

#include "api/kms_auth_token_handler.h"
#include "platform/audit/audit.h"
#include "platform/lumo/authn.h"
#include "platform/lumo/authz.h"
#include "platform/lumo/call_registrar.h"
#include "platform/lumo/local_provider.h"
#include "platform/lumo/metadata.h"
#include "platform/metrics/series.h"
#include "platform/ssl/op_id_provider.h"
#include "platform/token/token_handler.h"
#include "platform/util/log.h"
#include "platform/util/panic.h"
#include "platform/util/paths.h"
#include "services/client_certificate_impl.h"
#include "services/credential_impl.h"
#include "services/csr_impl.h"
#include "services/key_operation_impl.h"
#include "services/provider_status_impl.h"
#include "services/providers_impl.h"
#include "services/raw_config_impl.h"
#include "services/remote_impl.h"
#include "services/server_certificates_impl.h"
#include "services/status_impl.h"

namespace Zyrd::ZyrApi {
namespace {

namespace Kms = Com::Tarsel::Orna::Kms;
namespace Metrics = Zyrd::Metrics;
namespace Metadata = Lumo::Provider::Metadata;
using Lumo::Observer::CallRegistrar;

// Loads one metadata section; a failure stops the process.
template <typename Container, typename LoadFn>
std::shared_ptr<const Container> LoadOrStop(const char* logLine, const std::string& path,
                                            const char* component, LoadFn load) {
  Log_Level(5, logLine, path.c_str());
  auto container = std::make_shared<Container>();
  // `load` fills the container in place and reports failure through the returned error value; null
  // means the section loaded.
  Lumo::Data::ErrorValuePtr error = load(path, component, *container);
  if (error != nullptr) {
    // The log line prefers the first message's default text and falls back to the error's name
    // when the error carries no messages.
    const std::string text =
        error->Messages().empty() ? error->Name() : error->Messages().front().defaultMessage;
    Log_Level(2, "Error loading file: %s\n", text.c_str());
  }
  VERIFY(error == nullptr);
  return container;
}

std::shared_ptr<const Lumo::Authz::AuthzInfo> LoadAuthzOrStop(
    const std::string& path, const std::shared_ptr<LumoLoggerWrapper>& logger) {
  Log_Level(5, "Loading authz metadata file: %s\n", path.c_str());
  auto info = std::make_shared<Lumo::Authz::AuthzInfo>();
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> messages;
  // A file that cannot be opened counts the same as one that fails to load; both end at the VERIFY
  // below.
  bool loaded = in.is_open() && Lumo::Authz::Metadata::LoadAuthzInfoMetadata::Load(
                                    in, *info, logger.get(), messages);
  if (!loaded) Log_Level(2, "Error loading authz metadata file: %s\n", path.c_str());
  VERIFY(loaded);
  return info;
}

}  // namespace

ProviderDependencies DefaultDependencies() {
  ProviderDependencies deps;
  // Only the two paths are set here; CreateLocalProvider stops the process unless the caller also
  // gives non-null providers, firewall, clock, stats and keyServerWork.
  deps.metadataPath = Groundwork::RootPath(kMetadataPath);
  deps.adminTokenPath = Groundwork::RootPath(Orna::Authn::TokenHandler::kDefaultTokenPath);
  return deps;
}

namespace {

// LogText of `text`, without a copy when the text is short and plain enough
// to read the same escaped: `storage` holds the escaped text otherwise.
std::string_view AsLogText(std::string_view text, std::string& storage) {
  // Plain means at most kMaxLogText bytes of printable ASCII with no backslash, text that escaping
  // would leave as it is. For example, "key-1" comes back as a view of the input, while "a\b" or
  // text with a newline is escaped into `storage`.
  const bool plain = text.size() <= Groundwork::kMaxLogText &&
                     std::all_of(text.begin(), text.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7f && c != '\\'; });
  if (plain) return text;
  // The returned view then points into `storage`, which must outlive every use of the view.
  storage = Groundwork::LogText(text);
  return storage;
}

}  // namespace

void WriteAuditRecord(const std::map<std::string, std::string>& attributes) {
  auto eventId = attributes.find(CallRegistrar::kEventId);
  auto subject = attributes.find(CallRegistrar::kSubject);
  auto object = attributes.find(CallRegistrar::kObject);
  auto result = attributes.find(CallRegistrar::kResult);
  // A record that lacks any of the event id, subject, object or result attributes stops the
  // process.
  VERIFY(eventId != attributes.end() && subject != attributes.end() && object != attributes.end() &&
         result != attributes.end());
  // Values may be caller text: bounded and escaped like log text, so that no
  // NUL cuts one short and no caller can fill the audit log. The record is
  // made in a buffer this thread keeps, and escaped text is kept only where
  // escaping changed it.
  constexpr size_t kMaxOthers = 16;
  // The two arrays are paired by index: escaped[i] backs the value of others[i] only when
  // AsLogText had to escape it. Both must therefore live until AppendRecord has read them.
  std::array<Tsl::Audit::Member, kMaxOthers> others;
  std::array<std::string, kMaxOthers> escaped;
  size_t count = 0;
  for (const auto& [name, value] : attributes) {
    if (name == CallRegistrar::kEventId || name == CallRegistrar::kSubject ||
        name == CallRegistrar::kObject || name == CallRegistrar::kResult) {
      continue;
    }
    // A seventeenth extra attribute stops the process rather than being dropped.
    VERIFY(count < kMaxOthers);
    others[count] = {name, AsLogText(value, escaped[count])};
    ++count;
  }
  // The event id is written as given, and the result counts as success only when it is exactly
  // "true"; only the subject, the object and the extra values are escaped.
  std::string subjectStorage, objectStorage;
  // Reused per thread so that each record keeps the buffer's capacity; clearing it first drops the
  // previous thread's record.
  thread_local std::string line;
  line.clear();
  Tsl::Audit::AppendRecord(line, Hostinfo_GetTimeOfDay(), eventId->second,
                           AsLogText(subject->second, subjectStorage),
                           AsLogText(object->second, objectStorage), result->second == "true",
                           std::span(others.data(), count));
  Tsl::Audit::WriteRecordLine(line);
}

Lumo::Provider::ApiProviderPtr CreateLocalProvider(Lumo::Executor executor,
                                                   std::shared_ptr<LumoLoggerWrapper> logger,
                                                   const ProviderDependencies& deps) {
  const std::string& path = deps.metadataPath;
  auto cli = LoadOrStop<Metadata::Cli::MetadataContainer>(
      "Loading cli metadata file: %s\n", path, "zyr_lumo_cli",
      Metadata::ProviderHelper::LoadCliMetadataFile);
  auto metamodel = LoadOrStop<Metadata::Metamodel::MetadataContainer>(
      "Loading metamodel metadata file: %s\n", path, "zyr_lumo_metamodel",
      Metadata::ProviderHelper::LoadMetamodelMetadataFile);
  auto authn = LoadOrStop<Metadata::Authentication::MetadataContainer>(
      "Loading authn metadata file: %s\n", path, "zyr_lumo_authentication",
      Metadata::ProviderHelper::LoadAuthnMetadataFile);
  auto authzInfo = LoadAuthzOrStop(path, logger);
  // Checked only after all four metadata files have loaded, so a missing dependency stops the
  // process after the metadata log lines.
  VERIFY(deps.providers != nullptr && deps.firewall != nullptr && deps.clock != nullptr &&
         deps.stats != nullptr && deps.keyServerWork != nullptr);

  // The daemon's services, in binding order.
  namespace P = Kms::Providers;
  const auto& providers = deps.providers;
  std::vector<Lumo::Provider::ApiInterfacePtr> interfaces = {
      Kms::KeyOperationSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<Kms::KeyOperationSvc::KeyOperationImpl>(providers, *deps.stats,
                                                                   deps.keyServerWork)),
      P::ServerCertificatesSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::ServerCertificatesSvc::ServerCertificatesImpl>(providers)),
      P::ServerCertificates::RemoteSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::ServerCertificates::RemoteSvc::RemoteImpl>(providers,
                                                                         deps.keyServerWork)),
      P::ClientCertificate::CsrSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::ClientCertificate::CsrSvc::CsrImpl>(providers)),
      Kms::ProvidersSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<Kms::ProvidersSvc::ProvidersImpl>(providers, *deps.firewall)),
      P::CredentialSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::CredentialSvc::CredentialImpl>(providers)),
      P::ClientCertificateSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::ClientCertificateSvc::ClientCertificateImpl>(providers)),
      Kms::RawConfigSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<Kms::RawConfigSvc::RawConfigImpl>(providers, deps.keyServerWork)),
      P::StatusSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<P::StatusSvc::StatusImpl>(providers, deps.keyServerWork, deps.health)),
      Kms::StatusSvc::AsyncServiceBinder::BindImplementation(
          std::make_shared<Kms::StatusSvc::StatusImpl>()),
  };
  // The interfaces described by the metadata follow the bound implementations: CLI first, then
  // metamodel, then authentication.
  for (auto& iface : Metadata::CliInterfaces(cli)) interfaces.push_back(std::move(iface));
  for (auto& iface : Metadata::MetamodelInterfaces(metamodel))
    interfaces.push_back(std::move(iface));
  for (auto& iface : Metadata::AuthnInterfaces(authn)) interfaces.push_back(std::move(iface));

  auto local = std::make_shared<Lumo::Provider::AsyncLocalProvider>(executor, std::move(interfaces),
                                                                    metamodel);
  // Authorization wraps the local provider directly. It asks the local provider whether a method
  // exists, and it counts each refusal under its reason in the authFailures metric.
  Lumo::Provider::ApiProviderPtr provider = std::make_shared<Lumo::Authz::Filter::AsyncAuthzFilter>(
      local, authzInfo, std::make_shared<OrnaToken::Authz::JwtEntitlementCheckerImpl>(), logger,
      [local](const std::string& method) { return local->HasOperation(method); },
      [](std::string_view reason) { Metrics::Global().authFailures.With({reason}).Inc(); });

  // Token handlers, outermost first; wrapped from the last to the first.
  std::vector<std::shared_ptr<Lumo::Authn::AuthnHandler>> handlers = {
      std::make_shared<Authn::KmsAuthTokenHandler>(deps.readVouchdPublicKey, *deps.clock),
      std::make_shared<Orna::Authn::TokenHandler>(deps.adminTokenPath),
  };
  // Wrapping in reverse leaves the first handler outermost: a call meets the KmsAuthTokenHandler
  // filter first and the admin TokenHandler filter next, before it reaches authorization.
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
    provider = std::make_shared<Lumo::Authn::Filter::AsyncAuthnFilter>(provider, *it);
  }
  provider = std::make_shared<Kestrel::Common::StrakeLumo::OpIdProvider>(provider);
  // The registrar is the outermost layer, so a call passes it before any other layer; it writes
  // its audit records through WriteAuditRecord.
  return std::make_shared<CallRegistrar>(provider, WriteAuditRecord, kTargetInput);
}

}  // namespace Zyrd::ZyrApi
