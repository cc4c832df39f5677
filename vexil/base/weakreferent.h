#ifndef VEXIL_BASE_WEAKREFERENT_H_
#define VEXIL_BASE_WEAKREFERENT_H_

// Intrusive strong (ReferentPtr) and weak (WeakReferentPtr) references.
// Defines no macros.

#include <atomic>
#include <cstdint>

#include "vexil/base/allocator.h"
#include "vexil/base/shareable.h"

namespace vexil {
namespace base {

// A counted object that remembers its allocator.
class Referent : public Allocatable, public Shareable {
 public:
  ~Referent() override;
};

// One word: 0 free, 1 held. Held only for a few instructions.
class SpinLock {
 public:
  void Lock();
  void Unlock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic<uint32_t> word_{0};
};

// A Referent that weak references can observe. It must die through its
// count reaching zero.
class WeakReferent : public Referent {
 public:
  // Shared by the referent and every weak reference to it; outlives the
  // referent while weak references exist.
  class Proxy : public Allocatable, public Shareable {
   public:
    explicit Proxy(WeakReferent* referent) : referent_(referent) {}
    ~Proxy() override;

   private:
    friend class WeakReferent;
    template <typename T>
    friend class WeakReferentPtr;

    WeakReferent* referent_;  // null once the referent has died
    SpinLock lock_;
  };

  WeakReferent() = default;
  WeakReferent(const WeakReferent& other) : Referent(other) {}
  WeakReferent& operator=(const WeakReferent&) { return *this; }
  ~WeakReferent() override;

  // Detaches the proxy, then deletes the object.
  void OnZeroRefCount() override;

  // The object's proxy, created on first use.
  Proxy* GetProxy();

 private:
  std::atomic<Proxy*> proxy_{nullptr};
};

namespace internal {
// The ERROR line of a weak reference made from an uncounted object.
void LogUnownedWeakReferentInput();
}  // namespace internal

// A weak reference to a T derived from WeakReferent.
template <typename T>
class WeakReferentPtr {
 public:
  WeakReferentPtr() = default;
  explicit WeakReferentPtr(T* object) { Reset(object); }

  // Points at `object`; null makes the reference empty. The object should
  // already be held by a ReferentPtr: one with count 0 is deleted here.
  void Reset(T* object) {
    proxy_.reset();
    if (object == nullptr) return;
    WeakReferent* referent = object;
    if (referent->GetRefCount() == 0) internal::LogUnownedWeakReferentInput();
    ReferentPtr<T> hold(object);
    proxy_ = ReferentPtr<WeakReferent::Proxy>(referent->GetProxy());
    hold.reset();
  }
  void Reset() { proxy_.reset(); }

  // A strong reference while the referent lives, else an empty one.
  ReferentPtr<T> Lock() const {
    ReferentPtr<T> result;
    WeakReferent::Proxy* proxy = proxy_.get();
    if (proxy == nullptr) return result;
    proxy->lock_.Lock();
    WeakReferent* referent = proxy->referent_;
    if (referent != nullptr) {
      Shareable* shareable = referent;
      int32_t previous = shareable->ref_count_.fetch_add(1, std::memory_order_acq_rel);
      // 0: the last strong reference is being released elsewhere.
      if (previous != 0) result = ReferentPtr<T>(static_cast<T*>(referent));
      shareable->ref_count_.fetch_sub(1, std::memory_order_acq_rel);
    }
    proxy->lock_.Unlock();
    return result;
  }

  // Runs `function` with the referent, under the proxy's lock and without a
  // counted reference, while the referent is attached (it detaches under the
  // same lock before it dies); false when it is gone. The function must be
  // short, must not release the referent's last reference and must not lock
  // this proxy again.
  template <typename Function>
  bool WithReferent(Function function) const {
    WeakReferent::Proxy* proxy = proxy_.get();
    if (proxy == nullptr) return false;
    proxy->lock_.Lock();
    WeakReferent* referent = proxy->referent_;
    if (referent != nullptr) function(static_cast<T*>(referent));
    proxy->lock_.Unlock();
    return referent != nullptr;
  }

  // The shared proxy (tests look at its count).
  WeakReferent::Proxy* proxy() const { return proxy_.get(); }

 private:
  ReferentPtr<WeakReferent::Proxy> proxy_;
};

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_WEAKREFERENT_H_
