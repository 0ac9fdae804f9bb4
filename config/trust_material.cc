/*
 * Reads and writes the secrets and certificates kept under a provider: the KMIP credential, the
 * client certificate and its private key, the client CSR and its key, and the trusted server
 * certificates. Each call first finds the provider tree through GetKmipServerObject or
 * GetKeyServerObject and reads or changes a sub-object in memory. The writers then store the whole
 * provider with UpdateObject. Lookup failures pass on the lookup's status code, and read
 * exceptions become kStoreError.
 */
#include "config/trust_material.h"

#include "config/provider_config.h"
#include "config/store_access.h"

namespace Zyrd::Config {

using namespace Internal;
using HostCtl::Lib::HostCtlException;
using OrnaConfigStore::ConfigStoreException;
using OrnaConfigStore::SubObjectId;

namespace {

// Looks up the provider and its "kmip_server". When `failureFormat` is given,
// a failure is also logged with it (provider, code).
int FindKmipServer(const std::string& provider, ConfigStoreObjectPtr& object,
                   StoreObjectPtr& kmipServer, const char* failureFormat = nullptr) {
  int rc = GetKmipServerObject(provider, object, kmipServer);
  if (rc != kStoreOk && failureFormat != nullptr) {
    // The format receives the logged provider name first and the numeric status second.
    Log_Level(2, failureFormat, Groundwork::LogText(provider).c_str(), rc);
  }
  return rc;
}

// Stores the changed provider; a failure is logged with `failureFormat`
// (the exception text) and gives 2.
int Commit(const ConfigStoreObjectPtr& object, const char* failureFormat) {
  try {
    // Writes the whole provider object, so every change made through its sub-objects since the
    // lookup is stored at once.
    GlobalStore()->UpdateObject(object, 0);
  } catch (const HostCtlException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, failureFormat, e.what());
    return kStoreError;
  }
  return kStoreOk;
}

// Shared by the CSR getter and setter, the two callers that log lookup failures with the same
// text.
constexpr const char* kCsrLookupFailed =
    "Unable to find provider or kmip server config for %s: %d\n";

// Runs `read`, which reads values named `what` and returns a status; a value
// of another type than asked for is logged and gives 2.
template <typename Read>
int CatchingReadErrors(const char* what, Read read) {
  try {
    return read();
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Exception reading %s from config store: %s\n", what, e.what());
    return kStoreError;
  }
}

}  // namespace

int GetCredential(const std::string& provider, std::string& credential) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer,
                          "Get credential could not find kmip server for provider %s: %d\n");
  if (rc != kStoreOk) return rc;
  Log_Level(6, "Getting credential for the provider %s\n", Groundwork::LogText(provider).c_str());
  try {
    // The result of GetValue is not checked, so an absent credential still gives kStoreOk.
    kmipServer->GetValue("credential", &credential);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Exception reading %s from config store: %s\n", "credential",
                             e.what());
    return kStoreError;
  }
  return kStoreOk;
}

int SetCredential(const std::string& provider, const std::string& credential) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer,
                          "Set credential could not find kmip server for provider %s: %d\n");
  if (rc != kStoreOk) return rc;
  Log_Level(6, "Setting credential for the provider %s\n", Groundwork::LogText(provider).c_str());
  // The new value reaches the store only through the Commit below.
  kmipServer->SetValue("credential", credential);
  return Commit(object, "Set credential failed to write to configstore: %s\n");
}

int GetClientCertificate(const std::string& provider, std::string& certificate,
                         std::string& privateKey) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer);
  if (rc != kStoreOk) return rc;
  StoreObjectPtr clientCert = kmipServer->GetSubObject(SubObjectId(kClientCertificate));
  // A missing client certificate object is not an error: certificate is cleared to mark its
  // absence, and privateKey is left as passed in.
  if (!clientCert) {
    certificate.clear();
    return kStoreOk;
  }
  return CatchingReadErrors("client certificate", [&] {
    // Once the object exists both values must be present; certificate may already hold the stored
    // text when the key read then fails.
    if (!clientCert->GetValue("certificate", &certificate)) {
      Log_Level(2, "Error reading client certificate from config store for provider %s\n",
                Groundwork::LogText(provider).c_str());
      return kStoreError;
    }
    if (!clientCert->GetValue("private_key", &privateKey)) {
      Log_Level(2, "Error reading private key from config store for provider %s\n",
                Groundwork::LogText(provider).c_str());
      return kStoreError;
    }
    return kStoreOk;
  });
}

