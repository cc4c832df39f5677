// The storage shared by the fixed-size tables a handler process reads out of
// this process's memory (the simple string dictionary, the address range
// bag): an array of NumEntries entries and nothing else, all zero when free,
// copied as bytes, visited in slot order.
#ifndef PORT_CRASHPAD_FIXED_SLOT_TABLE_H_
#define PORT_CRASHPAD_FIXED_SLOT_TABLE_H_

#include <stddef.h>
#include <string.h>

#include <type_traits>

namespace crashpad {

// Entry: a standard-layout struct whose all-zero value is a free slot, with
// `bool is_active() const` telling a used one.
template <typename EntryType, size_t NumEntries>
class FixedSlotTable {
 public:
  static_assert(NumEntries > 0, "sizes");
  static_assert(std::is_standard_layout<EntryType>::value &&
                    std::is_trivially_copyable<EntryType>::value,
                "read from another process");
  using Entry = EntryType;
  static constexpr size_t num_entries = NumEntries;

  // Visits the active entries in slot order.
  class Iterator {
   public:
    explicit Iterator(const FixedSlotTable& table) : entries_(table.entries_) {}
    Iterator(const Iterator&) = delete;
    Iterator& operator=(const Iterator&) = delete;
    // The next active entry, or nullptr after the last.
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

  FixedSlotTable() { memset(entries_, 0, sizeof(entries_)); }
  FixedSlotTable(const FixedSlotTable& other) {
    memcpy(entries_, other.entries_, sizeof(entries_));
  }
  FixedSlotTable& operator=(const FixedSlotTable& other) {
    if (this != &other) memcpy(entries_, other.entries_, sizeof(entries_));
    return *this;
  }

  // Number of active entries.
  size_t GetCount() const {
    size_t count = 0;
    for (const Entry& entry : entries_) count += entry.is_active() ? 1 : 0;
    return count;
  }

 protected:
  // The first free entry, or nullptr when all are taken.
  Entry* FindFree() {
    for (Entry& entry : entries_) {
      if (!entry.is_active()) return &entry;
    }
    return nullptr;
  }
  static void Free(Entry* entry) { memset(entry, 0, sizeof(*entry)); }

  Entry entries_[NumEntries];
};

}  // namespace crashpad

#endif  // PORT_CRASHPAD_FIXED_SLOT_TABLE_H_
