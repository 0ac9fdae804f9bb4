/*
 * Reads each key provider record among a set of store objects into a Provider, checks it against
 * the rules, and then bounds its trust material, stopping at the first record that breaks one.
 * ReadProvider and CheckTrustMaterial report something missing or oversized by throwing a Refusal.
 * Check instead returns the first refused Field, which FieldName turns into a message.
 * CheckProviderRecords catches both kinds of failure and prefixes the message with the provider's
 * instance id. Check needs only a Provider, not a store object.
 */
#include "platform/configstore/provider_rules.h"

#include <set>
#include <variant>

#include "platform/configstore/record_types.h"
#include "platform/util/hostname.h"

namespace OrnaConfigStore::ProviderRules {
namespace {

// What a record lacks or breaks; thrown while reading one provider.
struct Refusal {
  std::string what;
};

// Gives the refusal text for each field. kNone maps to an empty text and is never thrown, since
// CheckProviderRecords throws only for a field other than kNone. The return after the switch
// covers a value outside the enumerators.
const char* FieldName(Field field) {
  switch (field) {
    case Field::kNone:
      return "";
    case Field::kProvider:
      return "the provider name is empty";
    case Field::kMasterKeyId:
      return "master_key_id is empty or too long";
    case Field::kType:
      return "the key server type is not KMIP";
    case Field::kConnectionTimeout:
      return "connection_timeout is out of range";
    case Field::kProxyHostname:
      return "the proxy's hostname is not a host name";
    case Field::kProxyPort:
      return "the proxy's port is out of range";
    case Field::kServers:
      return "there is no server";
    case Field::kServerName:
      return "a server name is empty, repeated or not its instance";
    case Field::kServerHostname:
      return "a server hostname is not a host name, repeated or the proxy's";
    case Field::kServerPort:
      return "a server port is out of range";
  }
  return "";
}

// Returns null for an absent optional sub-object. An absent required one becomes a Refusal naming
// it, so callers dereference the result of a required lookup without a null check.
StoreObjectPtr Sub(const StoreObject& parent, const char* name, bool required) {
  StoreObjectPtr sub = parent.GetSubObject(SubObjectId(name));
  if (!sub && required) throw Refusal{"\"" + std::string(name) + "\" is missing"};
  return sub;
}

template <typename T>
T Value(const StoreObject& object, const char* name) {
  // Value-initialised, so T starts zero or empty before GetValue fills it. Any false from GetValue
  // throws a Refusal naming the value.
  T value{};
  if (!object.GetValue(name, &value)) throw Refusal{"\"" + std::string(name) + "\" is missing"};
  return value;
}

// Looks at a text without copying it: it may be a private key.
void CheckPem(const StoreObject& object, const char* name, bool required) {
  auto it = object.Values().find(name);
  if (it == object.Values().end()) {
    if (required) throw Refusal{"\"" + std::string(name) + "\" is missing"};
    return;
  }
  // Only a value held as the Text alternative is measured; a value of another variant alternative
  // is not measured here.
  const auto* text = std::get_if<StoreObject::Text>(&it->second);
  if (text != nullptr && text->size() > kMaxPemSize) {
    throw Refusal{"\"" + std::string(name) + "\" is longer than " + std::to_string(kMaxPemSize) +
                  " bytes"};
  }
}

Address ReadAddress(const StoreObject& object) {
  return {Value<std::string>(object, "hostname"), Value<long>(object, "port")};
}

Provider ReadProvider(const ConfigStoreObject& object) {
  Provider provider;
  // The provider's name is its record's instance id, not a stored value, so an empty instance is
  // what Check refuses as kProvider.
  provider.name = object.GetConfigStoreObjectId().GetInstanceId();
  provider.masterKeyId = Value<std::string>(object, "master_key_id");
  StoreObjectPtr keyServer = Sub(object, "key_server", true);
  provider.type = Value<std::string>(*keyServer, "type");
  // The return of GetValue is ignored. When the time-out is absent, the field keeps its default of
  // -1, which Check accepts as unset.
  keyServer->GetValue("connection_timeout", &provider.connectionTimeout);
  // The proxy is optional, but when its object is present ReadAddress requires both hostname and
  // port.
  if (StoreObjectPtr proxy = Sub(*keyServer, "proxy_server", false)) {
    provider.proxy = ReadAddress(*proxy);
  }
  StoreObjectPtr kmipServer = Sub(*keyServer, "kmip_server", true);
  for (const auto& server : kmipServer->GetSubObjectInstances(
           FilterSpecObject(ConfigStoreObjectId("servers", kEmptyString, kEmptyString)))) {
    std::string name = Value<std::string>(*server, "name");
    // The instance is the server's name wherever the record is read.
    if (name != server->GetConfigStoreObjectId().GetInstanceId()) name.clear();
    provider.servers.push_back({std::move(name), ReadAddress(*server)});
  }
  return provider;
}

void CheckTrustMaterial(const ConfigStoreObject& object) {
  StoreObjectPtr keyServer = Sub(object, "key_server", true);
  // The trusted certificates are optional. When present they are taken as a text list and must
  // hold at most kMaxServerCertificates entries, each within kMaxPemSize.
  auto certs = keyServer->Values().find("server_cert");
  if (certs != keyServer->Values().end()) {
    const auto& list = std::get<StoreObject::TextList>(certs->second);
    if (list.size() > kMaxServerCertificates) {
      throw Refusal{"more than " + std::to_string(kMaxServerCertificates) +
                    " trusted server certificates"};
    }
    for (const auto& pem : list) {
      if (pem.size() > kMaxPemSize) {
        throw Refusal{"a trusted server certificate is longer than " + std::to_string(kMaxPemSize) +
                      " bytes"};
      }
    }
  }
  StoreObjectPtr kmipServer = Sub(*keyServer, "kmip_server", true);
  // A client certificate needs both its certificate and its key. A CSR object may hold either,
  // both or neither, and whatever it holds is only bounded in size.
  if (StoreObjectPtr cert = Sub(*kmipServer, "client_certificate", false)) {
    CheckPem(*cert, "certificate", true);
    CheckPem(*cert, "private_key", true);
  }
  if (StoreObjectPtr csr = Sub(*kmipServer, "client_CSR", false)) {
    CheckPem(*csr, "certificate", false);
    CheckPem(*csr, "private_key", false);
  }
}

}  // namespace

bool IsValidPort(long port) { return port >= 1 && port <= 65535; }

bool IsValidConnectionTimeout(long seconds) {
  return seconds >= 0 && seconds <= kMaxConnectionTimeoutSeconds;
}

// Rules are tried in the order of Field and return at the first failure. So a record with both an
// empty name and an empty key id reports only kProvider.
Field Check(const Provider& provider) {
  if (provider.name.empty()) return Field::kProvider;
  if (provider.masterKeyId.empty() || provider.masterKeyId.size() > kMaxMasterKeyIdSize) {
    return Field::kMasterKeyId;
  }
  if (provider.type != kKmipType) return Field::kType;
  // -1 is the unset marker and is let through. Any other value must lie in
  // 0..kMaxConnectionTimeoutSeconds, so -2 or 86401 is refused.
  if (provider.connectionTimeout != -1 && !IsValidConnectionTimeout(provider.connectionTimeout)) {
    return Field::kConnectionTimeout;
  }
  if (provider.proxy) {
    if (!Groundwork::IsValidHostname(provider.proxy->hostname)) return Field::kProxyHostname;
    if (!IsValidPort(provider.proxy->port)) return Field::kProxyPort;
  }
  if (provider.servers.empty()) return Field::kServers;
  // The sets hold views into the provider's own strings, which outlive them within this call. A
  // failed insert means a repeat: servers named a, b, a fail on the third with kServerName.
  std::set<std::string_view> names;
  std::set<std::string_view> hosts;
  for (const Server& server : provider.servers) {
    const std::string& host = server.address.hostname;
    if (server.name.empty() || !names.insert(server.name).second) return Field::kServerName;
    if (!Groundwork::IsValidHostname(host) || !hosts.insert(host).second ||
        (provider.proxy && host == provider.proxy->hostname)) {
      return Field::kServerHostname;
    }
    if (!IsValidPort(server.address.port)) return Field::kServerPort;
  }
  return Field::kNone;
}

bool CheckProviderRecords(const std::vector<ConfigStoreObjectPtr>& objects, std::string& error) {
  // Record types are checked for the whole set before any provider is read; a failure there leaves
  // its own message in error.
  if (!CheckRecordTypes(objects, error)) return false;
  const ConfigStoreObjectId providers(kProvidersKey, "kms", "orna");
  for (const auto& object : objects) {
    const auto& id = object->GetConfigStoreObjectId();
    // Only objects in the providers scope are read; any other object passes without a look.
    if (!id.SameScope(providers)) continue;
    try {
      if (Field bad = Check(ReadProvider(*object)); bad != Field::kNone)
        throw Refusal{FieldName(bad)};
      // Trust material is checked only after the fields pass, so a record failing both reports the
      // field rule.
      CheckTrustMaterial(*object);
    } catch (const Refusal& refusal) {
      // The message names the instance, for example "provider main: there is no server". Checking
      // stops at this first failing provider.
      error = "provider " + id.GetInstanceId() + ": " + refusal.what;
      return false;
    }
  }
  return true;
}

}  // namespace OrnaConfigStore::ProviderRules
