// A relay in front of a TLS server on 127.0.0.1 that reports every
// connection it accepts and how its handshake went, for bench/fleet.
//
//   handshake_relay PORT
//
// Prints "port N" once it listens on 127.0.0.1:N, then one line per relayed
// connection as soon as its handshake is known: the milliseconds since the
// epoch and "full", "resumed" or "unknown" (the connection ended first).
// Runs until SIGINT or SIGTERM.
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tests/support/loopback_server.h"

int main(int argc, char** argv) {
  const int target = argc == 2 ? std::atoi(argv[1]) : 0;
  if (target <= 0 || target > 65535) {
    std::fprintf(stderr, "usage: handshake_relay PORT\n");
    return 2;
  }
  // The relay's threads inherit the mask: only sigwait below sees these.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::mutex out;
  auto report = [&](ZyrdTest::Handshake kind) {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const char* name = kind == ZyrdTest::Handshake::kFull      ? "full"
                       : kind == ZyrdTest::Handshake::kResumed ? "resumed"
                                                               : "unknown";
    std::lock_guard<std::mutex> lock(out);
    std::printf("%lld %s\n", ms, name);
    std::fflush(stdout);
  };
  ZyrdTest::TcpRelay relay(ZyrdTest::TcpRelay::Mode::kForward, static_cast<uint16_t>(target),
                           report);
  {
    std::lock_guard<std::mutex> lock(out);
    std::printf("port %u\n", static_cast<unsigned>(relay.port()));
    std::fflush(stdout);
  }
  int signal = 0;
  sigwait(&stop, &signal);
  return 0;
}
