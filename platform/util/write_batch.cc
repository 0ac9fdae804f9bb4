#include "platform/util/write_batch.h"

#include <vector>

namespace Groundwork {
namespace {

struct Pending {
  BatchedWriter* writer;
  std::string lines;
  size_t count = 0;
};

struct Batch {
  bool gathering = false;
  bool empty = true;
  std::function<void()> scheduleFlush;
  // A few writers at most: found by a look along the list. Entries stay
  // (their buffers keep their room) while the thread gathers.
  std::vector<Pending> pending;
};

thread_local Batch tBatch;

}  // namespace

void GatherWrites(std::function<void()> scheduleFlush) {
  tBatch.scheduleFlush = std::move(scheduleFlush);
  tBatch.gathering = true;
}

void StopGathering() {
  FlushWrites();
  tBatch.gathering = false;
  tBatch.scheduleFlush = nullptr;
  tBatch.pending.clear();
  tBatch.pending.shrink_to_fit();
}

bool GatheringWrites() { return tBatch.gathering; }

bool GatherLine(BatchedWriter& writer, std::string_view line) {
  if (!tBatch.gathering) return false;
  Pending* entry = nullptr;
  for (auto& p : tBatch.pending) {
    if (p.writer == &writer) entry = &p;
  }
  if (entry == nullptr) entry = &tBatch.pending.emplace_back(Pending{&writer, {}, 0});
  entry->lines.append(line);
  ++entry->count;
  if (tBatch.empty) {
    tBatch.empty = false;
    if (tBatch.scheduleFlush) tBatch.scheduleFlush();
  }
  return true;
}

void FlushWrites() {
  if (tBatch.empty) return;
  // Marked empty first: a line a writer logs while it flushes (a failed
  // write) starts a batch of its own instead of joining this one. Entries
  // are reached by index: such a line may add one.
  tBatch.empty = true;
  for (size_t i = 0; i < tBatch.pending.size(); ++i) {
    if (tBatch.pending[i].count == 0) continue;
    std::string lines = std::move(tBatch.pending[i].lines);
    const size_t count = tBatch.pending[i].count;
    tBatch.pending[i].lines.clear();
    tBatch.pending[i].count = 0;
    tBatch.pending[i].writer->Flush(lines, count);
    // The buffer keeps its room for the next batch unless one began meanwhile.
    if (tBatch.pending[i].count == 0) {
      lines.clear();
      tBatch.pending[i].lines = std::move(lines);
    }
  }
}

}  // namespace Groundwork
