#ifndef BASE_ZONE_TABLE_H_
#define BASE_ZONE_TABLE_H_

#include <cstddef>

// Compiled zone data built into the library; the bytes are generated at
// build time from the system's zone files.
namespace base {
namespace zone_table {

extern const unsigned char kAmericaLosAngeles[];
extern const std::size_t kAmericaLosAngelesSize;

}  // namespace zone_table
}  // namespace base

#endif  // BASE_ZONE_TABLE_H_
