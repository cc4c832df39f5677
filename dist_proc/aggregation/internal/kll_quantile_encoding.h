// The byte encodings of a KLL compactor level and the reader of a whole
// sketch state (the kll_quantiles_state extension).

#ifndef DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_ENCODING_H_
#define DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_ENCODING_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "dist_proc/aggregation/public/default_ops.h"
#include "google/protobuf/repeated_ptr_field.h"

namespace dist_proc {
namespace aggregation {

// How serialization writes the levels. Any other number writes other_values.
enum CompactorEncoding : int32_t {
  OTHER_VALUES = 0,
  PACKED_VALUES = 1,
  DIFF_ENCODED_PACKED_VALUES = 2,
  DELTA_RUN_LENGTH_ENCODED_VALUES = 3,
};

// k = 2^round(log2(inv_eps * sqrt(log2(inv_delta)))): INVALID_ARGUMENT for
// inv_eps below 1, inv_delta below 2 or a result below 3.
absl::StatusOr<int32_t> ComputeMaxCompactorSize(int64_t inv_eps,
                                                int64_t inv_delta);

// Most compactors a state may hold; a sketch never gets near it.
inline constexpr int kMaxCompactors = 64;
// Largest sampler log capacity.
inline constexpr int kMaxSamplerLogCapacity = 62;
// Largest k a state may carry. No real sketch needs more, and a larger k would
// let a few bytes of run-length code units stand for gigabytes of values.
inline constexpr int32_t kMaxStateK = 1 << 16;

// Encoders. Each takes a level sorted ascending and appends to `*out`.

// The value bytes of every value, back to back.
void EncodePacked(const std::vector<int64_t>& level,
                  const DefaultOps<int64_t>& ops, std::string* out);
// The first value's bytes, then the varint of each unsigned difference to the
// previous value.
void EncodeDiffPacked(const std::vector<int64_t>& level,
                      const DefaultOps<int64_t>& ops, std::string* out);
// Runs of equal values as code units. INVALID_ARGUMENT when the level's range
// is 2^62 or more.
absl::Status EncodeDeltaRunLength(const std::vector<int64_t>& level,
                                  std::string* out);
// Whether EncodeDeltaRunLength can write `level` in a form that a reader with
// the given maximum run length accepts: its range is below 2^62 and no run of
// equal values after the first value is longer than `max_run_length`.
bool FitsDeltaRunLength(const std::vector<int64_t>& level,
                        int64_t max_run_length);

// Writes one level, sorted ascending, into `*compactor` in `encoding` (a
// CompactorEncoding). An empty level still gets its (empty) member. The
// run-length encoding falls back to the diff encoding with run-length
// preference for a level the reader's `max_run_length` would refuse.
absl::Status EncodeLevel(const std::vector<int64_t>& level, int32_t encoding,
                         int64_t max_run_length, const DefaultOps<int64_t>& ops,
                         KllQuantilesStateProto::Compactor* compactor);

// Decoders. Each fills `*level` (replacing its content); a failure leaves it
// empty.

bool DecodePacked(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                  std::vector<int64_t>* level);
bool DecodeDiffPacked(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                      std::vector<int64_t>* level);
bool DecodeNonPackable(
    const KllQuantilesStateProto::Compactor::NonPackableValues& values,
    const DefaultOps<int64_t>& ops, std::vector<int64_t>* level);
// `max_run_length` bounds every run; `max_values` bounds the values of the
// whole level and is checked before a run is expanded; `max_values_source`
// names that bound in the error. Failures are INVALID_ARGUMENT.
absl::Status DecodeDeltaRunLength(
    absl::string_view bytes, int64_t max_run_length, int64_t max_values,
    std::vector<int64_t>* level,
    absl::string_view max_values_source = "num_values");

// The reader's refusals of a state's inv_eps (below 1) and of a k above
// kMaxStateK, with the values they name.
absl::Status InvalidStateInvEpsError(int64_t inv_eps);
absl::Status StateKTooLargeError(int64_t k);

// Checks a sampler as read from a state.
absl::Status ValidateSampler(int64_t log_capacity, int64_t sampled_weight);

// What a sketch state holds.
struct ParsedKllQuantilesState {
  int64_t inv_eps = 0;
  int64_t min = 0;
  int64_t max = 0;
  int32_t k = 0;
  std::vector<std::vector<int64_t>> levels;
  int64_t sampled_item = 0;
  int64_t sampled_weight = 0;
  int64_t log_capacity = 0;
};

// Reads and checks a sketch state. A state with num_values 0 reads as
// nothing. Besides num_values, the values of all levels are bounded by what
// a sketch of the state's number of levels can hold with the largest k,
// kMaxStateK per level, and this is checked before a level is decoded. The
// stored values and the sampled weight together stay within num_values. On
// failure `*parsed` is left as it was.
absl::Status ParseKllQuantilesState(const AggregatorStateProto& state,
                                    const DefaultOps<int64_t>& ops,
                                    ParsedKllQuantilesState* parsed);

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_ENCODING_H_
