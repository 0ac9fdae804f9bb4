#include "api/endpoint.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/metrics/series.h"
#include "platform/runtime/app.h"
#include "platform/util/log.h"
#include "platform/util/write_batch.h"

namespace Zyrd::ZyrApi {

namespace asio = boost::asio;
using asio::ip::tcp;

// Shared with the worker tasks, which may start late (a busy pool) or never
// (a pool that shuts down): a task that starts after Stop() does not touch
// its I/O context, and the destructor waits only for tasks that run one.
struct Endpoint::Workers {
  Workers() : workers(WorkerCount()) {
    // One more context, the last, for the listeners alone: a worker busy
    // with a call never delays the accepting of new connections.
    for (size_t i = 0; i <= workers; ++i) {
      // Each context is run by one thread only, which lets it skip the
      // hand-over of ready handlers between threads.
      contexts.push_back(std::make_unique<asio::io_context>(1));
      // A timer makes the context open its reactor's descriptors now rather
      // than with its first connection, so the daemon's count of open
      // descriptors does not creep up as the workers come into use.
      asio::steady_timer(*contexts.back());
      // Keeps the worker running while its context has nothing to do.
      guards.emplace_back(contexts.back()->get_executor());
    }
  }

  asio::io_context& AcceptContext() { return *contexts.back(); }

  // The context that serves the next connection: each worker's in turn.
  asio::any_io_executor NextConnectionExecutor() {
    const size_t i = next.fetch_add(1, std::memory_order_relaxed) % workers;
    return contexts[i]->get_executor();
  }

  void Run(size_t index) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return;
      ++running;
    }
    // The worker gathers the lines its calls write to the audit log and
    // standard error: each round of its event loop writes them out at once
    // (platform/util/write_batch.h).
    asio::io_context& context = *contexts[index];
    Groundwork::GatherWrites(
        [&context] { asio::post(context, [] { Groundwork::FlushWrites(); }); });
    // A handler that throws must not take the worker (or the process) with
    // it: the failure is logged and the loop goes on until Stop().
    for (;;) {
      try {
        contexts[index]->run();
        break;
      } catch (const std::exception& e) {
        Log_Level(2, "HTTP worker error: %s\n", e.what());
      } catch (...) {
        Log_Level(2, "HTTP worker error: unknown exception\n");
      }
    }
    Groundwork::StopGathering();
    {
      std::lock_guard<std::mutex> lock(mutex);
      --running;
    }
    idle.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    for (auto& context : contexts) context->stop();
  }

  const size_t workers;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::atomic<size_t> next{0};
  std::mutex mutex;
  std::condition_variable idle;
  bool stopped = false;
  int running = 0;
};

size_t Endpoint::WorkerCount() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min(cores, static_cast<size_t>(kWorkerCount));
}

Lumo::Transport::ServerConfig Endpoint::MakeServerConfig(uint32_t port,
                                                         std::shared_ptr<Lumo::Log::Logger> logger,
                                                         const State::HealthBoard* health) {
  Lumo::Transport::ServerConfig config;
  const auto tcpPort = static_cast<uint16_t>(port & 0xffff);
  config.listenOnAllInterfaces = false;
  config.loopbackHostOnly = true;
  config.endpoint4 = tcp::endpoint(asio::ip::address_v4::loopback(), tcpPort);
  config.endpoint6 = tcp::endpoint(asio::ip::address_v6::loopback(), tcpPort);
  config.logger = std::move(logger);
  config.readTimeout = std::chrono::minutes(20);
  config.requestTimeout = std::chrono::seconds(20);
  config.writeTimeout = std::chrono::minutes(30);
  config.httpBodySizeLimitInBytes = 2'500'000;
  config.protocolHandlerSpec.maxRequestSize = 2'500'000;
  config.maxConnections = ConnectionLimit();
  // The metrics hold counts and names, never a secret: scrapers need no token.
  config.getHandlers["/metrics"] = [] {
    return Lumo::Transport::GetResponse{std::string(Metrics::kContentType),
                                        Metrics::Global().registry.Write()};
  };
  // Health from the last status of each provider: no key server is asked.
  if (health != nullptr) {
    config.getHandlers["/healthz"] = [health] {
      const State::HealthMap map = health->Snapshot();
      const bool error = State::Overall(map) == State::ProviderHealth::kError;
      return Lumo::Transport::GetResponse{"application/json", State::HealthJson(map) + "\n",
                                          error ? 503 : 200, error ? "Service Unavailable" : "OK"};
    };
  }
  config.onResponse = [](int status) {
    Metrics::Global().httpRequests.With({Metrics::StatusLabel(status)}).Inc();
  };
  config.onConnections = [](size_t open) {
    Metrics::Global().httpOpenConnections.Set(static_cast<double>(open));
  };
  return config;
}

