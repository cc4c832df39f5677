// A fixed-size bag of memory ranges (base, size) that lives in place, so a
// handler process can read it from this process's memory and add the ranges
// to a dump.
#ifndef PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_
#define PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <type_traits>

#include "port/crashpad/fixed_slot_table.h"

namespace crashpad {

// NumEntries entries of two unsigned 64-bit numbers {base, size}, 16 bytes
// each, and nothing else: the object's layout is the entry array. An entry
// whose base and size are both 0 is free. Duplicates are allowed (each Insert
// takes its own entry). Not thread-safe: the owner serializes its writers.
struct SimpleAddressRangeBagEntry {
  uint64_t base;
  uint64_t size;
  bool is_active() const { return base != 0 || size != 0; }
};

template <size_t NumEntries = 64>
class TSimpleAddressRangeBag
    : public FixedSlotTable<SimpleAddressRangeBagEntry, NumEntries> {
  using Table = FixedSlotTable<SimpleAddressRangeBagEntry, NumEntries>;

 public:
  using typename Table::Entry;
  using typename Table::Iterator;

  // Puts the range into the first free entry. False for (0, 0), which would
  // look free, and when no entry is free.
  bool Insert(const void* base, size_t size) {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (b == 0 && size == 0) return false;
    Entry* entry = this->FindFree();
    if (entry == nullptr) return false;
    entry->base = b;
    entry->size = size;
    return true;
  }

  // Frees the first entry equal to (base, size). False when none is equal,
  // and for (0, 0).
  bool Remove(const void* base, size_t size) {
    uint64_t b = reinterpret_cast<uintptr_t>(base);
    if (b == 0 && size == 0) return false;
    for (Entry& entry : this->entries_) {
      if (entry.base == b && entry.size == size) {
        Table::Free(&entry);
        return true;
      }
    }
    return false;
  }
};

using SimpleAddressRangeBag = TSimpleAddressRangeBag<64>;

static_assert(std::is_standard_layout<SimpleAddressRangeBag>::value,
              "read from another process");
static_assert(sizeof(SimpleAddressRangeBag) == 64 * 16, "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_SIMPLE_ADDRESS_RANGE_BAG_H_
