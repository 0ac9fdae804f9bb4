/*
 * Opens a TLS connection to a KMIP server, optionally tunnelled through an HTTP proxy, and moves
 * whole TTLV messages over it. Open builds the OpenSSL context in Setup, connects the TCP socket,
 * then runs Handshake, which wires in a custom socket BIO, offers a cached session and lets
 * VerifyChain decide whether the server is trusted. Every SSL call goes through Repeat, which
 * polls the socket against a Deadline whenever OpenSSL asks for I/O, and SslFailure turns other
 * outcomes into Failures. Send and Receive mark the channel unusable through Broken on any
 * failure, and Close files the session in the cache only while the channel is still usable.
 */
#include "platform/kmip/tls_channel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/kmip/qlkmipsimple.h"
#include "platform/kmip/ttlv.h"

namespace Qlc {
namespace {

// A socket BIO that sends with MSG_NOSIGNAL, so that a peer closing the
// connection never raises SIGPIPE in the host process.
int SockFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// EINTR is treated like EAGAIN, so an interrupted call is retried after polling instead of failing
// the connection.
bool WouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR; }

// Sets the retry flag only for would-block errors, so OpenSSL reports WANT_WRITE and Repeat polls;
// other errors surface as SSL_ERROR_SYSCALL with errno kept.
int SockWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(SockFd(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && WouldBlock()) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

// Same scheme as SockWrite; a return of 0 is the peer's orderly close.
int SockRead(BIO* b, char* out, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(SockFd(b), out, static_cast<size_t>(len), 0);
  if (n < 0 && WouldBlock()) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int SockPuts(BIO* b, const char* text) {
  return SockWrite(b, text, static_cast<int>(strlen(text)));
}

// Only flush is acknowledged; sends go straight to the socket, so there is nothing to flush, and
// every other control reports 0.
long SockCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// Marks the BIO initialised at once; the descriptor is attached later with BIO_set_data.
int SockCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* SocketMethod() {
  // Built once on first use and kept for the life of the process; static initialisation makes
  // concurrent first calls wait for one construction.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qlc socket");
    BIO_meth_set_write(m, SockWrite);
    BIO_meth_set_read(m, SockRead);
    BIO_meth_set_puts(m, SockPuts);
    BIO_meth_set_ctrl(m, SockCtrl);
    BIO_meth_set_create(m, SockCreate);
    return m;
  }();
  return method;
}

// Whether the oldest error in the calling thread's OpenSSL queue is an alert
// by which the server refused the client's certificate (or its absence).
bool PeerRefusedCertificate() {
  // Peeks without removing, so SslFailure can still take the whole queue afterwards.
  const unsigned long e = ERR_peek_error();
  if (ERR_GET_LIB(e) != ERR_LIB_SSL) return false;
  switch (ERR_GET_REASON(e)) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// Decides both SNI (names only) and which host check HostMatches uses.
bool IsIpAddress(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

TlsChannel::TlsChannel(const SessionConfig& config, SessionCache* sessions)
    : config_(config), sessions_(sessions) {}

TlsChannel::~TlsChannel() { Close(); }

Failure TlsChannel::Open(const SessionConfig& config, SessionCache* sessions,
                         std::unique_ptr<TlsChannel>* out, std::string* serverCertPem) {
  std::unique_ptr<TlsChannel> channel(new TlsChannel(config, sessions));
  if (Failure f = channel->Setup()) return f;
  {
    // One deadline covers the TCP connect and the proxy CONNECT together; the handshake then gets
    // a fresh one of the same length.
    Deadline deadline(config.timeoutSeconds);
    const Endpoint& first = config.proxy ? *config.proxy : config.server;
    if (Failure f = ConnectTcp(first, deadline, &channel->fd_)) return f;
    if (config.proxy) {
      if (Failure f = ProxyConnect(channel->fd_.get(), config.server, deadline)) return f;
    }
  }
  Failure f = channel->Handshake();
  // The server certificate is handed out only for an untrusted-server failure, captured by
  // VerifyChain during the failed handshake.
  if (f.number == QLC_E_UNTRUSTED_SERVER) *serverCertPem = channel->peerPem_;
  if (f) return f;
  *out = std::move(channel);
  return {};
}

Failure TlsChannel::Setup() {
  // Starts from an empty error queue so that TakeOpensslErrors reports only this setup's errors.
  ERR_clear_error();
  ctx_.reset(SSL_CTX_new(TLS_client_method()));
  if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) {
    return {QLC_E_RESOURCES, "cannot create a TLS context: " + TakeOpensslErrors()};
  }
  // A Get answer carries the master key: OpenSSL decrypts each record in its
  // own heap buffer, which is to hold no copy once the bytes are read out.
  SSL_CTX_set_options(ctx_.get(), SSL_OP_CLEANSE_PLAINTEXT);
  if (!config_.clientCertificate.empty()) {
    // The first certificate is the client's own; any further ones in the same PEM text are sent as
    // its chain.
    std::vector<X509Ptr> chain = ReadPemCertificates(config_.clientCertificate);
    if (chain.empty())
      return {QLC_E_BAD_CERTIFICATE, "the client certificate is not a PEM certificate"};
    PkeyPtr key = ReadPemPrivateKey(config_.clientPrivateKey.view());
    if (!key)
      return {QLC_E_BAD_CERTIFICATE, "the client private key is not an unencrypted PEM key"};
    if (SSL_CTX_use_certificate(ctx_.get(), chain[0].get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx_.get()) != 1) {
      // Drops the queued errors because the returned message already names the cause.
      ERR_clear_error();
      return {QLC_E_BAD_CERTIFICATE, "the client private key does not fit the client certificate"};
    }
    for (size_t i = 1; i < chain.size(); ++i) SSL_CTX_add1_chain_cert(ctx_.get(), chain[i].get());
  }
  if (!config_.pinnedCertificate.empty()) {
    std::vector<X509Ptr> pinned = ReadPemCertificates(config_.pinnedCertificate);
    // Zero or several certificates are rejected, because VerifyChain compares the server's leaf
    // with exactly one.
    if (pinned.size() != 1) {
      return {QLC_E_BAD_CERTIFICATE, "the pinned certificate is not one PEM certificate"};
    }
    pinned_ = std::move(pinned[0]);
  }
  X509StorePtr store(X509_STORE_new());
  if (!store) return {QLC_E_RESOURCES, "cannot create a certificate store"};
  for (size_t i = 0; i < config_.trustedCertificates.size(); ++i) {
    std::vector<X509Ptr> certs = ReadPemCertificates(config_.trustedCertificates[i]);
    if (certs.empty()) {
      return {QLC_E_BAD_CERTIFICATE,
              "trusted certificate " + std::to_string(i + 1) + " is not a PEM certificate"};
    }
    for (X509Ptr& c : certs) {
      // Each certificate is also kept in trusted_ so that LeafIsTrusted can recognise a server
      // that presents one of them directly.
      X509_STORE_add_cert(store.get(), c.get());
      trusted_.push_back(std::move(c));
    }
  }
  ERR_clear_error();
  // Partial chains let any trusted certificate, not only a self-signed root, end verification.
  X509_STORE_set_flags(store.get(), X509_V_FLAG_PARTIAL_CHAIN);
  // The context takes ownership of the store, so the local handle is released.
  SSL_CTX_set_cert_store(ctx_.get(), store.release());
  SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, nullptr);
  // The callback replaces OpenSSL's own chain verification, so trust decisions are made by
  // VerifyChain alone.
  SSL_CTX_set_cert_verify_callback(ctx_.get(), VerifyChain, this);
  return {};
}

int TlsChannel::VerifyChain(X509_STORE_CTX* ctx, void* arg) {
  auto* self = static_cast<TlsChannel*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  // Captured before any decision, so Open can return the certificate even when it is rejected.
  if (leaf != nullptr) self->peerPem_ = CertificateToPem(leaf);
  if (self->pinned_) {
    // Exactly the pinned certificate, and nothing else: no chain, dates or
    // names to check.
    if (leaf != nullptr && X509_cmp(self->pinned_.get(), leaf) == 0) return 1;
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
    self->verifyError_ = "it is not the pinned certificate";
    return 0;
  }
  // Normal chain verification against the store built in Setup; the OpenSSL error code is kept so
  // Handshake can tell an expired certificate apart.
  if (X509_verify_cert(ctx) != 1) {
    self->verifyCode_ = X509_STORE_CTX_get_error(ctx);
    self->verifyError_ = X509_verify_cert_error_string(self->verifyCode_);
    return 0;
  }
  // A leaf that is itself a trusted certificate skips the host-name check.
  if (!self->LeafIsTrusted(leaf) && !self->HostMatches(leaf)) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
    self->verifyError_ = "the certificate does not name host '" + self->config_.server.host + "'";
    return 0;
  }
  return 1;
}

bool TlsChannel::LeafIsTrusted(X509* leaf) const {
  for (const X509Ptr& t : trusted_) {
    if (X509_cmp(t.get(), leaf) == 0) return true;
  }
  return false;
}

bool TlsChannel::HostMatches(X509* leaf) const {
  const std::string& host = config_.server.host;
  if (IsIpAddress(host)) return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
  return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

Failure TlsChannel::SslFailure(int rc, const std::string& during) {
  int err = SSL_get_error(ssl_.get(), rc);
  // Saved before any further call can overwrite errno.
  int saved = errno;
  // A server that refuses the client certificate says so with an alert,
  // during the handshake (TLS 1.2) or on the first read after it (TLS 1.3).
  const int cause = PeerRefusedCertificate() ? QLC_CAUSE_CLIENT_REJECTED : QLC_CAUSE_OTHER;
  std::string queue = TakeOpensslErrors();
  // A zero return, a syscall error with errno 0 and an "unexpected eof" in the queue all count as
  // the server closing the connection.
  if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && saved == 0) ||
      queue.find("unexpected eof") != std::string::npos) {
    return {QLC_E_COMMUNICATION, "the server closed the connection " + during, cause};
  }
  if (err == SSL_ERROR_SYSCALL) {
    return {QLC_E_COMMUNICATION, during + ": " + strerror(saved), cause};
  }
  return {QLC_E_COMMUNICATION, "TLS failure " + during + (queue.empty() ? "" : ": " + queue),
          cause};
}

