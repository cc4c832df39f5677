/*
 * Checks the varint encoders and parsers against fixed byte strings, round trips and tables of
 * malformed input. The Encode helpers turn a value into a string, which the tests compare byte by
 * byte or hand back to the parsers. The parse tables start `out` at a marker value, so a failing
 * row can show both the null result and that the output was left alone.
 */
#include "util/coding/varint.h"

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace util {
namespace coding {
namespace {

// Takes ints so that a row can list bytes such as 0x80, which would be a narrowing error in a
// brace list where char is signed. Building from iterators keeps 0x00 bytes, at which a C string
// would end.
std::string Bytes(std::vector<int> v) {
  return std::string(v.begin(), v.end());
}

// The returned end minus `buf` is the encoded length, so the string holds just the bytes written.
std::string Encode64(uint64_t v) {
  char buf[kMaxVarint64Bytes];
  return std::string(buf, EncodeVarint64(buf, v) - buf);
}

std::string Encode32(uint32_t v) {
  char buf[kMaxVarint32Bytes];
  return std::string(buf, EncodeVarint32(buf, v) - buf);
}

constexpr uint64_t kMax64 = ~uint64_t{0};

TEST(VarintTest, EncodesKnownValues) {
  struct Case {
    uint64_t value;
    std::string bytes;
  } cases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x01})},
      {300, Bytes({0xac, 0x02})},
      {uint64_t{1} << 63, std::string(9, '\x80') + '\x01'},
      {kMax64, std::string(9, '\xff') + '\x01'},
      // A signed value is the varint of its two's-complement pattern.
      {static_cast<uint64_t>(int64_t{-1}), std::string(9, '\xff') + '\x01'},
      {static_cast<uint64_t>(int64_t{-2}), '\xfe' + std::string(8, '\xff') + '\x01'},
  };
  // The row for 300 (binary 10 0101100): the low seven bits, 0x2c, gain the continuation bit and
  // become 0xac, and the remaining 2 is the last byte.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(Encode64(c.value), c.bytes);
    // The leading "x" shows that PutVarint64 appends and keeps what the string already held.
    std::string appended = "x";
    PutVarint64(&appended, c.value);
    EXPECT_EQ(appended, "x" + c.bytes);
  }
  // Four groups of 7 bits cover bits 0 to 27, which leaves the top four bits, 0x0f, for the fifth
  // byte.
  EXPECT_EQ(Encode32(0xffffffffu), Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}));
  EXPECT_EQ(Encode32(static_cast<uint32_t>(-1)).size(), 5u);
  EXPECT_EQ(Encode32(300), Bytes({0xac, 0x02}));
  std::string appended;
  PutVarint32(&appended, 128);
  EXPECT_EQ(appended, Bytes({0x80, 0x01}));
}

// Every length boundary, 1 to 10 bytes, through both parse paths: the short
// input holds the varint alone, the padded one has ten or more bytes.
TEST(VarintTest, LengthBoundariesRoundTrip) {
  for (int k = 1; k <= 10; ++k) {
    std::vector<uint64_t> values;
    // For k = 2 the pair is 16383 (2^14 - 1) and 128 (2^7), the largest and smallest values of
    // that length. For k = 10 this shift would be 70, past the width of the type, so kMax64 is the
    // upper value there.
    if (k < 10) values.push_back((uint64_t{1} << (7 * k)) - 1);  // k bytes
    if (k > 1) values.push_back(uint64_t{1} << (7 * (k - 1)));   // k bytes
    if (k == 10) values.push_back(kMax64);
    for (uint64_t v : values) {
      SCOPED_TRACE(v);
      std::string bytes = Encode64(v);
      ASSERT_EQ(static_cast<int>(bytes.size()), k);
      EXPECT_EQ(VarintLength64(v), k);
      for (const std::string& input : {bytes, bytes + std::string(10, '\x7f')}) {
        uint64_t out = 0;
        const char* end =
            ParseVarint64WithLimit(input.data(), input.data() + input.size(), &out);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(end - input.data(), k);
        EXPECT_EQ(out, v);
      }
      // Where the value fits in 32 bits, the 32-bit functions must agree byte for byte with the
      // 64-bit ones. At k = 5 that leaves only 2^28.
      if (v <= 0xffffffffu) {
        std::string b32 = Encode32(static_cast<uint32_t>(v));
        EXPECT_EQ(b32, bytes);
        EXPECT_EQ(VarintLength32(static_cast<uint32_t>(v)), k);
        uint32_t out = 0;
        EXPECT_EQ(ParseVarint32WithLimit(b32.data(), b32.data() + b32.size(), &out),
                  b32.data() + b32.size());
        EXPECT_EQ(out, v);
      }
    }
  }
  EXPECT_EQ(VarintLength32(0), 1);
  EXPECT_EQ(VarintLength32(0xffffffffu), 5);
  EXPECT_EQ(VarintLength64(0), 1);
}

