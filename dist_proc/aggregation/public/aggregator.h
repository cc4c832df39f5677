// The interfaces every aggregator of the library implements: a serializable
// base, the value aggregator and its weighted form, plus the empty result and
// the result iterators.

#ifndef DIST_PROC_AGGREGATION_PUBLIC_AGGREGATOR_H_
#define DIST_PROC_AGGREGATION_PUBLIC_AGGREGATOR_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "dist_proc/aggregation/proto/aggregator.pb.h"

namespace dist_proc {
namespace aggregation {

// An aggregator whose state can be written to and merged from the common
// state message.
class SerializableAggregator {
 public:
  virtual ~SerializableAggregator() = default;

  virtual void Reset() = 0;

  virtual bool MergeFromProto(const AggregatorStateProto& proto) = 0;
  // Calls MergeFromProto; false becomes INTERNAL.
  virtual absl::Status MergeFromProtoWithStatus(
      const AggregatorStateProto& proto) {
    if (!MergeFromProto(proto)) {
      return absl::InternalError(
          "MergeFromProto returned false; see ERROR log");
    }
    return absl::OkStatus();
  }

  virtual bool SerializeToProto(AggregatorStateProto* proto) = 0;
  // Calls SerializeToProto; false becomes INTERNAL.
  virtual absl::Status SerializeToProtoWithStatus(AggregatorStateProto* proto) {
    if (!SerializeToProto(proto)) {
      return absl::InternalError(
          "SerializeToProto returned false; see ERROR log");
    }
    return absl::OkStatus();
  }

  // Estimated bytes held by the aggregator.
  virtual int64_t MemoryUsage() = 0;
};

// Iterates over the result of an aggregator.
template <typename T>
class AggregatorResultIterator {
 public:
  virtual ~AggregatorResultIterator() = default;
  // Moves to the next element; false when there is none.
  virtual bool Next() = 0;
  // True once every element was visited.
  virtual bool Done() const = 0;
  virtual const T& GetValue() const = 0;
  virtual const AggregatorValueStatsProto& GetStats() const = 0;
};

template <typename T, typename W>
class WeightedAggregatorResultIterator : public AggregatorResultIterator<T> {
 public:
  virtual const W& GetWeight() const = 0;
};

// The iterator of an aggregator without an iterable result: yields nothing.
template <typename T, typename W>
class EmptyResultIterator final : public WeightedAggregatorResultIterator<T, W> {
 public:
  bool Next() override { return false; }
  bool Done() const override { return true; }
  const T& GetValue() const override { return value_; }
  const AggregatorValueStatsProto& GetStats() const override {
    return AggregatorValueStatsProto::default_instance();
  }
  const W& GetWeight() const override { return weight_; }

 private:
  T value_{};
  W weight_{};
};

extern template class EmptyResultIterator<int64_t, int32_t>;
extern template class EmptyResultIterator<double, int32_t>;

// The result of an aggregator that computes nothing queryable.
struct EmptyResult {
  // The process-wide instance, made on first use and never destroyed.
  static const EmptyResult& Get();
};

// An aggregator of values of type T with a result R; D is the concrete class.
template <typename T, typename R, typename D>
class Aggregator : public SerializableAggregator {
 public:
  virtual bool Add(const T& value) = 0;

  virtual bool MergeFromAggregator(const D& other) = 0;
  // Calls MergeFromAggregator; false becomes INTERNAL.
  virtual absl::Status MergeFromAggregatorWithStatus(const D& other) {
    if (!MergeFromAggregator(other)) {
      return absl::InternalError(
          "MergeFromAggregator returned false; see ERROR log");
    }
    return absl::OkStatus();
  }

  virtual AggregatorStatsProto GetStats() = 0;
  virtual std::unique_ptr<WeightedAggregatorResultIterator<T, int32_t>>
  CreateResultIterator() = 0;
  virtual const R& Result() = 0;
};

// An aggregator whose values may carry a weight of type W.
template <typename T, typename W, typename R, typename D>
class WeightedAggregator : public Aggregator<T, R, D> {
 public:
  virtual bool AddWithWeight(const T& value, W weight) = 0;
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_AGGREGATOR_H_
