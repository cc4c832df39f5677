/*
 * Converts levels of int64 values to the byte fields of a quantiles state and back, and validates
 * a state before its contents are used. Writing goes through EncodeLevel, which selects a field
 * and falls back from run lengths to differences when a level does not fit. Reading goes through
 * ParseKllQuantilesState, which checks the header values, decodes the compactors in order against
 * budgets that shrink with every level, then checks the sampler, and hands over the result only if
 * everything passed. ComputeMaxCompactorSize is separate from both paths and derives k from the
 * precision settings.
 */
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "util/coding/varint.h"
#include "util/task/status_builder.h"

namespace dist_proc {
namespace aggregation {
namespace {

// A code unit keeps a two-bit tag under the delta, so deltas must stay below 2^62: the largest
// one, 2^62 - 1, gives 4 * delta + 2 = 2^64 - 2, which still fits.
constexpr uint64_t kMaxRunLengthRange = uint64_t{1} << 62;

// Maps small magnitudes of either sign to small numbers, which make short varints: 0, -1, 1, -2
// become 0, 1, 2, 3. The arithmetic is unsigned so that shifting out the sign bit is well defined.
uint32_t ZigZag32(int32_t x) {
  const uint32_t u = static_cast<uint32_t>(x);
  return (u << 1) ^ (0u - (u >> 31));
}

// The low bit holds the sign: 3 gives 1 xor all ones, which is -2.
int32_t UnZigZag32(uint32_t z) {
  return static_cast<int32_t>((z >> 1) ^ (0u - (z & 1u)));
}

// Reads value bytes that must make up exactly one varint.
bool DecodeSingle(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                  int64_t* value) {
  const char* begin = bytes.data();
  const char* end = begin + bytes.size();
  const int used = ops.DecodeFromBytes(begin, end, value);
  // The sign is tested first, because a negative result cast to size_t would turn into a huge
  // length. Comparing with the full size refuses trailing bytes.
  return used >= 0 && static_cast<size_t>(used) == bytes.size();
}

// The number of varints in `bytes` that end there: every varint ends with the
// one byte whose continuation bit is clear.
int64_t CountVarintEnds(absl::string_view bytes) {
  // Gives the number of values without decoding or allocating, so DecodeLevel can refuse an
  // oversized level early. The bytes 96 01 05 in hex count as 2.
  int64_t count = 0;
  for (char c : bytes) {
    if ((static_cast<unsigned char>(c) & 0x80u) == 0) ++count;
  }
  return count;
}

// Reads back-to-back varints; `diff` adds each to the previous value.
bool DecodeVarints(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                   bool diff, std::vector<int64_t>* level) {
  level->clear();
  const char* p = bytes.data();
  const char* end = p + bytes.size();
  while (p < end) {
    int64_t v = 0;
    const int used = ops.DecodeFromBytes(p, end, &v);
    // Zero is a failure as well as a negative result, since p would not advance and the loop would
    // never end. The values read so far are discarded.
    if (used <= 0) {
      level->clear();
      return false;
    }
    // The first value is absolute. The unsigned sum undoes the encoder's wrapped difference, so a
    // descending step survives too: 10 followed by 7 is stored as 2^64 - 3, and adding that to 10
    // wraps back to 7.
    if (diff && !level->empty()) {
      v = static_cast<int64_t>(static_cast<uint64_t>(level->back()) +
                               static_cast<uint64_t>(v));
    }
    level->push_back(v);
    p += used;
  }
  return true;
}

// 2^exponent in 32-bit two's-complement arithmetic: 2^31 is negative, 2^32
// and above are 0.
int32_t PowerOfTwo32(uint32_t exponent) {
  // Square-and-multiply on unsigned numbers, where overflow wraps by definition. For exponent 5
  // the result goes 2, then 32; for exponent 32 the base has wrapped to 0 by the time its bit is
  // used.
  uint32_t result = 1;
  uint32_t base = 2;
  while (exponent != 0) {
    if ((exponent & 1u) != 0) result *= base;
    base *= base;
    exponent >>= 1;
  }
  return static_cast<int32_t>(result);
}

}  // namespace


// Rounds inv_eps * sqrt(log2(inv_delta)) to the nearest power of two on the log scale. For inv_eps
// 1000 and inv_delta 100000 the product is about 4075, its log2 about 11.99, so k is 2^12 = 4096.
absl::StatusOr<int32_t> ComputeMaxCompactorSize(int64_t inv_eps,
                                                int64_t inv_delta) {
  if (inv_eps < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Provided inv_eps:", inv_eps, " but inv_eps needs to be >= ", 1, "."));
  }
  // With inv_delta at least 2 the inner logarithm is at least 1, so x is at least 1 and the
  // exponent is never negative.
  if (inv_delta < 2) {
    return absl::InvalidArgumentError(
        absl::StrCat("Provided inv_delta:", inv_delta,
                     " but inv_delta needs to be >= ", 2, "."));
  }
  const double x = static_cast<double>(inv_eps) *
                   std::sqrt(std::log2(static_cast<double>(inv_delta)));
  const int32_t exponent = static_cast<int32_t>(std::lround(std::log2(x)));
  const int32_t k = PowerOfTwo32(static_cast<uint32_t>(exponent));
  // Catches results that are too large as well as too small: exponent 31 gives a negative k and
  // higher ones give 0. At the low end, inv_eps 1 with inv_delta 2 gives k 1.
  if (k <= 2) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Provided inv_eps (=", inv_eps, ") and inv_delta (=", inv_delta,
        ") resulted in too small compactor size (expected at least ", 3,
        " but obtained ", k,
        "). Please increase the size of inv_eps and/or inv_delta."));
  }
  return k;
}

