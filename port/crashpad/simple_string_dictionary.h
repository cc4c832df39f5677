// A fixed-size map of short strings that lives in place, with no heap, so a
// handler process can read it from this process's memory at a crash.
#ifndef PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_
#define PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_

#include <stddef.h>
#include <string.h>

#include <string_view>
#include <type_traits>

#include "port/crashpad/fixed_slot_table.h"

namespace crashpad {

// NumEntries entries, each a key of up to KeySize - 1 bytes and a value of up
// to ValueSize - 1 bytes, each NUL-terminated in its array. An entry whose key
// is empty is free. The object is exactly the entry array (no other member),
// so its layout is NumEntries * (KeySize + ValueSize) bytes:
//   entry i at offset i * (KeySize + ValueSize): key[KeySize], value[ValueSize].
// A reader in another process must still bound and NUL-terminate what it
// reads. Not thread-safe: the owner serializes its writers.
template <size_t KeySize, size_t ValueSize>
struct SimpleStringDictionaryEntry {
  char key[KeySize];
  char value[ValueSize];
  bool is_active() const { return key[0] != '\0'; }
};

template <size_t KeySize = 256, size_t ValueSize = 256, size_t NumEntries = 64>
class TSimpleStringDictionary
    : public FixedSlotTable<SimpleStringDictionaryEntry<KeySize, ValueSize>,
                            NumEntries> {
  using Table =
      FixedSlotTable<SimpleStringDictionaryEntry<KeySize, ValueSize>,
                     NumEntries>;

 public:
  static_assert(KeySize > 1 && ValueSize > 1, "sizes");
  static constexpr size_t key_size = KeySize;
  static constexpr size_t value_size = ValueSize;
  using typename Table::Entry;
  using typename Table::Iterator;

  // The value stored under exactly `key`, or nullptr.
  const char* GetValueForKey(std::string_view key) const {
    const Entry* entry = Find(key);
    return entry ? entry->value : nullptr;
  }

  // An empty key (or one starting with NUL) is ignored. The whole given key is
  // compared with the stored keys, so a key longer than KeySize - 1 bytes never
  // matches and takes a new entry (cut to KeySize - 1 bytes) every time. A
  // matching entry gets the new value; otherwise the first free entry takes the
  // pair; when none is free the pair is dropped. Values are cut to
  // ValueSize - 1 bytes; an empty value is stored as empty (the entry stays).
  void SetKeyValue(std::string_view key, std::string_view value) {
    if (key.empty() || key[0] == '\0') return;
    Entry* entry = Find(key);
    if (entry == nullptr) {
      entry = this->FindFree();
      if (entry == nullptr) return;
      CopyBounded(entry->key, KeySize, key);
    }
    CopyBounded(entry->value, ValueSize, value);
  }

  // Frees the entry stored under exactly `key`, if any.
  void RemoveKey(std::string_view key) {
    Entry* entry = Find(key);
    if (entry != nullptr) Table::Free(entry);
  }

 private:
  const Entry* Find(std::string_view key) const {
    if (key.empty() || key.size() >= KeySize) return nullptr;
    for (const Entry& entry : this->entries_) {
      if (entry.is_active() && strnlen(entry.key, KeySize) == key.size() &&
          memcmp(entry.key, key.data(), key.size()) == 0) {
        return &entry;
      }
    }
    return nullptr;
  }
  Entry* Find(std::string_view key) {
    return const_cast<Entry*>(
        static_cast<const TSimpleStringDictionary*>(this)->Find(key));
  }

  // Copies at most size - 1 bytes and zero-fills the rest of the array.
  static void CopyBounded(char* destination, size_t size,
                          std::string_view text) {
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    memcpy(destination, text.data(), n);
    memset(destination + n, 0, size - n);
  }
};

using SimpleStringDictionary = TSimpleStringDictionary<256, 256, 64>;

static_assert(std::is_standard_layout<SimpleStringDictionary>::value,
              "read from another process");
static_assert(sizeof(SimpleStringDictionary) == 64 * 512, "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_
