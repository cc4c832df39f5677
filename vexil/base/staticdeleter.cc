#include "vexil/base/staticdeleter.h"

#include <cstdlib>

#include "vexil/base/logging.h"

namespace vexil {
namespace base {
namespace {

// Namespace-scope atomics, not function-local statics: creating the deleter
// re-enters GetInstance through the log writer's registration.
std::atomic<StaticDeleterDeleter*> g_deleter{nullptr};
// The one counted unit released at unload.
std::atomic<StaticDeleterDeleter*> g_holder{nullptr};
std::atomic<StaticDeleterDeleter::DestroyObserver> g_observer{nullptr};
std::atomic<int32_t> g_live_pool_threads{0};

void RunUnloadDestruction() {
  StaticDeleterDeleter* holder = g_holder.exchange(nullptr, std::memory_order_acq_rel);
  if (holder == nullptr) return;
  if (g_live_pool_threads.load(std::memory_order_acquire) != 0) {
    // Pool threads still run and use the allocation bookkeeping and the log
    // writer: leave everything to the process's end.
    return;
  }
  holder->DecrementRefCount();
}

void ExitHandler() { RunUnloadDestruction(); }

}  // namespace

StaticDeleterBase::~StaticDeleterBase() = default;

StaticDeleterDeleter* StaticDeleterDeleter::GetInstance() {
  StaticDeleterDeleter* deleter = g_deleter.load(std::memory_order_acquire);
  if (deleter != nullptr) return deleter;
  StaticDeleterDeleter* candidate = new StaticDeleterDeleter();
  // The writer must be the first entry: when this creates it, its
  // registration comes back here and installs a deleter first.
  GetDefaultLogEntryWriter();
  StaticDeleterDeleter* installed = nullptr;
  if (!g_deleter.compare_exchange_strong(installed, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return installed;
  }
  candidate->IncrementRefCount();
  g_holder.store(candidate, std::memory_order_release);
  std::atexit(ExitHandler);
  return candidate;
}

void StaticDeleterDeleter::Add(StaticDeleterBase* deleter) {
  std::lock_guard<std::mutex> lock(mutex_);
  deleters_.push_back(deleter);
}

StaticDeleterDeleter::~StaticDeleterDeleter() {
  // Re-read the list each time: destroying an entry may register another.
  for (;;) {
    StaticDeleterBase* last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (deleters_.empty()) break;
      last = deleters_.back();
      deleters_.pop_back();
    }
    if (last == nullptr) continue;
    DestroyObserver observer = g_observer.load(std::memory_order_acquire);
    if (observer != nullptr) observer(last->name());
    delete last;
  }
}

void StaticDeleterDeleter::SetDestroyObserverForTesting(DestroyObserver observer) {
  g_observer.store(observer, std::memory_order_release);
}

void RunUnloadDestructionForTesting() { RunUnloadDestruction(); }

namespace internal {

std::atomic<int32_t>& LivePoolThreadCount() { return g_live_pool_threads; }

}  // namespace internal

}  // namespace base
}  // namespace vexil
