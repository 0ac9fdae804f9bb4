// Group commit of the lines a thread appends to files. While a thread gathers
// (between GatherWrites() and StopGathering()), the writers that take part
// (the audit log and the standard-error log) hand their lines to the thread's
// batch instead of writing them; FlushWrites() then writes each writer's
// lines out with one write(2). The HTTP workers gather: the records of every
// call a worker serves in one round of its event loop go out in one write,
// and the worker flushes before any response leaves, so a call is on record
// before its caller has the answer.
//
// Everything here acts on the calling thread's batch only and needs no lock;
// a writer's Flush is called on the thread that gathered, and must not write
// through this batch again.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace Groundwork {

// A destination whose lines can be gathered.
class BatchedWriter {
 public:
  virtual ~BatchedWriter() = default;
  // Writes `lines` (whole lines, one after the other) out at once.
  // `count` is how many lines they are.
  virtual void Flush(std::string_view lines, size_t count) = 0;
};

// Starts gathering on the calling thread. `scheduleFlush` is called when a
// line enters an empty batch and must arrange for FlushWrites() to run on
// this thread soon (the HTTP workers post it to their event loop), so that
// no line waits for long. StopGathering flushes and stops.
void GatherWrites(std::function<void()> scheduleFlush);
void StopGathering();

// Whether the calling thread gathers.
bool GatheringWrites();

// Adds one line for `writer` to the calling thread's batch; false (nothing
// added) when the thread does not gather. The writer must stay alive until
// the thread flushes.
bool GatherLine(BatchedWriter& writer, std::string_view line);

// Writes out everything the calling thread gathered, writer by writer in
// the order each first gathered a line. Does nothing when there is nothing.
void FlushWrites();

}  // namespace Groundwork
