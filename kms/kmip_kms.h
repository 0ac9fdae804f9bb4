// The KMIP key server client of one provider.
//
// Every operation that needs a server opens a fresh TLS session to it through
// the KMIP client library, performs its commands and disconnects; no session
// outlives one operation. The client keeps a TLS session cache of its own, so
// that its connections resume earlier TLS sessions to the same server under
// the same trust settings where the server allows it; the fetch of a
// server's certificate always makes a full handshake.
//
// The status cache (master key, its state, the provider's KmsStatus and the
// certificates the servers present) is replaced by UpdateStatus, under the
// client's lock, and read under it by the key operations; no KMIP call and no
// cryptography ever runs under the lock.
//
// A key operation that finds no master key cached reads it from its server
// once for every caller waiting at that moment (the others wait for that read
// and share its outcome), and keeps a key it found, unless destroyed, in the
// cache until the next UpdateStatus replaces it. A failed read is not kept.
//
// With an offline grace (offline_grace.h), a refresh that reaches no server
// keeps the key a server last confirmed usable for key operations until the
// grace after that confirmation has passed; each such refresh logs a warning,
// and the key is dropped (with an error line) once the grace has run out.
// The status reports what the probe found either way.
//
// Thread-safe: any number of requests and the scheduled status update may use
// one client at once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kms/kms.h"
#include "kms/kms_info.h"
#include "platform/kmip/qlkmipsimple.h"
#include "platform/util/hostinfo.h"
#include "platform/util/secure_buffer.h"
#include "platform/util/userlock.h"

namespace Zyrd::Kms {

inline constexpr int kKmipErrorCommunication = 75;
inline constexpr int kKmipErrorTimeout = 105;
inline constexpr int kKmipErrorUntrusted = 110;

// KMIP State attribute values; -1 when unknown.
inline constexpr int32_t kKeyStateUnknown = -1;

// Destroyed or destroyed-compromised: such a key is never kept in a cache.
inline bool IsKeyDestroyed(int32_t state) { return state == 5 || state == 6; }

// Supported master key sizes in bits, in the order the status reason lists them.
inline constexpr size_t kSupportedKeySizes[] = {128, 256};

// Library error number -> result: 0 Ok, 75 KeyServerCommunicationError,
// 105 KeyServerTimeout, anything else KmipFailure.
KmsResult MapKmipError(int error);

// KMIP key state -> result with its reason text (Ok for states 2, 0, 7+ and
// below -1).
KmsResult CheckKeyState(int32_t state, std::string& reason);

struct MasterKeyFlags {
  bool found = false;
  bool usable = false;
  bool sizeSupported = false;
};

// What a key server answered to "Get, Object" for a master key; -1 and empty
// for what it left out.
struct MasterKeyAnswer {
  int objectType = -1;
  std::string uniqueIdentifier;
  int format = -1;
  int algorithm = -1;
  int length = -1;  // bits, as announced
  std::span<const uint8_t> key;
};

// Whether `answer` is the AES key `keyId` a server should have sent: a
// Symmetric Key object named `keyId`, in Raw or Transparent Symmetric
// format, whose announced length is that of its bytes, not all zeros. When
// not, false with the reason. (Whether the wrapping takes its length is
// CheckMasterKey's.)
bool AcceptMasterKey(const std::string& keyId, const MasterKeyAnswer& answer, std::string& reason);

// Whether the wrapping takes a master key of `bytes` bytes (kSupportedKeySizes).
bool IsSupportedKeySize(size_t bytes);

// Judges a master key of `length` bytes in `state` for the status probe.
KmsResult CheckMasterKey(size_t length, int32_t state, MasterKeyFlags& flags, std::string& reason);

// Whether a server's version text names a KMIP version this client speaks:
// a decimal "1.x" with x not below "1" in text order ("1.1", "1.4", "1.10").
bool IsVersionSupported(const std::string& version);

class KmipKms final : public Kms {
 public:
  // `offlineGraceSeconds` 0 keeps no key beyond a refresh that reaches no
  // server; `clock` must outlive the client.
  explicit KmipKms(std::shared_ptr<const KmsInfo> info, int32_t offlineGraceSeconds = 0,
                   const Groundwork::Clock& clock = Groundwork::SystemClock());
  ~KmipKms() override;
  KmipKms(const KmipKms&) = delete;
  KmipKms& operator=(const KmipKms&) = delete;

  uint32_t GetServerCount() override;
  KmsResult GenerateKey(uint32_t server, uint32_t keyLength, Groundwork::SecureString& plainKey,
                        std::string& wrappedKey, std::string& reason) override;
  KmsResult Decrypt(uint32_t server, const std::string& wrappedKey,
                    Groundwork::SecureString& plainKey, std::string& reason) override;
  void GetTrustedServerCertificates(std::vector<std::string>& certificates) override;
  void GetClientCert(std::string& certificate) override;
  int GetServerName(uint32_t server, std::string& name) override;
  KmsResult GetRemoteServerCertificate(uint32_t server, std::string& pem,
                                       std::string& reason) override;
  bool KeyOperationNeedsServer(const std::string* wrappedKey) override;
  bool StatusNeedsServer() override;
  void UpdateStatus() override;
  void GetStatus(KmsStatus& status) override;
  bool GetLastProbe(std::vector<ServerProbe>& servers) override;

