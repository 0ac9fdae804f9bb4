/*
 * Opens TCP connections under one shared deadline. It resolves the host, taking numeric addresses
 * at once and names on a detached helper thread whose number is bounded. It then tries each
 * address with a non-blocking connect and waits for it with poll. Over a connected socket it can
 * ask an HTTP proxy for a CONNECT tunnel. Every wait goes through WaitReady, which turns the
 * Deadline's remaining time into poll timeouts. Failures carry a number, a message and an optional
 * cause, and CauseOf fills in a cause when none was set.
 */
#include "platform/kmip/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/kmip/qlkmipsimple.h"

namespace Qlc {

int Deadline::RemainingMs() const {
  // Rounded down to whole milliseconds; a deadline already passed gives 0, which WaitReady and
  // Resolve treat as expired rather than as a negative timeout.
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // The self-move guard keeps the descriptor from being closed and then taken back.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Failure WaitReady(int fd, short events, const Deadline& deadline, const std::string& during) {
  // Each pass recomputes the remaining time, so a poll interrupted by a signal (EINTR) retries
  // with a shorter timeout and never waits past the deadline.
  while (true) {
    pollfd p{fd, events, 0};
    int ms = deadline.RemainingMs();
    // With no time left poll is not called at all and the result is a timeout; any readiness,
    // error bits included, counts as ready and is left to the caller.
    int n = ms == 0 ? 0 : ::poll(&p, 1, ms);
    if (n > 0) return {};
    if (n == 0) return {QLC_E_TIMEOUT, "timed out " + during};
    if (errno != EINTR) return {QLC_E_COMMUNICATION, during + ": poll failed: " + strerror(errno)};
  }
}

namespace {

std::string HostPort(const Endpoint& e) {
  // Any colon marks an IPv6 literal, which gets brackets: host "::1", port 5696 gives
  // "[::1]:5696".
  bool v6 = e.host.find(':') != std::string::npos;
  return (v6 ? "[" + e.host + "]" : e.host) + ":" + std::to_string(e.port);
}

struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

using AddrInfoPtr = std::unique_ptr<addrinfo, AddrInfoFree>;

// Read once per lookup thread as it starts, so SetLookupFunction affects only later lookups.
std::atomic<LookupFunction> gLookup{&::getaddrinfo};
std::atomic<int> gPendingLookups{0};

// One lookup on a helper thread; whoever comes last (the lookup, or a caller
// that gave up waiting) frees what the other left.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  // Guarded by mutex; the shared_ptr keeps this alive for whichever of the caller and the thread
  // finishes last.
  bool finished = false;
  bool abandoned = false;
  int rc = 0;
  addrinfo* found = nullptr;
};

Failure Resolve(const Endpoint& to, const Deadline& deadline, AddrInfoPtr& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  const std::string port = std::to_string(to.port);
  addrinfo* found = nullptr;
  // A numeric address is parsed without any name service and without a thread.
  hints.ai_flags = AI_NUMERICHOST;
  if (::getaddrinfo(to.host.c_str(), port.c_str(), &hints, &found) == 0) {
    out.reset(found);
    return {};
  }
  hints.ai_flags = 0;
  // fetch_add returns the count before this lookup; at the limit the increment is undone. The
  // thread decrements the count when it ends, even after being abandoned.
  if (gPendingLookups.fetch_add(1) >= kMaxPendingLookups) {
    --gPendingLookups;
    return {QLC_E_COMMUNICATION, "cannot resolve '" + to.host + "': too many lookups pending",
            QLC_CAUSE_NAME_NOT_RESOLVED};
  }
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = to.host, port, hints, fn = gLookup.load()] {
    addrinfo* result = nullptr;
    const int rc = fn(host.c_str(), port.c_str(), &hints, &result);
    {
      std::lock_guard<std::mutex> lock(lookup->mutex);
      // The caller has given up and will never read the result, so the thread frees it here.
      if (lookup->abandoned) {
        if (rc == 0) freeaddrinfo(result);
      } else {
        lookup->rc = rc;
        lookup->found = rc == 0 ? result : nullptr;
        lookup->finished = true;
      }
    }
    lookup->done.notify_all();
    --gPendingLookups;
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate is checked under the lock, so if it is still false on return, abandoned is set
  // before the thread can record its result; the thread then sees the flag and frees the result
  // itself.
  if (!lookup->done.wait_for(lock, std::chrono::milliseconds(deadline.RemainingMs()),
                             [&] { return lookup->finished; })) {
    lookup->abandoned = true;
    return {QLC_E_TIMEOUT, "timed out resolving '" + to.host + "'", QLC_CAUSE_NAME_NOT_RESOLVED};
  }
  if (lookup->rc != 0) {
    return {QLC_E_COMMUNICATION, "cannot resolve '" + to.host + "': " + gai_strerror(lookup->rc),
            QLC_CAUSE_NAME_NOT_RESOLVED};
  }
  // Ownership of the address list passes to out; the Lookup no longer refers to it.
  out.reset(lookup->found);
  return {};
}

Failure ConnectFailure(const Endpoint& to, int err) {
  return {QLC_E_COMMUNICATION, "cannot connect to " + HostPort(to) + ": " + strerror(err),
          err == ECONNREFUSED ? QLC_CAUSE_CONNECTION_REFUSED : QLC_CAUSE_OTHER};
}

}  // namespace

