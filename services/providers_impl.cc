/*
 * Checks and applies the listing, reading, creation, change and deletion of key providers in the
 * configuration store, keeping the firewall ruleset in step with the hosts providers use. A
 * request is first checked on its own (CheckCreate, CheckUpdateRequest), then as a Rules::Provider
 * record that Rules::Check judges; for an update that record is the stored provider with the
 * request laid over it. Changes are set on ProviderConfigObjects under the config write lock, the
 * firewall gets the hosts added and removed, and only then is WriteProvider called, with the
 * firewall change undone if that write fails. A successful update or delete drops the provider's
 * cached state through ProviderLookup.
 */
#include "services/providers_impl.h"

#include <algorithm>

#include "config/config_lock.h"
#include "config/provider_config.h"
#include "errors/error_builders.h"
#include "platform/configstore/provider_rules.h"
#include "platform/util/log.h"
#include "platform/zyrcommon/kmip_metadata_parser.h"

namespace Com::Tarsel::Orna::Kms::ProvidersSvc {
namespace {

namespace Config = Zyrd::Config;
using Zyrd::ZyrApi::Message;
using ErrorPtr = ::Lumo::Data::ErrorValuePtr;

namespace Rules = OrnaConfigStore::ProviderRules;
// Any master key id the rules accept fits the KMIP metadata parser's key id limit; raising the
// rules' limit above the parser's stops the build.
static_assert(Rules::kMaxMasterKeyIdSize <=
                  Zyr::KeyProviders::Metadata::KmipMetadataParser::kMaxKeyIdSize,
              "every configured master key must fit in a wrapped-key text");

// Carries only a message id, naming neither the provider nor the host the firewall refused.
ErrorPtr FirewallError() {
  return Zyrd::ZyrApi::MakeError({Message("com.tarsel.orna.kms.providers.firewall_error")});
}

// The request parameter that names a part of a provider.
const char* ParameterOf(Rules::Field field) {
  // Maps the field Rules::Check blames to the request parameter it came from; kNone gives nullptr,
  // which the callers read as "nothing wrong".
  switch (field) {
    case Rules::Field::kNone:
      return nullptr;
    case Rules::Field::kProvider:
      return "spec.provider";
    case Rules::Field::kMasterKeyId:
      return "spec.masterKeyId";
    case Rules::Field::kType:
      return "spec.keyServer.type";
    case Rules::Field::kConnectionTimeout:
      return "spec.keyServer.connectionTimeout";
    case Rules::Field::kProxyHostname:
      return "spec.keyServer.proxyServer.hostname";
    case Rules::Field::kProxyPort:
      return "spec.keyServer.proxyServer.port";
    case Rules::Field::kServers:
      return "spec.keyServer.kmipServer.servers";
    case Rules::Field::kServerName:
      return "spec.keyServer.kmipServer.servers.server.Name";
    case Rules::Field::kServerHostname:
      return "spec.keyServer.kmipServer.servers.server.adress.hostname";
    case Rules::Field::kServerPort:
      return "spec.keyServer.kmipServer.servers.server.adress.port";
  }
  // Reached only for a value outside the listed enumerators, which is then treated like kNone.
  return nullptr;
}

// An address as stored: an unset port is the default one.
Rules::Address AddressOf(const NetworkAddress& address, int64_t defaultPort) {
  // A server with no port becomes {hostname, kDefaultKmipPort}, and a proxy with no port takes
  // kDefaultProxyPort, so the rules judge the ports that will be stored.
  return {address.hostname, static_cast<long>(address.port.value_or(defaultPort))};
}

std::vector<Rules::Server> ServersOf(const std::vector<Server>& servers) {
  std::vector<Rules::Server> out;
  // The order of the request is kept, so Rules::Check and HostsOf see the servers as given.
  out.reserve(servers.size());
  for (const Server& server : servers) {
    out.push_back({server.name, AddressOf(server.address, kDefaultKmipPort)});
  }
  return out;
}

// The provider a create request makes.
Rules::Provider RecordOf(const CreateSpec& spec) {
  // record.type is not set here; CheckCreate refuses any type other than KMIP before it checks
  // this record. Description and username are not part of the record and are checked separately.
  const KeyServerCreateSpec& ks = spec.keyServer;
  Rules::Provider record;
  record.name = spec.provider;
  record.masterKeyId = spec.masterKeyId;
  if (ks.connectionTimeout) record.connectionTimeout = *ks.connectionTimeout;
  if (ks.proxyServer) record.proxy = AddressOf(*ks.proxyServer, kDefaultProxyPort);
  record.servers = ServersOf(ks.kmipServer.servers);
  return record;
}

// The stored provider `info` as the update `spec` would leave it.
Rules::Provider RecordAfter(const std::string& name, const Info& info, const UpdateSpec& spec) {
  // Starts from the stored provider and lays the update over it; with an empty UpdateSpec it gives
  // the stored provider unchanged, which update uses as its "before". The stored type is always
  // kept, as SetKeyServerChanges never rewrites it.
  const KeyServerInfo& stored = info.keyServer;
  Rules::Provider record;
  record.name = name;
  record.masterKeyId = spec.masterKeyId.value_or(info.masterKeyId);
  record.type = stored.type.text;
  if (stored.connectionTimeout) record.connectionTimeout = *stored.connectionTimeout;
  if (stored.proxyServer) record.proxy = AddressOf(*stored.proxyServer, kDefaultProxyPort);
  record.servers = ServersOf(stored.kmipServer.servers);
  if (!spec.keyServer) return record;
  const KeyServerUpdateSpec& ks = *spec.keyServer;
  if (ks.connectionTimeout) record.connectionTimeout = *ks.connectionTimeout;
  // A proxy given with an empty hostname leaves the record without a proxy; one with a hostname
  // replaces the stored proxy, its port defaulting to kDefaultProxyPort.
  if (ks.proxyServer) {
    record.proxy.reset();
    if (!ks.proxyServer->hostname.empty()) {
      record.proxy = AddressOf(*ks.proxyServer, kDefaultProxyPort);
    }
  }
  // Servers are replaced only when the request gives a server list; otherwise the stored ones
  // stay.
  if (ks.kmipServer && ks.kmipServer->servers) {
    record.servers = ServersOf(*ks.kmipServer->servers);
  }
  return record;
}

// Every host a provider uses: its servers', then its proxy's.
std::vector<std::string> HostsOf(const Rules::Provider& record) {
  // Duplicates are kept: servers a and b with proxy p give [a, b, p], and a proxy sharing a
  // server's host shows that host twice.
  std::vector<std::string> hosts;
  for (const auto& server : record.servers) hosts.push_back(server.address.hostname);
  if (record.proxy) hosts.push_back(record.proxy->hostname);
  return hosts;
}

// The hosts of `from` that `to` does not hold.
std::vector<std::string> Without(const std::vector<std::string>& from,
                                 const std::vector<std::string>& to) {
  // A linear search for each host; for example from [a, b, p] and to [a, c] the result is [b, p].
  std::vector<std::string> out;
  for (const auto& host : from) {
    if (std::find(to.begin(), to.end(), host) == to.end()) out.push_back(host);
  }
  return out;
}

// Returns the first bad parameter name, or nullptr when the request passes; the simple field
// checks come first, then the time-out, then the rules on the whole record.
const char* CheckCreate(const CreateSpec& spec) {
  const KeyServerCreateSpec& ks = spec.keyServer;
  if (spec.provider.empty()) return "spec.provider";
  if (spec.masterKeyId.empty()) return "spec.masterKeyId";
  if (ks.type.value != KeyServerType::KMIP) return "spec.keyServer.type";
  if (ks.description && ks.description->empty()) return "spec.keyServer.description";
  if (ks.kmipServer.username && ks.kmipServer.username->empty()) {
    return "spec.keyServer.kmipServer.username";
  }
  // A stored -1 means "not set"; a request sets a time-out or leaves it out.
  if (ks.connectionTimeout && !Rules::IsValidConnectionTimeout(*ks.connectionTimeout)) {
    return ParameterOf(Rules::Field::kConnectionTimeout);
  }
  // ParameterOf(kNone) is nullptr, so a record that follows the rules means the request is
  // accepted.
  return ParameterOf(Rules::Check(RecordOf(spec)));
}

// What an update can be refused for before the stored provider is read.
const char* CheckUpdateRequest(const std::string& provider, const UpdateSpec& spec) {
  // The provider name is its own request parameter for update, so it is reported as "provider"
  // rather than "spec.provider".
  if (provider.empty()) return "provider";
  // The master key id is bounded by kMaxMasterKeyIdSize, the same bound the static_assert ties to
  // the parser.
  if (spec.masterKeyId &&
      (spec.masterKeyId->empty() || spec.masterKeyId->size() > Rules::kMaxMasterKeyIdSize)) {
    return "spec.masterKeyId";
  }
  if (!spec.keyServer) return nullptr;
  const KeyServerUpdateSpec& ks = *spec.keyServer;
  if (ks.type && ks.type->value != KeyServerType::KMIP) return "spec.keyServer.type";
  if (ks.connectionTimeout && !Rules::IsValidConnectionTimeout(*ks.connectionTimeout)) {
    return ParameterOf(Rules::Field::kConnectionTimeout);
  }
  return nullptr;
}

// Adds each server.
int AddServers(Config::ProviderConfigObjects& objects, const std::vector<Server>& servers) {
  // Stops at the first server the store refuses and returns its code; servers added before it stay
  // on the objects.
  for (const Server& server : servers) {
    int rc = Config::AddServer(objects, server.name, server.address.hostname,
                               server.address.port.value_or(kDefaultKmipPort));
    if (rc != Config::kStoreOk) return rc;
  }
  return Config::kStoreOk;
}

// Sets everything a new provider holds on its objects, in store order,
// stopping at the first failure.
int SetNewProvider(Config::ProviderConfigObjects& objects, const CreateSpec& spec) {
  // Each step runs only while every earlier one returned kStoreOk, so the code returned is that of
  // the first failure.
  const KeyServerCreateSpec& ks = spec.keyServer;
  int rc = Config::SetMasterKeyId(objects, spec.masterKeyId);
  if (rc == Config::kStoreOk && ks.description)
    rc = Config::SetDescription(objects, *ks.description);
  if (rc == Config::kStoreOk && ks.connectionTimeout) {
    rc = Config::SetConnectionTimeout(objects, *ks.connectionTimeout);
  }
  if (rc == Config::kStoreOk && ks.proxyServer) {
    rc = Config::SetProxy(objects, ks.proxyServer->hostname,
                          ks.proxyServer->port.value_or(kDefaultProxyPort));
  }
  // The type is always stored as kKmipType, which is the only type CheckCreate lets through.
  if (rc == Config::kStoreOk) rc = Config::SetType(objects, Rules::kKmipType);
  if (rc == Config::kStoreOk && ks.kmipServer.username) {
    rc = Config::SetUserName(objects, *ks.kmipServer.username);
  }
  if (rc == Config::kStoreOk) rc = AddServers(objects, ks.kmipServer.servers);
  return rc;
}

// Sets what an update gives for the key server on the provider's objects,
// stopping at the first failure. The stored type is never rewritten.
int SetKeyServerChanges(Config::ProviderConfigObjects& objects, const KeyServerUpdateSpec& ks) {
  // Starts at kStoreOk so that a key server change that gives nothing sets nothing and succeeds.
  int rc = Config::kStoreOk;
  if (ks.description) rc = Config::SetDescription(objects, *ks.description);
  if (rc == Config::kStoreOk && ks.connectionTimeout) {
    rc = Config::SetConnectionTimeout(objects, *ks.connectionTimeout);
  }
  if (rc == Config::kStoreOk && ks.proxyServer) {
    // A proxy with an empty hostname is passed on as given, the same request RecordAfter reads as
    // leaving no proxy.
    rc = Config::SetProxy(objects, ks.proxyServer->hostname,
                          ks.proxyServer->port.value_or(kDefaultProxyPort));
  }
  // Username and servers are only under kmipServer, so without it there is nothing more to set.
  if (!ks.kmipServer) return rc;
  if (rc == Config::kStoreOk && ks.kmipServer->username) {
    rc = Config::SetUserName(objects, *ks.kmipServer->username);
  }
  if (rc == Config::kStoreOk && ks.kmipServer->servers) {
    // A given server list replaces the stored one: all stored servers are deleted before the new
    // ones are added.
    rc = Config::DeleteAllServers(objects);
    if (rc == Config::kStoreOk) rc = AddServers(objects, *ks.kmipServer->servers);
  }
  return rc;
}

}  // namespace

ProvidersImpl::ProvidersImpl(std::shared_ptr<Zyrd::State::ProviderLookup> providers,
                             Zyrd::State::Firewall& firewall)
    : providers_(std::move(providers)), firewall_(firewall) {}

// Takes no lock; each summary the store returns is copied into the result.
void ProvidersImpl::list(::Lumo::AsyncResult<std::vector<Summary>> result) {
  std::vector<std::shared_ptr<Summary>> summaries;
  int rc = Config::ListProviders(summaries);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "List providers failed, %d\n", rc);
    return result.SetError(Zyrd::ZyrApi::MakeConfigStoreError(rc));
  }
  std::vector<Summary> out;
  out.reserve(summaries.size());
  for (const auto& summary : summaries) out.push_back(*summary);
  result.SetResult(out);
}

