// KLL quantile sketch of signed 64-bit values. The sketch answers no query
// itself: its output is its serialized state (the kll_quantiles_state
// extension of an AggregatorStateProto).
//
//   auto sketch = KLLQuantile<int64_t>::Create(KLLQuantileOptions());
//   (*sketch)->Add(42);
//   AggregatorStateProto state;
//   (*sketch)->SerializeToProto(&state);

#ifndef DIST_PROC_AGGREGATION_PUBLIC_KLL_QUANTILE_H_
#define DIST_PROC_AGGREGATION_PUBLIC_KLL_QUANTILE_H_

#include <cstdint>
#include <memory>

#include "absl/random/bit_gen_ref.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/optional.h"
#include "dist_proc/aggregation/internal/compactor_stack.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/public/aggregator.h"
#include "dist_proc/aggregation/public/default_ops.h"
#include "dist_proc/aggregation/public/wrapping_add.h"

namespace dist_proc {
namespace aggregation {

// How serialization writes the levels (CompactorEncoding, beside the level
// encodings): OTHER_VALUES, PACKED_VALUES, DIFF_ENCODED_PACKED_VALUES or
// DELTA_RUN_LENGTH_ENCODED_VALUES; any other number writes other_values.

struct KLLQuantileOptions {
  // Inverse approximation precision; derives k when k is 0.
  int64_t inv_eps = 1000;
  // Inverse failure probability; derives k when k is 0.
  int64_t inv_delta = 100000;
  // Maximum compactor size; 0 derives it from inv_eps and inv_delta.
  int32_t k = 0;
  // The generator of the random choices; without one the sketch owns one,
  // seeded from the operating system.
  absl::optional<absl::BitGenRef> random;
  // A CompactorEncoding.
  int32_t encoding = PACKED_VALUES;
};

// k = 2^round(log2(inv_eps * sqrt(log2(inv_delta)))): INVALID_ARGUMENT for
// inv_eps below 1, inv_delta below 2 or a result below 3. (Defined beside the
// state encodings, which the compactor stack shares.)
absl::StatusOr<int32_t> ComputeMaxCompactorSize(int64_t inv_eps,
                                                int64_t inv_delta);

// Creation options that match a serialized sketch: its k and inv_eps,
// inv_delta 100000 and the encoding of its first compactor. Options whose
// sketches would write states the reader refuses (inv_eps below 1 in its low
// 32 bits, an explicit or derived k above the reader's limit) are refused with
// the reader's texts; everything else is left to creation.
absl::StatusOr<KLLQuantileOptions> KLLOptionsFromState(
    const AggregatorStateProto& state);

template <typename T, typename OpsT = DefaultOps<T>>
class KLLQuantile;

template <>
class KLLQuantile<int64_t, DefaultOps<int64_t>> final
    : public WeightedAggregator<int64_t, int32_t, EmptyResult,
                                KLLQuantile<int64_t, DefaultOps<int64_t>>> {
 public:
  static absl::StatusOr<std::unique_ptr<KLLQuantile>> Create(
      const KLLQuantileOptions& options,
      const DefaultOps<int64_t>& ops = DefaultOps<int64_t>());

  ~KLLQuantile() override;
  KLLQuantile(const KLLQuantile&) = delete;
  KLLQuantile& operator=(const KLLQuantile&) = delete;

  // Empties the sketch; k, inv_eps, min and max stay.
  void Reset() override;

  bool MergeFromProto(const AggregatorStateProto& state) override;
  // INVALID_ARGUMENT for a value-type mismatch or a count that would
  // overflow, the state errors of the reader otherwise; nothing changes on
  // failure.
  absl::Status MergeFromProtoWithStatus(
      const AggregatorStateProto& state) override;

  // Sorts every level in place.
  bool SerializeToProto(AggregatorStateProto* state) override;
  absl::Status SerializeToProtoWithStatus(AggregatorStateProto* state) override;

  int64_t MemoryUsage() override;

  bool Add(const int64_t& value) override {
    stack_->Add(value);
    UpdateMinMax(value, value);
    num_values_ = WrappingAdd(num_values_, 1);
    return true;
  }
  // A weight of 0 or less adds nothing.
  bool AddWithWeight(const int64_t& value, int32_t weight) override;

  bool MergeFromAggregator(const KLLQuantile& other) override;
  absl::Status MergeFromAggregatorWithStatus(const KLLQuantile& other) override;

  // Empty: the sketch keeps no statistics.
  AggregatorStatsProto GetStats() override;
  std::unique_ptr<WeightedAggregatorResultIterator<int64_t, int32_t>>
  CreateResultIterator() override;
  const EmptyResult& Result() override;

  int64_t num_values() const { return num_values_; }
  // Meaningful only when num_values() is not 0.
  int64_t min() const { return min_; }
  int64_t max() const { return max_; }
  int32_t value_type() const { return value_type_; }
  int32_t encoding() const { return encoding_; }
  int32_t k() const;
  int64_t inv_eps() const;

 private:
  friend class KLLQuantilePeer;

  KLLQuantile(const DefaultOps<int64_t>& ops, int32_t encoding,
              std::unique_ptr<CompactorStack> stack);

  void UpdateMinMax(int64_t value_min, int64_t value_max) {
    if (num_values_ == 0 || ops_.LessThan(value_min, min_)) min_ = value_min;
    if (num_values_ == 0 || ops_.LessThan(max_, value_max)) max_ = value_max;
  }

  DefaultOps<int64_t> ops_;
  int64_t min_ = 0;
  int64_t max_ = 0;
  int64_t num_values_ = 0;
  int32_t value_type_ = DefaultOpsType::INT64;
  int32_t encoding_;
  std::unique_ptr<CompactorStack> stack_;
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_PUBLIC_KLL_QUANTILE_H_
