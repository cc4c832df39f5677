#ifndef VEXIL_BASE_WORKERPOOL_H_
#define VEXIL_BASE_WORKERPOOL_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "vexil/base/allocator.h"
#include "vexil/base/semaphore.h"

namespace vexil {
namespace base {

// Threads that run one Worker's DoWork each time work is signalled. A new
// pool has no threads and is suspended until Resume.
class WorkerPool : public Allocatable {
 public:
  class Worker {
   public:
    // Performs at most one unit of the worker's own queued work; returns
    // promptly when nothing is queued.
    virtual void DoWork() = 0;
    virtual const char* GetName() const = 0;
    virtual ~Worker();
  };

  // `worker` must not be null (a fatal check); it is not owned.
  explicit WorkerPool(Worker* worker);
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  // Stops and joins every thread. Never call it on a pool thread.
  ~WorkerPool() override;

  // Makes the pool have exactly `count` threads: growing keeps the running
  // ones, shrinking stops them all and starts `count` new ones. Never call
  // it on a pool thread. A thread that cannot be started raises
  // std::system_error; the threads started so far stay.
  void Resize(uint64_t count);
  // Ends the suspension: one run token per thread. Once only.
  void Resume();
  // Signals one unit of work. Any thread, any time.
  void AddWork();

  size_t GetThreadCountForTesting();
  std::vector<std::thread::id> GetThreadIdsForTesting();
  int32_t GetWorkCountForTesting() const { return work_.GetCountForTesting(); }
  int32_t GetRunTokenCountForTesting() const { return run_tokens_.GetCountForTesting(); }
  // Threads blocked in the work semaphore, past its first checks.
  int32_t GetBlockedThreadCountForTesting() { return work_.GetSleeperCountForTesting(); }

 protected:
  virtual void ThreadLoop();

 private:
  using ThreadList = std::vector<std::thread, StlAllocator<std::thread>>;

  // The caller holds mutex_.
  void StopAllThreads();

  Worker* worker_;
  ThreadList threads_;
  Semaphore work_;
  Semaphore run_tokens_;
  bool suspended_ = true;
  std::atomic<bool> stopping_{false};
  std::function<bool()> thread_function_;
  std::mutex mutex_;
};

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_WORKERPOOL_H_