void EncodePacked(const std::vector<int64_t>& level,
                  const DefaultOps<int64_t>& ops, std::string* out) {
  for (int64_t v : level) ops.AppendToString(v, out);
}

// Writes the first value whole and each later one as the difference from its predecessor: 5, 8, 8
// becomes 5, 3, 0. An unsorted level still decodes correctly, but a negative difference wraps and
// takes the longest varint.
void EncodeDiffPacked(const std::vector<int64_t>& level,
                      const DefaultOps<int64_t>& ops, std::string* out) {
  if (level.empty()) return;
  ops.AppendToString(level[0], out);
  for (size_t i = 1; i < level.size(); ++i) {
    util::coding::PutVarint64(out, static_cast<uint64_t>(level[i]) -
                                       static_cast<uint64_t>(level[i - 1]));
  }
}

// Tells whether EncodeDeltaRunLength can write the level in a form the decoder accepts for the
// same max_run_length. Expects a sorted level, since the range is taken from the last and first
// values alone.
bool FitsDeltaRunLength(const std::vector<int64_t>& level,
                        int64_t max_run_length) {
  const size_t n = level.size();
  if (n < 2) return true;
  if (static_cast<uint64_t>(level[n - 1]) - static_cast<uint64_t>(level[0]) >=
      kMaxRunLengthRange) {
    return false;
  }
  // Run lengths are 32-bit in the code units.
  const int64_t limit =
      std::min<int64_t>(max_run_length, std::numeric_limits<int32_t>::max());
  // Starts at 1 because the encoder writes the first value on its own, as a run of length 1. In 4,
  // 4, 4, 9 the run of fours therefore counts as 2.
  size_t i = 1;
  while (i < n) {
    size_t j = i + 1;
    while (j < n && level[j] == level[i]) ++j;
    if (static_cast<int64_t>(j - i) > limit) return false;
    i = j;
  }
  return true;
}

