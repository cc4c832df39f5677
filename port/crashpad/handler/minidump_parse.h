// A small, checking reader of the minidumps this handler writes (tests).
#ifndef PORT_CRASHPAD_HANDLER_MINIDUMP_PARSE_H_
#define PORT_CRASHPAD_HANDLER_MINIDUMP_PARSE_H_

#include <string.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "port/crashpad/handler/minidump_format.h"

namespace crashpad {
namespace minidump {

class ParsedMinidump {
 public:
  // False when the header or directory is unusable, or a stream type occurs
  // twice, or a stream lies outside the file.
  bool Parse(std::string data) {
    data_ = std::move(data);
    Header header;
    if (!Get(0, &header) || header.Signature != kSignature ||
        (header.Version & 0xffff) != kVersion) {
      return false;
    }
    for (uint32_t i = 0; i < header.NumberOfStreams; ++i) {
      Directory d;
      if (!Get(header.StreamDirectoryRva + i * sizeof(Directory), &d)) {
        return false;
      }
      if (static_cast<uint64_t>(d.Location.Rva) + d.Location.DataSize >
          data_.size()) {
        return false;
      }
      if (!streams_.emplace(d.StreamType, d.Location).second) return false;
    }
    return true;
  }

  bool Has(uint32_t type) const { return streams_.count(type) != 0; }
  LocationDescriptor Stream(uint32_t type) const {
    auto it = streams_.find(type);
    return it == streams_.end() ? LocationDescriptor{0, 0} : it->second;
  }

  template <typename T>
  bool Get(uint64_t rva, T* out) const {
    if (rva + sizeof(T) > data_.size()) return false;
    memcpy(out, data_.data() + rva, sizeof(T));
    return true;
  }

  // Entries of a list stream {u32 count, T...}; false when DataSize is not
  // exactly 4 + count * sizeof(T).
  template <typename T>
  bool List(uint32_t type, std::vector<T>* out) const {
    LocationDescriptor loc = Stream(type);
    uint32_t count = 0;
    if (!Get(loc.Rva, &count)) return false;
    if (loc.DataSize != 4 + static_cast<uint64_t>(count) * sizeof(T)) {
      return false;
    }
    out->resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      if (!Get(loc.Rva + 4 + i * sizeof(T), &(*out)[i])) return false;
    }
    return true;
  }

  bool Exception(ExceptionStream* out) const {
    LocationDescriptor loc = Stream(kExceptionStream);
    return loc.DataSize == sizeof(ExceptionStream) && Get(loc.Rva, out);
  }

  // Bytes of the dump's memory at [address, address + size), when one
  // memory-list entry holds them all.
  bool ReadMemory(uint64_t address, size_t size, std::string* out) const {
    std::vector<MemoryDescriptor> memory;
    if (!List(kMemoryListStream, &memory)) return false;
    for (const auto& m : memory) {
      if (address >= m.StartOfMemoryRange &&
          address + size <= m.StartOfMemoryRange + m.Memory.DataSize) {
        uint64_t rva = m.Memory.Rva + (address - m.StartOfMemoryRange);
        if (rva + size > data_.size()) return false;
        *out = data_.substr(rva, size);
        return true;
      }
    }
    return false;
  }

  // The annotations stream as (key, value) pairs.
  bool Annotations(std::vector<std::pair<std::string, std::string>>* out) const {
    LocationDescriptor loc = Stream(kAnnotationsStream);
    uint32_t head[2];
    if (!Get(loc.Rva, &head) || head[0] != kAnnotationsVersion) return false;
    if (loc.DataSize != 8 + static_cast<uint64_t>(head[1]) * 8) return false;
    for (uint32_t i = 0; i < head[1]; ++i) {
      AnnotationEntry e;
      std::string key, value;
      if (!Get(loc.Rva + 8 + i * 8, &e) || !Utf8(e.key_rva, &key) ||
          !Utf8(e.value_rva, &value)) {
        return false;
      }
      out->emplace_back(key, value);
    }
    return true;
  }

  const std::string& data() const { return data_; }

 private:
  bool Utf8(uint32_t rva, std::string* out) const {
    uint32_t length;
    if (!Get(rva, &length) || rva + 4ull + length + 1 > data_.size()) {
      return false;
    }
    if (data_[rva + 4 + length] != '\0') return false;
    *out = data_.substr(rva + 4, length);
    return true;
  }

  std::string data_;
  std::map<uint32_t, LocationDescriptor> streams_;
};

}  // namespace minidump
}  // namespace crashpad

#endif  // PORT_CRASHPAD_HANDLER_MINIDUMP_PARSE_H_
