#include "platform/util/subprocess.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

namespace Groundwork {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The whole environment of the program: where the system's tools are, and
// the C locale so that its messages do not depend on the host's settings.
const char* const kEnvironment[] = {
    "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C", nullptr};

// How long one wait for output lasts at most, so that a program that has
// exited while a process it started still holds the pipe is noticed.
constexpr milliseconds kOutputSlice{100};
// How often a program that closed its output is checked for having exited.
constexpr milliseconds kReapSlice{5};

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The file actions and attributes of one start, released on every path.
class SpawnSetup {
 public:
  SpawnSetup() {
    actionsInit_ = posix_spawn_file_actions_init(&actions_) == 0;
    attrInit_ = posix_spawnattr_init(&attr_) == 0;
  }
  ~SpawnSetup() {
    if (actionsInit_) posix_spawn_file_actions_destroy(&actions_);
    if (attrInit_) posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard input from /dev/null, standard output and error into
  // `outputFd`, nothing else open, "/" as working directory, default signal
  // handling with nothing blocked, a process group of its own. An error
  // number, or 0.
  int Prepare(int outputFd) {
    if (!actionsInit_ || !attrInit_) return ENOMEM;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    int rc = 0;
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outputFd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions_, outputFd, 2);
    if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    if (rc == 0) rc = posix_spawn_file_actions_addchdir_np(&actions_, "/");
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr_, &all);
    if (rc == 0) rc = posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) {
      rc = posix_spawnattr_setflags(
          &attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    }
    return rc;
  }

  const posix_spawn_file_actions_t* Actions() const { return &actions_; }
  const posix_spawnattr_t* Attributes() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
  bool actionsInit_ = false;
  bool attrInit_ = false;
};

// Reads what `fd` (non-blocking) holds now into `result`, up to `limit`
// bytes in all. False once the pipe is at its end or broken.
bool Drain(int fd, ProgramResult& result, size_t limit) {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN;
    if (n == 0) return false;
    const size_t room = limit - std::min(limit, result.output.size());
    const size_t take = std::min(room, static_cast<size_t>(n));
    result.output.append(chunk, take);
    if (take < static_cast<size_t>(n)) result.truncated = true;
  }
}

int WaitMilliseconds(Clock::time_point deadline, milliseconds cap) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, milliseconds(0), cap).count());
}

}  // namespace

std::string ProgramResult::Describe() const {
  switch (outcome) {
    case Outcome::kExited:
      return "exit status " + std::to_string(code);
    case Outcome::kSignalled: {
      const char* name = sigabbrev_np(code);
      return "killed by signal " + std::to_string(code) +
             (name != nullptr ? std::string(" (SIG") + name + ")" : "");
    }
    case Outcome::kTimedOut:
      return "timed out";
    case Outcome::kFailed:
      break;
  }
  return std::string("could not run: ") + strerror(code);
}

ProgramResult RunProgram(const std::vector<std::string>& argv, milliseconds timeout,
                         size_t outputLimit) {
  ProgramResult result;
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') {
    result.code = EINVAL;
    return result;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    result.code = errno;
    return result;
  }
  Descriptor readEnd(fds[0]);
  Descriptor writeEnd(fds[1]);

  SpawnSetup setup;
  if (int rc = setup.Prepare(writeEnd.Get()); rc != 0) {
    result.code = rc;
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const auto deadline = Clock::now() + timeout;
  pid_t pid = -1;
  if (int rc = posix_spawn(&pid, argv[0].c_str(), setup.Actions(), setup.Attributes(), args.data(),
                           const_cast<char* const*>(kEnvironment));
      rc != 0) {
    result.code = rc;
    return result;
  }
  writeEnd.Close();  // the pipe ends when the program's copies are closed
  const int flags = ::fcntl(readEnd.Get(), F_GETFL);
  if (flags >= 0) ::fcntl(readEnd.Get(), F_SETFL, flags | O_NONBLOCK);

  bool outputOpen = true;
  int status = 0;
  bool ended = false;
  for (;;) {
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid) {
      ended = true;
      break;
    }
    if (waited < 0 && errno != EINTR) {
      // Reaped elsewhere: how it ended cannot be known.
      result.code = errno;
      ::kill(-pid, SIGKILL);
      return result;
    }
    if (Clock::now() >= deadline) break;
    if (outputOpen) {
      pollfd p{readEnd.Get(), POLLIN, 0};
      if (::poll(&p, 1, WaitMilliseconds(deadline, kOutputSlice)) > 0) {
        outputOpen = Drain(readEnd.Get(), result, outputLimit);
      }
    } else {
      ::poll(nullptr, 0, WaitMilliseconds(deadline, kReapSlice));
    }
  }
  if (!ended) {
    ::kill(-pid, SIGKILL);  // the program and whatever it started
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.outcome = ProgramResult::Outcome::kTimedOut;
  } else if (WIFEXITED(status)) {
    result.outcome = ProgramResult::Outcome::kExited;
    result.code = WEXITSTATUS(status);
  } else {
    result.outcome = ProgramResult::Outcome::kSignalled;
    result.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  if (outputOpen) Drain(readEnd.Get(), result, outputLimit);
  return result;
}

}  // namespace Groundwork
