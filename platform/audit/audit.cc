#include "platform/audit/audit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/metrics/series.h"
#include "platform/util/files.h"
#include "platform/util/hostinfo.h"
#include "platform/util/log.h"
#include "platform/util/paths.h"
#include "platform/util/write_batch.h"

namespace Tsl::Audit {
namespace {

constexpr const char* kAuditLogPath = "/var/log/zyrd/audit.log";

// How often a writer looks whether the audit log's path still names the file
// the sink has open.
constexpr int64_t kCheckIntervalMs = 1000;

int64_t CoarseMonotonicMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// One open audit log. The descriptor is closed when the last holder lets go,
// so a writer that took it before a reopen finishes its write into the file
// it took, and no write ever reaches a closed or reused descriptor.
struct OpenFile {
  OpenFile(int fd, const struct stat& st) : fd(fd), dev(st.st_dev), ino(st.st_ino) {}
  ~OpenFile() { ::close(fd); }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;

  const int fd;
  const dev_t dev;
  const ino_t ino;
};

// Appends to the audit log. The file is opened on first use and kept open.
// It is opened again when Reopen() asks (SIGHUP), and when a writer finds,
// at most once per kCheckIntervalMs, that the path no longer names the open
// file (moved away or deleted by log rotation). A failed open is retried with
// the next record (or, while an older file is still open, at the next check)
// and logged once per run of failures.
class FileSink final : public AuditSink, public Groundwork::BatchedWriter {
 public:
  // Gathered records: one write for all of them, each failed one counted.
  void Flush(std::string_view lines, size_t count) override {
    if (!Write(lines)) Zyrd::Metrics::Global().auditWriteFailures.Inc(count);
  }

  bool Write(std::string_view line) override {
    std::shared_ptr<const OpenFile> file = Current();
    if (file == nullptr) return false;
    ssize_t n = ::write(file->fd, line.data(), line.size());
    if (n != static_cast<ssize_t>(line.size())) {
      Log_Level(2, "Failed to write audit record: %s\n", n < 0 ? strerror(errno) : "short write");
      return false;
    }
    return true;
  }

  void Reopen() { Refresh(true); }

 private:
  std::shared_ptr<const OpenFile> Current() {
    if (nextCheckMs_.load(std::memory_order_relaxed) <= CoarseMonotonicMs()) Refresh(false);
    std::lock_guard<std::mutex> lock(fileMutex_);
    return file_;
  }

  // Opens the path again when `force`, when nothing is open, or when the path
  // names another file than the open one (or none). Only the swap of the
  // shared pointer excludes writers; the old descriptor closes with its last
  // writer.
  void Refresh(bool force) {
    std::lock_guard<std::mutex> refresh(refreshMutex_);
    int64_t now = CoarseMonotonicMs();
    if (!force && nextCheckMs_.load(std::memory_order_relaxed) > now) return;  // another did it
    std::shared_ptr<const OpenFile> current;
    {
      std::lock_guard<std::mutex> lock(fileMutex_);
      current = file_;
    }
    std::string path = Groundwork::RootPath(kAuditLogPath);
    if (!force && current != nullptr) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == current->dev &&
          st.st_ino == current->ino) {
        nextCheckMs_.store(now + kCheckIntervalMs, std::memory_order_relaxed);
        return;
      }
    }
    std::shared_ptr<const OpenFile> opened = Open(path);
    // Without any file, the next record tries again; otherwise the next check.
    if (opened != nullptr || current != nullptr) {
      nextCheckMs_.store(now + kCheckIntervalMs, std::memory_order_relaxed);
    }
    if (opened == nullptr) return;  // records keep going to the old file, if any
    std::lock_guard<std::mutex> lock(fileMutex_);
    file_ = std::move(opened);
  }

  std::shared_ptr<const OpenFile> Open(const std::string& path) {
    std::string dir = path.substr(0, path.rfind('/'));
    Groundwork::MakeDirectories(dir, 0700);
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st;
    if (fd >= 0 && ::fstat(fd, &st) != 0) {
      int saved = errno;
      ::close(fd);
      fd = -1;
      errno = saved;
    }
    if (fd < 0) {
      if (!failing_) {
        Log_Level(2, "Cannot open audit log %s: %s\n", Groundwork::EscapeForLog(path).c_str(),
                  strerror(errno));
      }
      failing_ = true;
      return nullptr;
    }
    failing_ = false;
    return std::make_shared<const OpenFile>(fd, st);
  }

