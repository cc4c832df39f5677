/*
 * Implements the int64 quantile sketch as a layer over a compactor stack: the sketch keeps the
 * count, minimum, maximum and value type, and the stack keeps the retained items. Weighted values,
 * other sketches and parsed state messages each update both halves. Serialization sorts the
 * levels, then encodes them one by one, followed by the sampler if there is one. The boolean merge
 * and serialize forms call the status forms and log any error. Creation options can also be
 * recovered from a state message.
 */
#include "dist_proc/aggregation/public/kll_quantile.h"

#include <cmath>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "dist_proc/aggregation/internal/compactor_stack.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "dist_proc/aggregation/public/value_type.h"
#include "dist_proc/aggregation/public/wrapping_add.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace dist_proc {
namespace aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

}  // namespace

absl::StatusOr<KLLQuantileOptions> KLLOptionsFromState(
    const AggregatorStateProto& state) {
  if (state.type() != KLL_QUANTILES) {
    return absl::InvalidArgumentError(
        absl::StrCat("Aggregator is of type ", AggregatorType_Name(state.type()),
                     "; expected KLL_QUANTILES"));
  }
  if (!state.HasExtension(kll_quantiles_state)) {
    return absl::InvalidArgumentError(
        "AggregatorStateProto missing kll_quantiles_state extension");
  }
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);
  KLLQuantileOptions options;
  options.inv_eps = kll.inv_eps();
  // Not read from the state; this fixed value feeds the derivation of k below.
  options.inv_delta = 100000;
  options.k = kll.k();
  // A sketch made from these options writes states with this inv_eps (its
  // low 32 bits) and this k, or the k derived from inv_eps: options whose
  // states our own reader would refuse are refused here already.
  if (options.k > kMaxStateK) return StateKTooLargeError(options.k);
  // Keeps the low 32 bits as a signed number: 2^32 becomes 0 and 2^31 becomes negative, so both
  // are refused, while 2^32 + 5 passes as 5.
  if (static_cast<int32_t>(static_cast<uint64_t>(options.inv_eps)) < 1) {
    return InvalidStateInvEpsError(options.inv_eps);
  }
  // A k of 0 asks for one derived from inv_eps. The derived value is only checked here; options.k
  // stays 0, so the derivation is left to the sketch's creation.
  if (options.k == 0) {
    absl::StatusOr<int32_t> derived =
        ComputeMaxCompactorSize(options.inv_eps, options.inv_delta);
    if (!derived.ok()) return derived.status();
    if (*derived > kMaxStateK) return StateKTooLargeError(*derived);
  }
  // The first compactor alone decides the encoding. A state without compactors, or with a case not
  // listed below, keeps PACKED_VALUES.
  options.encoding = PACKED_VALUES;
  if (kll.compactors_size() > 0) {
    switch (kll.compactors(0).compactor_values_case()) {
      case KllQuantilesStateProto::Compactor::kDiffEncodedPackedValues:
        options.encoding = DIFF_ENCODED_PACKED_VALUES;
        break;
      case KllQuantilesStateProto::Compactor::kDeltaRunLengthEncodedValues:
      case KllQuantilesStateProto::Compactor::
          kDiffEncodedPackedValuesWithRlePreference:
        options.encoding = DELTA_RUN_LENGTH_ENCODED_VALUES;
        break;
      default:
        break;
    }
  }
  return options;
}

absl::StatusOr<std::unique_ptr<Sketch>> Sketch::Create(
    const KLLQuantileOptions& options, const DefaultOps<int64_t>& ops) {
  // Zero is allowed and means that k is derived.
  if (options.k < 0) return absl::InvalidArgumentError("k must be >= 0");
  absl::StatusOr<std::unique_ptr<CompactorStack>> stack =
      CompactorStack::Create(options.inv_eps, options.inv_delta, options.k,
                             options.random);
  if (!stack.ok()) return stack.status();
  std::unique_ptr<Sketch> sketch(
      new Sketch(ops, options.encoding, std::move(*stack)));
  // Gives the new sketch its zero count and takes the value type from the ops.
  sketch->Reset();
  return sketch;
}

Sketch::KLLQuantile(const DefaultOps<int64_t>& ops, int32_t encoding,
                    std::unique_ptr<CompactorStack> stack)
    : ops_(ops), encoding_(encoding), stack_(std::move(stack)) {}

Sketch::~KLLQuantile() = default;

int32_t Sketch::k() const { return stack_->k(); }
int64_t Sketch::inv_eps() const { return stack_->inv_eps(); }

// Leaves min_ and max_ as they are: while the count is 0, serialization does not write them and
// merging from this sketch does not read them.
void Sketch::Reset() {
  num_values_ = 0;
  stack_->Reset();
  value_type_ = ops_.TypeId();
}

bool Sketch::AddWithWeight(const int64_t& value, int32_t weight) {
  // A weight of zero or less adds nothing and still counts as success.
  if (weight <= 0) return true;
  stack_->AddWeighted(value, weight);
  // Runs before the count grows, here and in both merges, so it sees the old num_values_. Keep
  // this order.
  UpdateMinMax(value, value);
  num_values_ = WrappingAdd(num_values_, weight);
  return true;
}

absl::Status Sketch::MergeFromAggregatorWithStatus(const KLLQuantile& other) {
  // Checked before the empty case, so a sketch of another value type is refused even when it holds
  // nothing.
  if (value_type_ != other.value_type_) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ValueOps in this and the other aggregator must be compatible. "
        "Instead, this aggregator has value type ",
        ValueTypeName(value_type_),
        ", while the other aggregator has value type ",
        ValueTypeName(other.value_type_)));
  }
  if (other.num_values_ == 0) return absl::OkStatus();
  UpdateMinMax(other.min_, other.max_);
  num_values_ = WrappingAdd(num_values_, other.num_values_);
  stack_->MergeFrom(*other.stack_);
  return absl::OkStatus();
}