  // The session description for server `server`: with `withTrust` the
  // configured trusted certificates are sent, or, when `trustedCert` is not
  // empty, that certificate alone as the one the server must present (its
  // dates and names unchecked). It carries the client's private key, hence
  // the wiping string.
  Groundwork::SecureString BuildSession(uint32_t server, bool withTrust,
                                        const std::string& trustedCert) const;

  // The master key `keyId` (from the cache when it is the provider's key and
  // the cache holds it) and its state (from the cache unless `refreshState`,
  // or when the cache does not know it).
  // `cause`, when given, receives the library's QLC_CAUSE_* of a failure.
  KmsResult GetMasterKey(uint32_t server, const std::string& keyId, bool refreshState,
                         Groundwork::SecureBytes& key, int32_t& state, std::string& reason,
                         int* cause = nullptr);

  // The KMIP versions server `server` announces. With `alwaysTrustServer`, a
  // server that the configured certificates do not vouch for is retried
  // trusting `remoteCert` alone.
  KmsResult DiscoverVersions(uint32_t server, bool alwaysTrustServer, const std::string& remoteCert,
                             std::string& reason, std::vector<std::string>& versions,
                             int* cause = nullptr);

  // The certificate server `server` presents, fetched without trusting it.
  // Like every operation that takes a server index, OtherFailure for an
  // index beyond the configured servers.
  KmsResult FetchServerCertificate(uint32_t server, std::string& pem, std::string& reason);

 private:
  struct ProbeResult;
  struct KeyRead;

  // The master key and its state from the server (only the state when `key`
  // holds the key already).
  KmsResult ReadMasterKey(uint32_t server, const std::string& keyId, Groundwork::SecureBytes& key,
                          int32_t& state, std::string& reason, int* cause = nullptr);
  // ReadMasterKey of the configured key, shared with the callers that wait
  // for the same server meanwhile; fills the cache.
  KmsResult ReadSharedMasterKey(uint32_t server, Groundwork::SecureBytes& key, int32_t& state,
                                std::string& reason);
  const std::string& ServerName(uint32_t server) const;
  // The provider's and a server's name as log lines show them (LogText).
  const std::string& LogServerName(uint32_t server) const;
  // Whether `server` indexes a configured server; when not, `reason` says so.
  bool HasServer(uint32_t server, std::string& reason) const;
  // These three set `*cause` (when given) to the library's QLC_CAUSE_* of a
  // failure.
  KmsResult Connect(qlc_session*& session, uint32_t server, std::string& reason,
                    int* cause = nullptr);
  KmsResult Perform(qlc_session* session, const std::string& keyId, const char* command,
                    std::string& reason, qlc_result** out, int* cause = nullptr);
  KmsResult GetKeyState(qlc_session* session, const std::string& keyId, int32_t& state,
                        std::string& reason, int* cause = nullptr);
  // Probes every server; also records what it found as the last probe and in
  // the metrics.
  void Probe(ProbeResult& result);
  void Publish(const KmsStatus& status);
  // Drops the cached key once the offline grace it is kept on has run out.
  void ExpireGrace();
  // The realtime text of monotonic time `us`, for log lines.
  std::string WallTime(uint64_t us) const;

  const std::shared_ptr<const KmsInfo> info_;
  const std::string logName_;
  const std::string logKeyId_;
  const std::vector<std::string> logServerNames_;
  const int64_t graceSeconds_;
  const Groundwork::Clock& clock_;
  // TLS sessions for resumption (thread-safe on its own); goes with the client.
  const std::unique_ptr<qlc_session_cache, void (*)(qlc_session_cache*)> sessions_;

  UserLock::RWLockPtr lock_;  // guards everything below
  Groundwork::SecureBytes cachedKey_;
  int32_t cachedState_ = kKeyStateUnknown;
  KmsStatus cachedStatus_;
  bool statusValid_ = false;
  std::vector<ServerProbe> lastProbe_;
  bool probed_ = false;
  uint64_t confirmedAtUs_ = 0;  // when a server last confirmed the cached key usable; 0 never
  // While the cached key serves on grace: until when (monotonic); else 0.
  // Written under lock_, read without it on the key operations' fast path.
  std::atomic<uint64_t> graceUntilUs_{0};

  std::mutex readsMutex_;  // guards reads_; never held with lock_
  std::condition_variable readDone_;
  std::map<uint32_t, std::shared_ptr<KeyRead>> reads_;  // in flight, by server
};

}  // namespace Zyrd::Kms
