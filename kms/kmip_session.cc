// KmipKms: session descriptions, connecting, performing commands, and the
// certificates that servers present.
#include <cinttypes>
#include <cstdio>

#include "kms/kmip_kms.h"
#include "platform/kmip/qlkmipsimple.h"
#include "platform/metrics/series.h"
#include "platform/ssl/ssl_utils.h"
#include "platform/util/hex.h"
#include "platform/util/log.h"

namespace Zyrd::Kms {
namespace {

// Appended to a command template when a user name is configured. The two `%s` take the user name
// and password, after the key id placeholder.
constexpr const char* kCredentialOptions = ", Options={Authentication={User=%s, Password=%s}}";

// Appends ", ITEM=PEM:[hex]" of the standardised `cert`.
void AppendStandardizedCert(Groundwork::SecureString& out, const char* item, std::string cert,
                            const char* warning) {
  // `cert` is taken by value, so standardising never alters the caller's copy. If standardising
  // fails, only a warning is logged and the text is appended as it was.
  if (!Kestrel::Common::SslUtils::StandardizePemCert(cert)) {
    Log_Level(3, "%s", warning);
  }
  // The PEM text is written hex-encoded between the brackets.
  out.str().append(", ").append(item).append("=PEM:[");
  Groundwork::AppendHex(cert, out.str());
  out.str().append("]");
}

}  // namespace

// Only communication and timeout errors get results of their own. Every other non-zero code
// becomes KmipFailure, which ReadMasterKey in turn reports as MasterKeyNotFound.
KmsResult MapKmipError(int error) {
  switch (error) {
    case 0:
      return Ok;
    case kKmipErrorCommunication:
      return KeyServerCommunicationError;
    case kKmipErrorTimeout:
      return KeyServerTimeout;
    default:
      return KmipFailure;
  }
}

// Log-safe copies of the provider name, master key id and server names are made once.
// logServerNames_ uses the same indexes as info_->servers. The session cache is freed through
// qlc_free_session_cache.
KmipKms::KmipKms(std::shared_ptr<const KmsInfo> info, int32_t offlineGraceSeconds,
                 const Groundwork::Clock& clock)
    : info_(std::move(info)),
      logName_(Groundwork::LogText(info_->name)),
      logKeyId_(Groundwork::LogText(info_->masterKeyId)),
      logServerNames_([this] {
        std::vector<std::string> names;
        for (const KmsServer& s : info_->servers) names.push_back(Groundwork::LogText(s.name));
        return names;
      }()),
      graceSeconds_(offlineGraceSeconds),
      clock_(clock),
      sessions_(qlc_new_session_cache(), &qlc_free_session_cache),
      lock_("", 0xfeffffff) {}

KmipKms::~KmipKms() = default;

uint32_t KmipKms::GetServerCount() { return static_cast<uint32_t>(info_->servers.size()); }

void KmipKms::GetTrustedServerCertificates(std::vector<std::string>& certificates) {
  certificates = info_->trustedServerCertificates;
}

void KmipKms::GetClientCert(std::string& certificate) { certificate = info_->clientCertificate; }

// For an out-of-range index, the name is cleared and 1 is returned; otherwise 0 is returned.
int KmipKms::GetServerName(uint32_t server, std::string& name) {
  if (server >= info_->servers.size()) {
    name.clear();
    return 1;
  }
  name = info_->servers[server].name;
  return 0;
}

const std::string& KmipKms::ServerName(uint32_t server) const {
  static const std::string kUnknown = "<none>";
  return server < info_->servers.size() ? info_->servers[server].name : kUnknown;
}

const std::string& KmipKms::LogServerName(uint32_t server) const {
  static const std::string kUnknown = "<none>";
  return server < logServerNames_.size() ? logServerNames_[server] : kUnknown;
}

bool KmipKms::HasServer(uint32_t server, std::string& reason) const {
  if (server < info_->servers.size()) return true;
  reason = "No server with index " + std::to_string(server);
  return false;
}

// Builds the KMIP session description as text in secure memory. `withTrust` false adds no server
// trust anchors. A non-empty `trustedCert` pins that one certificate in place of the configured
// list. at() throws for a bad index, and the callers here check HasServer first.
Groundwork::SecureString KmipKms::BuildSession(uint32_t server, bool withTrust,
                                               const std::string& trustedCert) const {
  const KmsServer& s = info_->servers.at(server);
  Log_Level(5, "Create client context for server %s: %ld\n",
            Groundwork::LogText(s.hostname).c_str(), static_cast<long>(s.port));

  Groundwork::SecureString desc;
  auto& out = desc.str();
  out.append("Presentation={Protocol=KMIP, Version='1.1', Format=TTLV}, Session = {");
  if (!info_->proxyHost.empty()) {
    out.append("Proxy={Protocol=HTTP, Host='").append(info_->proxyHost);
    out.append("', Port='").append(std::to_string(info_->proxyPort)).append("'},");
  }
  out.append("Protocol=SSL, Host='").append(s.hostname);
  out.append("', Port='").append(std::to_string(s.port)).append("', ");
  // A configured timeout of 0 means the 60-second default.
  int64_t timeout = info_->connectionTimeout == 0 ? 60 : info_->connectionTimeout;
  out.append("Timeout=").append(std::to_string(timeout)).append(":Seconds, ");
  if (!info_->clientCertificate.empty()) {
    std::string cert = info_->clientCertificate;
    if (!Kestrel::Common::SslUtils::StandardizePemCert(cert)) {
      Log_Level(3, "Could not standardize client certificate.\n");
    }
    std::string certHex = Groundwork::HexEncode(cert);
    // The client certificate is given both as Certificate and as Public, with the same hex text.
    out.append("Certificate=PEM:[").append(certHex).append("], Public=PEM:[").append(certHex);
    out.append("], Private=PEM:[");
    Groundwork::AppendHex(info_->clientPrivateKey.view(), out);  // straight into wiping memory
    out.append("],");
  }
  out.append("User_Trust, Authenticate}");
  // Without trust anchors the server is reported as untrusted, which is how FetchServerCertificate
  // captures the certificate the server presents.
  if (withTrust) {
    if (!trustedCert.empty()) {
      // Accepted as it is, expired or not: the one session that names it
      // only learns whether the server accepts this client.
      AppendStandardizedCert(desc, "Pinned_Cert", trustedCert,
                             "Could not standardize trusted server certificate.\n");
    } else {
      for (const auto& cert : info_->trustedServerCertificates) {
        AppendStandardizedCert(desc, "Trusted_Cert", cert,
                               "Could not standardize server certificate.\n");
      }
    }
  }
  return desc;
}

// Connects through the shared session cache, trusting the configured certificates. On failure,
// `session` is null, `reason` comes from the library and `*cause` is set when requested. Every
// attempt increments the session metric, labelled success or failure.
KmsResult KmipKms::Connect(qlc_session*& session, uint32_t server, std::string& reason,
                           int* cause) {
  Groundwork::SecureString desc = BuildSession(server, true, "");
  qlc_result* result = qlc_connect_key_manager_cached(&session, sessions_.get(), desc.data());
  int n = qlc_ok(result);
  if (n != 0) {
    reason = qlc_explain(result);
    Log_Level(2, "Failed to connect to key server, %s\n",
              Groundwork::LogText(reason, 1024).c_str());
    session = nullptr;
    if (cause != nullptr) *cause = qlc_cause(result);
  }
  qlc_release(result);
  Metrics::Global()
      .keyServerSessions.With({info_->name, ServerName(server), n == 0 ? "success" : "failure"})
      .Inc();
  return MapKmipError(n);
}

// Runs one command against `keyId`. On success with `out`, the caller owns `*out` and must release
// it. On failure, the result is released here and `*out` is not written.
KmsResult KmipKms::Perform(qlc_session* session, const std::string& keyId, const char* command,
                           std::string& reason, qlc_result** out, int* cause) {
  qlc_result* result;
  if (!info_->userName.empty()) {
    // For example, the state command becomes "Get, Attributes, Id=%s, Names=State,
    // Options={Authentication={User=%s, Password=%s}}", filled with the key id, user and password.
    std::string withOptions = std::string(command) + kCredentialOptions;
    result = qlc_perform(session, withOptions.c_str(), keyId.c_str(), info_->userName.c_str(),
                         info_->password.data());
  } else {
    result = qlc_perform(session, command, keyId.c_str());
  }
  int n = qlc_ok(result);
  if (n != 0) {
    reason = qlc_explain(result);
    Log_Level(2, "%s failed on key %s, %s\n", command, Groundwork::LogText(keyId).c_str(),
              Groundwork::LogText(reason, 1024).c_str());
    if (cause != nullptr) *cause = qlc_cause(result);
    qlc_release(result);
  } else if (out != nullptr) {
    *out = result;
  } else {
    qlc_release(result);
  }
  return MapKmipError(n);
}

// Connects without trust anchors and without the session cache, expecting the untrusted-server
// error, whose credentials carry the server's certificate. A connection that succeeds means no
// certificate is needed, so the session is closed and ServerCertNotRequired is returned.
KmsResult KmipKms::FetchServerCertificate(uint32_t server, std::string& pem, std::string& reason) {
  if (!HasServer(server, reason)) return OtherFailure;
  Log_Level(6, "Fetching remote server cert\n");
  qlc_session* session = nullptr;
  Groundwork::SecureString desc = BuildSession(server, false, "");
  // No resumption: the point is the certificate the server presents now.
  qlc_result* result = qlc_connect_key_manager(&session, desc.data());
  int n = qlc_ok(result);
  KmsResult r;
  if (n == kKmipErrorUntrusted) {
    qlc_server_credentials* credentials = nullptr;
    int ret = qlc_fetch_server_credentials(result, &credentials);
    if (ret != 0) {
      reason = qlc_explain(result);
      Log_Level(2, "Failed to fetch server cert: ret = %d reason = %s\n", ret,
                Groundwork::LogText(reason, 1024).c_str());
      r = MapKmipError(ret);
    } else if (credentials->format != 1 && credentials->format != 4) {
      Log_Level(2, "Unknown certificate format %d\n", credentials->format);
      reason = "Invalid certificate format";
      r = CertFormatUnknown;
    } else {
      pem.assign(reinterpret_cast<const char*>(credentials->data), credentials->length);
      r = Ok;
    }
    // The credentials are freed whenever they were allocated, including on the format refusal.
    if (credentials != nullptr) qlc_free_credentials(credentials);
  } else if (n == 0) {
    reason =
        "Client unexpectedly connected to key management server without any trusted server "
        "certificate";
    qlc_disconnect_key_manager(session);
    r = ServerCertNotRequired;
  } else {
    reason = qlc_explain(result);
    r = MapKmipError(n);
  }
  qlc_release(result);

  if (r != Ok) {
    Log_Level(2, "Failed to fetch server certificate from key server %s: %s\n",
              LogServerName(server).c_str(), Groundwork::LogText(reason, 1024).c_str());
    return r;
  }
  namespace SslUtils = Kestrel::Common::SslUtils;
  // A certificate that cannot be standardised is still returned as Ok, and only a warning is
  // logged.
  if (!SslUtils::StandardizePemString(SslUtils::kCertificateHeader, SslUtils::kCertificateFooter,
                                      pem)) {
    Log_Level(3, "Failed to standardize server certificate of key server %s\n",
              LogServerName(server).c_str());
  }
  return Ok;
}

// Returns the certificate cached by the last status update when one exists for this server.
// Otherwise the certificate is fetched live, and the fetched one is not stored.
KmsResult KmipKms::GetRemoteServerCertificate(uint32_t server, std::string& pem,
                                              std::string& reason) {
  {
    UserLock::ReadGuard guard(*lock_);
    const auto& servers = cachedStatus_.servers;
    if (statusValid_ && server < servers.size() && !servers[server].certificate.empty()) {
      pem = servers[server].certificate;
      Log_Level(6, "Provider %s using cached remote server cert for server %s\n", logName_.c_str(),
                LogServerName(server).c_str());
      return Ok;
    }
  }
  return FetchServerCertificate(server, pem, reason);
}

}  // namespace Zyrd::Kms
