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
  std::list<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;  // no thread starts from now on
    dropped.swap(lanes_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  // Dropped tasks are destroyed here, outside the lock: what they hold (a
  // call's result) may answer its caller as it goes.
}

size_t KeyedPool::Threads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size() - finished_.size();
}

void KeyedPool::Enqueue(const std::string& key, std::function<void()> task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stopping_) return;
  lanes_[key].tasks.push_back(std::move(task));
  WakeOrStart();
}

void KeyedPool::WakeOrStart() {
  if (stopping_ || NextLane() == lanes_.end()) return;  // what waits, waits for a task to end
  if (idle_ > 0) {
    cv_.notify_one();
    return;
  }
  ReapFinished();
  const size_t index = started_++;
  ++idle_;  // until it takes a task: a second task now starts another thread
  threads_.emplace_back([this, index] { Worker(index); });
}

std::map<std::string, KeyedPool::Lane>::iterator KeyedPool::NextLane() {
  auto eligible = [this](const auto& entry) {
    const Lane& lane = entry.second;
    if (lane.tasks.empty()) return false;
    return lane.running == 0 || (lane.running < perKey_ && running_ < maxThreads_);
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

void KeyedPool::ReapFinished() {
  for (const std::thread::id& id : finished_) {
    auto it = std::find_if(threads_.begin(), threads_.end(),
                           [&](const std::thread& t) { return t.get_id() == id; });
    if (it == threads_.end()) continue;
    it->join();  // it has let go of the lock for good, and returns
    threads_.erase(it);
  }
  finished_.clear();
}

void KeyedPool::Worker(size_t index) {
  Groundwork::SetLogThreadName(prefix_ + std::to_string(index));
  std::unique_lock<std::mutex> lock(mutex_);
  // The thread counts as idle whenever it holds no task.
  for (;;) {
    auto it = NextLane();
    if (it == lanes_.end()) {
      // Threads beyond the shared limit are not kept for later.
      if (stopping_ || threads_.size() - finished_.size() > maxThreads_) break;
      cv_.wait(lock, [this] { return stopping_ || NextLane() != lanes_.end(); });
      if (stopping_) break;
      continue;
    }
    --idle_;
    const std::string key = it->first;
    std::function<void()> task = std::move(it->second.tasks.front());
    it->second.tasks.pop_front();
    ++it->second.running;
    ++running_;
    lastKey_ = key;
    WakeOrStart();  // for what else may start now
    lock.unlock();
    task();
    task = nullptr;  // what the task held goes before the lock is taken
    lock.lock();
    --running_;
    ++idle_;
    if (stopping_) break;  // the lanes are gone
    Lane& lane = lanes_[key];
    --lane.running;
    if (lane.tasks.empty() && lane.running == 0) lanes_.erase(key);
  }
  --idle_;
  finished_.push_back(std::this_thread::get_id());
}

}  // namespace Strake::Service