bool Sketch::MergeFromAggregator(const KLLQuantile& other) {
  absl::Status status = MergeFromAggregatorWithStatus(other);
  if (!status.ok()) {
    LOG(ERROR) << "Error merging from aggregator: "
               << util::StatusToString(status);
    return false;
  }
  return true;
}

absl::Status Sketch::MergeFromProtoWithStatus(
    const AggregatorStateProto& state) {
  if (state.value_type() != value_type_) {
    return absl::InvalidArgumentError(absl::StrCat(
        "ValueOps in this and the serialized aggregator must be compatible. "
        "Instead, this aggregator has value type ",
        ValueTypeName(value_type_),
        ", while the serialized aggregator has value type ",
        ValueTypeName(state.value_type())));
  }
  ParsedKllQuantilesState parsed;
  // Parsing comes before the test for an empty state, so a malformed state is an error even if its
  // count is 0.
  absl::Status status = ParseKllQuantilesState(state, ops_, &parsed);
  if (!status.ok()) return util::StatusBuilder(std::move(status)).ToStatus();
  if (state.num_values() == 0) return absl::OkStatus();

  // The new count is worked out before the sketch is touched, so an overflow error leaves it
  // unchanged. A count of 2^63 - 1 plus 1 is refused here, whereas merging another sketch uses
  // WrappingAdd.
  int64_t total = 0;
  if (__builtin_add_overflow(num_values_, state.num_values(), &total)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Merging would overflow num_values: this aggregator has ",
        num_values_, ", the serialized aggregator has ", state.num_values(),
        "."));
  }
  UpdateMinMax(parsed.min, parsed.max);
  num_values_ = total;
  // A log capacity of 0 means there is no sampler to merge.
  if (parsed.log_capacity > 0) {
    stack_->MergeSampler(parsed.sampled_item, parsed.sampled_weight,
                         parsed.log_capacity);
  }
  status = stack_->MergeParsedLevels(parsed.inv_eps, parsed.k, parsed.levels);
  if (!status.ok()) return util::StatusBuilder(std::move(status)).ToStatus();
  return absl::OkStatus();
}

bool Sketch::MergeFromProto(const AggregatorStateProto& state) {
  absl::Status status = MergeFromProtoWithStatus(state);
  if (!status.ok()) {
    LOG(ERROR) << "Error merging from proto: " << util::StatusToString(status);
    return false;
  }
  return true;
}

absl::Status Sketch::SerializeToProtoWithStatus(AggregatorStateProto* state) {
  if (state == nullptr) {
    return absl::InvalidArgumentError("aggregator_state is nullptr");
  }
  // Removes whatever the caller's message held, so old compactors cannot mix with the new ones.
  state->Clear();
  state->set_type(KLL_QUANTILES);
  state->set_num_values(num_values_);
  SetValueType(value_type_, state);
  KllQuantilesStateProto* kll = state->MutableExtension(kll_quantiles_state);
  kll->set_k(stack_->k());
  kll->set_inv_eps(stack_->inv_eps());
  // An empty sketch still records its type, value type, k and inv_eps, but no minimum, maximum,
  // compactors or sampler.
  if (num_values_ == 0) return absl::OkStatus();

  ops_.AppendToString(min_, kll->mutable_min());
  ops_.AppendToString(max_, kll->mutable_max());

  // Must come before the loop, so that each level is encoded in sorted order. It reorders the
  // sketch's own storage, which is why serializing is not const.
  stack_->SortLevels();
  // The 64-bit constant keeps the product from overflowing: a k of 600,000,000 gives
  // 2,400,000,000, beyond the int32 range.
  const int64_t max_run_length = int64_t{4} * stack_->k();
  // Each level gets an entry, even an empty one, so an entry's position matches its level.
  for (const std::vector<int64_t>& level : stack_->levels()) {
    absl::Status status =
        EncodeLevel(level, encoding_, max_run_length, ops_,
                    kll->add_compactors());
    if (!status.ok()) return status;
  }

  if (const KLLSampler* sampler = stack_->sampler()) {
    KllQuantilesStateProto::Sampler* out = kll->mutable_sampler();
    out->set_log_capacity(sampler->log_capacity());
    // At weight 0 the stored item is a leftover that stands for no input, so only the capacity is
    // written.
    if (sampler->sampled_weight() != 0) {
      ops_.AppendToString(sampler->sampled_item(), out->mutable_sampled_item());
      out->set_sampled_weight(sampler->sampled_weight());
    }
  }
  return absl::OkStatus();
}

bool Sketch::SerializeToProto(AggregatorStateProto* state) {
  absl::Status status = SerializeToProtoWithStatus(state);
  if (!status.ok()) {
    LOG(ERROR) << "Error serializing to proto: "
               << util::StatusToString(status);
    return false;
  }
  return true;
}

int64_t Sketch::MemoryUsage() {
  // The stack is held by pointer, so sizeof does not cover it and its own figure is added.
  return static_cast<int64_t>(sizeof(Sketch)) + stack_->MemoryUsage();
}

// Statistics, iterator and result are all empty for this sketch.
AggregatorStatsProto Sketch::GetStats() { return AggregatorStatsProto(); }

std::unique_ptr<WeightedAggregatorResultIterator<int64_t, int32_t>>
Sketch::CreateResultIterator() {
  return std::make_unique<EmptyResultIterator<int64_t, int32_t>>();
}

const EmptyResult& Sketch::Result() { return EmptyResult::Get(); }

}  // namespace aggregation
}  // namespace dist_proc
