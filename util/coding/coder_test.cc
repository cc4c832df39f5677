/*
 * Checks encoded bytes and remaining room for both kinds of buffer, and the destructor's limit
 * check.
 */
#include "util/coding/coder.h"

#include <string>

#include "gtest/gtest.h"

namespace util {
namespace coding {
namespace {

TEST(EncoderTest, WritesIntoTheCallersBuffer) {
  char buf[kMaxVarint64Bytes];
  Encoder enc(buf, sizeof(buf));
  EXPECT_EQ(enc.base(), buf);
  // All 64 bits are set, so this takes ten bytes and fills the buffer.
  enc.put_varint64(static_cast<uint64_t>(int64_t{-1}));
  EXPECT_EQ(enc.length(), 10u);
  EXPECT_EQ(enc.avail(), 0u);
  EXPECT_EQ(std::string(enc.base(), enc.length()),
            std::string(9, '\xff') + '\x01');
}

TEST(EncoderTest, OwnedBuffer) {
  Encoder enc(16);
  enc.put8(0x08);
  enc.put_varint32(300);
  enc.putn("ab", 2);
  EXPECT_EQ(std::string(enc.base(), enc.length()), "\x08\xac\x02" "ab");
  // One byte, two for 300 and two for "ab" leave 16 - 5 = 11.
  EXPECT_EQ(enc.avail(), 11u);
}

TEST(EncoderDeathTest, WritingPastTheLimitIsCaught) {
  // Four real bytes back the zero-length encoder, so put8 stays inside the array.
  char buf[4];
  EXPECT_DEATH(
      {
        Encoder enc(buf, 0);
        enc.put8(1);
      },
      "buf_ <= limit_");
}

}  // namespace
}  // namespace coding
}  // namespace util
