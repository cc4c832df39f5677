/*
 * Hashes and compares protobuf messages by their deterministic serialized bytes. A chunked output
 * stream gathers what protobuf writes into a fixed buffer and passes full chunks to Consume, which
 * one subclass folds into a hash and the other checks against expected bytes. Finish has to follow
 * serialization, since it delivers the last partial chunk. Small messages are hashed from a stack
 * buffer instead, and equality stores only the first message's bytes.
 */
#include "metricsrecorder/message_bytes.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace kitl {
namespace {

using google::protobuf::MessageLite;
using google::protobuf::io::ArrayOutputStream;
using google::protobuf::io::CodedOutputStream;
using google::protobuf::io::ZeroCopyOutputStream;

constexpr size_t kStackBytes = ChunkedOutputStream::kBufferSize;

// Chains the previous state into the hash, so the order of chunks counts. absl::Hash is seeded per
// process, so results must not be stored or sent elsewhere.
size_t MixChunk(size_t state, const uint8_t* data, size_t size) {
  return absl::Hash<std::pair<size_t, absl::string_view>>()(
      {state, absl::string_view(reinterpret_cast<const char*>(data), size)});
}

// Writes `message` deterministically into `stream`; its sizes must have been
// computed (ByteSizeLong) just before. The coded stream is gone on return, so
// every byte has reached `stream`.
void SerializeDeterministic(const MessageLite& message,
                            ZeroCopyOutputStream* stream) {
  CodedOutputStream out(stream);
  // Without this, map entries may be written in varying order, and equal messages could give
  // different bytes.
  out.SetSerializationDeterministic(true);
  message.SerializeWithCachedSizes(&out);
}

}  // namespace

bool ChunkedOutputStream::Next(void** data, int* size) {
  if (failed_) return false;
  Commit();
  // Consumes only a full buffer, so chunk boundaries depend on the byte position and not on how
  // the writer splits its calls. The hash relies on this.
  if (used_ == kBufferSize) {
    if (!Consume(buffer_, static_cast<size_t>(used_))) {
      failed_ = true;
      return false;
    }
    consumed_ += used_;
    used_ = 0;
  }
  handed_ = kBufferSize - used_;
  *data = buffer_ + used_;
  *size = handed_;
  return true;
}

void ChunkedOutputStream::BackUp(int count) {
  // Clamped so that a negative or too large count cannot move the position outside the region last
  // handed out.
  handed_ -= std::max(0, std::min(count, handed_));
  Commit();
}

int64_t ChunkedOutputStream::ByteCount() const {
  // Space handed out counts as written until BackUp returns the unused part.
  return consumed_ + used_ + handed_;
}

bool ChunkedOutputStream::WriteAliasedRaw(const void* data, int size) {
  const uint8_t* from = static_cast<const uint8_t*>(data);
  while (size > 0) {
    void* to;
    int room;
    if (!Next(&to, &room)) return false;
    const int n = std::min(room, size);
    std::memcpy(to, from, static_cast<size_t>(n));
    from += n;
    size -= n;
    // Only the last piece can leave room; returning it keeps stray bytes out of the output.
    if (n < room) BackUp(room - n);
  }
  return true;
}

// A second call delivers nothing more, because used_ is 0 by then. After an earlier failure the
// remaining bytes are dropped.
bool ChunkedOutputStream::Finish() {
  Commit();
  if (!failed_ && used_ > 0) {
    if (!Consume(buffer_, static_cast<size_t>(used_))) failed_ = true;
    consumed_ += used_;
    used_ = 0;
  }
  return !failed_;
}

void ChunkedOutputStream::Commit() {
  used_ += handed_;
  handed_ = 0;
}

HashingOutputStream::HashingOutputStream() : hash_(0) {}

bool HashingOutputStream::Consume(const uint8_t* data, size_t size) {
  hash_ = MixChunk(hash_, data, size);
  return true;
}

ComparingOutputStream::ComparingOutputStream(const uint8_t* expected,
                                             size_t size)
    : expected_(expected), size_(size) {}

bool ComparingOutputStream::Consume(const uint8_t* data, size_t size) {
  // position_ never exceeds size_, so the subtraction cannot wrap, and the length test keeps
  // memcmp inside the expected bytes.
  if (size > size_ - position_ ||
      std::memcmp(data, expected_ + position_, size) != 0) {
    return false;
  }
  position_ += size;
  return true;
}

size_t HashMessageBytes(const MessageLite& message) {
  const size_t size = message.ByteSizeLong();
  // Such a message fits in one chunk, so a single mix from state 0 covers it.
  if (size <= kStackBytes) {
    uint8_t buffer[kStackBytes];
    ArrayOutputStream array(buffer, static_cast<int>(kStackBytes));
    SerializeDeterministic(message, &array);
    return MixChunk(0, buffer, static_cast<size_t>(array.ByteCount()));
  }
  // Large messages are hashed chunk by chunk, never copied whole.
  HashingOutputStream stream;
  SerializeDeterministic(message, &stream);
  stream.Finish();
  return stream.hash();
}

bool MessageBytesEqual(const MessageLite& a, const MessageLite& b) {
  const size_t size = a.ByteSizeLong();
  // Besides rejecting unequal lengths early, this call fills b's cached sizes, which its
  // serialization below depends on.
  if (size != b.ByteSizeLong()) return false;
  // protobuf serializes nothing of 2 GiB or more.
  if (size > static_cast<size_t>(INT32_MAX) - 512) return false;
  const size_t capacity = size + 512;
  uint8_t stack_buffer[kStackBytes];
  std::unique_ptr<uint8_t[]> heap_buffer;
  uint8_t* buffer = stack_buffer;
  if (capacity > kStackBytes) {
    heap_buffer.reset(new uint8_t[capacity]);
    buffer = heap_buffer.get();
  }
  ArrayOutputStream array(buffer, static_cast<int>(capacity));
  SerializeDeterministic(a, &array);
  const size_t written = static_cast<size_t>(array.ByteCount());

  // b is checked chunk by chunk against a's bytes, so it needs no full buffer of its own.
  ComparingOutputStream compare(buffer, written);
  SerializeDeterministic(b, &compare);
  compare.Finish();
  return compare.matched();
}

}  // namespace kitl