// Writes the first value, then one code unit per run of equal values, with the choice of form in
// the low two bits. For 7, 7, 7, 8, 10 the varints are 7; 0 and 2 (delta 0, length up by one); 5
// (delta 1, length down by one); 10 (delta 2, same length). The level must be sorted.
absl::Status EncodeDeltaRunLength(const std::vector<int64_t>& level,
                                  std::string* out) {
  const size_t n = level.size();
  if (n == 0) return absl::OkStatus();
  // Checked before the first byte is written, so a refused level leaves the output unchanged.
  if (n >= 2 && static_cast<uint64_t>(level[n - 1]) -
                        static_cast<uint64_t>(level[0]) >=
                    kMaxRunLengthRange) {
    return absl::InvalidArgumentError("too-large range is unsupported");
  }
  util::coding::PutVarint64(out, static_cast<uint64_t>(level[0]));
  uint64_t prev = static_cast<uint64_t>(level[0]);
  int64_t prev_length = 1;
  size_t i = 1;
  while (i < n) {
    const int64_t u = level[i];
    size_t j = i + 1;
    while (j < n && level[j] == u) ++j;
    const int64_t length = static_cast<int64_t>(j - i);
    const uint64_t delta = static_cast<uint64_t>(u) - prev;
    // Tested first, because an unchanged length needs no length field at all; a delta of 1 takes
    // this form too and gives 6.
    if (length == prev_length) {
      util::coding::PutVarint64(out, 4 * delta + 2);
    } else {
      // The change is stored in 32 bits. EncodeLevel calls FitsDeltaRunLength beforehand, which
      // limits runs to the int32_t range, so the difference of two lengths fits.
      const uint32_t change = ZigZag32(static_cast<int32_t>(
          static_cast<uint32_t>(static_cast<uint64_t>(length - prev_length))));
      if (delta == 1) {
        // Widened to 64 bits before multiplying, since a 32-bit change times 4 can need 34 bits.
        util::coding::PutVarint64(out, 4 * uint64_t{change} + 1);
      } else {
        util::coding::PutVarint64(out, 4 * delta);
        util::coding::PutVarint32(out, change);
      }
    }
    prev = static_cast<uint64_t>(u);
    prev_length = length;
    i = j;
  }
  return absl::OkStatus();
}

absl::Status EncodeLevel(const std::vector<int64_t>& level, int32_t encoding,
                         int64_t max_run_length, const DefaultOps<int64_t>& ops,
                         KllQuantilesStateProto::Compactor* compactor) {
  switch (encoding) {
    case PACKED_VALUES:
      // The mutable accessor selects the field even when the level is empty and no bytes follow.
      // DecodeLevel relies on that, as it refuses a compactor with no field set.
      EncodePacked(level, ops, compactor->mutable_packed_values());
      break;
    case DIFF_ENCODED_PACKED_VALUES:
      EncodeDiffPacked(level, ops,
                       compactor->mutable_diff_encoded_packed_values());
      break;
    case DELTA_RUN_LENGTH_ENCODED_VALUES:
      if (FitsDeltaRunLength(level, max_run_length)) {
        absl::Status status = EncodeDeltaRunLength(
            level, compactor->mutable_delta_run_length_encoded_values());
        if (!status.ok()) {
          return util::StatusBuilder(std::move(status)).ToStatus();
        }
      } else {
        // Same bytes as the plain difference form, but in a field of its own, so the state still
        // shows that run lengths were asked for.
        EncodeDiffPacked(
            level, ops,
            compactor->mutable_diff_encoded_packed_values_with_rle_preference());
      }
      break;
    default: {
      KllQuantilesStateProto::Compactor::NonPackableValues* values =
          compactor->mutable_other_values();
      // Each value gets its own string, which is why DecodeNonPackable requires exactly one varint
      // per entry.
      for (int64_t v : level) ops.AppendToString(v, values->add_values());
      break;
    }
  }
  return absl::OkStatus();
}

bool DecodePacked(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                  std::vector<int64_t>* level) {
  return DecodeVarints(bytes, ops, /*diff=*/false, level);
}