// Takes no lock and returns the stored provider as read.
void ProvidersImpl::get(const std::string& provider, ::Lumo::AsyncResult<Info> result) {
  if (provider.empty()) {
    Log_Level(2, "Get provider called on an empty provider\n");
    return result.SetError(Zyrd::ZyrApi::MakeInvalidParameterError("provider"));
  }
  std::shared_ptr<Info> info;
  int rc = Config::ReadProviderInfo(provider, info);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Get provider %s failed, %d\n", Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, provider));
  }
  result.SetResult(*info);
}

void ProvidersImpl::create(const CreateSpec& spec, ::Lumo::AsyncResult<void> result) {
  const std::string& name = spec.provider;
  if (const char* bad = CheckCreate(spec)) {
    Log_Level(2, "Create provider %s failed, invalid argument %s\n",
              Groundwork::LogText(name).c_str(), bad);
    return result.SetError(Zyrd::ZyrApi::MakeInvalidParameterError(bad));
  }
  // Held until the method returns, so the result is completed while the lock is still held.
  UserLock::WriteGuard lock(Config::ConfigLock());
  Config::ProviderConfigObjects objects;
  objects.name = name;
  int rc = Config::CreateProviderObjects(objects);
  if (rc == Config::kStoreOk) rc = SetNewProvider(objects, spec);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Create provider %s failed, %d\n", Groundwork::LogText(name).c_str(), rc);
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, name));
  }
  // The hosts come from the same record the rules checked, in server-then-proxy order.
  const std::vector<std::string> hosts = HostsOf(RecordOf(spec));
  // The firewall is opened before the provider is written, so a written provider's hosts are
  // already allowed.
  if (!firewall_.Update(name, true, hosts, {})) {
    Log_Level(2, "Create provider %s failed to add ips to firewall\n",
              Groundwork::LogText(name).c_str());
    return result.SetError(FirewallError());
  }
  rc = Config::WriteProvider(objects);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Create provider %s failed, %d\n", Groundwork::LogText(name).c_str(), rc);
    // Withdraw only what the update above added: hosts that other providers
    // use were left out of it and stay.
    if (!firewall_.Update(name, true, {}, hosts)) {
      Log_Level(2, "Create provider %s failed to remove ip from firewall\n",
                Groundwork::LogText(name).c_str());
    }
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, name));
  }
  result.SetResult();
}

