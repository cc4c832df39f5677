// A fixed-size bag of memory ranges (base, size) that lives in place, so a
// handler process can read it from this process's memory and add the ranges
// to a dump.
#ifndef PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_
#define PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

namespace crashpad {

// NumEntries entries of two unsigned 64-bit numbers {base, size}, 16 bytes
// each, and nothing else: the object's layout is the entry array. An entry
// whose base and size are both 0 is free. Duplicates are allowed (each Insert
// takes its own entry). Not thread-safe: the owner serializes its writers.
template <size_t NumEntries = 64>
class TSimpleAddressRangeBag {
 public:
  static constexpr size_t num_entries = NumEntries;

  struct Entry {
    uint64_t base;
    uint64_t size;
    bool is_active() const { return base != 0 || size != 0; }
  };

  // Visits the active entries in slot order.
  class Iterator {
   public:
    explicit Iterator(const TSimpleAddressRangeBag& bag)
        : entries_(bag.entries_) {}
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    const Entry* Next() {
      while (index_ < NumEntries) {
        const Entry* entry = &entries_[index_++];
        if (entry->is_active()) return entry;
      }
      return nullptr;
    }

   private:
    const Entry* entries_;
    size_t index_ = 0;
  };

  TSimpleAddressRangeBag() { memset(entries_, 0, sizeof(entries_)); }
  TSimpleAddressRangeBag(const TSimpleAddressRangeBag& other) {
    memcpy(entries_, other.entries_, sizeof(entries_));
  }
  TSimpleAddressRangeBag& operator=(const TSimpleAddressRangeBag& other) {
    if (this != &other) memcpy(entries_, other.entries_, sizeof(entries_));
    return *this;
  }

  size_t GetCount() const {
    size_t count = 0;
    for (const Entry& entry : entries_) count += entry.is_active() ? 1 : 0;
    return count;
  }

  // Puts the range into the first free entry. False for (0, 0), which would
  // look free, and when no entry is free.
  bool Insert(const void* base, size_t size) {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (b == 0 && size == 0) return false;
    for (Entry& entry : entries_) {
      if (!entry.is_active()) {
        entry.base = b;
        entry.size = size;
        return true;
      }
    }
    return false;
  }

  // Frees the first entry equal to (base, size). False when none is equal,
  // and for (0, 0).
  bool Remove(const void* base, size_t size) {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (b == 0 && size == 0) return false;
    for (Entry& entry : entries_) {
      if (entry.base == b && entry.size == size) {
        entry.base = 0;
        entry.size = 0;
        return true;
      }
    }
    return false;
  }

 private:
  Entry entries_[NumEntries];
};

using SimpleAddressRangeBag = TSimpleAddressRangeBag<64>;

static_assert(std::is_standard_layout<SimpleAddressRangeBag>::value,
              "read from another process");
static_assert(sizeof(SimpleAddressRangeBag) == 64 * 16, "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_