int CauseOf(const Failure& failure) {
  if (failure.number == 0) return QLC_CAUSE_NONE;
  // An explicit cause wins; otherwise one is derived from the failure number.
  if (failure.cause != 0) return failure.cause;
  switch (failure.number) {
    case QLC_E_TIMEOUT:
      return QLC_CAUSE_TIMEOUT;
    case QLC_E_UNTRUSTED_SERVER:
      return QLC_CAUSE_SERVER_UNTRUSTED;
    default:
      return QLC_CAUSE_OTHER;
  }
}

// Null restores getaddrinfo.
void SetLookupFunction(LookupFunction lookup) { gLookup.store(lookup ? lookup : &::getaddrinfo); }

Failure ConnectTcp(const Endpoint& to, const Deadline& deadline, UniqueFd* out) {
  AddrInfoPtr list;
  // Addresses are tried in the resolver's order. A connect error moves on to the next address, but
  // a poll timeout returns at once because all addresses share the deadline.
  if (Failure f = Resolve(to, deadline, list)) return f;
  Failure last{QLC_E_COMMUNICATION, "no address for '" + to.host + "'"};
  for (addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
    UniqueFd fd(
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      last = {QLC_E_COMMUNICATION, std::string("cannot create a socket: ") + strerror(errno)};
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = ConnectFailure(to, errno);
        continue;
      }
      Failure wait = WaitReady(fd.get(), POLLOUT, deadline, "connecting to " + HostPort(to));
      if (wait) return wait;
      int err = 0;
      socklen_t len = sizeof err;
      // For a non-blocking connect, SO_ERROR holds its final result once the socket is writable.
      if (getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = ConnectFailure(to, err);
        continue;
      }
    }
    *out = std::move(fd);
    return {};
  }
  return last;
}

namespace {

Failure SendAll(int fd, std::string_view data, const Deadline& deadline,
                const std::string& during) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a closed peer give an error instead of raising SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (Failure f = WaitReady(fd, POLLOUT, deadline, during)) return f;
      continue;
    }
    return {QLC_E_COMMUNICATION, during + ": " + strerror(errno)};
  }
  return {};
}

}  // namespace

Failure ProxyConnect(int fd, const Endpoint& target, const Deadline& deadline) {
  std::string authority = HostPort(target);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  const std::string during = "talking to the proxy";
  if (Failure f = SendAll(fd, request, deadline, during)) return f;

  // One byte at a time, so that nothing of the tunnelled stream is consumed.
  constexpr size_t kMaxHead = 8192;
  std::string head;
  // The head ends at the first blank line; at most kMaxHead bytes are read looking for it.
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    if (head.size() == kMaxHead) return {QLC_E_COMMUNICATION, "the proxy's answer is too long"};
    char c;
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n == 1) {
      head.push_back(c);
      continue;
    }
    if (n == 0) return {QLC_E_COMMUNICATION, "the proxy closed the connection before answering"};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      if (Failure f = WaitReady(fd, POLLIN, deadline, during)) return f;
      continue;
    }
    return {QLC_E_COMMUNICATION, during + ": " + strerror(errno)};
  }
  // "HTTP/1.x NNN reason"
  std::string status_line = head.substr(0, head.find("\r\n"));
  int code = 0;
  // "HTTP/1.1 200" is exactly 12 characters, the shortest accepted. The sscanf call reads up to
  // three digits starting after "HTTP/1.x".
  if (status_line.size() < 12 || status_line.compare(0, 7, "HTTP/1.") != 0 ||
      std::sscanf(status_line.c_str() + 8, " %3d", &code) != 1) {
    return {QLC_E_COMMUNICATION, "the proxy did not answer with HTTP"};
  }
  if (code < 200 || code > 299) {
    std::string shown;
    // Only the first 80 characters of the status line go into the message, with non-printable
    // bytes replaced by '?'.
    for (char c : status_line.substr(0, 80)) shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    return {QLC_E_COMMUNICATION, "the proxy refused the tunnel to " + authority + ": " + shown};
  }
  return {};
}

}  // namespace Qlc
