// Two's-complement addition of signed 64-bit counts: counts that come from a
// host may wrap, never overflow (which would be undefined behaviour).

#ifndef DIST_PROC_AGGREGATION_PUBLIC_WRAPPING_ADD_H_
#define DIST_PROC_AGGREGATION_PUBLIC_WRAPPING_ADD_H_

#include <cstdint>

namespace dist_proc {
namespace aggregation {

// a + b modulo 2^64, as a signed value.
inline int64_t WrappingAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) +
                              static_cast<uint64_t>(b));
}

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_WRAPPING_ADD_H_