int TlsChannel::Repeat(const std::function<int()>& op, const Deadline& deadline,
                       const std::string& waiting, Failure* wait) {
  while (true) {
    // Clears the queue and errno before each attempt so that SslFailure sees only what this call
    // left behind.
    ERR_clear_error();
    errno = 0;
    int rc = op();
    if (rc == 1) return 1;
    int err = SSL_get_error(ssl_.get(), rc);
    // Only WANT_READ and WANT_WRITE lead to waiting; any other result goes back to the caller
    // unchanged.
    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) return rc;
    *wait = WaitReady(fd_.get(), err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline, waiting);
    if (*wait) return 0;
  }
}

Failure TlsChannel::Handshake() {
  ssl_.reset(SSL_new(ctx_.get()));
  // The BIO is created only after SSL_new succeeded, so one null check covers both.
  BIO* bio = ssl_ ? BIO_new(SocketMethod()) : nullptr;
  if (bio == nullptr) return {QLC_E_RESOURCES, "cannot create a TLS connection"};
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_.get())));
  // One BIO serves both directions; the SSL object owns it from here on.
  SSL_set_bio(ssl_.get(), bio, bio);
  // SNI carries names only, so an IP address is not sent.
  if (!IsIpAddress(config_.server.host)) {
    SSL_set_tlsext_host_name(ssl_.get(), config_.server.host.c_str());
  }
  SessionCache::Offer offer;
  if (sessions_ != nullptr) {
    sessionKey_ = SessionCache::KeyFor(config_);
    offer = sessions_->Take(sessionKey_);
    // A cached session that cannot be set is dropped, and the handshake goes ahead as a full one.
    if (offer.session && SSL_set_session(ssl_.get(), offer.session.get()) != 1) {
      ERR_clear_error();
      offer = {};
    }
  }
  Failure wait;
  int rc = Repeat([this] { return SSL_connect(ssl_.get()); }, Deadline(config_.timeoutSeconds),
                  "in the TLS handshake", &wait);
  if (rc == 1) {
    // A server that declines the offered session makes a full handshake,
    // which verified its certificate just now.
    resumed_ = offer.session && SSL_session_reused(ssl_.get()) == 1;
    // A resumed session inherits the time of the full handshake that verified it; without a cache
    // the time is 0.
    verifiedAtUs_ = resumed_ ? offer.verifiedAtUs : (sessions_ ? sessions_->NowUs() : 0);
    usable_ = true;
    return {};
  }
  if (wait) return wait;
  // A non-empty verifyError_ means VerifyChain rejected the server, which is reported as untrusted
  // in place of a generic TLS failure.
  if (!verifyError_.empty()) {
    ERR_clear_error();
    return {QLC_E_UNTRUSTED_SERVER, "the server's certificate is not trusted: " + verifyError_,
            verifyCode_ == X509_V_ERR_CERT_HAS_EXPIRED ? QLC_CAUSE_SERVER_CERT_EXPIRED
                                                       : QLC_CAUSE_SERVER_UNTRUSTED};
  }
  return SslFailure(rc, "in the TLS handshake");
}

