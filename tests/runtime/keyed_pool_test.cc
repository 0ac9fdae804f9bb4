#include "platform/runtime/keyed_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

namespace {

using Strake::Service::KeyedPool;

// Tasks of the "dead" keys block until released, as calls to key servers
// that never answer do. Together they ask for more threads than the pool
// shares out, yet each holds at most its key's share, and every other key
// still gets a thread at once.
TEST(KeyedPoolTest, BlockedKeysKeepWithinTheirShareAndNeverHoldUpOtherKeys) {
  constexpr size_t kThreads = 4, kPerKey = 2, kDeadKeys = 3;
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> deadDone{0};
  std::atomic<int> deadRunning[kDeadKeys] = {}, deadPeak[kDeadKeys] = {};
  auto track = [](std::atomic<int>& now, std::atomic<int>& most) {
    const int n = ++now;
    for (int m = most.load(); n > m && !most.compare_exchange_weak(m, n);) {
    }
  };
  {
    KeyedPool pool(kThreads, kPerKey, "test");
    for (size_t key = 0; key < kDeadKeys; ++key) {
      for (int i = 0; i < 10; ++i) {
        pool.Enqueue("dead" + std::to_string(key), [&, key] {
          track(deadRunning[key], deadPeak[key]);
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return released; });
          --deadRunning[key];
          ++deadDone;
        });
      }
    }
    for (int key = 0; key < 3; ++key) {
      std::promise<void> ran;
      for (int i = 0; i < 10; ++i) {
        pool.Enqueue("live" + std::to_string(key), [&, i] {
          if (i == 9) ran.set_value();
        });
      }
      ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
    EXPECT_EQ(deadDone.load(), 0);
    // The shared threads, plus one of their own for the keys left out.
    EXPECT_LE(pool.Threads(), kThreads + kDeadKeys);
    {
      std::lock_guard<std::mutex> lock(mutex);
      released = true;
    }
    cv.notify_all();
    for (int i = 0; i < 3000 && deadDone.load() < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(deadDone.load(), 30);
    // Threads beyond the shared ones end once idle.
    for (int i = 0; i < 3000 && pool.Threads() > kThreads; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_LE(pool.Threads(), kThreads);
  }
  for (const auto& peak : deadPeak) EXPECT_LE(peak.load(), static_cast<int>(kPerKey));
}

TEST(KeyedPoolTest, QueuedTasksAreDroppedAtDestructionAndReleaseWhatTheyHold) {
  auto held = std::make_shared<int>(0);
  std::promise<void> started, finish;
  auto finished = finish.get_future().share();
  std::thread releaser;
  {
    KeyedPool pool(1, 1, "test");
    pool.Enqueue("k", [&started, finished] {
      started.set_value();
      finished.wait();
    });
    pool.Enqueue("k", [held] { *held = 1; });
    started.get_future().wait();
    EXPECT_EQ(held.use_count(), 2);
    // The running task ends only once the pool is being destroyed.
    releaser = std::thread([&finish] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      finish.set_value();
    });
  }
  releaser.join();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
}

}  // namespace
