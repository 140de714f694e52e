// Helper threads for work that the calling thread shares out and also does itself: the
// block coders of bzip2_parallel_encoder.h and bzip2_parallel_decoder.h.
//
// The work is a numbered list of tasks in a heap object that the caller and every
// helper hold, so a helper never touches the caller's stack. The caller takes tasks
// too and, once none is left, waits only for the helpers that have begun; a helper that
// begins after that leaves at once. So the work completes even when no helper can start
// at all, for instance because the caller holds the loader lock, which every new thread
// must take before it runs.
//
// On Windows each helper holds a reference on the module that contains this code from
// before it starts until it has left that code for good, and the caller waits for the
// helpers that began to end before it goes on. A host that unloads the library while a
// library thread shares out work therefore completes the unload when the helpers end,
// and the library stops its thread (the unload stops the library's own threads) while
// that thread only waits for them.
// Portable: no platform header.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/memory_guard.h"

#ifndef _WIN32
#include <thread>
#endif

namespace webmoat {

// The helper threads of one piece of work.
class HelperThreads {
 public:
  HelperThreads() = default;
  ~HelperThreads();
  HelperThreads(const HelperThreads&) = delete;
  HelperThreads& operator=(const HelperThreads&) = delete;

  // Runs `body` on a new thread. False when no thread can be started.
  bool start(std::function<void()> body) noexcept;
  // Waits for helper i to end for every i with `began[i]` set (a helper that never
  // began may still wait for the loader lock), for a few seconds at most.
  void wait_for(const std::vector<bool>& began) noexcept;

 private:
#ifdef _WIN32
  std::vector<void*> handles_;  // thread handles, in start order (helper_threads.cpp)
#else
  std::vector<std::thread> threads_;
#endif
};

#ifndef _WIN32
inline HelperThreads::~HelperThreads() {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}
inline bool HelperThreads::start(std::function<void()> body) noexcept {
  try {
    threads_.emplace_back(std::move(body));
    return true;
  } catch (...) {
    return false;
  }
}
inline void HelperThreads::wait_for(const std::vector<bool>&) noexcept {
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}
#endif

// A numbered list of tasks; run_task(i) returns false when task i failed.
class SharedTasks {
 public:
  explicit SharedTasks(std::size_t count) : count_(count) {}
  virtual ~SharedTasks() = default;
  SharedTasks(const SharedTasks&) = delete;
  SharedTasks& operator=(const SharedTasks&) = delete;

  std::size_t count() const { return count_; }
  bool failed() const { return failed_.load(); }

  // Runs all tasks on the calling thread and on up to `threads - 1` helpers sharing
  // `tasks`; true when every task succeeded. When it returns, no helper runs a task.
  static bool run(const std::shared_ptr<SharedTasks>& tasks, unsigned threads) {
    const std::size_t wanted = threads > 1 ? std::min<std::size_t>(threads - 1, tasks->count_) : 0;
    tasks->began_.assign(wanted, false);  // before any helper exists
    HelperThreads helpers;
    for (std::size_t slot = 0; slot < wanted; ++slot) {
      std::shared_ptr<SharedTasks> held = tasks;
      if (!helpers.start([held, slot] { held->help(slot); })) break;  // the others do its share
    }
    tasks->work(true);
    helpers.wait_for(tasks->close());
    return !tasks->failed();
  }

 protected:
  virtual bool run_task(std::size_t index) = 0;
  // Called on the calling thread only: after each task it ran (`none_left` false), and
  // once when it finds no task left to take while helpers may still work on theirs
  // (`none_left` true). A place to use finished work in order while the rest goes on.
  // Must not throw.
  virtual void after_caller_task(bool /*none_left*/) {}

 private:
  // Takes tasks until none is left or one has failed.
  void work(bool caller = false) {
    while (!failed_.load()) {
      const std::size_t index = next_.fetch_add(1);
      if (index >= count_) break;
      bool done = false;
      try {
        done = run_task(index);
      } catch (const std::bad_alloc&) {
        note_memory_shortage();
      } catch (...) {
      }
      if (!done) failed_.store(true);
      if (caller) after_caller_task(false);
    }
    if (caller) after_caller_task(true);
  }
  void help(std::size_t slot) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (closed_) return;
      began_[slot] = true;
      ++helping_;
    }
    work();
    std::lock_guard<std::mutex> guard(mutex_);
    if (--helping_ == 0) left_.notify_all();
  }
  // No helper may begin from now on; waits for those working. Returns which began.
  std::vector<bool> close() {
    std::unique_lock<std::mutex> lock(mutex_);
    closed_ = true;
    left_.wait(lock, [&] { return helping_ == 0; });
    return began_;
  }

  const std::size_t count_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::condition_variable left_;
  std::vector<bool> began_;
  unsigned helping_ = 0;
  bool closed_ = false;
};

// Runs task(i) for every i below `count` on the calling thread and up to `threads - 1`
// helpers. False when a task threw (a std::bad_alloc counts as a shortage of memory);
// the tasks not begun by then are left. When it returns, no helper runs a task. Never
// throws.
inline bool run_tasks(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& task) noexcept {
  class Tasks final : public SharedTasks {
   public:
    Tasks(std::size_t count, std::function<void(std::size_t)> task) : SharedTasks(count), task_(std::move(task)) {}

   private:
    bool run_task(std::size_t index) override {
      task_(index);
      return true;
    }
    const std::function<void(std::size_t)> task_;
  };
  try {
    return SharedTasks::run(std::make_shared<Tasks>(count, task), threads);
  } catch (const std::bad_alloc&) {
    note_memory_shortage();
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace webmoat