bool DecodeDiffPacked(absl::string_view bytes, const DefaultOps<int64_t>& ops,
                      std::vector<int64_t>* level) {
  return DecodeVarints(bytes, ops, /*diff=*/true, level);
}

bool DecodeNonPackable(
    const KllQuantilesStateProto::Compactor::NonPackableValues& values,
    const DefaultOps<int64_t>& ops, std::vector<int64_t>* level) {
  level->clear();
  level->reserve(values.values_size());
  for (const std::string& bytes : values.values()) {
    int64_t v = 0;
    if (!DecodeSingle(bytes, ops, &v)) {
      level->clear();
      return false;
    }
    level->push_back(v);
  }
  return true;
}

// Inverse of EncodeDeltaRunLength, starting from the same state: the first value counts as a run
// of length 1. Runs are collected in a local vector and moved out at the end, so after an error
// the level is empty. No bytes means no values.
absl::Status DecodeDeltaRunLength(absl::string_view bytes,
                                  int64_t max_run_length, int64_t max_values,
                                  std::vector<int64_t>* level,
                                  absl::string_view max_values_source) {
  level->clear();
  if (bytes.empty()) return absl::OkStatus();
  const char* const begin = bytes.data();
  const char* const end = begin + bytes.size();
  std::vector<int64_t> values;

  uint64_t first = 0;
  const char* p = util::coding::ParseVarint64WithLimit(begin, end, &first);
  if (p == nullptr) return absl::InvalidArgumentError("invalid varint64");
  // The first value also uses up budget, so it is refused as a run of length 1 at position 0 when
  // nothing is left.
  if (max_values < 1) {
    return absl::InvalidArgumentError(absl::StrFormat(
        "too many values: run of length=%d at position=%d exceeds the %d "
        "values left by %s",
        1, 0, max_values, max_values_source));
  }
  values.push_back(static_cast<int64_t>(first));
  int64_t prev = static_cast<int64_t>(first);
  int64_t prev_length = 1;

  while (p < end) {
    const int64_t position = p - begin;
    uint64_t unit = 0;
    const char* next = util::coding::ParseVarint64WithLimit(p, end, &unit);
    if (next == nullptr) return absl::InvalidArgumentError("invalid varint64");
    // The low two bits select the form and the remaining 62 hold the delta or, for tag 1, the
    // change in length.
    const uint64_t tag = unit & 3u;
    const uint64_t w = unit >> 2;
    int64_t value = 0;
    int64_t length = 0;
    switch (tag) {
      case 0: {
        value = static_cast<int64_t>(static_cast<uint64_t>(prev) + w);
        uint32_t z = 0;
        next = util::coding::ParseVarint32WithLimit(next, end, &z);
        if (next == nullptr) {
          return absl::InvalidArgumentError("invalid varint32");
        }
        length = prev_length + UnZigZag32(z);
        break;
      }
      case 1: {
        // The length change is a 32-bit quantity; a larger w would be silently cut by the cast
        // further down.
        if (w > std::numeric_limits<uint32_t>::max()) {
          return (util::StatusBuilder(absl::InvalidArgumentError(
                      absl::StrFormat("value %d is out of bounds (position=%d)",
                                      w, position)))
                  << " tag=" << tag)
              .ToStatus();
        }
        value = static_cast<int64_t>(static_cast<uint64_t>(prev) + 1);
        length = prev_length + UnZigZag32(static_cast<uint32_t>(w));
        break;
      }
      case 2:
        value = static_cast<int64_t>(static_cast<uint64_t>(prev) + w);
        length = prev_length;
        break;
      default:
        return absl::InvalidArgumentError(
            absl::StrFormat("unrecognized code unit with tag=%d at position %d",
                            tag, position));
    }
    // Checked after the change is applied, so a previous length of 3 with a change of -3 is
    // refused. This keeps prev_length between 1 and max_run_length for the next unit.
    if (length < 1 || length > max_run_length) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "invalid length=%d at position=%d", length, position));
    }
    // The additions above wrap modulo 2^64. As w is below 2^62, a sum past the largest int64_t
    // comes out below prev and is caught here. Equal values are allowed, because the first run may
    // repeat the first value.
    if (value < prev) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "elements not sorted starting from position=%d", position));
    }
    // Compared before the insert, because a few bytes can describe a very long run. With a budget
    // of 10 and 4 values held, a run of 7 is refused without allocating.
    const int64_t left = max_values - static_cast<int64_t>(values.size());
    if (length > left) {
      return absl::InvalidArgumentError(absl::StrFormat(
          "too many values: run of length=%d at position=%d exceeds the %d "
          "values left by %s",
          length, position, left, max_values_source));
    }
    values.insert(values.end(), static_cast<size_t>(length), value);
    prev = value;
    prev_length = length;
    p = next;
  }
  *level = std::move(values);
  return absl::OkStatus();
}

