/*
 * Runs one io_context on a thread of its own, and the work guard keeps run() going while no timer
 * waits. Schedule arms a steady_timer that its handler keeps alive. The handle reaches the timer
 * only through a weak pointer, so cancelling after the callback has fired does nothing.
 */
#include "platform/runtime/scheduler.h"

#include <boost/asio/post.hpp>

#include "platform/util/log.h"

namespace Strake::System {

AsioScheduler::AsioScheduler(std::string threadName) : work_(io_.get_executor()) {
  thread_ = std::thread([this, name = std::move(threadName)] {
    Groundwork::SetLogThreadName(name);
    io_.run();
  });
}

AsioScheduler::~AsioScheduler() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) {
    // When the scheduler is destroyed from one of its own callbacks, join would wait on itself, so
    // the thread is detached instead.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

ScheduledItem AsioScheduler::Schedule(std::chrono::microseconds delay, std::function<void()> fn) {
  auto timer = std::make_shared<boost::asio::steady_timer>(io_, delay);
  timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
    if (!ec) fn();
  });
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  return ScheduledItem([this, weak] {
    // Cancel on the scheduler's own thread: timers are not thread-safe.
    boost::asio::post(io_, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
}

}  // namespace Strake::System
