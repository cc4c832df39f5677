/*
 * Gives the time library zone data from the system's files or, when those lack the zone, from
 * bytes compiled into the program. InstallZoneInfoSourceFactory stores the factory in the
 * library's hook, and the factory then gets a zone name and a default loader to try first. A
 * fallback zone is found by binary search in a table sorted by name and read through a cursor over
 * static bytes, which outlive the source.
 */
#include "base/zone_info_source.h"

#include <algorithm>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "absl/strings/strip.h"
#include "absl/strings/string_view.h"
#include "base/zone_table.h"

namespace base {
namespace {

struct CriticalZone {
  const char* name;
  const unsigned char* data;
  // The size lives in the generated unit; holding its address keeps this
  // table constant-initialised, so it is complete before any initialiser
  // runs.
  const std::size_t* size;
};

// Ordered by name.
constexpr CriticalZone kCriticalZones[] = {
    {"America/Los_Angeles", zone_table::kAmericaLosAngeles,
     &zone_table::kAmericaLosAngelesSize},
};

const CriticalZone* FindCriticalZone(absl::string_view name) {
  const CriticalZone* begin = std::begin(kCriticalZones);
  const CriticalZone* end = std::end(kCriticalZones);
  const CriticalZone* it = std::lower_bound(
      begin, end, name, [](const CriticalZone& zone, absl::string_view key) {
        return absl::string_view(zone.name) < key;
      });
  // lower_bound stops at the first name not less than the key, so an absent name lands on a later
  // entry or on the end. The end test has to come before the name is read.
  return (it != end && absl::string_view(it->name) == name) ? it : nullptr;
}

}  // namespace

std::size_t MemZoneInfoSource::Read(void* ptr, std::size_t size) {
  // Clamping to what is left keeps pos_ from passing end_; at the end n is 0 and stays 0.
  const std::size_t n =
      std::min(size, static_cast<std::size_t>(end_ - pos_));
  if (n > 0) std::memcpy(ptr, pos_, n);
  pos_ += n;
  return n;
}

int MemZoneInfoSource::Skip(std::size_t offset) {
  pos_ += std::min(offset, static_cast<std::size_t>(end_ - pos_));
  return 0;
}

std::unique_ptr<ZoneSource> ZoneInfoSourceFactory(
    const std::string& name, const DefaultZoneFactory& default_factory) {
  if (name == "Etc/Unknown") {
    return ZoneInfoSourceFactory("Etc/GMT", default_factory);
  }
  if (std::unique_ptr<ZoneSource> source = default_factory(name)) {
    return source;
  }
  absl::string_view key = name;
  absl::ConsumePrefix(&key, "crit:");
  if (const CriticalZone* zone = FindCriticalZone(key)) {
    ABSL_RAW_LOG(WARNING, "Falling back to critical %s zoneinfo data",
                 name.c_str());
    return std::make_unique<CriticalZoneInfoSource>(zone->data, *zone->size);
  }
  return nullptr;
}

void InstallZoneInfoSourceFactory() {
  // A non-const global of the time library: assigned here, defined there.
  absl::time_internal::cctz_extension::zone_info_source_factory =
      &ZoneInfoSourceFactory;
}

}  // namespace base
