/*
 * Keeps serialised TLS sessions in a map keyed by a digest of the session settings, guarded by one
 * mutex. Connect code computes KeyFor from its configuration, asks Take for a session to resume,
 * and later files the connection's session back with Put. Take always removes the entry, so each
 * session is lent to one connection at a time. Put computes an expiry bounded by both
 * kMaxSessionAge after verification and the session's own lifetime, and evicts the
 * earliest-expiring entry when the map is full.
 */
#include "platform/kmip/session_cache.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

namespace Qlc {

SessionCache::SessionCache(const Groundwork::Clock& clock) : clock_(clock) {}

std::string SessionCache::KeyFor(const SessionConfig& config) {
  // The description itself, so that every setting it carries now or later
  // tells sessions apart, but for what has no say in whom the handshake
  // trusts or presents. The client certificate stands for its key.
  SessionConfig settings = config;
  // These fields are zeroed so they do not change the key; sessions that differ only in time-out,
  // version or private key share one entry.
  settings.versionMajor = settings.versionMinor = 0;
  settings.timeoutSeconds = 0;
  settings.clientPrivateKey.clear();
  const Groundwork::SecureString description = FormatSessionDescription(settings);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const int digested =
      EVP_Digest(description.data(), description.size(), digest, &length, EVP_sha256(), nullptr);
  // A failed digest yields an empty key, which Put refuses, so no session is filed under it.
  if (digested != 1) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

SessionCache::Offer SessionCache::Take(const std::string& key) {
  Entry entry;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return {};
    // The entry leaves the map even when it has expired or fails to parse, so stale entries are
    // dropped on their first look-up.
    entry = std::move(it->second);
    entries_.erase(it);
  }
  if (clock_.MonotonicUs() >= entry.expiresAtUs) return {};
  const unsigned char* in = entry.serialised.data();
  // Deserialisation runs after the lock is released.
  SslSessionPtr session(d2i_SSL_SESSION(nullptr, &in, static_cast<long>(entry.serialised.size())));
  if (!session) {
    ERR_clear_error();
    return {};
  }
  return {std::move(session), entry.verifiedAtUs};
}

void SessionCache::Put(const std::string& key, SSL_SESSION* session, uint64_t verifiedAtUs) {
  if (key.empty() || session == nullptr || SSL_SESSION_is_resumable(session) != 1) return;
  const uint64_t now = clock_.MonotonicUs();
  // What is left of the lifetime the session carries (its start and length
  // are wall-clock seconds).
  const int64_t leftSeconds = static_cast<int64_t>(SSL_SESSION_get_time(session)) +
                              static_cast<int64_t>(SSL_SESSION_get_timeout(session)) -
                              clock_.RealtimeUs() / 1000000;
  // For example, session time 1000, timeout 7200 and a real-time clock at 2000 leave 6200 seconds.
  // The expiry is then the earlier of verifiedAtUs plus one hour and now plus 6200 seconds.
  if (leftSeconds <= 0) return;
  const uint64_t maxAgeUs = std::chrono::microseconds(kMaxSessionAge).count();
  const uint64_t expires =
      std::min(verifiedAtUs + maxAgeUs, now + static_cast<uint64_t>(leftSeconds) * 1000000);
  if (expires <= now) return;

  Entry entry;
  entry.verifiedAtUs = verifiedAtUs;
  entry.expiresAtUs = expires;
  // The first call only measures the size; the second writes into the buffer and must produce the
  // same number of bytes.
  const int size = i2d_SSL_SESSION(session, nullptr);
  if (size <= 0) {
    ERR_clear_error();
    return;
  }
  entry.serialised.resize(static_cast<size_t>(size));
  unsigned char* out = entry.serialised.data();
  if (i2d_SSL_SESSION(session, &out) != size) {
    ERR_clear_error();
    return;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing an existing key never evicts. Only a new key arriving at a full map removes the
  // entry with the earliest expiresAtUs.
  if (entries_.size() >= kMaxEntries && entries_.count(key) == 0) {
    auto first = std::min_element(entries_.begin(), entries_.end(), [](auto& a, auto& b) {
      return a.second.expiresAtUs < b.second.expiresAtUs;
    });
    entries_.erase(first);
  }
  entries_[key] = std::move(entry);
}

size_t SessionCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

}  // namespace Qlc
