#include "platform/util/log.h"

#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "platform/util/hostinfo.h"
#include "platform/util/write_batch.h"

namespace Groundwork {
namespace {

std::atomic<int> gThreshold{5};
std::atomic<LogSink*> gSink{nullptr};
std::atomic<bool> gJournalPriorities{false};
thread_local std::string tThreadName;

// The process id, read once (a system call per line adds up); a forked child
// reads its own.
std::atomic<pid_t> gPid{0};

pid_t CachedPid() {
  pid_t pid = gPid.load(std::memory_order_relaxed);
  if (pid == 0) {
    static const bool registered = [] {
      return pthread_atfork(nullptr, nullptr, [] { gPid.store(0); }) == 0;
    }();
    (void)registered;
    pid = getpid();
    gPid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

const char* LevelName(int level) {
  static const char* const kNames[] = {"op",     "crit", "error",   "warning",
                                       "notice", "info", "verbose", "trivia"};
  return level >= 0 && level < 8 ? kNames[level] : "?";
}

void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Standard error as a destination of gathered lines.
class StderrWriter final : public BatchedWriter {
 public:
  void Flush(std::string_view lines, size_t) override { WriteAll(STDERR_FILENO, lines); }
};

StderrWriter& Stderr() {
  static StderrWriter* writer = new StderrWriter();  // kept for the life of the process
  return *writer;
}

}  // namespace

void SetLogThreshold(int threshold) { gThreshold.store(threshold, std::memory_order_relaxed); }
int GetLogThreshold() { return gThreshold.load(std::memory_order_relaxed); }

bool ParseLogLevel(std::string_view name, int* threshold) {
  struct Entry {
    std::string_view name;
    int level;
  };
  static constexpr Entry kLevels[] = {
      {"none", kLogOff}, {"off", kLogOff}, {"op", 0},      {"panic", 1},  {"crit", 1},
      {"critical", 1},   {"error", 2},     {"warning", 3}, {"notice", 4}, {"info", 5},
      {"verbose", 6},    {"trivia", 7},    {"debug", 7},
  };
  for (const auto& e : kLevels) {
    if (e.name == name) {
      *threshold = e.level;
      return true;
    }
  }
  int value = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), value);
  if (ec != std::errc() || end != name.data() + name.size() || value < 0 || value > 7) {
    return false;
  }
  *threshold = value;
  return true;
}

void SetLogSink(LogSink* sink) { gSink.store(sink, std::memory_order_release); }
bool HasCustomLogSink() { return gSink.load(std::memory_order_acquire) != nullptr; }

void SetLogThreadName(std::string name) { tThreadName = std::move(name); }

namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Escapes `text` into `out`; with `keepEscapes`, the escapes already in it
// ("\\\\" and "\\xNN") are copied as they are.
void Escape(std::string_view text, bool keepEscapes, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      const std::string_view rest = text.substr(i + 1);
      if (keepEscapes && rest.size() >= 3 && rest[0] == 'x' && IsLowerHex(rest[1]) &&
          IsLowerHex(rest[2])) {
        out.append(text.substr(i, 4));
        i += 3;
      } else {
        out += "\\\\";
        if (keepEscapes && !rest.empty() && rest[0] == '\\') ++i;
      }
    } else if (byte < 0x20 || byte >= 0x7f) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

std::string EscapeForLog(std::string_view text) {
  std::string out;
  Escape(text, false, out);
  return out;
}

std::string LogText(std::string_view text, size_t max) {
  if (text.size() <= max) return EscapeForLog(text);
  return EscapeForLog(text.substr(0, max)) + "...(+" + std::to_string(text.size() - max) +
         " bytes)";
}

namespace {

// EscapeForLog for a whole record, except that the escapes already in it
// (as LogText writes them) are kept as they are, so text that went through
// LogText reads the same in the record.
std::string EscapeRecord(std::string_view text) {
  std::string out;
  Escape(text, true, out);
  return out;
}

}  // namespace

int SyslogPriority(int level) {
  // A key operation's record (level 0) is routine: info, not emergency.
  static constexpr int kPriorities[] = {6, 2, 3, 4, 5, 6, 7, 7};
  return level >= 0 && level < 8 ? kPriorities[level] : 7;
}

void SetJournalPriorities(bool on) { gJournalPriorities.store(on, std::memory_order_relaxed); }

bool JournalStreamNames(std::string_view journalStream, uint64_t device, uint64_t inode) {
  const size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  auto number = [](std::string_view text, uint64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  uint64_t dev = 0;
  uint64_t ino = 0;
  return number(journalStream.substr(0, colon), dev) &&
         number(journalStream.substr(colon + 1), ino) && dev == device && ino == inode;
}

bool StandardErrorIsJournal() {
  const char* value = std::getenv("JOURNAL_STREAM");
  struct stat st {};
  if (value == nullptr || fstat(STDERR_FILENO, &st) != 0) return false;
  return JournalStreamNames(value, static_cast<uint64_t>(st.st_dev),
                            static_cast<uint64_t>(st.st_ino));
}

namespace {

// The prefix of FormatLogLine up to the text, appended to `line`.
void AppendLinePrefix(int level, std::string& line) {
  if (gJournalPriorities.load(std::memory_order_relaxed)) {
    line.push_back('<');
    line.push_back(static_cast<char>('0' + SyslogPriority(level)));
    line.push_back('>');
  }
  line.append(FormatUtcMillis(Hostinfo_GetTimeOfDay())).append(" zyrd[");
  char digits[24];
  line.append(digits, std::to_chars(digits, digits + sizeof digits, CachedPid()).ptr);
  line.append("] ").append(LevelName(level)).append(" [");
  if (tThreadName.empty()) {
    line.append(
        digits,
        std::to_chars(digits, digits + sizeof digits, static_cast<long>(syscall(SYS_gettid))).ptr);
  } else {
    line.append(tThreadName);
  }
  line.append("] ");
}

}  // namespace

std::string FormatLogLine(int level, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 64);
  AppendLinePrefix(level, line);
  line.append(text);
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace Groundwork

bool Log_IsEnabled(int level) {
  int threshold = Groundwork::GetLogThreshold();
  if (threshold == Groundwork::kLogOff) return false;
  return level <= 1 || level <= threshold;
}

void Log_LevelV(int level, const char* fmt, va_list args) {
  if (!Log_IsEnabled(level)) return;
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return;
  std::string text;
  if (static_cast<size_t>(n) < sizeof small) {
    text.assign(small, static_cast<size_t>(n));
  } else {
    text.resize(static_cast<size_t>(n) + 1);
    vsnprintf(text.data(), text.size(), fmt, args);
    text.resize(static_cast<size_t>(n));
  }
  // One record, one line: the line feed that ends it stays, everything else
  // is escaped, and a record beyond the bound is cut.
  const bool lineEnd = !text.empty() && text.back() == '\n';
  if (lineEnd) text.pop_back();
  if (text.size() > Groundwork::kMaxLogRecord) {
    const size_t cut = text.size() - Groundwork::kMaxLogRecord;
    text.resize(Groundwork::kMaxLogRecord);
    text += "...(+" + std::to_string(cut) + " bytes)";
  }
  if (auto* sink = Groundwork::gSink.load(std::memory_order_acquire)) {
    text = Groundwork::EscapeRecord(text);
    if (lineEnd) text.push_back('\n');
    sink->Write(level, text);
    return;
  }
  // A thread that gathers its writes gathers this line too, except a level-1
  // record, which may come just before the process stops: that one goes out
  // at once, after what was gathered before it. The flush comes first, as
  // it may log itself (a failed audit write) and so reuse the buffer below.
  if (level == 1) Groundwork::FlushWrites();
  // The standard-error line is made in a buffer this thread keeps.
  thread_local std::string line;
  line.clear();
  Groundwork::AppendLinePrefix(level, line);
  Groundwork::Escape(text, true, line);
  line.push_back('\n');
  if (level == 1 || !Groundwork::GatherLine(Groundwork::Stderr(), line)) {
    Groundwork::WriteAll(STDERR_FILENO, line);
  }
}

void Log_Level(int level, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  Log_LevelV(level, fmt, args);
  va_end(args);
}