  std::mutex refreshMutex_;  // one refresh at a time; guards failing_
  std::mutex fileMutex_;     // guards file_; held only to copy or swap it
  std::shared_ptr<const OpenFile> file_;
  std::atomic<int64_t> nextCheckMs_{0};
  bool failing_ = false;
};

FileSink& DefaultSink() {
  static FileSink* sink = new FileSink();  // kept for the life of the process
  return *sink;
}

std::atomic<AuditSink*> gSink{nullptr};

}  // namespace

void SetAuditSink(AuditSink* sink) { gSink.store(sink); }

void ReopenAuditLog() {
  if (gSink.load() == nullptr) DefaultSink().Reopen();
}

namespace {

constexpr std::string_view kFixedMembers[] = {"time", "eventId", "subject", "object", "success"};

// Appends `text` as the inside of a JSON string. Bytes of 0x80 and above go
// through as they are, as the JSON serializer wrote them before.
void AppendJsonText(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t plain = 0;  // start of the run of bytes that need no escape
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    out += '\\';
    switch (c) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      case '\t':
        out += 't';
        break;
      case '\b':
        out += 'b';
        break;
      case '\f':
        out += 'f';
        break;
      default:
        out += "u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
}

void AppendMember(std::string& out, std::string_view name, std::string_view value) {
  out += ",\"";
  AppendJsonText(out, name);
  out += "\":\"";
  AppendJsonText(out, value);
  out += '"';
}

// Whether an attribute may not be written: it would repeat a fixed member or
// an attribute before it.
bool Shadowed(std::span<const Member> others, size_t index) {
  const std::string_view name = others[index].name;
  for (std::string_view fixed : kFixedMembers) {
    if (name == fixed) return true;
  }
  for (size_t i = 0; i < index; ++i) {
    if (name == others[i].name) return true;
  }
  return false;
}

// The attributes of a list closed by an entry without a name.
std::vector<Member> Members(const TslAudit_Attr* attrs) {
  std::vector<Member> members;
  for (const TslAudit_Attr* a = attrs; a != nullptr && a->name != nullptr && a->name[0] != '\0';
       ++a) {
    members.push_back({a->name, a->value != nullptr ? a->value : ""});
  }
  return members;
}

}  // namespace

void AppendRecord(std::string& out, int64_t timeUs, std::string_view eventId,
                  std::string_view subject, std::string_view object, bool success,
                  std::span<const Member> others) {
  out += "{\"time\":\"";
  out += Groundwork::FormatUtcMillis(timeUs);
  out += '"';
  AppendMember(out, "eventId", eventId);
  AppendMember(out, "subject", subject);
  AppendMember(out, "object", object);
  out += success ? ",\"success\":true" : ",\"success\":false";
  for (size_t i = 0; i < others.size(); ++i) {
    // The fixed members keep their meaning whatever an attribute is called.
    if (!Shadowed(others, i)) AppendMember(out, others[i].name, others[i].value);
  }
  out += "}\n";
}

std::string FormatRecord(int64_t timeUs, const char* eventId, const char* subject,
                         const char* object, bool success, const TslAudit_Attr* attrs) {
  std::string line;
  AppendRecord(line, timeUs, eventId != nullptr ? eventId : "", subject != nullptr ? subject : "",
               object != nullptr ? object : "", success, Members(attrs));
  return line;
}

bool WriteRecordLine(std::string_view line) {
  AuditSink* sink = gSink.load();
  if (sink == nullptr && Groundwork::GatherLine(DefaultSink(), line)) return true;
  const bool written = sink != nullptr ? sink->Write(line) : DefaultSink().Write(line);
  if (!written) Zyrd::Metrics::Global().auditWriteFailures.Inc();
  return written;
}

}  // namespace Tsl::Audit

bool TslAudit_LogList(const char* eventId, const char* subject, const char* object, bool success,
                      const TslAudit_Attr* attrs) {
  return Tsl::Audit::WriteRecordLine(
      Tsl::Audit::FormatRecord(Hostinfo_GetTimeOfDay(), eventId, subject, object, success, attrs));
}