TEST(VarintTest, Parse64Table) {
  constexpr uint64_t kUntouched = 0x5a5a;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    uint64_t value;
    int consumed;
  } cases[] = {
      {"empty", "", false, 0, 0},
      {"runs past the limit", Bytes({0x80, 0x80}), false, 0, 0},
      {"ten bytes, tenth 02", std::string(9, '\xff') + '\x02', false, 0, 0},
      {"ten bytes, tenth 80", std::string(9, '\xff') + '\x80', false, 0, 0},
      {"ten bytes, tenth 01", std::string(9, '\xff') + '\x01', true, kMax64, 10},
      {"ten bytes, tenth 00", std::string(9, '\xff') + '\x00', true,
       kMax64 >> 1, 10},
      {"nine bytes, ninth continues", std::string(9, '\xff'), false, 0, 0},
      {"nine bytes, ninth ends", std::string(8, '\xff') + '\x7f', true,
       kMax64 >> 1, 9},
      {"short varint before more input",
       Bytes({0x80, 0x01}) + std::string(8, '\xff'), true, 128, 2},
      {"single byte in ten", std::string(1, '\x05') + std::string(9, '\xff'), true,
       5, 1},
      {"overlong zero", Bytes({0x80, 0x00}), true, 0, 2},
  };
  // Nine full bytes give 63 one bits, hence kMax64 >> 1. The tenth byte can add only bit 63, so
  // 0x01 completes kMax64 while 0x02 would need bit 64.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t out = kUntouched;
    const char* begin = c.input.data();
    const char* end = ParseVarint64WithLimit(begin, begin + c.input.size(), &out);
    if (c.ok) {
      ASSERT_NE(end, nullptr);
      EXPECT_EQ(end - begin, c.consumed);
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(out, kUntouched);
    }
  }
  uint64_t out = kUntouched;
  // Two null pointers form an empty range, which must fail like any other empty input.
  EXPECT_EQ(ParseVarint64WithLimit(nullptr, nullptr, &out), nullptr);
  std::string bytes = Bytes({0x01});
  // A limit before the position is no range at all.
  EXPECT_EQ(ParseVarint64WithLimit(bytes.data() + 1, bytes.data(), &out), nullptr);
  EXPECT_EQ(out, kUntouched);
}

TEST(VarintTest, FallbackReadsTheTenBytePath) {
  std::string ok = std::string(9, '\x80') + '\x01';
  // The second argument repeats the first byte of `ok` as an unsigned 128. Nine bytes of 0x80
  // carry only zero bits, so the value is bit 63 from the tenth byte alone.
  auto [end, value] = ParseVarint64Fallback(ok.data(), 0x80);
  EXPECT_EQ(end, ok.data() + 10);
  EXPECT_EQ(value, uint64_t{1} << 63);
  std::string bad = std::string(9, '\x80') + '\x03';
  EXPECT_EQ(ParseVarint64Fallback(bad.data(), 0x80).first, nullptr);
}

TEST(VarintTest, Parse32Table) {
  constexpr uint32_t kUntouched = 77;
  struct Case {
    const char* name;
    std::string input;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"max", Bytes({0xff, 0xff, 0xff, 0xff, 0x0f}), true, 0xffffffffu},
      {"fifth byte too big", Bytes({0xff, 0xff, 0xff, 0xff, 0x10}), false, 0},
      {"protobuf's ten-byte -1", std::string(9, '\xff') + '\x01', false, 0},
      {"runs past the limit", Bytes({0x80}), false, 0},
      {"empty", "", false, 0},
      {"zero", Bytes({0x00}), true, 0},
  };
  // The fifth byte carries bits 28 to 31: 0x0f fills them and 0x10 would be bit 32. The ten-byte
  // form of -1 fails because its fifth byte is 0xff, above that limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t out = kUntouched;
    const char* begin = c.input.data();
    const char* end = ParseVarint32WithLimit(begin, begin + c.input.size(), &out);
    if (c.ok) {
      EXPECT_NE(end, nullptr);
      EXPECT_EQ(out, c.value);
    } else {
      EXPECT_EQ(end, nullptr);
      EXPECT_EQ(out, kUntouched);
    }
  }
}

}  // namespace
}  // namespace coding
}  // namespace util
