#ifndef VEXIL_BASE_COUNTING_ALLOCATOR_TESTUTIL_H_
#define VEXIL_BASE_COUNTING_ALLOCATOR_TESTUTIL_H_

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "vexil/base/allocator.h"

namespace vexil {
namespace base {

// A heap allocator that counts its blocks. It holds one unit of its own
// count, so it can live on the stack; check GetRefCount() == 1 at the end to
// see that every reference was given back.
class CountingAllocator : public Allocator {
 public:
  CountingAllocator() { IncrementRefCount(); }

  int allocations() const { return allocations_.load(); }
  int deallocations() const { return deallocations_.load(); }
  void* last_block() const { return last_block_.load(); }
  size_t live_blocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return live_.size();
  }
  void set_fail(bool fail) { fail_ = fail; }

 protected:
  void* Allocate(size_t size) override {
    if (fail_) return nullptr;
    void* block = malloc(size);
    ++allocations_;
    last_block_ = block;
    std::lock_guard<std::mutex> lock(mutex_);
    live_.insert(block);
    return block;
  }
  void Deallocate(void* block) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      EXPECT_EQ(live_.erase(block), 1u) << "block not from this allocator";
    }
    ++deallocations_;
    free(block);
  }

 private:
  std::atomic<int> allocations_{0};
  std::atomic<int> deallocations_{0};
  std::atomic<void*> last_block_{nullptr};
  std::atomic<bool> fail_{false};
  std::mutex mutex_;
  std::set<void*> live_;
};

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_COUNTING_ALLOCATOR_TESTUTIL_H_
