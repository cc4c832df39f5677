/*
 * These tests pin the level encodings down to exact bytes, check that decoding gives back what was
 * encoded, and match the exact text of the errors. The level tests call the encoders and decoders
 * directly; the parser tests start from one small valid state that passes every check. Each entry
 * of the parser's error table alters a fresh copy of that state, so the expected message also
 * shows which check runs first when a change breaks two rules. Outputs are filled with a marker
 * before many calls, because a refused level must come back empty while a refused state must leave
 * the caller's struct untouched.
 */
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dist_proc {
namespace aggregation {
namespace {

using namespace std::string_literals;  // NOLINT

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The two ends of int64_t lie 2^64 - 1 apart, which a signed subtraction cannot hold, so levels
// with both make the encoders work with unsigned differences.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Comparing hex text keeps a failure readable when the encoded bytes are unprintable.
std::string Hex(const std::string& bytes) {
  return absl::BytesToHexString(bytes);
}

// EXPECT_TRUE is used because gtest's ASSERT macros need a function returning void. A refused
// level therefore still returns whatever is in `out`, with the test marked as failed.
std::string DeltaRunLength(const std::vector<int64_t>& level) {
  std::string out;
  EXPECT_TRUE(EncodeDeltaRunLength(level, &out).ok());
  return out;
}

// After the first value, the low two bits of a code unit are its tag. Tag 0 carries the delta and
// is followed by a zigzag varint with the change in run length, tag 1 means delta 1 and carries
// the length change, and tag 2 carries the delta and keeps the length. The run length starts at 1.
TEST(EncodingTest, DeltaRunLengthExamples) {
  // 05 is the first value. 00 02 is delta 0 with length change +1, so two more fives. 08 01 is
  // delta 8 / 4 = 2 with length change -1, so a single 7.
  EXPECT_EQ(Hex(DeltaRunLength({5, 5, 5, 7})), "0500020801");
  // Each 06 is 4 * 1 + 2: delta 1 with the run length left at 1.
  EXPECT_EQ(Hex(DeltaRunLength({3, 4, 5})), "030606");
  EXPECT_EQ(DeltaRunLength({}), "");
  // Length change with delta 1 is one code unit: 4 * zigzag(+1) + 1 = 9.
  EXPECT_EQ(Hex(DeltaRunLength({1, 2, 2})), "0109");

  // A range of exactly 2^62 is the smallest one refused.
  std::string out;
  const absl::Status too_wide =
      EncodeDeltaRunLength({0, int64_t{1} << 62}, &out);
  EXPECT_EQ(too_wide.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(too_wide.message(), "too-large range is unsupported");
}

TEST(EncodingTest, EveryEncodingRoundTrips) {
  const DefaultOps<int64_t> ops;
  // The levels are sorted, as the encoders require, and cover the edges: empty, single, negative,
  // repeated and full-range values. 2^62 - 1 is the widest delta that still works, since 4 * (2^62
  // - 1) = 2^64 - 4 leaves room for the tag in 64 bits.
  const std::vector<std::vector<int64_t>> kLevels = {
      {},
      {42},
      {-1},
      {7, 7, 7, 7, 9, 9, 10},
      {-5, -5, -3, 0, 0, 2},
      {kMin, kMax},
      {kMin, kMin, -1, 0, kMax},
      {0, (int64_t{1} << 62) - 1},
      {kMax - 1, kMax, kMax},
  };
  for (const std::vector<int64_t>& level : kLevels) {
    std::string packed, diff;
    EncodePacked(level, ops, &packed);
    EncodeDiffPacked(level, ops, &diff);
    // The leftover 99 shows that a decoder replaces the content of `back` instead of appending to
    // it; for the empty level nothing else would reveal this.
    std::vector<int64_t> back = {99};
    ASSERT_TRUE(DecodePacked(packed, ops, &back));
    EXPECT_EQ(back, level);
    ASSERT_TRUE(DecodeDiffPacked(diff, ops, &back));
    EXPECT_EQ(back, level);

    KllQuantilesStateProto::Compactor::NonPackableValues other;
    // Here each value gets a string of its own, unlike the packed form, where the bytes run
    // together and a value's end must be found from the varint itself.
    for (int64_t v : level) ops.AppendToString(v, other.add_values());
    ASSERT_TRUE(DecodeNonPackable(other, ops, &back));
    EXPECT_EQ(back, level);

    // The two levels that reach from kMin to kMax are too wide and skip this part. The longest run
    // here is far below 100, so range alone decides.
    if (FitsDeltaRunLength(level, 100)) {
      std::string runs;
      ASSERT_TRUE(EncodeDeltaRunLength(level, &runs).ok());
      ASSERT_TRUE(DecodeDeltaRunLength(runs, 100, 100, &back).ok());
      EXPECT_EQ(back, level);
    }
  }
  // Only a range of 2^62 or more keeps a level out of the run-length form.
  EXPECT_TRUE(FitsDeltaRunLength({0, (int64_t{1} << 62) - 1}, 100));
  // The range must be computed without signed overflow: kMax - kMin wraps to -1 in int64_t and
  // would look small enough.
  EXPECT_FALSE(FitsDeltaRunLength({kMin, kMax}, 100));
}

TEST(EncodingTest, FitsDeltaRunLengthBoundsRuns) {
  // The first value stands alone; the run after it has length 4.
  EXPECT_TRUE(FitsDeltaRunLength({1, 1, 1, 1, 1}, 4));
  // Six ones are the first value plus a run of five, one above the limit.
  EXPECT_FALSE(FitsDeltaRunLength({1, 1, 1, 1, 1, 1}, 4));
  // The run of threes starts after the first value, so all five count.
  EXPECT_FALSE(FitsDeltaRunLength({0, 3, 3, 3, 3, 3}, 4));
}

TEST(EncodingTest, PackedDecodersRefuseBrokenVarints) {
  const DefaultOps<int64_t> ops;
  std::vector<int64_t> level;
  EXPECT_TRUE(DecodePacked("", ops, &level));
  EXPECT_THAT(level, IsEmpty());
  // The first byte is a complete value 1, but the second announces a continuation that never
  // comes. The value already read must not stay in `level`.
  EXPECT_FALSE(DecodePacked("\x01\x80", ops, &level));
  EXPECT_THAT(level, IsEmpty());
  // A 64-bit varint has at most ten bytes, and here even the tenth says that more follow.
  EXPECT_FALSE(DecodeDiffPacked(std::string(10, '\xff'), ops, &level));
  KllQuantilesStateProto::Compactor::NonPackableValues other;
  // A string in this form must hold exactly one value, so a second varint behind the first is an
  // error, not another value.
  other.add_values("\x01\x02");
  EXPECT_FALSE(DecodeNonPackable(other, ops, &level));
}

TEST(EncodingTest, DeltaRunLengthDecoderErrors) {
  // Positions in the messages are byte offsets of the code unit, counted from the start of the
  // level. Literals containing a zero byte need the `s` suffix, since a plain char pointer would
  // end the string there and test shorter input.
  const struct {
    std::string bytes;
    int64_t max_values;
    std::string message;
  } kCases[] = {
      {"\x80", 100, "invalid varint64"},
      {"\x05\x80", 100, "invalid varint64"},
      {"\x05\x00"s, 100, "invalid varint32"},
      {"\x05\x00\xff\xff\xff\xff\x1f"s, 100, "invalid varint32"},
      {"\x05\x03", 100, "unrecognized code unit with tag=3 at position 1"},
      // 4 * 2^32 + 1: tag 1 with a length change too large for 32 bits.
      {"\x05\x81\x80\x80\x80\x40", 100,
       "value 4294967296 is out of bounds (position=1);  tag=1"},
      // Length change -1 from 1.
      {"\x05\x00\x01"s, 100, "invalid length=0 at position=1"},
      // Length 1 + 8 = 9 with at most 8 (4k with k = 2).
      {"\x05\x02\x06\x00\x10"s, 100, "invalid length=9 at position=3"},
      // INT64_MAX, then delta 1 wraps below it.
      {"\xff\xff\xff\xff\xff\xff\xff\xff\x7f\x06", 100,
       "elements not sorted starting from position=9"},
      // Two values fit, a run of four more does not.
      {"\x05\x02\x00\x06"s, 5,
       "too many values: run of length=4 at position=2 exceeds the 3 values "
       "left by num_values"},
      {"\x05", 0,
       "too many values: run of length=1 at position=0 exceeds the 0 values "
       "left by num_values"},
  };
  for (const auto& c : kCases) {
    // The old content must be gone after a failure, even when the very first varint is unreadable.
    std::vector<int64_t> level = {1};
    // The 8 is the maximum run length. The first value counts against `max_values` too, as a run
    // of length 1, which is why a lone 05 fails with a bound of 0.
    const absl::Status status =
        DecodeDeltaRunLength(c.bytes, 8, c.max_values, &level);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(status.message(), c.message);
    EXPECT_THAT(level, IsEmpty());
  }
}

TEST(EncodingTest, ValidateSampler) {
  // Log capacity 0 means there is no sampler, and then only weight 0 is accepted.
  EXPECT_TRUE(ValidateSampler(0, 0).ok());
  EXPECT_TRUE(ValidateSampler(3, 8).ok());
  // The weight may equal the capacity, and 2^62 is the largest capacity accepted.
  EXPECT_TRUE(ValidateSampler(62, int64_t{1} << 62).ok());
  // The capacity is 2^log_capacity, so log capacity 3 allows weights 0 to 8. A log capacity out of
  // range is refused even with weight 0.
  const struct {
    int64_t log_capacity;
    int64_t weight;
    const char* message;
  } kCases[] = {
      {0, 1, "Sampler is not initialized but sampled_weight is not zero."},
      {63, 0, "Invalid sampler log capacity. Must be in [0, 62] but was 63"},
      {-1, 0, "Invalid sampler log capacity. Must be in [0, 62] but was -1"},
      {3, 9, "Invalid sampler weight. Must be in [0, 8] but was 9"},
      {3, -1, "Invalid sampler weight. Must be in [0, 8] but was -1"},
  };
  for (const auto& c : kCases) {
    const absl::Status status = ValidateSampler(c.log_capacity, c.weight);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(status.message(), c.message);
  }
}

// A valid state: num_values 10, k 200, inv_eps 100, levels [1 2 3] and [4],
// a sampler of capacity 8 holding 5 with weight 2.
AggregatorStateProto ValidState() {
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  state.set_num_values(10);
  state.set_value_type(4);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(200);
  kll->set_inv_eps(100);
  kll->set_min("\x01");
  kll->set_max("\x05");
  // Three one-byte varints make three values.
  kll->add_compactors()->set_packed_values("\x01\x02\x03");
  // A lone first value with no code units after it is a complete level.
  kll->add_compactors()->set_delta_run_length_encoded_values("\x04");
  kll->mutable_sampler()->set_sampled_item("\x05");
  kll->mutable_sampler()->set_sampled_weight(2);
  kll->mutable_sampler()->set_log_capacity(3);
  return state;
}

// The returned pointer belongs to `state` and must not outlive it. MutableExtension also creates
// the extension if it is absent.
KllQuantilesStateProto* Kll(AggregatorStateProto* state) {
  return state->MutableExtension(kll_quantiles_state);
}

TEST(ParseKllQuantilesStateTest, ReadsAValidState) {
  const DefaultOps<int64_t> ops;
  ParsedKllQuantilesState parsed;
  ASSERT_TRUE(ParseKllQuantilesState(ValidState(), ops, &parsed).ok());
  EXPECT_EQ(parsed.inv_eps, 100);
  EXPECT_EQ(parsed.k, 200);
  EXPECT_EQ(parsed.min, 1);
  EXPECT_EQ(parsed.max, 5);
  EXPECT_THAT(parsed.levels, ElementsAre(ElementsAre(1, 2, 3), ElementsAre(4)));
  EXPECT_EQ(parsed.sampled_item, 5);
  EXPECT_EQ(parsed.sampled_weight, 2);
  EXPECT_EQ(parsed.log_capacity, 3);

  // The sampler may hold every value the levels leave to num_values.
  AggregatorStateProto full = ValidState();
  // The levels hold 3 + 1 = 4 values, so weight 6 reaches num_values 10 exactly and also stays
  // within the sampler capacity of 8.
  Kll(&full)->mutable_sampler()->set_sampled_weight(6);
  ASSERT_TRUE(ParseKllQuantilesState(full, ops, &parsed).ok());
  EXPECT_EQ(parsed.sampled_weight, 6);
}

TEST(ParseKllQuantilesStateTest, NoValuesReadsNothing) {
  const DefaultOps<int64_t> ops;
  AggregatorStateProto state = ValidState();
  state.set_num_values(0);
  // With values present, a k of 0 would be refused as below 3.
  Kll(&state)->set_k(0);
  Kll(&state)->add_compactors();  // no member: not even looked at
  // This makes 2 + 1 + 70 = 73 compactors, above the limit of 64, so the count check must be
  // skipped as well.
  for (int i = 0; i < 70; ++i) Kll(&state)->add_compactors();
  ParsedKllQuantilesState parsed;
  // Success with no values still resets the struct: k goes from 77 to 0, unlike a failure, which
  // keeps it.
  parsed.k = 77;
  ASSERT_TRUE(ParseKllQuantilesState(state, ops, &parsed).ok());
  EXPECT_EQ(parsed.k, 0);
  EXPECT_THAT(parsed.levels, IsEmpty());
}

TEST(ParseKllQuantilesStateTest, ErrorTable) {
  using Mutation = std::function<void(AggregatorStateProto*)>;
  // INVALID_ARGUMENT stands for a wrong kind of state or numbers that break a rule, INTERNAL for
  // missing parts or undecodable value bytes. A broken run-length level is the exception: the
  // decoder's own INVALID_ARGUMENT is passed on.
  const auto kInvalid = absl::StatusCode::kInvalidArgument;
  const auto kInternal = absl::StatusCode::kInternal;
  const struct {
    const char* name;
    Mutation mutate;
    absl::StatusCode code;
    std::string message;
  } kCases[] = {
      {"other type", [](AggregatorStateProto* s) { s->set_type(VARIANCE); },
       kInvalid, "No kll quantiles state in proto."},
      {"no extension",
       [](AggregatorStateProto* s) { s->ClearExtension(kll_quantiles_state); },
       kInvalid, "No kll quantiles state in proto."},
      {"negative num_values",
       [](AggregatorStateProto* s) { s->set_num_values(-1); }, kInvalid,
       "Invalid number of values found in proto. num_values found in proto: "
       "-1 but num_values needs to be >= 0."},
      {"inv_eps 0", [](AggregatorStateProto* s) { Kll(s)->set_inv_eps(0); },
       kInvalid,
       "Invalid approximation precision (epsilon) found in proto. inv_eps "
       "found in proto: 0 but inv_eps needs to be >= 1."},
      {"k 2", [](AggregatorStateProto* s) { Kll(s)->set_k(2); }, kInvalid,
       "Invalid max compactor size (k) found in proto. k found in proto: 2 "
       "but k needs to be >= 3."},
      {"no min", [](AggregatorStateProto* s) { Kll(s)->clear_min(); },
       kInternal, "No min found in non-empty proto."},
      {"bad min, no max: presence first",
       [](AggregatorStateProto* s) {
         // Both fields are broken here; reporting the missing max shows that presence is checked
         // before min is decoded.
         Kll(s)->set_min("\x01\x02");
         Kll(s)->clear_max();
       },
       kInternal, "No max in non-empty proto."},
      {"min with a trailing byte",
       [](AggregatorStateProto* s) { Kll(s)->set_min("\x01\x02"); }, kInternal,
       "Error while parsing min."},
      {"truncated max", [](AggregatorStateProto* s) { Kll(s)->set_max("\x80"); },
       kInternal, "Error while parsing max."},
      {"65 compactors",
       [](AggregatorStateProto* s) {
         // With the two levels of the valid state this gives 65. The added ones are empty and
         // would fail on their own, so the count is checked first.
         for (int i = 0; i < 63; ++i) Kll(s)->add_compactors();
       },
       kInvalid, "Too many compactors found in proto: 65 but at most 64 are "
                 "supported."},
      {"packed",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_compactors(0)->set_packed_values("\x80");
       },
       kInternal, "Error while parsing packed_values in compactors."},
      {"diff",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_compactors(0)->set_diff_encoded_packed_values("\x80");
       },
       kInternal, "Error while parsing diff_encoded_packed_values in compactors."},
      {"diff with run-length preference",
       [](AggregatorStateProto* s) {
         Kll(s)
             ->mutable_compactors(0)
             ->set_diff_encoded_packed_values_with_rle_preference("\x80");
       },
       kInternal, "Error while parsing diff_encoded_packed_values in compactors."},
      {"other values",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_compactors(0)->mutable_other_values()->add_values("");
       },
       kInternal, "Error while parsing other_values in compactors."},
      {"run-length tag 3",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_compactors(1)->set_delta_run_length_encoded_values(
             "\x04\x03");
       },
       kInvalid, "unrecognized code unit with tag=3 at position 1"},
      {"run longer than 4k",
       [](AggregatorStateProto* s) {
         // This is the smallest k allowed. The run would also pass the 6 values left by
         // num_values, so the message shows that the run-length limit is tested first.
         Kll(s)->set_k(3);
         // Run of 1 + 12 = 13 values, above 4k = 12.
         Kll(s)->mutable_compactors(1)->set_delta_run_length_encoded_values(
             "\x04\x00\x18"s);
       },
       kInvalid, "invalid length=13 at position=1"},
      {"run past num_values",
       [](AggregatorStateProto* s) {
         // 3 values before it, 6 more fit in num_values 10, a run of 7 not.
         Kll(s)->mutable_compactors(1)->set_delta_run_length_encoded_values(
             "\x04\x00\x0c"s);
       },
       kInvalid, "too many values: run of length=7 at position=1 exceeds the "
                 "6 values left by num_values"},
      {"packed values past num_values",
       [](AggregatorStateProto* s) {
         // Eleven bytes of value 1 decode cleanly to eleven values, one more than num_values.
         Kll(s)->mutable_compactors(0)->set_packed_values(std::string(11, 1));
       },
       kInvalid, "Compactors hold more values than num_values found in proto: "
                 "10."},
      {"no member",
       [](AggregatorStateProto* s) { Kll(s)->mutable_compactors(1)->Clear(); },
       kInternal, "Unsupported compactor encountered."},
      {"sampled item",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_sampler()->set_sampled_item("");
       },
       kInternal, "Error while parsing sampled item."},
      {"sampler log capacity 63",
       [](AggregatorStateProto* s) {
         Kll(s)->mutable_sampler()->set_log_capacity(63);
       },
       kInvalid, "Invalid sampler log capacity. Must be in [0, 62] but was 63"},
      {"weight without sampler",
       [](AggregatorStateProto* s) {
         // The weight of 2 stays behind while the log capacity reads as 0.
         Kll(s)->mutable_sampler()->clear_log_capacity();
       },
       kInvalid, "Sampler is not initialized but sampled_weight is not zero."},
      {"sampler weight 9",
       [](AggregatorStateProto* s) {
         // 4 + 9 = 13 also exceeds num_values, but the sampler's own capacity is checked before
         // the total.
         Kll(s)->mutable_sampler()->set_sampled_weight(9);
       },
       kInvalid, "Invalid sampler weight. Must be in [0, 8] but was 9"},
      {"sampler weight past num_values",
       [](AggregatorStateProto* s) {
         // 4 values in the levels and 7 in the sampler, for num_values 10.
         Kll(s)->mutable_sampler()->set_sampled_weight(7);
       },
       kInvalid, "Compactors and sampler hold more values than num_values "
                 "found in proto: 10."},
  };
  const DefaultOps<int64_t> ops;
  for (const auto& c : kCases) {
    AggregatorStateProto state = ValidState();
    c.mutate(&state);
    ParsedKllQuantilesState parsed;
    // 77 differs from the 200 in the state, so a k stored before a later check fails would be
    // noticed.
    parsed.k = 77;
    const absl::Status status = ParseKllQuantilesState(state, ops, &parsed);
    EXPECT_EQ(status.code(), c.code) << c.name;
    EXPECT_EQ(status.message(), c.message) << c.name;
    EXPECT_EQ(parsed.k, 77) << c.name;
  }
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
