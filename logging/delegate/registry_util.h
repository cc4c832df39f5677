// The registry reader and the first-use fallback that upgrades a recorder
// made before initialisation to an event-log transport, with the log source
// from the registry value HKEY_LOCAL_MACHINE\SOFTWARE\Mervant\Ludra Games
// "LogSource" (REG_DWORD).

#ifndef LOGGING_DELEGATE_REGISTRY_UTIL_H_
#define LOGGING_DELEGATE_REGISTRY_UTIL_H_

#include <cstdint>
#include <string>

#include "absl/status/statusor.h"
#include "logging/corvane_recorder.h"
#include "port/registry/registry.h"

namespace corvane {
namespace logging {
namespace delegate {

struct RegistryValueLocation {
  port::registry::HKEY root_key;
  std::u16string sub_key;
  std::u16string value_name;
};

class RegistryUtil {
 public:
  virtual ~RegistryUtil() = default;
  // The value's four bytes. NOT_FOUND when the key cannot be opened,
  // INVALID_ARGUMENT when the value cannot be read into four bytes,
  // FAILED_PRECONDITION when it is not a REG_DWORD.
  virtual absl::StatusOr<uint32_t> ReadDword(
      const RegistryValueLocation& location) = 0;
};

// The process-wide reader (64-bit view), made on first use, never destroyed.
RegistryUtil* GetRegistryUtil();

// Gives `recorder` an event-log transport for the log source that the
// registry holds; on any failure the recorder keeps its transport. Logs
// what it does.
void CreateTransportFromRegistry(CorvaneRecorder* recorder);

}  // namespace delegate
}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_DELEGATE_REGISTRY_UTIL_H_