int SetClientCertificate(const std::string& provider, const std::string& certificate,
                         const std::string& privateKey) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer);
  if (rc != kStoreOk) return rc;
  StoreObjectPtr clientCert = kmipServer->GetSubObject(SubObjectId(kClientCertificate));
  // The object is created on first use, so a later call replaces both values on the same object.
  if (!clientCert) {
    try {
      clientCert = kmipServer->CreateSubObject(SubObjectId(kClientCertificate));
    } catch (const HostCtlException& e) {
      ZYRD_LOG_STORE_EXCEPTION(
          e, "Error creating client certificate config store object for provider %s: %s\n",
          provider.c_str(), e.what());
      return kStoreError;
    }
  }
  clientCert->SetValue("certificate", certificate);
  clientCert->SetValue("private_key", privateKey);
  return Commit(object, "Error writing client certificate to configstore: %s\n");
}

int GetClientCsr(const std::string& provider, std::string& csr, std::string& privateKey) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer, kCsrLookupFailed);
  if (rc != kStoreOk) return rc;
  StoreObjectPtr clientCsr;
  try {
    clientCsr = kmipServer->GetSubObject(SubObjectId(kClientCsr));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error get client CSR configstore object %s\n", e.what());
    return kStoreError;
  }
  // No CSR yet gives kStoreOk with csr and privateKey untouched, logged only at the verbose level
  // 6.
  if (!clientCsr) {
    Log_Level(6, "Client CSR for %s provider not found\n", Groundwork::LogText(provider).c_str());
    return kStoreOk;
  }
  return CatchingReadErrors("client CSR", [&] {
    // The results of both reads are not checked, so an absent value still gives kStoreOk.
    clientCsr->GetValue("certificate", &csr);
    clientCsr->GetValue("private_key", &privateKey);
    return kStoreOk;
  });
}

int SetClientCsr(const std::string& provider, const std::string& csr,
                 const std::string& privateKey) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr kmipServer;
  int rc = FindKmipServer(provider, object, kmipServer, kCsrLookupFailed);
  if (rc != kStoreOk) return rc;
  StoreObjectPtr clientCsr;
  try {
    clientCsr = kmipServer->GetSubObject(SubObjectId(kClientCsr));
    // Get-or-create sits inside one try, so either failure is logged with the same message.
    if (!clientCsr) clientCsr = kmipServer->CreateSubObject(SubObjectId(kClientCsr));
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Error create/get client csr configstore object %s\n", e.what());
    return kStoreError;
  }
  try {
    clientCsr->SetValue("certificate", csr);
    clientCsr->SetValue("private_key", privateKey);
    // The store write shares a try with the two SetValue calls, so all three report through one
    // message.
    GlobalStore()->UpdateObject(object, 0);
  } catch (const ConfigStoreException& e) {
    ZYRD_LOG_STORE_EXCEPTION(e, "Caught ConfigStore exception during setting csr and key %s\n",
                             e.what());
    return kStoreError;
  }
  return kStoreOk;
}

int GetServerCertificates(const std::string& provider, std::vector<std::string>& certificates) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr keyServer;
  int rc = GetKeyServerObject(provider, object, keyServer);
  if (rc != kStoreOk) return rc;
  // An absent server_cert list gives kStoreOk with nothing appended.
  return CatchingReadErrors("server_cert", [&] {
    std::vector<std::string> stored;
    if (keyServer->GetValue("server_cert", &stored)) {
      // Appends, so certificates already in the caller's vector stay ahead of the stored ones.
      certificates.insert(certificates.end(), stored.begin(), stored.end());
      Log_Level(6, "%lu certificates found in configstore\n",
                static_cast<unsigned long>(stored.size()));
    }
    return kStoreOk;
  });
}

int SetServerCertificates(const std::string& provider,
                          const std::vector<std::string>& certificates) {
  ConfigStoreObjectPtr object;
  StoreObjectPtr keyServer;
  int rc = GetKeyServerObject(provider, object, keyServer);
  if (rc != kStoreOk) return rc;
  // Replaces the whole stored list with certificates before Commit writes the provider.
  keyServer->SetValue("server_cert", certificates);
  return Commit(object, "Error writing to configstore: %s\n");
}

}  // namespace Zyrd::Config
