// Running a helper program to completion, without a shell.
//
// The program gets exactly the argument vector given, a fixed minimal
// environment (PATH of the system directories, LC_ALL=C), standard input
// from /dev/null, standard output and standard error into one pipe that the
// caller reads, "/" as working directory, default signal dispositions and an
// empty signal mask, a process group of its own, and no other descriptor of
// this process: every descriptor above 2 is closed in the child before the
// program starts, so a descriptor another thread opened without O_CLOEXEC
// does not leak either. When the time-out passes, the whole process group is
// killed with SIGKILL. Thread-safe; the calling thread blocks until the
// program has ended and been reaped.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace Groundwork {

struct ProgramResult {
  enum class Outcome { kExited, kSignalled, kTimedOut, kFailed };

  Outcome outcome = Outcome::kFailed;
  // The exit status, the signal number, or the errno of the failure (to
  // start it, or to learn how it ended).
  int code = 0;
  // Standard output and standard error as they arrived, at most the limit
  // given; `truncated` when the program wrote more (the rest is read and
  // dropped, so the program never blocks on a full pipe).
  std::string output;
  bool truncated = false;

  bool Succeeded() const { return outcome == Outcome::kExited && code == 0; }
  // "exit status 3", "killed by signal 9 (SIGKILL)", "timed out after 30 s",
  // "could not run: <reason>".
  std::string Describe() const;
};

inline constexpr size_t kProgramOutputLimit = 4096;

// Runs `argv[0]`, which must be an absolute path (anything else is not
// run, with EINVAL), with `argv` as its arguments.
ProgramResult RunProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                         size_t outputLimit = kProgramOutputLimit);

}  // namespace Groundwork
