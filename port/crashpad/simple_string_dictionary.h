// A fixed-size map of short strings that lives in place, with no heap, so a
// handler process can read it from this process's memory at a crash.
#ifndef PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_
#define PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_

#include <stddef.h>
#include <string.h>

#include <string_view>
#include <type_traits>

namespace crashpad {

// NumEntries entries, each a key of up to KeySize - 1 bytes and a value of up
// to ValueSize - 1 bytes, each NUL-terminated in its array. An entry whose key
// is empty is free. The object is exactly the entry array (no other member),
// so its layout is NumEntries * (KeySize + ValueSize) bytes:
//   entry i at offset i * (KeySize + ValueSize): key[KeySize], value[ValueSize].
// A reader in another process must still bound and NUL-terminate what it
// reads. Not thread-safe: the owner serializes its writers.
template <size_t KeySize = 256, size_t ValueSize = 256, size_t NumEntries = 64>
class TSimpleStringDictionary {
 public:
  static_assert(KeySize > 1 && ValueSize > 1 && NumEntries > 0, "sizes");
  static constexpr size_t key_size = KeySize;
  static constexpr size_t value_size = ValueSize;
  static constexpr size_t num_entries = NumEntries;

  struct Entry {
    char key[KeySize];
    char value[ValueSize];
    bool is_active() const { return key[0] != '\0'; }
  };

  // Visits the active entries in slot order.
  class Iterator {
   public:
    explicit Iterator(const TSimpleStringDictionary& dictionary)
        : entries_(dictionary.entries_) {}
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

  TSimpleStringDictionary() { memset(entries_, 0, sizeof(entries_)); }
  TSimpleStringDictionary(const TSimpleStringDictionary& other) {
    memcpy(entries_, other.entries_, sizeof(entries_));
  }
  TSimpleStringDictionary& operator=(const TSimpleStringDictionary& other) {
    if (this != &other) memcpy(entries_, other.entries_, sizeof(entries_));
    return *this;
  }

  // Number of active entries.
  size_t GetCount() const {
    size_t count = 0;
    for (const Entry& entry : entries_) count += entry.is_active() ? 1 : 0;
    return count;
  }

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
      for (Entry& candidate : entries_) {
        if (!candidate.is_active()) {
          entry = &candidate;
          break;
        }
      }
      if (entry == nullptr) return;
      CopyBounded(entry->key, KeySize, key);
    }
    CopyBounded(entry->value, ValueSize, value);
  }

  // Frees the entry stored under exactly `key`, if any.
  void RemoveKey(std::string_view key) {
    Entry* entry = Find(key);
    if (entry != nullptr) memset(entry, 0, sizeof(*entry));
  }

 private:
  const Entry* Find(std::string_view key) const {
    if (key.empty() || key.size() >= KeySize) return nullptr;
    for (const Entry& entry : entries_) {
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

  Entry entries_[NumEntries];
};

using SimpleStringDictionary = TSimpleStringDictionary<256, 256, 64>;

static_assert(std::is_standard_layout<SimpleStringDictionary>::value,
              "read from another process");
static_assert(sizeof(SimpleStringDictionary) == 64 * 512, "fixed layout");

}  // namespace crashpad

#endif  // PORT_CRASHPAD_SIMPLE_STRING_DICTIONARY_H_
