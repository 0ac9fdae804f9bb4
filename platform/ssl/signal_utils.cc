#include "platform/ssl/signal_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/util/log.h"

namespace Kestrel::Common::SignalUtils {
namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT};

std::mutex gMutex;
bool gInstalled = false;
bool gHangupInstalled = false;
int gPipe[2] = {-1, -1};
std::atomic<int> gWriteFd{-1};
std::atomic<bool> gStopPending{false};
std::atomic<bool> gHangupPending{false};

void OnSignal(int sig) {
  int saved = errno;
  (sig == SIGHUP ? gHangupPending : gStopPending).store(true);
  int fd = gWriteFd.load(std::memory_order_relaxed);
  if (fd >= 0) {
    // The write end does not block: when the pipe is full, the watcher has
    // wake-ups pending anyway and finds the flag set.
    char byte = 1;
    ssize_t ignored = ::write(fd, &byte, 1);
    (void)ignored;
  }
  errno = saved;
}

void Watch(int readFd, std::function<void()> callback, std::function<void()> onHangup) {
  Groundwork::SetLogThreadName("signals");
  char byte;
  for (;;) {
    ssize_t n = ::read(readFd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;  // pipe closed: uninstalled without a signal
    if (gStopPending.exchange(false)) break;
    if (gHangupPending.exchange(false) && onHangup) onHangup();
  }
  callback();
}

void Restore(const std::vector<int>& signals) {
  for (int s : signals) signal(s, SIG_DFL);
}

}  // namespace

bool SignalsInit(std::function<void()> callback, std::function<void()> onHangup) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gInstalled || !callback) return false;
  if (::pipe2(gPipe, O_CLOEXEC) != 0) return false;
  auto fail = [](const std::vector<int>& installed) {
    Restore(installed);
    gWriteFd.store(-1);
    ::close(gPipe[0]);
    ::close(gPipe[1]);
    return false;
  };
  if (::fcntl(gPipe[1], F_SETFL, O_NONBLOCK) != 0) return fail({});
  gStopPending.store(false);
  gHangupPending.store(false);
  gWriteFd.store(gPipe[1]);

  std::vector<int> signals(std::begin(kStopSignals), std::end(kStopSignals));
  if (onHangup) signals.push_back(SIGHUP);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : signals) {
    if (sigaction(sig, &sa, nullptr) != 0) return fail(signals);
  }
  bool hangup = static_cast<bool>(onHangup);
  try {
    std::thread(Watch, gPipe[0], std::move(callback), std::move(onHangup)).detach();
  } catch (const std::system_error&) {
    return fail(signals);
  }
  gInstalled = true;
  gHangupInstalled = hangup;
  return true;
}

void SignalsExit() {
  std::lock_guard<std::mutex> lock(gMutex);
  if (!gInstalled) return;
  Restore({std::begin(kStopSignals), std::end(kStopSignals)});
  if (gHangupInstalled) signal(SIGHUP, SIG_IGN);
  // The watcher keeps its read end; the process is about to leave, and
  // closing the pipe under a running callback would gain nothing.
  gInstalled = false;
  gHangupInstalled = false;
}

}  // namespace Kestrel::Common::SignalUtils
