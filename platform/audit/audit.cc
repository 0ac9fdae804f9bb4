#include "platform/audit/audit.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <memory>
#include <mutex>

#include "platform/metrics/series.h"
#include "platform/util/files.h"
#include "platform/util/hostinfo.h"
#include "platform/util/log.h"
#include "platform/util/paths.h"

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
class FileSink final : public AuditSink {
 public:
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

std::string FormatRecord(int64_t timeUs, const char* eventId, const char* subject,
                         const char* object, bool success, const TslAudit_Attr* attrs) {
  boost::json::object record;
  record["time"] = Groundwork::FormatUtcMillis(timeUs);
  record["eventId"] = eventId != nullptr ? eventId : "";
  record["subject"] = subject != nullptr ? subject : "";
  record["object"] = object != nullptr ? object : "";
  record["success"] = success;
  for (const TslAudit_Attr* a = attrs; a != nullptr && a->name != nullptr && a->name[0] != '\0';
       ++a) {
    // The fixed members keep their meaning whatever an attribute is called.
    if (record.contains(a->name)) continue;
    record[a->name] = a->value != nullptr ? a->value : "";
  }
  std::string line = boost::json::serialize(record);
  line += '\n';
  return line;
}

}  // namespace Tsl::Audit

bool TslAudit_LogList(const char* eventId, const char* subject, const char* object, bool success,
                      const TslAudit_Attr* attrs) {
  std::string line =
      Tsl::Audit::FormatRecord(Hostinfo_GetTimeOfDay(), eventId, subject, object, success, attrs);
  Tsl::Audit::AuditSink* sink = Tsl::Audit::gSink.load();
  const bool written = sink != nullptr ? sink->Write(line) : Tsl::Audit::DefaultSink().Write(line);
  if (!written) Zyrd::Metrics::Global().auditWriteFailures.Inc();
  return written;
}
