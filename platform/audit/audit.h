// Host audit records: one JSON object per line in var/log/zyrd/audit.log
// (under the root), written with a single write(2) per record so records of
// concurrent calls never interleave:
//   {"time":"2024-05-01T12:00:00.123Z","eventId":"api.call","subject":"root",
//    "object":"com.tarsel.orna.kms.status:get","success":true,"opId":"op-7"}
// The other attributes follow the five fixed members in the order given.
//
// All functions are thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct TslAudit_Attr {
  const char* name;
  const char* value;
};

// Writes one record. `attrs` is a list closed by an entry whose name is null
// or empty. Returns false when the record could not be written (the failure
// is logged).
bool TslAudit_LogList(const char* eventId, const char* subject, const char* object, bool success,
                      const TslAudit_Attr* attrs);

namespace Tsl::Audit {

// Where records go. The default sink appends to the audit log file, which is
// created (0600, its directory 0700) when the first record is written, and
// created again when log rotation moved it away (see ReopenAuditLog).
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  // `line` is one complete record ending in a line feed.
  virtual bool Write(std::string_view line) = 0;
};

// Opens the audit log file again, for log rotation: records that writers
// had begun before go to the file open until then, later ones to the file the
// path names now (created when missing). The file sink also notices by
// itself, within a second, that the path names another file or none. Does
// nothing while another sink is installed.
void ReopenAuditLog();

// Replaces the sink; nullptr restores the file sink. The sink must outlive
// its installation.
void SetAuditSink(AuditSink* sink);

// The record line TslAudit_LogList writes, with `timeUs` (microseconds since
// the Unix epoch) as its time.
std::string FormatRecord(int64_t timeUs, const char* eventId, const char* subject,
                         const char* object, bool success, const TslAudit_Attr* attrs);

// One attribute after the fixed members.
struct Member {
  std::string_view name;
  std::string_view value;
};

// Appends the same line to `out`, which callers keep and reuse, so that a
// record costs no allocation once the buffer has grown. Values are written
// as JSON strings as they are: callers escape caller text first (LogText).
// An attribute named like a fixed member or an attribute before it is left
// out.
void AppendRecord(std::string& out, int64_t timeUs, std::string_view eventId,
                  std::string_view subject, std::string_view object, bool success,
                  std::span<const Member> others);

// Hands one complete record line to the installed sink (the audit log file
// by default) and counts a failure in the metrics. Returns false when it
// could not be written. On a thread that gathers its writes
// (platform/util/write_batch.h), a record for the file sink joins the
// thread's batch and true is returned: the thread flushes before the answer
// of the call leaves.
bool WriteRecordLine(std::string_view line);

}  // namespace Tsl::Audit
