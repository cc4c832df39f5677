// util::coding::Encoder: a writer over a byte buffer. The written bytes are
// those from base() to pos(); the writer never moves past the buffer's end as
// long as the caller gives room for what it writes (at most 10 bytes for a
// 64-bit varint, 5 for a 32-bit one).

#ifndef UTIL_CODING_CODER_H_
#define UTIL_CODING_CODER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "util/coding/varint.h"

namespace util {
namespace coding {

class Encoder {
 public:
  // Writes into the caller's buffer [buf, buf + len); owns nothing.
  Encoder(void* buf, size_t len)
      : buf_(static_cast<unsigned char*>(buf)),
        limit_(static_cast<unsigned char*>(buf) + len),
        owned_buffer_(nullptr),
        begin_(static_cast<unsigned char*>(buf)) {}
  // Writes into a heap buffer of `capacity` bytes that the encoder owns.
  explicit Encoder(size_t capacity);
  ~Encoder();

  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  void put8(unsigned char v) { *buf_++ = v; }
  void putn(const void* src, size_t n) {
    if (n == 0) return;
    std::memcpy(buf_, src, n);
    buf_ += n;
  }
  void put_varint32(uint32_t v) {
    buf_ = reinterpret_cast<unsigned char*>(
        EncodeVarint32(reinterpret_cast<char*>(buf_), v));
  }
  void put_varint64(uint64_t v) {
    buf_ = reinterpret_cast<unsigned char*>(
        EncodeVarint64(reinterpret_cast<char*>(buf_), v));
  }

  // First byte of the buffer, next byte to write, bytes written, room left.
  const char* base() const { return reinterpret_cast<const char*>(begin_); }
  char* pos() { return reinterpret_cast<char*>(buf_); }
  size_t length() const { return static_cast<size_t>(buf_ - begin_); }
  size_t avail() const { return static_cast<size_t>(limit_ - buf_); }

 private:
  unsigned char* buf_;           // next byte to write
  unsigned char* limit_;         // one past the last writable byte
  unsigned char* owned_buffer_;  // heap buffer owned by this encoder, or null
  unsigned char* begin_;         // first byte of the buffer
};

}  // namespace coding
}  // namespace util

#endif  // UTIL_CODING_CODER_H_
