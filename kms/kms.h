// The key server client of one provider: key operations against one of its
// servers at a time (addressed by zero-based index in configured order), the
// certificates servers present, and the provider's cached status.
//
// Implementations are shared by the providers state and by requests in flight
// and are safe to use from any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "errors/kms_result.h"
#include "kms/probe_reason.h"
#include "platform/util/secure_buffer.h"

namespace Zyrd::Kms {

// Trust between the daemon and one server, as the last probe found it.
struct ServerStatus {
  bool clientTrustServer = false;
  bool serverTrustClient = false;
  // Catalogue identifier (client_not_trusting_server / server_not_trusting_client)
  // -> the result that made the flag false.
  std::unordered_map<std::string, KmsResult> errors;
  // The certificate the server presented (PEM); empty when it could not be
  // fetched.
  std::string certificate;
  // The one reason for the state of this server, and the message behind it
  // (see ServerProbe).
  ProbeReason reason = ProbeReason::kOther;
  std::string message;
};

struct KmsStatus {
  std::vector<ServerStatus> servers;  // configured order
  bool masterKeyFound = false;
  bool masterKeyUsable = false;
  bool keySizeSupported = false;
  // One entry per server where the master key was looked for without success.
  std::vector<KmsResult> masterKeyErrors;
};

class Kms {
 public:
  virtual ~Kms() = default;

  virtual uint32_t GetServerCount() = 0;
  // A new data key of `keyLength` bytes: its Base64 text and its wrapped text.
  virtual KmsResult GenerateKey(uint32_t server, uint32_t keyLength,
                                Groundwork::SecureString& plainKey, std::string& wrappedKey,
                                std::string& reason) = 0;
  // The Base64 text of the key that `wrappedKey` wraps.
  virtual KmsResult Decrypt(uint32_t server, const std::string& wrappedKey,
                            Groundwork::SecureString& plainKey, std::string& reason) = 0;
  virtual void GetTrustedServerCertificates(std::vector<std::string>& certificates) = 0;
  virtual void GetClientCert(std::string& certificate) = 0;
  virtual int GetServerName(uint32_t server, std::string& name) = 0;
  virtual KmsResult GetRemoteServerCertificate(uint32_t server, std::string& pem,
                                               std::string& reason) = 0;
  // Whether a key operation would have to reach a key server because no
  // usable master key is cached for it. `wrappedKey` is the text a decrypt
  // unwraps (it names the master key); null for generate_key.
  virtual bool KeyOperationNeedsServer(const std::string* wrappedKey) = 0;
  // Whether GetStatus, or GetRemoteServerCertificate for a server that the
  // status shows trusted both ways, would have to reach a key server.
  virtual bool StatusNeedsServer() = 0;
  // Probes every server and replaces the status cache.
  virtual void UpdateStatus() = 0;
  // The cached status, or a live probe while nothing is cached.
  virtual void GetStatus(KmsStatus& status) = 0;
  // Each server as the last probe (a refresh or a live status) found it, in
  // configured order; false while none has run. Never reaches a server.
  virtual bool GetLastProbe(std::vector<ServerProbe>& servers) {
    servers.clear();
    return false;
  }
};

}  // namespace Zyrd::Kms
