/*
 * Carries the link between a block and its allocator across two gaps: from operator new to the
 * constructor, and from the destructor to operator delete. Per-thread Helper lists bridge both, so
 * each gap must open and close on one thread, while the object itself holds the allocator in
 * between and may be deleted on another thread. Without a Helper, allocation, adoption and release
 * all fall back to the default allocator.
 */
#include "vexil/base/allocator.h"

#include <cstdlib>

#include "vexil/base/staticdeleter.h"
#include "vexil/base/threadlocal.h"

namespace vexil {
namespace base {
namespace {

// Constant-initialized, so a static constructor in another file can already trigger the first use.
std::atomic<AllocationManager*> g_allocation_manager{nullptr};
std::atomic<ThreadLocalObject<Allocatable::Helper>*> g_helpers{nullptr};

Allocator* DefaultAllocator() {
  return AllocationManager::GetInstance()->GetDefaultAllocator().get();
}

// Finds and removes the record of `block`, returning its allocator (one
// counted unit moved to the caller); empty when there is none.
AllocatorPtr TakeRecordedAllocator(Allocatable::Helper* helper, void* block) {
  if (helper == nullptr) return AllocatorPtr();
  auto& deallocations = helper->pending_deallocations;
  for (auto it = deallocations.begin(); it != deallocations.end(); ++it) {
    if (it->start == block) {
      // Moved out before erase destroys the record, since this may be the last reference keeping
      // the allocator alive.
      AllocatorPtr allocator = std::move(it->allocator);
      deallocations.erase(it);
      return allocator;
    }
  }
  // A constructor threw before the Allocatable part took the block.
  auto& allocations = helper->pending_allocations;
  for (auto it = allocations.begin(); it != allocations.end(); ++it) {
    if (it->start == block) {
      AllocatorPtr allocator(it->allocator);
      allocations.erase(it);
      return allocator;
    }
  }
  return AllocatorPtr();
}

}  // namespace

Allocator::~Allocator() = default;

AllocatorPtr Allocator::GetAllocatorForLifetime(int32_t lifetime) {
  return AllocationManager::GetInstance()->GetAllocatorForLifetime(lifetime);
}

void* AllocationManager::MallocAllocator::Allocate(size_t size) { return malloc(size); }

void AllocationManager::MallocAllocator::Deallocate(void* block) { free(block); }

AllocationManager::AllocationManager() {
  heap_allocator_ = AllocatorPtr(new MallocAllocator());
  slots_[2] = heap_allocator_;
  slots_[1] = slots_[2];
  slots_[0] = slots_[1];
}

AllocationManager::~AllocationManager() = default;

AllocationManager* AllocationManager::GetInstance() {
  return internal::GetOrInstallStaticInstance(g_allocation_manager, "AllocationManager*",
                                              [] { return new AllocationManager(); });
}

const AllocatorPtr& AllocationManager::GetAllocatorForLifetime(int32_t lifetime) const {
  // Keeps the index inside the three slots: -1 and 3 both give the default slot.
  if (lifetime < 0 || lifetime >= kLifetimeCount) return GetDefaultAllocator();
  return slots_[lifetime];
}

Allocatable::Helper* GetAllocatableHelper() {
  ThreadLocalObject<Allocatable::Helper>* helpers = internal::GetOrInstallStaticInstance(
      g_helpers, "ThreadLocalObject<Helper>*",
      [] { return new ThreadLocalObject<Allocatable::Helper>(); });
  return helpers->Get();
}

void* AllocateForAllocatable(size_t size, Allocator* allocator) {
  // For a null allocator the manager is installed before the thread-local Helper object; teardown
  // runs in reverse order of first use, so the manager outlives it.
  if (allocator == nullptr) allocator = DefaultAllocator();
  Allocatable::Helper* helper = GetAllocatableHelper();
  // Without a Helper nothing can be recorded; the object then adopts the
  // default allocator and its block is freed through it, so take it there.
  if (helper == nullptr) allocator = DefaultAllocator();
  void* block = allocator->AllocateMemory(size);
  if (block == nullptr) return nullptr;
  if (helper != nullptr) {
    // Recorded only after success, so a failed request leaves nothing for a later object to match.
    // The end is exclusive.
    helper->pending_allocations.push_back(
        {block, static_cast<char*>(block) + size, allocator});
  }
  return block;
}

void ReleaseAllocatableMemory(void* block) {
  if (block == nullptr) return;
  AllocatorPtr allocator = TakeRecordedAllocator(GetAllocatableHelper(), block);
  if (!allocator) allocator = AllocationManager::GetInstance()->GetDefaultAllocator();
  allocator->DeallocateMemory(block);
}

void SetPlacementAllocator(Allocator* allocator) {
  Allocatable::Helper* helper = GetAllocatableHelper();
  // Stored as a plain pointer: the caller keeps the allocator alive and puts the previous value
  // back afterwards.
  if (helper != nullptr) helper->placement_allocator = allocator;
}

Allocator* GetPlacementAllocator() {
  Allocatable::Helper* helper = GetAllocatableHelper();
  return helper != nullptr ? helper->placement_allocator : nullptr;
}

Allocatable::Allocatable() { Adopt(); }

Allocatable::Allocatable(const Allocatable&) { Adopt(); }

void Allocatable::Adopt() {
  Helper* helper = GetAllocatableHelper();
  if (helper == nullptr) {
    // memory_start_ stays null, so the destructor records nothing and the release picks the
    // default allocator too.
    allocator_ = AllocationManager::GetInstance()->GetDefaultAllocator();
    return;
  }
  const uintptr_t self = reinterpret_cast<uintptr_t>(this);
  auto& allocations = helper->pending_allocations;
  for (auto it = allocations.begin(); it != allocations.end(); ++it) {
    // The Allocatable part may lie inside the object: with a block from 0x1000 to 0x1050 and
    // `this` at 0x1030, the record matches and memory_start_ becomes 0x1000.
    if (reinterpret_cast<uintptr_t>(it->start) <= self &&
        self < reinterpret_cast<uintptr_t>(it->end)) {
      allocator_ = AllocatorPtr(it->allocator);
      memory_start_ = it->start;
      // One record serves one object. If it stayed, an Allocatable member in the same block would
      // adopt it too and queue a second release.
      allocations.erase(it);
      return;
    }
  }
  if (helper->placement_allocator != nullptr) {
    // memory_start_ stays null because the storage belongs to the container, which frees it
    // itself.
    allocator_ = AllocatorPtr(helper->placement_allocator);
  }
}

Allocatable::~Allocatable() {
  if (memory_start_ != nullptr) {
    Helper* helper = GetAllocatableHelper();
    if (helper != nullptr) {
      // The record holds its own reference, so the allocator survives the reset below until
      // operator delete has returned the block.
      helper->pending_deallocations.push_back({memory_start_, allocator_});
    }
  }
  allocator_.reset();
}

AllocatorPtr Allocatable::GetNonNullAllocator() const {
  if (allocator_) return allocator_;
  return AllocationManager::GetInstance()->GetDefaultAllocator();
}

void* Allocatable::operator new(size_t size) { return operator new(size, nullptr); }

void* Allocatable::operator new(size_t size, Allocator* allocator) {
  void* block = AllocateForAllocatable(size, allocator);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void Allocatable::operator delete(void* block) { ReleaseAllocatableMemory(block); }

// The argument is ignored because the records identify the allocator: a pending allocation if the
// throw came before Adopt, a pending deallocation if it came after.
void Allocatable::operator delete(void* block, Allocator*) { ReleaseAllocatableMemory(block); }

}  // namespace base
}  // namespace vexil