size_t Endpoint::ConnectionLimit() {
  // A connection holds one descriptor. Without a bound, connections that sit
  // idle would take the descriptors that key-server connections and the store
  // need, and a usual soft limit of 1024 is just short of the bound.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMaxConnections;
  const rlim_t wanted = std::min<rlim_t>(kMaxConnections + kReservedDescriptors, limit.rlim_max);
  if (limit.rlim_cur < wanted) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  const rlim_t usable = limit.rlim_cur > 2 * kReservedDescriptors
                            ? limit.rlim_cur - kReservedDescriptors
                            : limit.rlim_cur / 2;
  return static_cast<size_t>(std::min<rlim_t>(kMaxConnections, std::max<rlim_t>(usable, 1)));
}

Endpoint::Endpoint(uint32_t port, Lumo::Transport::HttpCallHandler handler,
                   std::shared_ptr<Lumo::Log::Logger> logger, const State::HealthBoard* health)
    : port_(port),
      workers_(std::make_shared<Workers>()),
      server_(workers_->AcceptContext(), MakeServerConfig(port, logger, health), std::move(handler),
              [workers = workers_.get()] { return workers->NextConnectionExecutor(); }),
      logger_(std::move(logger)) {}

Endpoint::~Endpoint() {
  Stop();
  {
    std::unique_lock<std::mutex> lock(workers_->mutex);
    workers_->idle.wait(lock, [this] { return workers_->running == 0; });
  }
  server_.Close();
  // The sessions still queued on the contexts go with the server's members;
  // the contexts themselves go with the last holder of the workers.
}

bool ListenersUsable(const boost::system::error_code& ipv4, const boost::system::error_code& ipv6) {
  namespace errc = boost::system::errc;
  if (ipv4) {
    Log_Level(2, "HTTP endpoint cannot listen on 127.0.0.1: %s\n", ipv4.message().c_str());
    return false;
  }
  if (!ipv6) return true;
  if (ipv6 == errc::address_family_not_supported || ipv6 == errc::address_not_available) {
    Log_Level(3, "HTTP endpoint serves IPv4 only: this host has no IPv6 loopback (%s)\n",
              ipv6.message().c_str());
    return true;
  }
  Log_Level(2, "HTTP endpoint cannot listen on ::1: %s\n", ipv6.message().c_str());
  return false;
}

bool Endpoint::Start() {
  const auto result = server_.Listen();
  if (!ListenersUsable(result.ipv4, result.ipv6)) return false;
  port_ = result.ipv4 ? server_.Endpoint6().port() : server_.Endpoint4().port();

  auto& pool = Strake::Service::GetApp()->GetThreadPool();
  // Each worker and the listeners' loop run for good: a pool smaller than
  // that would leave some of them waiting for ever.
  const size_t loops = workers_->contexts.size();
  const size_t before = pool.RaiseMaxThreads(loops);
  if (before < loops) {
    Log_Level(3, "Thread pool raised from %zu to %zu threads, one for each HTTP worker\n", before,
              loops);
  }
  for (size_t i = 0; i < loops; ++i) {
    pool.Enqueue([workers = workers_, i] { workers->Run(i); });
  }
  Log_Level(5, "HTTP endpoint listening on TCP port %d\n", static_cast<int>(port_));
  return true;
}

void Endpoint::Stop() { workers_->Stop(); }

std::function<void(std::function<void()>)> Endpoint::WorkerProbe() const {
  return [workers = workers_](std::function<void()> answered) {
    auto left = std::make_shared<std::atomic<size_t>>(workers->contexts.size());
    auto done = std::make_shared<std::function<void()>>(std::move(answered));
    for (auto& context : workers->contexts) {
      asio::post(*context, [left, done] {
        if (left->fetch_sub(1) == 1) (*done)();
      });
    }
  };
}

uint32_t HttpPortFromEnvironment() {
  const char* text = std::getenv("ZYRD_HTTP_PORT");
  if (text == nullptr) return Endpoint::kDefaultPort;
  uint32_t port = 0;
  const char* end = text + std::strlen(text);
  auto [next, ec] = std::from_chars(text, end, port);
  if (ec != std::errc() || next != end || next == text || port > 65535) {
    Log_Level(3, "Ignoring ZYRD_HTTP_PORT '%s': not a port number; using %u\n", text,
              Endpoint::kDefaultPort);
    return Endpoint::kDefaultPort;
  }
  return port;
}

}  // namespace Zyrd::ZyrApi
