// Varint coding: unsigned integers in little-endian groups of 7 bits, lowest
// group first, one group per byte; the high bit (0x80) of a byte is set when
// another byte follows. This is the form protobuf uses on the wire.
//
// A 32-bit value takes 1 to 5 bytes and a 64-bit value 1 to 10 bytes. A signed
// value is written as the varint of its two's-complement pattern (no zigzag),
// so every negative 64-bit value takes 10 bytes and, through the 32-bit form,
// every negative 32-bit value takes 5.
//
// Encoding has no failure: the caller gives room for kMaxVarint32Bytes or
// kMaxVarint64Bytes. Parsing returns null on failure and then leaves the output
// untouched.

#ifndef UTIL_CODING_VARINT_H_
#define UTIL_CODING_VARINT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace util {
namespace coding {

inline constexpr int kMaxVarint32Bytes = 5;
inline constexpr int kMaxVarint64Bytes = 10;

// Number of bytes the varint of `v` takes (1 to 5, 1 to 10).
int VarintLength32(uint32_t v);
int VarintLength64(uint64_t v);

// Writes the varint of `v` at `dst` and returns the position after its last
// byte. `dst` must have room for 5 (32-bit) or 10 (64-bit) bytes.
char* EncodeVarint32(char* dst, uint32_t v);
char* EncodeVarint64(char* dst, uint64_t v);

// Appends the varint of `v` to `*dst`.
void PutVarint32(std::string* dst, uint32_t v);
void PutVarint64(std::string* dst, uint64_t v);

// Parses one 64-bit varint from [p, limit). Returns the position after it and
// sets `*out`, or returns null (leaving `*out` unchanged) when no valid varint
// lies in the range: it runs into `limit`, or its tenth byte is neither 0x00
// nor 0x01.
const char* ParseVarint64WithLimit(const char* p, const char* limit,
                                   uint64_t* out);

// Parses one 32-bit varint from [p, limit): at most 5 bytes, the fifth at most
// 0x0f so that the value fits in 32 bits. Null on failure, `*out` unchanged.
const char* ParseVarint32WithLimit(const char* p, const char* limit,
                                   uint32_t* out);

// The 10-byte path of ParseVarint64WithLimit, for callers that know at least
// 10 bytes are readable at `p`. `first` is the byte at `p`, already known to be
// 128 or more. Returns the position after the varint (null on failure) and
// its value (0 on failure).
std::pair<const char*, uint64_t> ParseVarint64Fallback(const char* p,
                                                       uint64_t first);

}  // namespace coding
}  // namespace util

#endif  // UTIL_CODING_VARINT_H_
