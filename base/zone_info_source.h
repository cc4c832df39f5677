#ifndef BASE_ZONE_INFO_SOURCE_H_
#define BASE_ZONE_INFO_SOURCE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "absl/time/internal/cctz/include/cctz/zone_info_source.h"

namespace base {

using ZoneSource = absl::time_internal::cctz::ZoneInfoSource;
using DefaultZoneFactory =
    std::function<std::unique_ptr<ZoneSource>(const std::string&)>;

// Zone data read from constant bytes in memory.
class MemZoneInfoSource : public ZoneSource {
 public:
  MemZoneInfoSource(const unsigned char* data, std::size_t size)
      : pos_(data), end_(data + size) {}

  // Copies up to `size` bytes (fewer at the end) and advances past them.
  std::size_t Read(void* ptr, std::size_t size) override;
  // Advances `offset` bytes, at most to the end; 0 means success.
  int Skip(std::size_t offset) override;
  std::string Version() const override { return std::string(); }

 private:
  const unsigned char* pos_;
  const unsigned char* end_;
};

// A zone of the built-in table.
class CriticalZoneInfoSource : public MemZoneInfoSource {
 public:
  using MemZoneInfoSource::MemZoneInfoSource;
};

// The time library's zone-source factory: "Etc/Unknown" is read as "Etc/GMT";
// the system's zone files come first; a zone they lack is taken from the
// built-in table (a leading "crit:" is ignored) with a WARNING; else none.
std::unique_ptr<ZoneSource> ZoneInfoSourceFactory(
    const std::string& name, const DefaultZoneFactory& default_factory);

// Points the time library at ZoneInfoSourceFactory (load time).
void InstallZoneInfoSourceFactory();

}  // namespace base

#endif  // BASE_ZONE_INFO_SOURCE_H_