namespace {

// Decodes one compactor into `*level`. The values a level will hold are known
// before decoding and are checked against `capacity_left` (of
// `max_state_values`, `total_values` being held already) first; runs, whose
// length only the decoding shows, are checked before they are expanded,
// against the smaller of `num_values_left` and `capacity_left`.
absl::Status DecodeLevel(const KllQuantilesStateProto::Compactor& compactor,
                         const DefaultOps<int64_t>& ops, int64_t max_run_length,
                         int64_t num_values_left, int64_t capacity_left,
                         int64_t total_values, int64_t max_state_values,
                         absl::string_view compactors_text,
                         std::vector<int64_t>* level) {
  // Covers the forms whose value count is known up front, and only against the capacity; the
  // caller compares them with num_values once they are decoded.
  auto check_count = [&](int64_t count) {
    if (count > capacity_left) {
      return absl::InvalidArgumentError(absl::StrCat(
          "Compactors hold more values than ", compactors_text,
          " can retain: ", total_values + count, " but at most ",
          max_state_values, " are supported."));
    }
    return absl::OkStatus();
  };
  absl::Status status;
  switch (compactor.compactor_values_case()) {
    case KllQuantilesStateProto::Compactor::kPackedValues:
      status = check_count(CountVarintEnds(compactor.packed_values()));
      if (!status.ok()) return status;
      if (!DecodePacked(compactor.packed_values(), ops, level)) {
        return absl::InternalError(
            "Error while parsing packed_values in compactors.");
      }
      return absl::OkStatus();
    case KllQuantilesStateProto::Compactor::kDiffEncodedPackedValues:
      status =
          check_count(CountVarintEnds(compactor.diff_encoded_packed_values()));
      if (!status.ok()) return status;
      if (!DecodeDiffPacked(compactor.diff_encoded_packed_values(), ops,
                            level)) {
        return absl::InternalError(
            "Error while parsing diff_encoded_packed_values in compactors.");
      }
      return absl::OkStatus();
    case KllQuantilesStateProto::Compactor::
        kDiffEncodedPackedValuesWithRlePreference:
      status = check_count(CountVarintEnds(
          compactor.diff_encoded_packed_values_with_rle_preference()));
      if (!status.ok()) return status;
      if (!DecodeDiffPacked(
              compactor.diff_encoded_packed_values_with_rle_preference(), ops,
              level)) {
        return absl::InternalError(
            "Error while parsing diff_encoded_packed_values in compactors.");
      }
      return absl::OkStatus();
    case KllQuantilesStateProto::Compactor::kOtherValues:
      status = check_count(compactor.other_values().values_size());
      if (!status.ok()) return status;
      if (!DecodeNonPackable(compactor.other_values(), ops, level)) {
        return absl::InternalError(
            "Error while parsing other_values in compactors.");
      }
      return absl::OkStatus();
    case KllQuantilesStateProto::Compactor::kDeltaRunLengthEncodedValues:
      // The tighter budget is passed on, together with a text naming its source when it is the
      // capacity. On a tie num_values decides, with the default text.
      status = capacity_left < num_values_left
                   ? DecodeDeltaRunLength(
                         compactor.delta_run_length_encoded_values(),
                         max_run_length, capacity_left, level,
                         absl::StrCat("the capacity of ", compactors_text))
                   : DecodeDeltaRunLength(
                         compactor.delta_run_length_encoded_values(),
                         max_run_length, num_values_left, level);
      if (!status.ok()) return util::StatusBuilder(std::move(status)).ToStatus();
      return absl::OkStatus();
    // Also reached when the compactor has no value field set.
    default:
      return absl::InternalError("Unsupported compactor encountered.");
  }
}

}  // namespace

