// A bounded pool of threads for blocking work that belongs to a key (the key
// servers of one provider, say). At most `maxThreads` tasks run at once in
// all, and at most `perKey` of one key, so work for a key whose servers never
// answer cannot take every thread: its further tasks wait in its own queue
// while other keys' tasks run. Keys take turns when several have work.
// Threads start on demand and stay. Enqueue is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Strake::Service {

class KeyedPool {
 public:
  KeyedPool(size_t maxThreads, size_t perKey, std::string threadNamePrefix);
  ~KeyedPool();  // waits for running tasks to return; queued ones are dropped
  KeyedPool(const KeyedPool&) = delete;
  KeyedPool& operator=(const KeyedPool&) = delete;

  void Enqueue(const std::string& key, std::function<void()> task);

  // Threads started so far; never above maxThreads.
  size_t Threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
  };

  void Worker(size_t index);
  // The lane whose turn it is among those with a task and room to run it,
  // or end() when none has.
  std::map<std::string, Lane>::iterator NextLane();

  const size_t maxThreads_;
  const size_t perKey_;
  const std::string prefix_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Lane> lanes_;  // a lane goes when it has nothing left
  std::string lastKey_;                // the key served last, for taking turns
  size_t runnable_ = 0;                // queued tasks whose lane has room
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace Strake::Service
