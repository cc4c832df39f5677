/*
 * Allocates Encoder's owned buffer and, on destruction, checks that writing stayed within the
 * limit before freeing it.
 */
#include "util/coding/coder.h"

#include "base/logging.h"

namespace util {
namespace coding {

Encoder::Encoder(size_t capacity)
    : buf_(new unsigned char[capacity]),
      limit_(buf_ + capacity),
      owned_buffer_(buf_),
      begin_(buf_) {}

Encoder::~Encoder() {
  CHECK(buf_ <= limit_);
  if (owned_buffer_ != nullptr && owned_buffer_ == begin_) {
    delete[] owned_buffer_;
  }
}

}  // namespace coding
}  // namespace util
