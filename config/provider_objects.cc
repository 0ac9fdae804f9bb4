// Lookups, creation and writers of the provider records.
#include "config/provider_config.h"
#include "config/store_access.h"
#include "platform/util/panic.h"

namespace Zyrd::Config {

using namespace Internal;
using OrnaConfigStore::ConfigStoreException;
using OrnaConfigStore::ConfigStoreObject;
using OrnaConfigStore::SubObjectId;

// A provider the store does not hold gives kStoreNotFound with provider null; a store exception
// gives kStoreError.
int FindProviderObject(const std::string& name, ConfigStoreObjectPtr& provider) {
  try {
    provider = GlobalStore()->GetObject(ProviderId(name));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error getting provider config store object: %s\n", e.what());
    return kStoreError;
  }
  if (!provider) {
    Log_Level(2, "Provider %s not found\n", Groundwork::LogText(name).c_str());
    return kStoreNotFound;
  }
  return kStoreOk;
}

// notFoundLevel sets the log level for an absent child, so callers for whom a child is optional
// can log its absence quietly; an absent child gives kStoreNotFound and leaves child null.
int GetSubObject(const StoreObjectPtr& parent, const std::string& name, StoreObjectPtr& child,
                 int notFoundLevel) {
  try {
    child = parent->GetSubObject(SubObjectId(name));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error getting %s from config store: %s\n", name.c_str(), e.what());
    return kStoreError;
  }
  if (!child) {
    Log_Level(notFoundLevel, "Config store object %s not found\n",
              Groundwork::LogText(name).c_str());
    return kStoreNotFound;
  }
  return kStoreOk;
}

int GetKeyServerObject(const std::string& name, ConfigStoreObjectPtr& provider,
                       StoreObjectPtr& keyServer) {
  int rc = FindProviderObject(name, provider);
  // Chains the lookups: the first status that is not kStoreOk, from the provider or the key server
  // step, is returned unchanged.
  return rc != kStoreOk ? rc : GetSubObject(provider, kKeyServer, keyServer);
}

int GetKmipServerObject(const std::string& name, ConfigStoreObjectPtr& provider,
                        StoreObjectPtr& kmipServer) {
  StoreObjectPtr keyServer;
  int rc = GetKeyServerObject(name, provider, keyServer);
  // Same chaining one level deeper, ending at the kmip_server sub-object of the key server.
  return rc != kStoreOk ? rc : GetSubObject(keyServer, kKmipServer, kmipServer);
}

// Fills objects top-down: provider, key server, optional proxy, kmip server, then its servers. On
// an early return objects holds whatever was found so far, so callers must check the status before
// using it.
int GetProviderObjects(const std::string& name, ProviderConfigObjects& objects) {
  objects.name = name;
  int rc = GetKeyServerObject(name, objects.provider, objects.keyServer);
  if (rc != kStoreOk) return rc;
  // Most providers have no proxy: its absence is verbose detail, not an error.
  rc = GetSubObject(objects.keyServer, kProxyServer, objects.proxyServer, 6);
  if (rc == kStoreNotFound) {
    // Keeping proxyServer null lets the readers and SetProxy test it to decide whether a proxy
    // exists.
    objects.proxyServer.reset();
  } else if (rc != kStoreOk) {
    return rc;
  }
  rc = GetSubObject(objects.keyServer, kKmipServer, objects.kmipServer);
  if (rc != kStoreOk) return rc;
  try {
    objects.servers = objects.kmipServer->GetSubObjectInstances(SubObjectFilter(kServers));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error getting servers from config store: %s\n", e.what());
    return kStoreError;
  }
  return kStoreOk;
}

// Builds a new tree of provider, key_server and kmip_server in memory without writing it; the
// store sees it only through WriteProvider. An existing provider of the same name gives
// kStoreAlreadyExists and leaves objects untouched.
int CreateProviderObjects(ProviderConfigObjects& objects) {
  auto id = ProviderId(objects.name);
  ConfigStoreObjectPtr provider;
  try {
    if (GlobalStore()->GetObject(id)) return kStoreAlreadyExists;
    provider = std::make_shared<ConfigStoreObject>(id);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error getting provider config store object: %s\n", e.what());
    return kStoreError;
  }
  StoreObjectPtr keyServer;
  try {
    keyServer = provider->CreateSubObject(SubObjectId(kKeyServer));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error creating key server configstore object %s\n", e.what());
    return kStoreError;
  }
  StoreObjectPtr kmipServer;
  try {
    kmipServer = keyServer->CreateSubObject(SubObjectId(kKmipServer));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error creating kmip server configstore object: %s\n", e.what());
    return kStoreError;
  }
  // objects is assigned only once all three objects exist, so a failure leaves it as it was; its
  // name stays as the caller set it.
  objects.provider = provider;
  objects.keyServer = keyServer;
  objects.proxyServer.reset();
  objects.kmipServer = kmipServer;
  objects.servers.clear();
  return kStoreOk;
}

namespace {

// Sets one value on `object`; a store exception logs `failureFormat` (one
// %s, the exception text) and gives 2.
template <typename T>
int SetOne(const StoreObjectPtr& object, const char* name, const T& value,
           const char* failureFormat) {
  // A null object is checked with VERIFY rather than reported as a status code.
  VERIFY(object != nullptr);
  try {
    object->SetValue(name, value);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, failureFormat, e.what());
    return kStoreError;
  }
  return kStoreOk;
}

}  // namespace

