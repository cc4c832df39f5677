#ifndef VEXIL_BASE_ALLOCATOR_H_
#define VEXIL_BASE_ALLOCATOR_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "vexil/base/shareable.h"

namespace vexil {
namespace base {

class Allocator;
using AllocatorPtr = ReferentPtr<Allocator>;

// A counted source of memory.
class Allocator : public Shareable {
 public:
  ~Allocator() override;

  // The AllocationManager's allocator for `lifetime` (0, 1 or 2).
  virtual AllocatorPtr GetAllocatorForLifetime(int32_t lifetime);

  void* AllocateMemory(size_t size) { return Allocate(size); }
  void DeallocateMemory(void* block) { Deallocate(block); }

 protected:
  // Null when no memory is available.
  virtual void* Allocate(size_t size) = 0;
  virtual void Deallocate(void* block) = 0;
};

// The process-wide source of default allocators. In this library every
// lifetime is served by one allocator on the process heap.
class AllocationManager {
 public:
  class MallocAllocator : public Allocator {
   protected:
    void* Allocate(size_t size) override;
    void Deallocate(void* block) override;
  };

  static constexpr int32_t kLifetimeCount = 3;

  static AllocationManager* GetInstance();

  // The allocator of the default lifetime (slot 1).
  const AllocatorPtr& GetDefaultAllocator() const { return slots_[default_lifetime_]; }
  // The slot of `lifetime`; a lifetime out of range gives the default slot.
  const AllocatorPtr& GetAllocatorForLifetime(int32_t lifetime) const;

  AllocationManager();
  ~AllocationManager();
  AllocationManager(const AllocationManager&) = delete;
  AllocationManager& operator=(const AllocationManager&) = delete;

 private:
  int32_t default_lifetime_ = 1;
  AllocatorPtr slots_[kLifetimeCount];
  AllocatorPtr heap_allocator_;
};

// The allocation step of creating an Allocatable object: takes the block from
// `allocator` (the default allocator when null) and records it for the
// calling thread, whose next Allocatable construction inside the block
// adopts the allocator. Null when the allocator has no memory.
void* AllocateForAllocatable(size_t size, Allocator* allocator);

// Returns the block of a deleted Allocatable object (`block` = start of the
// complete object) to the allocator recorded by its destructor.
void ReleaseAllocatableMemory(void* block);

// The allocator that Allocatable objects built outside a recorded block (in a
// container's own storage) adopt on the calling thread; null for none.
void SetPlacementAllocator(Allocator* allocator);
Allocator* GetPlacementAllocator();

// The base of every object that remembers the allocator that made it, so
// that its memory goes back there whichever thread deletes it.
class Allocatable {
 public:
  // Per-thread bookkeeping between the allocation and the construction of an
  // object, and between its destruction and the release of its memory.
  struct Helper {
    struct PendingAllocation {
      void* start;
      void* end;
      Allocator* allocator;
    };
    struct PendingDeallocation {
      void* start;
      AllocatorPtr allocator;
    };
    std::vector<PendingAllocation> pending_allocations;
    std::vector<PendingDeallocation> pending_deallocations;
    Allocator* placement_allocator = nullptr;
  };

  Allocatable();
  // A copy is a new object: it adopts its own allocator.
  Allocatable(const Allocatable& other);
  // Assignment keeps this object's allocator and memory start.
  Allocatable& operator=(const Allocatable&) { return *this; }
  virtual ~Allocatable();

  // The remembered allocator; may be empty.
  const AllocatorPtr& GetAllocator() const { return allocator_; }
  // The remembered allocator, else the default allocator.
  AllocatorPtr GetNonNullAllocator() const;
  // The start of the block holding the complete object; null when the
  // object was not created through an allocator.
  void* GetMemoryStart() const { return memory_start_; }

  // `new T(...)` uses the default allocator, `new (allocator) T(...)` the
  // given one. Both throw std::bad_alloc rather than return null.
  static void* operator new(size_t size);
  static void* operator new(size_t size, Allocator* allocator);
  static void operator delete(void* block);
  // Runs when a constructor throws after `new (allocator)`.
  static void operator delete(void* block, Allocator* allocator);
  static void* operator new[](size_t) = delete;
  static void operator delete[](void*) = delete;

 private:
  void Adopt();

  AllocatorPtr allocator_;
  void* memory_start_ = nullptr;
};

// The calling thread's Helper; null when thread-local storage is unavailable.
Allocatable::Helper* GetAllocatableHelper();

// A standard-library allocator over an Allocator: containers owned by an
// Allocatable take their storage from it. Elements are constructed with the
// placement allocator set to it.
template <typename T>
class StlAllocator {
 public:
  using value_type = T;

  explicit StlAllocator(AllocatorPtr allocator) : allocator_(std::move(allocator)) {}
  template <typename U>
  StlAllocator(const StlAllocator<U>& other) : allocator_(other.allocator()) {}  // NOLINT

  T* allocate(size_t n) {
    if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_alloc();
    void* block = allocator_->AllocateMemory(n * sizeof(T));
    if (block == nullptr) throw std::bad_alloc();
    return static_cast<T*>(block);
  }
  void deallocate(T* block, size_t) { allocator_->DeallocateMemory(block); }

  template <typename U, typename... Args>
  void construct(U* where, Args&&... args) {
    Allocator* previous = GetPlacementAllocator();
    SetPlacementAllocator(allocator_.get());
    try {
      ::new (static_cast<void*>(where)) U(std::forward<Args>(args)...);
    } catch (...) {
      SetPlacementAllocator(previous);
      throw;
    }
    SetPlacementAllocator(previous);
  }

  const AllocatorPtr& allocator() const { return allocator_; }

 private:
  AllocatorPtr allocator_;
};

template <typename T, typename U>
bool operator==(const StlAllocator<T>& a, const StlAllocator<U>& b) {
  return a.allocator() == b.allocator();
}
template <typename T, typename U>
bool operator!=(const StlAllocator<T>& a, const StlAllocator<U>& b) {
  return !(a == b);
}

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_ALLOCATOR_H_
