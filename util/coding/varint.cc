/*
 * Encodes and decodes base-128 varints: seven bits per byte, lowest group first, with the high bit
 * set on all but the last byte. The encoders rely on the caller for room, while the limit-taking
 * parsers check bounds themselves. ParseVarint64WithLimit hands over to the unchecked
 * ParseVarint64Fallback only when ten bytes are readable.
 */
#include "util/coding/varint.h"

namespace util {
namespace coding {

int VarintLength32(uint32_t v) {
  // Each 7 bits past the first group add one byte: 1 + floor(bits / 7).
  int bits = 32 - __builtin_clz(v | 1);
  // Rounds bits / 7 up: 7 bits give 127 / 64 = 1, 8 give 136 / 64 = 2 and 32 give 352 / 64 = 5.
  return (bits * 9 + 64) / 64;
}

int VarintLength64(uint64_t v) {
  // The builtin is undefined for zero; `v | 1` avoids that and makes zero one byte long.
  int bits = 64 - __builtin_clzll(v | 1);
  return (bits * 9 + 64) / 64;
}

char* EncodeVarint32(char* dst, uint32_t v) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
#pragma GCC unroll 5
  // 300 is 0x12c: the loop writes 0xac, shifts to 2, and the last store writes 0x02.
  for (int i = 0; i < kMaxVarint32Bytes - 1 && v >= 0x80; ++i) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return reinterpret_cast<char*>(p);
}

char* EncodeVarint64(char* dst, uint64_t v) {
  auto* p = reinterpret_cast<unsigned char*>(dst);
#pragma GCC unroll 10
  for (int i = 0; i < kMaxVarint64Bytes - 1 && v >= 0x80; ++i) {
    *p++ = static_cast<unsigned char>(v | 0x80);
    v >>= 7;
  }
  *p++ = static_cast<unsigned char>(v);
  return reinterpret_cast<char*>(p);
}

void PutVarint32(std::string* dst, uint32_t v) {
  char buf[kMaxVarint32Bytes];
  dst->append(buf, EncodeVarint32(buf, v) - buf);
}

void PutVarint64(std::string* dst, uint64_t v) {
  char buf[kMaxVarint64Bytes];
  dst->append(buf, EncodeVarint64(buf, v) - buf);
}

// `first` is the byte at p, already loaded by the caller. Ten bytes must be readable from p, as no
// limit is checked.
std::pair<const char*, uint64_t> ParseVarint64Fallback(const char* p,
                                                       uint64_t first) {
  const auto* q = reinterpret_cast<const unsigned char*>(p);
  uint64_t result = first & 0x7f;
  // Bytes 2 to 9: seven more bits each.
#pragma GCC unroll 8
  for (int i = 1; i < kMaxVarint64Bytes - 1; ++i) {
    uint64_t b = q[i];
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) return {p + i + 1, result};
  }
  // The tenth byte carries bit 63 alone.
  uint64_t last = q[kMaxVarint64Bytes - 1];
  // A larger value would overflow 64 bits or announce an eleventh byte.
  if (last > 1) return {nullptr, 0};
  result |= last << 63;
  return {p + kMaxVarint64Bytes, result};
}

// Returns the position after the varint, or null on empty, truncated or overlong input, leaving
// *out unchanged.
const char* ParseVarint64WithLimit(const char* p, const char* limit,
                                   uint64_t* out) {
  if (p == nullptr || limit == nullptr || p >= limit) return nullptr;
  if (limit - p >= kMaxVarint64Bytes) {
    uint64_t first = static_cast<unsigned char>(*p);
    if (first < 0x80) {
      *out = first;
      return p + 1;
    }
    auto [end, value] = ParseVarint64Fallback(p, first);
    if (end == nullptr) return nullptr;
    *out = value;
    return end;
  }
  // Fewer than ten bytes: a tenth byte cannot be there, so at most nine are
  // read and a ninth that still has the high bit set fails.
  uint64_t result = 0;
  for (int i = 0; i < kMaxVarint64Bytes - 1 && p < limit; ++i) {
    uint64_t b = static_cast<unsigned char>(*p++);
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = result;
      return p;
    }
  }
  return nullptr;
}

const char* ParseVarint32WithLimit(const char* p, const char* limit,
                                   uint32_t* out) {
  if (p == nullptr || limit == nullptr || p >= limit) return nullptr;
  uint32_t result = 0;
  for (int i = 0; i < kMaxVarint32Bytes && p < limit; ++i) {
    uint32_t b = static_cast<unsigned char>(*p++);
    // The fifth byte holds bits 28 to 31, so anything above 0x0f overflows or continues too far. A
    // negative number encoded in ten bytes fails here.
    if (i == kMaxVarint32Bytes - 1 && b > 0x0f) return nullptr;
    result |= (b & 0x7f) << (7 * i);
    if (b < 0x80) {
      *out = result;
      return p;
    }
  }
  return nullptr;
}

}  // namespace coding
}  // namespace util
