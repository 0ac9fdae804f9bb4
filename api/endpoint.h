// The daemon's HTTP endpoint: an IPv4 listener on 127.0.0.1 and an IPv6
// listener on ::1, both on one port, feeding the HTTP transport, which hands
// every call to the API's HttpCallHandler. The endpoint also starts the I/O
// workers (WorkerCount(), five on a host with five cores or more), tasks of
// the runtime's thread pool, and one more task that runs the listeners. Each worker runs an I/O
// context of its own, and each accepted connection is served by one of them (in turn), from its
// first byte to its close: a call that needs nothing but the CPU is read, answered and written by
// one thread, with no hand-over between threads and no lock that another worker contends for. Work
// that may block for long (key servers) goes to a pool of its own and so never holds up the other
// connections of a worker.
//
// Stop() is thread-safe, idempotent and safe from the signal callback;
// everything else runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/http/server.h"
#include "platform/http/server_config.h"
#include "platform/lumo/log.h"
#include "platform/lumo/transport_call.h"
#include "state/health_board.h"

namespace Zyrd::ZyrApi {

class Endpoint {
 public:
  static constexpr uint32_t kDefaultPort = 7888;
  // At most this many I/O workers: one per core up to this bound
  // (WorkerCount()).
  static constexpr int kWorkerCount = 5;
  // At most this many HTTP connections are open at once, and this many
  // descriptors are kept for everything else (store, logs, key servers).
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kReservedDescriptors = 128;

  // The listener and limit settings for `port` (its low 16 bits): 127.0.0.1
  // and ::1, requests whose Host names a loopback address or localhost only
  // (others get 421), read timeout 20 minutes, 20 seconds for all of a request, write
  // timeout 30 minutes, bodies up to 2,500,000 bytes, and as many connections
  // as ConnectionLimit() allows. GET /metrics answers the daemon's metrics
  // (platform/metrics/series.h), which also count the responses and the open
  // connections. With `health`, GET /healthz answers HealthJson of it: 200,
  // or 503 while some provider is in ERROR.
  static Lumo::Transport::ServerConfig MakeServerConfig(uint32_t port,
                                                        std::shared_ptr<Lumo::Log::Logger> logger,
                                                        const State::HealthBoard* health = nullptr);

  // Raises the process's soft limit of open descriptors (no further than its
  // hard limit) to what kMaxConnections connections and kReservedDescriptors
  // need, and returns how many connections the limit then allows: at most
  // kMaxConnections, fewer when the hard limit is lower.
  static size_t ConnectionLimit();

  // Builds the server (which logs its configuration once). `handler` serves
  // every call; `logger` receives the transport's messages; `health`, when
  // given, is what /healthz shows and must outlive the endpoint.
  Endpoint(uint32_t port, Lumo::Transport::HttpCallHandler handler,
           std::shared_ptr<Lumo::Log::Logger> logger, const State::HealthBoard* health = nullptr);
  // Stops, waits until no worker runs its I/O context any more, and closes
  // the listeners.
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Opens both listeners (see ListenersUsable); false when they cannot
  // serve. Otherwise starts the workers, logs "HTTP endpoint listening on TCP
  // port %d" and returns true.
  bool Start();

  // Stops the I/O contexts; the workers' run loops return.
  void Stop();

  // How many I/O workers the endpoint runs: one per core, at most
  // kWorkerCount. A connection stays with its worker, so a worker more than
  // there are cores only gives the kernel a way to park a worker, and every
  // connection it serves, in the middle of a request.
  static size_t WorkerCount();

  // Hands a no-op to every I/O worker and to the listeners' loop, and calls
  // `answered` on the thread that runs the last of them once all ran. Never,
  // after Stop(). The returned function holds the loops, not the endpoint:
  // it may be called from any thread, also after the endpoint is gone.
  std::function<void(std::function<void()> answered)> WorkerProbe() const;

  // The port the listeners serve (resolved when 0 was asked for).
  uint32_t Port() const { return port_; }

 private:
  struct Workers;

  uint32_t port_;
  std::shared_ptr<Workers> workers_;
  Lumo::Transport::PicoHttp::Server server_;
  std::shared_ptr<Lumo::Log::Logger> logger_;
};

// Whether the daemon may serve after opening its listeners with these
// results. Both must open: a port another program holds on either loopback
// address would hand it the clients (and bearer tokens) that use that
// address. Only a host without IPv6 (the address family or ::1 not
// available) serves on IPv4 alone, with a warning. Logs why not (or the
// warning).
bool ListenersUsable(const boost::system::error_code& ipv4, const boost::system::error_code& ipv6);

// The port to serve: ZYRD_HTTP_PORT when set (tests only; 0 picks a free
// port), else 7888. A value that is not a port number is logged and ignored.
uint32_t HttpPortFromEnvironment();

}  // namespace Zyrd::ZyrApi
