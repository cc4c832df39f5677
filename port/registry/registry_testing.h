// An in-memory store that stands in for the registry file while it lives
// (one at a time per process). Keys are full paths with their root name,
// such as u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games".
#ifndef PORT_REGISTRY_REGISTRY_TESTING_H_
#define PORT_REGISTRY_REGISTRY_TESTING_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "port/registry/registry.h"

namespace port {
namespace registry {
namespace testing {

class ScopedInMemoryRegistry {
 public:
  // Starts empty: every key is missing.
  ScopedInMemoryRegistry();
  ~ScopedInMemoryRegistry();
  ScopedInMemoryRegistry(const ScopedInMemoryRegistry&) = delete;
  ScopedInMemoryRegistry& operator=(const ScopedInMemoryRegistry&) = delete;

  // Creates the key (and its parents) and sets the value's type and raw
  // bytes.
  void PutValue(std::u16string_view key, std::u16string_view name, DWORD type,
                std::string bytes);
  // Creates the key alone.
  void PutKey(std::u16string_view key);
};

// Value bytes as the registry holds them.
std::string DwordBytes(std::uint32_t value);
// UTF-16LE with the terminator.
std::string StringBytes(std::u16string_view text);

}  // namespace testing
}  // namespace registry
}  // namespace port

#endif  // PORT_REGISTRY_REGISTRY_TESTING_H_
