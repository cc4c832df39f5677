/*
 * Runs a worker's DoWork on a set of threads, paced by two semaphores. AddWork posts to work_; a
 * thread takes one unit there, then a run token, calls DoWork and gives the token back, so a pool
 * without tokens is suspended. Resize and Resume issue one token per thread, with mutex_ guarding
 * the thread list and the suspended flag. Stopping posts one wake-up per thread, joins them all
 * and empties the tokens.
 */
#include "vexil/base/workerpool.h"

#include "vexil/base/logging.h"
#include "vexil/base/staticdeleter.h"

namespace vexil {
namespace base {

WorkerPool::Worker::~Worker() = default;

WorkerPool::WorkerPool(Worker* worker)
    : worker_(CHECK_NOTNULL(worker, "'worker' Must be non NULL")),
      threads_(StlAllocator<std::thread>(GetNonNullAllocator())),
      work_(0),
      run_tokens_(0),
      thread_function_([this] {
        ThreadLoop();
        return true;
      }) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(mutex_);
  StopAllThreads();
}

void WorkerPool::ThreadLoop() {
  for (;;) {
    // Checked only before waiting: a thread woken to stop still calls DoWork once, while a busy
    // one leaves without using its wake-up.
    if (stopping_.load(std::memory_order_acquire)) return;
    work_.Wait();
    run_tokens_.Wait();
    worker_->DoWork();
    run_tokens_.Post();
  }
}

void WorkerPool::Resize(uint64_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (count < threads_.size()) StopAllThreads();
  std::atomic<int32_t>& live = internal::LivePoolThreadCount();
  while (threads_.size() < count) {
    // Counted before the start, so that the new thread's own decrement cannot come first.
    live.fetch_add(1, std::memory_order_acq_rel);
    try {
      threads_.emplace_back([function = thread_function_, &live] {
        function();
        live.fetch_sub(1, std::memory_order_acq_rel);
      });
    } catch (...) {
      live.fetch_sub(1, std::memory_order_acq_rel);
      throw;
    }
    if (!suspended_) run_tokens_.Post();
  }
}

void WorkerPool::Resume() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!suspended_) return;
  suspended_ = false;
  for (size_t i = 0; i < threads_.size(); ++i) run_tokens_.Post();
}

void WorkerPool::AddWork() { work_.Post(); }

void WorkerPool::StopAllThreads() {
  // A pool thread would join itself.
  const std::thread::id self = std::this_thread::get_id();
  for (const std::thread& thread : threads_) CHECK(thread.get_id() != self);
  stopping_.exchange(true, std::memory_order_acq_rel);
  // Both posts are needed: an idle thread blocks on work_, and one in a suspended pool may block
  // on run_tokens_.
  for (size_t i = 0; i < threads_.size(); ++i) {
    work_.Post();
    run_tokens_.Post();
  }
  for (std::thread& thread : threads_) thread.join();
  while (!threads_.empty()) threads_.pop_back();
  stopping_.exchange(false, std::memory_order_acq_rel);
  // Runs after the joins, when no thread can give back another token; Resize posts new ones for
  // the threads it starts.
  while (run_tokens_.TryWait()) {
  }
}

size_t WorkerPool::GetThreadCountForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return threads_.size();
}

std::vector<std::thread::id> WorkerPool::GetThreadIdsForTesting() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::thread::id> ids;
  for (const std::thread& thread : threads_) ids.push_back(thread.get_id());
  return ids;
}

}  // namespace base
}  // namespace vexil