absl::Status InvalidStateInvEpsError(int64_t inv_eps) {
  return absl::InvalidArgumentError(absl::StrCat(
      "Invalid approximation precision (epsilon) found in proto. inv_eps "
      "found in proto: ",
      inv_eps, " but inv_eps needs to be >= ", 1, "."));
}

absl::Status StateKTooLargeError(int64_t k) {
  return absl::InvalidArgumentError(absl::StrCat(
      "Invalid max compactor size (k) found in proto. k found in proto: ", k,
      " but at most ", kMaxStateK, " is supported."));
}

absl::Status ValidateSampler(int64_t log_capacity, int64_t sampled_weight) {
  // A log capacity of 0 stands for no sampler at all, so no weight may come with it.
  if (log_capacity == 0) {
    if (sampled_weight != 0) {
      return absl::InvalidArgumentError(
          "Sampler is not initialized but sampled_weight is not zero.");
    }
    return absl::OkStatus();
  }
  if (log_capacity < 1 || log_capacity > kMaxSamplerLogCapacity) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid sampler log capacity. Must be in [0, ", kMaxSamplerLogCapacity,
        "] but was ", log_capacity));
  }
  const int64_t capacity = int64_t{1} << log_capacity;
  // The range check above makes the shift valid. A weight equal to the capacity is accepted: for
  // log capacity 3, the weights 0 to 8 pass.
  if (sampled_weight < 0 || sampled_weight > capacity) {
    return absl::InvalidArgumentError(
        absl::StrCat("Invalid sampler weight. Must be in [0, ", capacity,
                     "] but was ", sampled_weight));
  }
  return absl::OkStatus();
}

