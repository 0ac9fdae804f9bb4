// Numeric-level logging for the whole daemon.
//
// Levels: 0 one record per successful key operation, 1 most severe framework
// records, 2 errors, 3 warnings, 4 notices, 5 information, 6 verbose detail,
// 7 trivia. Smaller is more important. The threshold comes from the runtime
// configuration key "log/level"; levels 0 and 1 are written whenever logging
// is on at all.
//
// Every record is formatted completely and handed to the sink in one piece;
// the default sink emits it with a single write(2) to standard error, so lines
// of concurrent threads never interleave. All functions are thread-safe.
//
// A record is one line: whatever text it quotes (a caller's provider name, a
// stored value, a key server's message) is escaped as the record is made, so
// no text can end the line early and forge a record of its own, and a record
// is cut at kMaxLogRecord bytes. Text a caller chose goes in through LogText,
// which also bounds it and shows every byte of it, NUL included (a "%s" of
// its c_str() would stop at the first NUL).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <string>
#include <string_view>

// Writes one record at `level`. `fmt` is printf-style and ends in a line feed.
void Log_Level(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Log_LevelV(int level, const char* fmt, va_list args);

// Whether a record at `level` would be written.
bool Log_IsEnabled(int level);

namespace Groundwork {

inline constexpr int kLogOff = -1;  // threshold value that silences everything

// Receives formatted records. The text is the record as the caller formatted
// it (normally ending in a line feed); the sink adds any prefix.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(int level, std::string_view text) = 0;
};

// Sets the threshold: records with a level above it are dropped (0 and 1 pass
// whenever the threshold is not kLogOff).
void SetLogThreshold(int threshold);
int GetLogThreshold();

// Maps a "log/level" setting to a threshold: "none"/"off" -> kLogOff,
// "op" 0 (key operation records and the most severe only),
// "panic"/"crit"/"critical" 1, "error" 2, "warning" 3, "notice" 4, "info" 5,
// "verbose" 6, "trivia"/"debug" 7, or a decimal 0..7. Returns false (and
// leaves `threshold` alone) for anything else.
bool ParseLogLevel(std::string_view name, int* threshold);

// Replaces the sink; nullptr restores the standard-error sink. The sink must
// outlive its installation.
void SetLogSink(LogSink* sink);
bool HasCustomLogSink();

// Names the calling thread in log prefixes (default: its kernel thread id).
void SetLogThreadName(std::string name);

// `text` with every byte outside printable ASCII (control characters, DEL
// and bytes of 0x80 and above) written as "\xNN" and backslashes doubled,
// so the result is one line of plain text that still shows what was there.
std::string EscapeForLog(std::string_view text);

// How much of one caller-chosen text a log line or an audit record shows,
// and how long a whole record may grow.
inline constexpr size_t kMaxLogText = 256;
inline constexpr size_t kMaxLogRecord = 8192;

// Caller text for a log line or an audit record: EscapeForLog of its first
// `max` bytes, and, when it is longer, the marker "...(+N bytes)" after
// them. Records keep what it returns as it is.
std::string LogText(std::string_view text, size_t max = kMaxLogText);

// Formats one standard-error line: UTC time with milliseconds, "zyrd[pid]",
// the level name, the thread and the text (a line feed is added if missing).
// With journal priorities on, the line starts with "<N>", the syslog
// priority of the level (SyslogPriority), which the journal reads as the
// line's priority and strips.
std::string FormatLogLine(int level, std::string_view text);

// The syslog priority of a log level: level 1 is crit (2), 2 err (3),
// 3 warning (4), 4 notice (5), 0 (a key operation's record) and 5 info (6),
// 6 and 7 debug (7).
int SyslogPriority(int level);

// Whether standard-error lines start with their syslog priority. Off by
// default; start-up turns it on when standard error is the journal.
void SetJournalPriorities(bool on);

// Whether `journalStream`, the value of JOURNAL_STREAM ("DEVICE:INODE" in
// decimal, as the service manager sets it), names the file with device
// `device` and inode `inode`.
bool JournalStreamNames(std::string_view journalStream, uint64_t device, uint64_t inode);

// Whether standard error is the stream the service manager connected to the
// journal: JOURNAL_STREAM names the file that descriptor 2 refers to. A
// standard error that was redirected since (to a file, a pipe) is not.
bool StandardErrorIsJournal();

}  // namespace Groundwork
