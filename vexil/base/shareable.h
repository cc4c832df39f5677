#ifndef VEXIL_BASE_SHAREABLE_H_
#define VEXIL_BASE_SHAREABLE_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace vexil {
namespace base {

template <typename T>
class WeakReferentPtr;

// An intrusive reference count. The object dies in OnZeroRefCount when the
// last counted reference is released. A bare Shareable is a usable shared
// counter on its own.
class Shareable {
 public:
  Shareable() noexcept : ref_count_(0) {}
  // A copy is a new object: it starts uncounted.
  Shareable(const Shareable&) noexcept : ref_count_(0) {}
  Shareable& operator=(const Shareable&) noexcept { return *this; }
  virtual ~Shareable();

  // Called when the count drops from 1 to 0; deletes the object.
  virtual void OnZeroRefCount();

  void IncrementRefCount() { ref_count_.fetch_add(1, std::memory_order_relaxed); }
  void DecrementRefCount() {
    if (ref_count_.fetch_sub(1, std::memory_order_acq_rel) == 1) OnZeroRefCount();
  }
  int32_t GetRefCount() const { return ref_count_.load(std::memory_order_acquire); }

 private:
  template <typename T>
  friend class WeakReferentPtr;

  std::atomic<int32_t> ref_count_;
};

// A strong reference: the object as a T and its Shareable part (they differ
// when Shareable is not the first base, and T itself need not derive from
// Shareable when the pointer was converted from one that does).
template <typename T>
class ReferentPtr {
 public:
  ReferentPtr() noexcept = default;
  ReferentPtr(std::nullptr_t) noexcept {}  // NOLINT: implicit by design
  explicit ReferentPtr(T* object) : object_(object), shareable_(object) { Acquire(); }
  // For an object whose Shareable part the type T does not show.
  ReferentPtr(T* object, Shareable* shareable) : object_(object), shareable_(shareable) {
    if (object_ == nullptr) shareable_ = nullptr;
    if (shareable_ == nullptr) object_ = nullptr;
    Acquire();
  }
  ReferentPtr(const ReferentPtr& other)
      : object_(other.object_), shareable_(other.shareable_) {
    Acquire();
  }
  ReferentPtr(ReferentPtr&& other) noexcept
      : object_(other.object_), shareable_(other.shareable_) {
    other.object_ = nullptr;
    other.shareable_ = nullptr;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  ReferentPtr(const ReferentPtr<U>& other)  // NOLINT: implicit upcast
      : object_(other.get()), shareable_(other.shareable()) {
    Acquire();
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  ReferentPtr(ReferentPtr<U>&& other) noexcept  // NOLINT: implicit upcast
      : object_(other.get()), shareable_(other.shareable()) {
    other.Forget();
  }
  ~ReferentPtr() { reset(); }

  ReferentPtr& operator=(const ReferentPtr& other) {
    Assign(other.object_, other.shareable_);
    return *this;
  }
  ReferentPtr& operator=(ReferentPtr&& other) noexcept {
    if (this != &other) {
      Shareable* old = shareable_;
      object_ = other.object_;
      shareable_ = other.shareable_;
      other.object_ = nullptr;
      other.shareable_ = nullptr;
      if (old != nullptr) old->DecrementRefCount();
    }
    return *this;
  }
  template <typename U, typename = std::enable_if_t<std::is_convertible<U*, T*>::value>>
  ReferentPtr& operator=(const ReferentPtr<U>& other) {
    Assign(other.get(), other.shareable());
    return *this;
  }
  ReferentPtr& operator=(T* object) {
    Assign(object, object);
    return *this;
  }
  ReferentPtr& operator=(std::nullptr_t) {
    reset();
    return *this;
  }

  void reset() {
    Shareable* old = shareable_;
    object_ = nullptr;
    shareable_ = nullptr;
    if (old != nullptr) old->DecrementRefCount();
  }

  T* get() const { return object_; }
  Shareable* shareable() const { return shareable_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }


 private:
  template <typename U>
  friend class ReferentPtr;

  // Gives up the held unit without releasing it (the move of a converted
  // pointer takes it over).
  void Forget() {
    object_ = nullptr;
    shareable_ = nullptr;
  }

  void Acquire() {
    if (shareable_ != nullptr) shareable_->IncrementRefCount();
  }
  // Takes a unit of the new object first, then releases the old one;
  // assigning the object already held changes nothing.
  void Assign(T* object, Shareable* shareable) {
    if (shareable == shareable_) return;
    if (shareable != nullptr) shareable->IncrementRefCount();
    Shareable* old = shareable_;
    object_ = shareable != nullptr ? object : nullptr;
    shareable_ = shareable;
    if (old != nullptr) old->DecrementRefCount();
  }

  T* object_ = nullptr;
  Shareable* shareable_ = nullptr;
};

template <typename T, typename U>
bool operator==(const ReferentPtr<T>& a, const ReferentPtr<U>& b) {
  return a.shareable() == b.shareable();
}
template <typename T, typename U>
bool operator!=(const ReferentPtr<T>& a, const ReferentPtr<U>& b) {
  return !(a == b);
}
template <typename T>
bool operator==(const ReferentPtr<T>& a, std::nullptr_t) {
  return a.get() == nullptr;
}
template <typename T>
bool operator!=(const ReferentPtr<T>& a, std::nullptr_t) {
  return a.get() != nullptr;
}

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_SHAREABLE_H_