absl::Status ParseKllQuantilesState(const AggregatorStateProto& state,
                                    const DefaultOps<int64_t>& ops,
                                    ParsedKllQuantilesState* parsed) {
  if (state.type() != KLL_QUANTILES || !state.HasExtension(kll_quantiles_state)) {
    return absl::InvalidArgumentError("No kll quantiles state in proto.");
  }
  // Filled locally and moved out at the end, so an error leaves *parsed untouched.
  ParsedKllQuantilesState result;
  const int64_t num_values = state.num_values();
  // An empty state succeeds with default contents before k, min, max or the levels are looked at.
  if (num_values == 0) {
    *parsed = std::move(result);
    return absl::OkStatus();
  }
  if (num_values < 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid number of values found in proto. num_values found in proto: ",
        num_values, " but num_values needs to be >= 0."));
  }
  const KllQuantilesStateProto& kll = state.GetExtension(kll_quantiles_state);

  result.inv_eps = kll.inv_eps();
  if (result.inv_eps <= 0) return InvalidStateInvEpsError(result.inv_eps);
  result.k = kll.k();
  if (result.k <= 2) {
    return absl::InvalidArgumentError(absl::StrCat(
        "Invalid max compactor size (k) found in proto. k found in proto: ",
        result.k, " but k needs to be >= ", 3, "."));
  }
  if (result.k > kMaxStateK) return StateKTooLargeError(result.k);

  if (!kll.has_min()) {
    return absl::InternalError("No min found in non-empty proto.");
  }
  if (!kll.has_max()) {
    return absl::InternalError("No max in non-empty proto.");
  }
  if (!DecodeSingle(kll.min(), ops, &result.min)) {
    return absl::InternalError("Error while parsing min.");
  }
  if (!DecodeSingle(kll.max(), ops, &result.max)) {
    return absl::InternalError("Error while parsing max.");
  }

  if (kll.compactors_size() > kMaxCompactors) {
    return absl::InvalidArgumentError(
        absl::StrCat("Too many compactors found in proto: ",
                     kll.compactors_size(), " but at most ", kMaxCompactors,
                     " are supported."));
  }
  // Widened before multiplying. The limit follows the state's own k: for k 200 a run may have at
  // most 800 values.
  const int64_t max_run_length = int64_t{4} * result.k;
  // What a sketch of this many levels can hold. Compaction keeps a sketch's
  // stored values below its total capacity, or below the sum of its level
  // capacities, and each level adds at most k to either, k never above
  // kMaxStateK for a sketch whose state is readable. The state's own k bounds
  // nothing: merges lower k and grow the sampler without lowering the total
  // capacity, so a merged sketch may hold far more than a fresh one of its k.
  const int64_t num_compactors = kll.compactors_size();
  const int64_t max_state_values = num_compactors * kMaxStateK;
  const std::string compactors_text = absl::StrCat(
      num_compactors, num_compactors == 1 ? " compactor" : " compactors");
  int64_t total_values = 0;
  // Sized once before the loop, so the pointer to each level stays valid while it is being filled.
  // The count was limited to kMaxCompactors above.
  result.levels.resize(kll.compactors_size());
  for (int i = 0; i < kll.compactors_size(); ++i) {
    const KllQuantilesStateProto::Compactor& compactor = kll.compactors(i);
    std::vector<int64_t>* level = &result.levels[i];
    // Both budgets are what earlier levels left over: with num_values 100 and 60 values decoded, a
    // run-length level may expand to at most 40 more.
    absl::Status status =
        DecodeLevel(kll.compactors(i), ops, max_run_length,
                    num_values - total_values, max_state_values - total_values,
                    total_values, max_state_values, compactors_text, level);
    if (!status.ok()) return status;
    total_values += static_cast<int64_t>(level->size());
    // Every stored value stands for at least one input value.
    if (total_values > num_values) {
      // Needed after decoding because the varint forms were checked against the capacity only. It
      // also keeps the remaining num_values budget from going negative for the next level.
      return absl::InvalidArgumentError(absl::StrCat(
          "Compactors hold more values than num_values found in proto: ",
          num_values, "."));
    }
  }

  const KllQuantilesStateProto::Sampler& sampler = kll.sampler();
  // An absent item is not an error; sampled_item then keeps its default value.
  if (sampler.has_sampled_item() &&
      !DecodeSingle(sampler.sampled_item(), ops, &result.sampled_item)) {
    return absl::InternalError("Error while parsing sampled item.");
  }
  result.sampled_weight = sampler.sampled_weight();
  result.log_capacity = sampler.log_capacity();
  absl::Status status =
      ValidateSampler(result.log_capacity, result.sampled_weight);
  if (!status.ok()) return status;
  // The sampled weight counts input values too; a merged sampler hands its
  // item on as one more stored value.
  if (result.sampled_weight > num_values - total_values) {
    // total_values is at most num_values here, so the subtraction cannot go negative. With
    // num_values 10 and 8 values stored, a sampled weight of 2 passes and 3 is refused.
    return absl::InvalidArgumentError(absl::StrCat(
        "Compactors and sampler hold more values than num_values found in "
        "proto: ",
        num_values, "."));
  }

  *parsed = std::move(result);
  return absl::OkStatus();
}

}  // namespace aggregation
}  // namespace dist_proc
