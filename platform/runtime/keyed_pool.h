// A pool of threads for blocking work that belongs to a key (the key
// servers of one provider, say), so that the work of a key whose servers
// never answer cannot delay the work of another key:
//   - a key with nothing running may always start one task, whatever the
//     other keys hold;
//   - a key's further tasks start only while fewer than `maxThreads` tasks
//     run in all, and never more than `perKey` of one key at once;
//   - what cannot start waits in its key's queue; keys take turns.
// A flood of work for one key therefore queues instead of adding threads,
// and the threads in all stay below `maxThreads` plus one per key with work.
// Threads start on demand; those beyond `maxThreads` end when they find
// nothing to do. Enqueue is thread-safe.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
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

  // Threads alive now.
  size_t Threads() const;

 private:
  struct Lane {
    std::deque<std::function<void()>> tasks;
    size_t running = 0;
  };

  void Worker(size_t index);
  // The lane whose turn it is among those with a task that may start now,
  // or end() when none has.
  std::map<std::string, Lane>::iterator NextLane();
  // With the lock held: when a task may start now, wakes an idle thread for
  // it or starts one.
  void WakeOrStart();
  // Joins the threads that have ended; with the lock held.
  void ReapFinished();

  const size_t maxThreads_;
  const size_t perKey_;
  const std::string prefix_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::map<std::string, Lane> lanes_;  // a lane goes when it has nothing left
  std::string lastKey_;                // the key served last, for taking turns
  size_t running_ = 0;                 // tasks running, all keys
  std::list<std::thread> threads_;     // alive, or ended and not joined yet
  std::vector<std::thread::id> finished_;
  size_t started_ = 0;  // for thread names
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace Strake::Service