// Loops until all bytes are written, advancing by what each SSL_write_ex reports; one deadline
// covers the whole send.
Failure TlsChannel::Send(std::span<const uint8_t> data) {
  Deadline deadline(config_.timeoutSeconds);
  while (!data.empty()) {
    size_t written = 0;
    Failure wait;
    int rc = Repeat([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written); },
                    deadline, "sending the request", &wait);
    if (wait) return Broken(wait);
    if (rc != 1) return Broken(SslFailure(rc, "while sending the request"));
    data = data.subspan(written);
  }
  return {};
}

Failure TlsChannel::ReadExact(uint8_t* out, size_t n, const Deadline& deadline, size_t done_before,
                              size_t total) {
  size_t got = 0;
  while (got < n) {
    size_t read = 0;
    Failure wait;
    int rc = Repeat([&] { return SSL_read_ex(ssl_.get(), out + got, n - got, &read); }, deadline,
                    "waiting for the response", &wait);
    if (wait) return Broken(wait);
    if (rc != 1) {
      // Counts bytes across header and body: a body of 120 bytes that stops after 50 reads "after
      // 58 of 128"; inside the header the total is not yet known.
      std::string during = "after " + std::to_string(done_before + got) + " of " +
                           (total ? std::to_string(total) : std::string("at least 8")) +
                           " response bytes";
      return Broken(SslFailure(rc, during));
    }
    got += read;
  }
  return {};
}

