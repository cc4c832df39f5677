/*
 * Ends counted objects when their count reaches zero and gives a WeakReferent one proxy, made on
 * demand, through which weak references reach it. Death clears the proxy's pointer under the
 * proxy's lock before the object is deleted. The proxy lives on until its last holder lets go.
 */
#include "vexil/base/weakreferent.h"

#include <sched.h>

#include "vexil/base/logging.h"

namespace vexil {
namespace base {

Shareable::~Shareable() = default;

void Shareable::OnZeroRefCount() { delete this; }

Referent::~Referent() = default;

void SpinLock::Lock() {
  uint32_t expected = 0;
  if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  for (int i = 0; i < 1000; ++i) {
    // A failed exchange writes 1 into expected; without this reset the next try would succeed on a
    // held lock.
    expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  }
  for (;;) {
    sched_yield();
    expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
  }
}

WeakReferent::Proxy::~Proxy() = default;

// The proxy is detached in OnZeroRefCount, not here.
WeakReferent::~WeakReferent() = default;

WeakReferent::Proxy* WeakReferent::GetProxy() {
  Proxy* proxy = proxy_.load(std::memory_order_acquire);
  if (proxy != nullptr) return proxy;
  AllocatorPtr allocator = GetNonNullAllocator();
  Proxy* candidate = new (allocator.get()) Proxy(this);
  // This count is the referent's own, given back in OnZeroRefCount. A thread that loses the
  // exchange drops it to 0, which deletes its candidate.
  candidate->IncrementRefCount();
  Proxy* installed = nullptr;
  if (!proxy_.compare_exchange_strong(installed, candidate, std::memory_order_acq_rel)) {
    candidate->DecrementRefCount();
    return installed;
  }
  return candidate;
}

void WeakReferent::OnZeroRefCount() {
  Proxy* proxy = proxy_.exchange(nullptr, std::memory_order_acq_rel);
  if (proxy != nullptr) {
    // Waits for a Lock or WithReferent call that is still using the pointer; later ones find null.
    proxy->lock_.Lock();
    proxy->referent_ = nullptr;
    proxy->lock_.Unlock();
    proxy->DecrementRefCount();
  }
  delete this;
}

namespace internal {

void LogUnownedWeakReferentInput() {
  Logger("vexil/base/weakreferent.h", 274, kLogError).stream()
      << "Input pointer was not owned by a ReferentPtr and will be deleted";
}

}  // namespace internal

}  // namespace base
}  // namespace vexil
