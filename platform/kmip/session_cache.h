// TLS sessions a client keeps so that its later connections to the same
// server resume them and skip the full handshake, where the server allows it.
//
// Sessions are filed under a key that names everything that decided whether
// the server was trusted and who the client was: the whole session
// description (the server's host and port, the proxy, the trusted or pinned
// certificates, the client certificate) but for the time-out, the KMIP
// version and the private key. A connection is offered only a session filed
// under its own key, so no connection resumes a session established under
// other verification settings (one that pinned the server's certificate,
// say, or presented another client certificate). Only connections whose
// handshake succeeded and that ended without a failure file their session.
//
// Lifetime: a session is offered for at most kMaxSessionAge after the full
// handshake that verified the server, however often it was resumed since,
// and never beyond the lifetime the session itself carries. Each session is
// offered to one connection at a time (taken out, and filed again when that
// connection ends), as TLS 1.3 asks of its tickets. At most kMaxEntries keys
// are kept; the entry that expires first makes room.
//
// Thread-safe. Sessions are kept serialised, in memory that is wiped when
// released: they hold the secret of their connection.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/kmip/ossl.h"
#include "platform/kmip/session_description.h"
#include "platform/util/hostinfo.h"
#include "platform/util/secure_buffer.h"

namespace Qlc {

class SessionCache {
 public:
  static constexpr std::chrono::seconds kMaxSessionAge{3600};
  static constexpr size_t kMaxEntries = 32;

  // `clock` must outlive the cache.
  explicit SessionCache(const Groundwork::Clock& clock = Groundwork::SystemClock());
  SessionCache(const SessionCache&) = delete;
  SessionCache& operator=(const SessionCache&) = delete;

  // The key under which connections made as `config` says file and find
  // their sessions (a digest).
  static std::string KeyFor(const SessionConfig& config);

  struct Offer {
    SslSessionPtr session;      // null when there is none to offer
    uint64_t verifiedAtUs = 0;  // when the full handshake behind it verified the server
  };
  // Takes out the session filed under `key`, if it has not expired.
  Offer Take(const std::string& key);

  // Files `session` (when it can be resumed) under `key`. `verifiedAtUs`:
  // when the full handshake behind it verified the server, on the clock's
  // monotonic time (NowUs() for a connection that made a full handshake).
  void Put(const std::string& key, SSL_SESSION* session, uint64_t verifiedAtUs);

  uint64_t NowUs() const { return clock_.MonotonicUs(); }
  size_t Size() const;

 private:
  struct Entry {
    Groundwork::SecureBytes serialised;
    uint64_t verifiedAtUs = 0;
    uint64_t expiresAtUs = 0;
  };

  const Groundwork::Clock& clock_;
  mutable std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace Qlc
