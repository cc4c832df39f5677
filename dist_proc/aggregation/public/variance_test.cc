/*
 * Checks the arithmetic, the serialized form and the refusals of Variance. The values 1, 2 and 3
 * recur, split differently between adding and merging, and must end in the same count, mean and
 * scaled variance. Failure cases also compare the fields afterwards, to show that a refused merge
 * changed nothing.
 */
#include "dist_proc/aggregation/public/variance.h"

#include <cstdint>
#include <limits>
#include <string>

#include "absl/strings/escaping.h"
#include "dist_proc/aggregation/proto/variance.pb.h"
#include "gtest/gtest.h"

namespace dist_proc {
namespace aggregation {
namespace {

// Leaves encoding_version unset; the merges that succeed below show that an absent version is read
// as 1.
AggregatorStateProto VarianceState(int64_t num_values, double mean,
                                   double scaled_variance) {
  AggregatorStateProto state;
  state.set_type(VARIANCE);
  state.set_num_values(num_values);
  VarianceStateProto* ext = state.MutableExtension(variance_state);
  ext->set_mean(mean);
  ext->set_scaled_variance(scaled_variance);
  return state;
}

// Compares doubles exactly, which works because the inputs are chosen so that the expected results
// are exactly representable.
void ExpectFields(const Variance& v, int64_t count, double mean,
                  double scaled_variance) {
  EXPECT_EQ(v.count(), count);
  EXPECT_EQ(v.mean(), mean);
  EXPECT_EQ(v.scaled_variance(), scaled_variance);
}

TEST(VarianceTest, AddsAndSerializes) {
  Variance v;
  for (double x : {1.0, 2.0, 3.0}) EXPECT_TRUE(v.Add(x));
  ExpectFields(v, 3, 2, 2);
  EXPECT_EQ(v.Result(), 1);

  AggregatorStateProto state;
  ASSERT_TRUE(v.SerializeToProto(&state));
  EXPECT_FALSE(state.has_encoding_version());
  EXPECT_FALSE(state.has_value_type());
  std::string bytes;
  ASSERT_TRUE(state.SerializePartialToString(&bytes));
  // Pins the exact bytes, so a change to a field number, type or default handling shows up here.
  EXPECT_EQ(absl::BytesToHexString(bytes),
            "086f1003fa0612090000000000000040110000000000000040");

  const AggregatorStatsProto stats = v.GetStats();
  EXPECT_EQ(stats.num_values(), 3);
  EXPECT_EQ(stats.GetExtension(variance_stats).mean(), 2);
  EXPECT_EQ(stats.GetExtension(variance_stats).variance(), 1);
  EXPECT_FALSE(v.SerializeToProto(nullptr));
}

TEST(VarianceTest, ResultIsZeroBelowTwoValues) {
  Variance v;
  EXPECT_EQ(v.Result(), 0);
  // With one value the divisor count - 1 would be 0, so Result has to take its zero branch.
  v.Add(5);
  EXPECT_EQ(v.Result(), 0);
}

TEST(VarianceTest, MergesStates) {
  Variance empty;
  // The mean 5 and scaled variance 7 come with a count of 0, so they must not leak into the empty
  // object.
  ASSERT_TRUE(empty.MergeFromProto(VarianceState(0, 5, 7)));
  ExpectFields(empty, 0, 0, 0);

  Variance v;
  v.Add(3);
  // The state summarizes 1 and 2. The mean becomes (3 * 1 + 1.5 * 2) / 3 = 2, and the scaled
  // variance 2.25 * 1 * 2 / 3 + 0.5 = 2.
  ASSERT_TRUE(v.MergeFromProto(VarianceState(2, 1.5, 0.5)));
  ExpectFields(v, 3, 2, 2);

  Variance other;
  other.Add(1);
  other.Add(2);
  Variance w;
  w.Add(3);
  ASSERT_TRUE(w.MergeFromAggregator(other));
  ExpectFields(w, 3, 2, 2);
}

TEST(VarianceTest, RefusesBadStatesUnchanged) {
  AggregatorStateProto version2 = VarianceState(2, 1.5, 0.5);
  version2.set_encoding_version(2);
  AggregatorStateProto kll = VarianceState(2, 1.5, 0.5);
  kll.set_type(KLL_QUANTILES);
  AggregatorStateProto negative = VarianceState(-1, 1.5, 0.5);
  AggregatorStateProto no_extension;
  no_extension.set_type(VARIANCE);
  // Type and count are valid here, so the absent extension alone causes the refusal.
  no_extension.set_num_values(2);
  // A count sum that would overflow is refused too.
  AggregatorStateProto huge =
      VarianceState(std::numeric_limits<int64_t>::max(), 1, 0);

  for (const AggregatorStateProto& state :
       {version2, kll, negative, no_extension, huge}) {
    Variance v;
    // One value is already held, so the huge state's count goes one past the int64_t maximum.
    v.Add(3);
    EXPECT_FALSE(v.MergeFromProto(state)) << state.DebugString();
    const absl::Status status = v.MergeFromProtoWithStatus(state);
    EXPECT_EQ(status.code(), absl::StatusCode::kInternal);
    EXPECT_EQ(status.message(), "MergeFromProto returned false; see ERROR log");
    // Runs after both refused calls, so it covers the plain merge and the status variant together.
    ExpectFields(v, 1, 3, 0);
  }
}

TEST(VarianceTest, AggregatorMergeRefusesOverflow) {
  Variance big;
  // Merging into an empty object adds to a count of 0, so this large count still fits.
  ASSERT_TRUE(
      big.MergeFromProto(VarianceState(std::numeric_limits<int64_t>::max() - 1,
                                       4, 1)));
  Variance two;
  two.Add(1);
  two.Add(2);
  // Adding 2 to the maximum minus 1 overflows by one.
  EXPECT_FALSE(big.MergeFromAggregator(two));
  EXPECT_EQ(big.MergeFromAggregatorWithStatus(two).code(),
            absl::StatusCode::kInternal);
  ExpectFields(big, std::numeric_limits<int64_t>::max() - 1, 4, 1);
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