void ProvidersImpl::update(const std::string& provider, const UpdateSpec& spec,
                           ::Lumo::AsyncResult<void> result) {
  auto invalid = [&](const char* bad) {
    Log_Level(2, "Update provider %s failed, invalid argument %s\n",
              Groundwork::LogText(provider).c_str(), bad);
    result.SetError(Zyrd::ZyrApi::MakeInvalidParameterError(bad));
  };
  if (const char* bad = CheckUpdateRequest(provider, spec)) return invalid(bad);
  UserLock::WriteGuard lock(Config::ConfigLock());
  auto fail = [&](int rc) {
    Log_Level(2, "Update provider %s failed, %d\n", Groundwork::LogText(provider).c_str(), rc);
    result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, provider));
  };
  Config::ProviderConfigObjects objects;
  int rc = Config::GetProviderObjects(provider, objects);
  if (rc != Config::kStoreOk) return fail(rc);
  // The rules hold for the provider as the update leaves it: new servers
  // against the stored proxy and the other way round.
  std::shared_ptr<Info> stored;
  rc = Config::ReadProviderInfo(provider, stored);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Update provider %s failed to get ips to update firewall\n",
              Groundwork::LogText(provider).c_str());
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, provider));
  }
  // before is the stored provider unchanged and after is it as the update leaves it; both feed the
  // firewall difference below.
  const Rules::Provider before = RecordAfter(provider, *stored, UpdateSpec{});
  const Rules::Provider after = RecordAfter(provider, *stored, spec);
  Rules::Field bad = Rules::Check(after);
  // Servers the update keeps that clash with the proxy it sets: the proxy is wrong.
  const bool newProxyOnly = spec.keyServer && spec.keyServer->proxyServer &&
                            !(spec.keyServer->kmipServer && spec.keyServer->kmipServer->servers);
  // When the request sets only a proxy, the servers in the record are the stored ones the caller
  // did not give, so the error names the proxy parameter the caller did give.
  if (bad == Rules::Field::kServerHostname && newProxyOnly) bad = Rules::Field::kProxyHostname;
  if (bad != Rules::Field::kNone) return invalid(ParameterOf(bad));

  // rc is kStoreOk here from the reads above, so with no master key id the key server changes
  // still run.
  if (spec.masterKeyId) rc = Config::SetMasterKeyId(objects, *spec.masterKeyId);
  if (rc == Config::kStoreOk && spec.keyServer) rc = SetKeyServerChanges(objects, *spec.keyServer);
  if (rc != Config::kStoreOk) return fail(rc);

  // Only what the provider stops using is withdrawn, and only what it starts
  // using is allowed: a host it keeps is never touched.
  const std::vector<std::string> oldHosts = HostsOf(before);
  const std::vector<std::string> newHosts = HostsOf(after);
  // For example, servers [a, b] with proxy p becoming servers [a, c] with proxy p give added [c]
  // and removed [b].
  const std::vector<std::string> added = Without(newHosts, oldHosts);
  const std::vector<std::string> removed = Without(oldHosts, newHosts);
  // When no host changes the firewall is not called, and this flag also keeps the rollback below
  // from calling it.
  const bool firewallChanged = !added.empty() || !removed.empty();
  if (firewallChanged && !firewall_.Update(provider, true, added, removed)) {
    Log_Level(2, "Update provider %s failed to update ips in firewall\n",
              Groundwork::LogText(provider).c_str());
    return result.SetError(FirewallError());
  }
  rc = Config::WriteProvider(objects);
  if (rc != Config::kStoreOk) {
    // Swapping added and removed undoes the firewall change made just before the failed write.
    if (firewallChanged && !firewall_.Update(provider, true, removed, added)) {
      Log_Level(2, "Update provider %s failed to reset ips in firewall\n",
                Groundwork::LogText(provider).c_str());
    }
    return fail(rc);
  }
  // The provider's cached state is dropped only once the new settings are written.
  providers_->DeleteProviderFromState(provider);
  result.SetResult();
}

