#include "platform/mcp/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"

namespace platform::mcp {

namespace {
thread_local Runtime* tl_current = nullptr;

// The blocking pool grows up to this many threads; beyond it tasks queue.
constexpr std::size_t kMaxBlockingThreads = 256;

// A task's failure is logged where logging can still be done: the thread
// goes on taking tasks whatever the failure was.
void log_task_failure(const char* what) noexcept {
  try {
    platform::log::get("platform_mcp")->error("task-failed error={:?}", std::string(what));
  } catch (...) {
  }
}
}  // namespace

struct Runtime::Impl {
  // One pool of threads fed from one queue; `max_threads` bounds its growth.
  struct Pool {
    const char* thread_name;
    std::size_t max_threads;
    std::deque<std::function<void()>> queue;
    std::vector<std::thread> threads;
    std::size_t idle = 0;
    bool stopping = false;
    std::condition_variable ready;
  };

  Runtime* owner;
  std::mutex mutex;
  std::condition_variable all_done;
  std::size_t outstanding = 0;
  Pool workers{"mcp-worker", 0, {}, {}, 0, false, {}};
  Pool blocking{"mcp-blocking", kMaxBlockingThreads, {}, {}, 0, false, {}};

  void run_thread(Pool& pool) {
    pthread_setname_np(pthread_self(), pool.thread_name);
    tl_current = owner;
    std::unique_lock lock(mutex);
    for (;;) {
      ++pool.idle;
      pool.ready.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
      --pool.idle;
      if (pool.queue.empty()) return;  // stopping
      auto task = std::move(pool.queue.front());
      pool.queue.pop_front();
      lock.unlock();
      try {
        task();
      } catch (const std::exception& e) {
        log_task_failure(e.what());
      } catch (...) {
        log_task_failure("unknown");
      }
      task = nullptr;  // release captures before counting the task as done
      lock.lock();
      if (--outstanding == 0) all_done.notify_all();
    }
  }

  void push(Pool& pool, std::function<void()> task) { (void)push_if(pool, task, false); }

  // `only_if_free`: the task is taken only when an idle thread or room for
  // another thread awaits it; false, with `task` left as it was, otherwise.
  //
  // A thread that cannot be started (memory or the process's thread limit
  // ran out) leaves the task to the threads there are; with none, or when
  // only a free one was to take it, the task goes back to the caller (false,
  // or the failure thrown). Nothing changes when the queue cannot grow.
  bool push_if(Pool& pool, std::function<void()>& task, bool only_if_free) {
    {
      std::lock_guard lock(mutex);
      const bool room = pool.threads.size() < pool.max_threads;
      if (only_if_free && pool.idle <= pool.queue.size() && !room) return false;
      pool.queue.push_back(std::move(task));
      ++outstanding;
      if (pool.idle < pool.queue.size() && room) {
        try {
          // Room first: a thread once started must not be lost to a failed growth.
          pool.threads.reserve(pool.threads.size() + 1);
          std::thread thread([this, &pool] { run_thread(pool); });
          pool.threads.push_back(std::move(thread));
        } catch (const std::exception&) {
          if (only_if_free || pool.threads.empty()) {
            task = std::move(pool.queue.back());
            pool.queue.pop_back();
            --outstanding;
            if (only_if_free) return false;
            throw;
          }
        }
      }
    }
    // Woken after the lock is let go, the worker does not wake only to block
    // on the mutex the reader still holds.
    pool.ready.notify_one();
    return true;
  }

  void stop(Pool& pool) {
    {
      std::lock_guard lock(mutex);
      pool.stopping = true;
    }
    pool.ready.notify_all();
    for (auto& t : pool.threads) t.join();
    pool.threads.clear();
  }
};

Runtime::Runtime(std::size_t workers) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  if (workers == 0) workers = std::max<std::size_t>(2, std::thread::hardware_concurrency());
  impl_->workers.max_threads = workers;
}

Runtime::~Runtime() {
  join();
  impl_->stop(impl_->workers);
  impl_->stop(impl_->blocking);
}

void Runtime::spawn(std::function<void()> task) {
  impl_->push(impl_->workers, std::move(task));
}

void Runtime::spawn_blocking(std::function<void()> task) {
  impl_->push(impl_->blocking, std::move(task));
}

bool Runtime::spawn_blocking_if_free(std::function<void()>& task) {
  return impl_->push_if(impl_->blocking, task, true);
}

void Runtime::join() {
  std::unique_lock lock(impl_->mutex);
  impl_->all_done.wait(lock, [&] { return impl_->outstanding == 0; });
}

Runtime::Enter::Enter(Runtime& runtime) : previous_(tl_current) {
  tl_current = &runtime;
}
Runtime::Enter::~Enter() {
  tl_current = previous_;
}

bool spawn_detached(std::function<void()> task) {
  if (tl_current == nullptr) return false;
  try {
    tl_current->spawn(std::move(task));
  } catch (const std::exception&) {
    return false;  // no worker could be had
  }
  return true;
}

}  // namespace platform::mcp
