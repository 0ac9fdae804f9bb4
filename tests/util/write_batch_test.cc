#include "platform/util/write_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records each flush as "<count>:<lines>"; optionally gathers one more line
// for `echo` while it flushes, as a writer that logs a failed write does.
class Recorder : public Groundwork::BatchedWriter {
 public:
  void Flush(std::string_view lines, size_t count) override {
    flushes.push_back(std::to_string(count) + ":" + std::string(lines));
    if (echo != nullptr) Groundwork::GatherLine(*echo, "echo;");
  }
  std::vector<std::string> flushes;
  Recorder* echo = nullptr;
};

TEST(WriteBatchTest, GathersUntilFlushedAndSchedulesOneFlushPerBatch) {
  Recorder audit, log;
  EXPECT_FALSE(Groundwork::GatherLine(audit, "direct;"));  // not gathering

  int scheduled = 0;
  Groundwork::GatherWrites([&] { ++scheduled; });
  EXPECT_TRUE(Groundwork::GatheringWrites());
  EXPECT_TRUE(Groundwork::GatherLine(log, "l1;"));
  EXPECT_TRUE(Groundwork::GatherLine(audit, "a1;"));
  EXPECT_TRUE(Groundwork::GatherLine(log, "l2;"));
  EXPECT_EQ(scheduled, 1);
  EXPECT_TRUE(log.flushes.empty() && audit.flushes.empty());

  // A line gathered during a flush starts the next batch.
  audit.echo = &log;
  Groundwork::FlushWrites();
  EXPECT_EQ(log.flushes, (std::vector<std::string>{"2:l1;l2;"}));
  EXPECT_EQ(audit.flushes, (std::vector<std::string>{"1:a1;"}));
  EXPECT_EQ(scheduled, 2);
  audit.echo = nullptr;
  Groundwork::FlushWrites();
  Groundwork::FlushWrites();
  EXPECT_EQ(log.flushes, (std::vector<std::string>{"2:l1;l2;", "1:echo;"}));

  Groundwork::GatherLine(audit, "a2;");
  Groundwork::StopGathering();
  EXPECT_FALSE(Groundwork::GatheringWrites());
  EXPECT_EQ(audit.flushes, (std::vector<std::string>{"1:a1;", "1:a2;"}));
  EXPECT_EQ(log.flushes.size(), 2u);
}

}  // namespace