Failure TlsChannel::Receive(Groundwork::SecureBytes* message) {
  Deadline deadline(config_.timeoutSeconds);
  // Reads the 8-byte header first, then the body into the same buffer, so the message keeps its
  // header.
  message->assign(Ttlv::kHeaderSize, 0);
  if (Failure f = ReadExact(message->data(), Ttlv::kHeaderSize, deadline, 0, 0)) return f;
  uint32_t tag = 0, length = 0;
  Ttlv::Type type;
  if (!Ttlv::ReadHeader(*message, &tag, &type, &length) || type != Ttlv::Type::kStructure) {
    return Broken(
        {QLC_E_MALFORMED_RESPONSE, "invalid KMIP response: the message is not a TTLV structure"});
  }
  // Written as a subtraction so the check cannot overflow; the largest allowed length is 256 KiB
  // minus 8.
  if (length > Ttlv::kMaxMessageSize - Ttlv::kHeaderSize) {
    return Broken({QLC_E_MALFORMED_RESPONSE, "invalid KMIP response: announced length " +
                                                 std::to_string(length) + " exceeds the limit of " +
                                                 std::to_string(Ttlv::kMaxMessageSize)});
  }
  message->resize(Ttlv::kHeaderSize + length);
  return ReadExact(message->data() + Ttlv::kHeaderSize, length, deadline, Ttlv::kHeaderSize,
                   Ttlv::kHeaderSize + length);
}

// Clearing usable_ keeps Close from filing a session after a failed exchange.
Failure TlsChannel::Broken(Failure failure) {
  usable_ = false;
  return failure;
}

void TlsChannel::Close() {
  // Skipped when no socket is open, for example after a failed connect.
  if (ssl_ && fd_.get() >= 0) {
    // Best effort on a non-blocking socket: never waits for the peer.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
  // Only a channel whose handshake succeeded and whose exchanges did not fail gives its session to
  // the cache.
  if (ssl_ && usable_ && sessions_ != nullptr) {
    sessions_->Put(sessionKey_, SSL_get_session(ssl_.get()), verifiedAtUs_);
  }
  usable_ = false;
  // The SSL object is freed before the descriptor is replaced, so it never refers to a closed
  // socket; a second Close finds nothing to do.
  ssl_.reset();
  fd_ = UniqueFd();
}

}  // namespace Qlc
