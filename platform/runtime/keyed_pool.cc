#include "platform/runtime/keyed_pool.h"

#include <algorithm>

#include "platform/util/log.h"

namespace Strake::Service {

KeyedPool::KeyedPool(size_t maxThreads, size_t perKey, std::string threadNamePrefix)
    : maxThreads_(std::max<size_t>(maxThreads, 1)),
      perKey_(std::max<size_t>(perKey, 1)),
      prefix_(std::move(threadNamePrefix)) {}

KeyedPool::~KeyedPool() {
  std::map<std::string, Lane> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    dropped.swap(lanes_);
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
  // Dropped tasks are destroyed here, outside the lock: what they hold (a
  // call's result) may answer its caller as it goes.
}

size_t KeyedPool::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

void KeyedPool::Enqueue(const std::string& key, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  Lane& lane = lanes_[key];
  lane.tasks.push_back(std::move(task));
  // Only a task that may start now needs a thread; the others are counted
  // when a task of their key ends.
  if (lane.running + lane.tasks.size() > perKey_) return;
  ++runnable_;
  if (runnable_ > idle_ && threads_.size() < maxThreads_) {
    const size_t index = threads_.size();
    threads_.emplace_back([this, index] { Worker(index); });
  } else {
    cv_.notify_one();
  }
}

std::map<std::string, KeyedPool::Lane>::iterator KeyedPool::NextLane() {
  auto eligible = [this](const auto& entry) {
    return !entry.second.tasks.empty() && entry.second.running < perKey_;
  };
  const auto after = lanes_.upper_bound(lastKey_);
  for (auto it = after; it != lanes_.end(); ++it) {
    if (eligible(*it)) return it;
  }
  for (auto it = lanes_.begin(); it != after; ++it) {
    if (eligible(*it)) return it;
  }
  return lanes_.end();
}

void KeyedPool::Worker(size_t index) {
  Groundwork::SetLogThreadName(prefix_ + std::to_string(index));
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || runnable_ > 0; });
    --idle_;
    if (stopping_) return;
    auto it = NextLane();
    if (it == lanes_.end()) continue;  // cannot happen while runnable_ counts right
    const std::string key = it->first;
    std::function<void()> task = std::move(it->second.tasks.front());
    it->second.tasks.pop_front();
    ++it->second.running;
    --runnable_;
    lastKey_ = key;
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the lock is taken
    lock.lock();
    if (stopping_) return;  // the lanes are gone
    Lane& lane = lanes_[key];
    --lane.running;
    if (lane.tasks.size() + lane.running >= perKey_) {
      ++runnable_;  // the next of this key may start now; this thread takes it
    } else if (lane.tasks.empty() && lane.running == 0) {
      lanes_.erase(key);
    }
  }
}

}  // namespace Strake::Service