int SetMasterKeyId(ProviderConfigObjects& objects, const std::string& masterKeyId) {
  return SetOne(objects.provider, "master_key_id", masterKeyId, "Error setting master key id %s\n");
}

int SetType(ProviderConfigObjects& objects, const std::string& type) {
  return SetOne(objects.keyServer, "type", type, "Error setting type %s\n");
}

int SetDescription(ProviderConfigObjects& objects, const std::string& description) {
  return SetOne(objects.keyServer, "description", description, "Error setting description %s\n");
}

int SetConnectionTimeout(ProviderConfigObjects& objects, int64_t seconds) {
  // Stored as long, the type FillInfo and FillClientConfig ask for when they read the time-out
  // back.
  return SetOne(objects.keyServer, "connection_timeout", static_cast<long>(seconds),
                "Error setting connection timeout %s\n");
}

int SetUserName(ProviderConfigObjects& objects, const std::string& username) {
  return SetOne(objects.kmipServer, "username", username,
                "Error setting kmip server user name %s\n");
}

int SetProxy(ProviderConfigObjects& objects, const std::string& hostname, int64_t port) {
  VERIFY(objects.keyServer != nullptr);
  // An empty host name means no proxy: the proxy sub-object is deleted and port is ignored.
  if (hostname.empty()) {
    try {
      objects.keyServer->DeleteSubObject(SubObjectId(kProxyServer));
    } catch (const ConfigStoreException& e) {
      ZYRD_LOG_STORE_EXCEPTION(e, "Error deleting proxy server config store object %s\n", e.what());
      return kStoreError;
    }
    objects.proxyServer.reset();
    return kStoreOk;
  }
  // The proxy object is created only when absent, so a later call overwrites host and port on the
  // same object.
  if (!objects.proxyServer) {
    try {
      objects.proxyServer = objects.keyServer->CreateSubObject(SubObjectId(kProxyServer));
    } catch (const ConfigStoreException& e) {
      ZYRD_LOG_STORE_EXCEPTION(e, "Error creating proxy server configstore object %s\n", e.what());
      return kStoreError;
    }
  }
  try {
    objects.proxyServer->SetValue("hostname", hostname);
    objects.proxyServer->SetValue("port", static_cast<long>(port));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error setting proxy server %s\n", e.what());
    return kStoreError;
  }
  return kStoreOk;
}

int AddServer(ProviderConfigObjects& objects, const std::string& name, const std::string& hostname,
              int64_t port) {
  VERIFY(objects.kmipServer != nullptr);
  StoreObjectPtr server;
  try {
    // Each server is an instance of kServers identified by its name, which is also stored as the
    // "name" value below.
    server = objects.kmipServer->CreateSubObject(SubObjectId(kServers, name));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error creating server configstore object: %s\n", e.what());
    return kStoreError;
  }
  try {
    server->SetValue("name", name);
    server->SetValue("hostname", hostname);
    server->SetValue("port", static_cast<long>(port));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error setting server %s\n", e.what());
    return kStoreError;
  }
  // The cached list grows only after all three values were set, so a failed server is not added to
  // objects.servers.
  objects.servers.push_back(server);
  return kStoreOk;
}

int DeleteAllServers(ProviderConfigObjects& objects) {
  VERIFY(objects.kmipServer != nullptr);
  try {
    // Removes every kServers instance in one call; the cached list is cleared only when that
    // succeeds.
    objects.kmipServer->DeleteSubObjectInstances(SubObjectFilter(kServers));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error deleting servers configstore objects %s\n", e.what());
    return kStoreError;
  }
  objects.servers.clear();
  return kStoreOk;
}

int WriteProvider(const ProviderConfigObjects& objects) {
  VERIFY(objects.provider != nullptr);
  try {
    // The setters above work on the objects held in objects; this call hands the whole provider
    // tree to the store.
    GlobalStore()->WriteObject(objects.provider, 0);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error writing to config store: %s\n", e.what());
    return kStoreError;
  }
  return kStoreOk;
}

int DeleteProvider(const std::string& name) {
  try {
    auto store = GlobalStore();
    auto id = ProviderId(name);
    // Checking first separates a missing provider (kStoreNotFound) from a failed delete
    // (kStoreError).
    if (!store->GetObject(id)) {
      Log_Level(2, "Provider %s not found\n", Groundwork::LogText(name).c_str());
      return kStoreNotFound;
    }
    store->DeleteObject(id);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Failed to delete provider %s from configstore: %s\n", name.c_str(),
                             e.what());
    return kStoreError;
  }
  return kStoreOk;
}

}  // namespace Zyrd::Config
