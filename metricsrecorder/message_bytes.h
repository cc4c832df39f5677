// Hashing and comparing protobuf messages by their deterministic
// serialization, without a full copy of large messages.

#ifndef METRICSRECORDER_MESSAGE_BYTES_H_
#define METRICSRECORDER_MESSAGE_BYTES_H_

#include <cstddef>
#include <cstdint>

#include "google/protobuf/io/zero_copy_stream.h"
#include "google/protobuf/message_lite.h"

namespace kitl {

// Equal deterministic serializations give equal hashes. The value is
// process-local (seeded per process): never store or send it.
size_t HashMessageBytes(const google::protobuf::MessageLite& message);

// True exactly when the deterministic serializations of `a` and `b` are
// identical byte for byte (so a field set to its default differs from the
// same field absent, and unknown fields count).
bool MessageBytesEqual(const google::protobuf::MessageLite& a,
                       const google::protobuf::MessageLite& b);

// An output stream over a fixed buffer of kBufferSize bytes that hands each
// completed chunk to Consume: every full buffer as it fills, the last partial
// one at Finish. A false Consume fails the stream (Next returns false).
class ChunkedOutputStream : public google::protobuf::io::ZeroCopyOutputStream {
 public:
  static constexpr int kBufferSize = 1024;

  ChunkedOutputStream() = default;
  ChunkedOutputStream(const ChunkedOutputStream&) = delete;
  ChunkedOutputStream& operator=(const ChunkedOutputStream&) = delete;

  bool Next(void** data, int* size) override;
  void BackUp(int count) override;
  int64_t ByteCount() const override;
  bool WriteAliasedRaw(const void* data, int size) override;
  bool AllowsAliasing() const override { return false; }

  // Hands the rest of the buffer to Consume. Call once, after the coded
  // stream that wrote through this one is destroyed. False when the stream
  // failed.
  bool Finish();
  bool failed() const { return failed_; }

 protected:
  virtual bool Consume(const uint8_t* data, size_t size) = 0;

 private:
  // Takes the bytes handed out by the last Next as written.
  void Commit();

  uint8_t buffer_[kBufferSize];
  int used_ = 0;    // bytes of buffer_ written and not yet consumed
  int handed_ = 0;  // bytes after used_ handed out by the last Next
  int64_t consumed_ = 0;
  bool failed_ = false;
};

// Feeds the bytes written into a running hash.
class HashingOutputStream : public ChunkedOutputStream {
 public:
  HashingOutputStream();
  // The hash of everything written; call after Finish.
  size_t hash() const { return hash_; }

 protected:
  bool Consume(const uint8_t* data, size_t size) override;

 private:
  size_t hash_;
};

// Compares the bytes written with `expected`; the first difference (or a
// byte past its end) fails the stream and so ends the serialization.
class ComparingOutputStream : public ChunkedOutputStream {
 public:
  ComparingOutputStream(const uint8_t* expected, size_t size);
  // After Finish: true when every byte matched and all of `expected` was
  // written.
  bool matched() const { return !failed() && position_ == size_; }

 protected:
  bool Consume(const uint8_t* data, size_t size) override;

 private:
  const uint8_t* expected_;
  size_t size_;
  size_t position_ = 0;
};

}  // namespace kitl

#endif  // METRICSRECORDER_MESSAGE_BYTES_H_
