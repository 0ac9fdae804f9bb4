#include "daemon/watchdog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fakes.h"

namespace {

using std::chrono::microseconds;

struct RecordingNotifier : Strake::System::ServiceNotifier {
  void Notify(std::string_view state) override { sent.emplace_back(state); }
  std::vector<std::string> sent;
};

// Workers that answer only when the test lets them: each probe's callback
// waits in `pending`.
struct Fixture {
  ZyrdTest::ManualScheduler scheduler;
  RecordingNotifier notifier;
  std::vector<std::function<void()>> pending;
  Zyrd::Watchdog watchdog{
      scheduler, notifier,
      [this](std::function<void()> answered) { pending.push_back(std::move(answered)); },
      microseconds(10'000'000)};

  void AnswerAll() {
    for (auto& answered : pending) answered();
    pending.clear();
  }
  size_t Notified() const { return notifier.sent.size(); }
};

TEST(Watchdog, NotifiesOnlyForRoundsTheWorkersAnswered) {
  Fixture f;
  f.watchdog.Start();
  EXPECT_EQ(f.notifier.sent, std::vector<std::string>{"WATCHDOG=1"});
  ASSERT_TRUE(f.scheduler.RunNext());  // first round handed out
  EXPECT_EQ(f.scheduler.LastDelay(), microseconds(10'000'000));

  // Answered within the period: one notification per tick.
  f.AnswerAll();
  f.scheduler.RunNext();
  EXPECT_EQ(f.Notified(), 2u);

  // Wedged workers: the tick sends nothing, and neither does the next one.
  f.scheduler.RunNext();
  f.scheduler.RunNext();
  EXPECT_EQ(f.Notified(), 2u);

  // The workers come back and run what they were handed: notifying resumes.
  f.AnswerAll();
  f.scheduler.RunNext();
  EXPECT_EQ(f.Notified(), 3u);

  // An older round answering late does not stand for the current one.
  f.scheduler.RunNext();
  f.pending.front()();
  f.scheduler.RunNext();
  EXPECT_EQ(f.Notified(), 3u);
}

TEST(Watchdog, PeriodLeavesRoomWithinTheManagersTimeout) {
  for (auto [timeout, period] : {std::pair{30'000'000, 10'000'000}, {3000, 1000}, {10, 1000}}) {
    EXPECT_EQ(Zyrd::Watchdog::PeriodFor(microseconds(timeout)), microseconds(period)) << timeout;
  }
}

}  // namespace
