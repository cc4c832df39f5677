// Value operations of the aggregators. DefaultOps<int64_t> is the only
// instantiation: comparison, two's-complement arithmetic and the value bytes
// (the varint of the value's 64-bit pattern, without zigzag).

#ifndef DIST_PROC_AGGREGATION_PUBLIC_DEFAULT_OPS_H_
#define DIST_PROC_AGGREGATION_PUBLIC_DEFAULT_OPS_H_

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "google/protobuf/io/coded_stream.h"
#include "util/coding/varint.h"

namespace dist_proc {
namespace aggregation {

// The operations an aggregator may ask of its values, in a fixed order. The
// Supports* tests tell which groups are meaningful for a value type.
template <typename T>
class Ops {
 public:
  virtual ~Ops() = default;

  virtual bool SupportsCopy() const = 0;
  virtual void Copy(const T& from, T* to) const = 0;
  virtual void Assign(const T& from, T* to) const = 0;
  virtual void Release(T* value) const = 0;

  virtual bool SupportsEncodeDecode() const = 0;
  // Appends the value bytes of `value` to `*out`.
  virtual void AppendToString(const T& value, std::string* out) const = 0;
  virtual bool SupportsCodedStream() const = 0;
  virtual void SerializeToCodedStream(
      const T& value, google::protobuf::io::CodedOutputStream* out) const = 0;
  // Reads one value from [begin, end): the bytes consumed, or -1.
  virtual int DecodeFromBytes(const char* begin, const char* end,
                              T* value) const = 0;

  virtual bool SupportsOrdering() const = 0;
  virtual bool SupportsDifference() const = 0;
  // *out = b - a.
  virtual void Difference(const T& a, const T& b, T* out) const = 0;
  // *out = a + b.
  virtual void Sum(const T& a, const T& b, T* out) const = 0;
  virtual bool SupportsComparison() const = 0;
  virtual bool LessThan(const T& a, const T& b) const = 0;
  virtual bool Equal(const T& a, const T& b) const = 0;
  virtual bool SupportsAccumulation() const = 0;
  virtual void Zero(T* out) const = 0;
  // *acc += value.
  virtual void AddTo(const T& value, T* acc) const = 0;
  // *acc -= value.
  virtual void SubtractFrom(const T& value, T* acc) const = 0;
  virtual bool SupportsScaling() const = 0;
  // *value *= factor.
  virtual void Scale(int32_t factor, T* value) const = 0;
  // *acc += factor * value.
  virtual void ScaledAdd(const T& value, int32_t factor, T* acc) const = 0;
  virtual bool SupportsFingerprint() const = 0;
  virtual uint64_t Fingerprint(const T& value) const = 0;
  // Bytes of one stored value.
  virtual int StoredSize() const = 0;
  // The DefaultOpsType.Id (or custom id) of the value type.
  virtual int32_t TypeId() const = 0;
  virtual bool IsVariableWidth() const = 0;
};

// Arithmetic, comparison and scaling of a built-in number. Integer arithmetic
// wraps as two's complement.
template <typename T>
class BuiltInNumericOpsBase : public Ops<T> {
  static_assert(std::is_arithmetic<T>::value, "built-in numbers only");

 public:
  bool SupportsOrdering() const override { return true; }
  bool SupportsDifference() const override { return true; }
  void Difference(const T& a, const T& b, T* out) const override {
    *out = Wrap(Raw(b) - Raw(a));
  }
  void Sum(const T& a, const T& b, T* out) const override {
    *out = Wrap(Raw(a) + Raw(b));
  }
  bool SupportsComparison() const override { return true; }
  bool LessThan(const T& a, const T& b) const override { return a < b; }
  bool Equal(const T& a, const T& b) const override { return a == b; }
  bool SupportsAccumulation() const override { return true; }
  void Zero(T* out) const override { *out = T(); }
  void AddTo(const T& value, T* acc) const override {
    *acc = Wrap(Raw(*acc) + Raw(value));
  }
  void SubtractFrom(const T& value, T* acc) const override {
    *acc = Wrap(Raw(*acc) - Raw(value));
  }
  bool SupportsScaling() const override { return true; }
  void Scale(int32_t factor, T* value) const override {
    *value = Wrap(Raw(*value) * RawFactor(factor));
  }
  void ScaledAdd(const T& value, int32_t factor, T* acc) const override {
    *acc = Wrap(Raw(*acc) + RawFactor(factor) * Raw(value));
  }

 private:
  // Integers compute in the unsigned type of their width (so overflow wraps),
  // floating-point numbers in their own type.
  using RawT = typename std::conditional<
      std::is_integral<T>::value,
      typename std::make_unsigned<
          typename std::conditional<std::is_integral<T>::value, T,
                                    int>::type>::type,
      T>::type;
  static RawT Raw(T v) { return static_cast<RawT>(v); }
  static RawT RawFactor(int32_t f) {
    if (std::is_integral<T>::value) {
      // Sign-extend first so that a negative factor keeps its meaning.
      return static_cast<RawT>(static_cast<int64_t>(f));
    }
    return static_cast<RawT>(f);
  }
  static T Wrap(RawT v) { return static_cast<T>(v); }
};

// Copying, fingerprints and the fixed properties of a built-in number.
template <typename T>
class BaseDefaultOps : public BuiltInNumericOpsBase<T> {
 public:
  bool SupportsCopy() const override { return true; }
  void Copy(const T& from, T* to) const override { *to = from; }
  void Assign(const T& from, T* to) const override { *to = from; }
  void Release(T*) const override {}
  bool SupportsEncodeDecode() const override { return true; }
  bool SupportsCodedStream() const override { return true; }
  bool SupportsFingerprint() const override { return true; }
  // FNV-1a over the value's bytes.
  uint64_t Fingerprint(const T& value) const override {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    uint64_t h = 14695981039346656037ull;
    for (unsigned char b : bytes) {
      h ^= b;
      h *= 1099511628211ull;
    }
    return h;
  }
  int StoredSize() const override { return static_cast<int>(sizeof(T)); }
  bool IsVariableWidth() const override { return false; }
};

template <typename T>
class DefaultOps;

template <>
class DefaultOps<int64_t> final : public BaseDefaultOps<int64_t> {
 public:
  void AppendToString(const int64_t& value, std::string* out) const override {
    util::coding::PutVarint64(out, static_cast<uint64_t>(value));
  }
  void SerializeToCodedStream(
      const int64_t& value,
      google::protobuf::io::CodedOutputStream* out) const override {
    out->WriteVarint64(static_cast<uint64_t>(value));
  }
  int DecodeFromBytes(const char* begin, const char* end,
                      int64_t* value) const override {
    uint64_t v = 0;
    const char* next = util::coding::ParseVarint64WithLimit(begin, end, &v);
    if (next == nullptr) return -1;
    *value = static_cast<int64_t>(v);
    return static_cast<int>(next - begin);
  }
  int32_t TypeId() const override { return DefaultOpsType::INT64; }
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_DEFAULT_OPS_H_