void ProvidersImpl::delete_(const std::string& provider, ::Lumo::AsyncResult<void> result) {
  if (provider.empty()) {
    Log_Level(2, "Delete provider called on an empty provider\n");
    return result.SetError(Zyrd::ZyrApi::MakeInvalidParameterError("provider"));
  }
  UserLock::WriteGuard lock(Config::ConfigLock());
  std::vector<std::string> hosts;
  // The hosts are read before the provider is deleted, while they can still be read.
  int rc = Config::GetAllProviderHosts(provider, hosts);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Delete provider %s failed to get ips to update firewall\n",
              Groundwork::LogText(provider).c_str());
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, provider));
  }
  rc = Config::DeleteProvider(provider);
  if (rc != Config::kStoreOk) {
    Log_Level(2, "Delete provider %s failed: %d\n", Groundwork::LogText(provider).c_str(), rc);
    return result.SetError(Zyrd::ZyrApi::MakeProviderStoreError(rc, provider));
  }
  providers_->DeleteProviderFromState(provider);
  // A firewall failure here is only logged; the provider is already deleted, so the call still
  // succeeds.
  if (!firewall_.Update(provider, true, {}, hosts)) {
    Log_Level(2, "Delete provider %s failed to remove ips from firewall\n",
              Groundwork::LogText(provider).c_str());
  }
  result.SetResult();
}

}  // namespace Com::Tarsel::Orna::Kms::ProvidersSvc
