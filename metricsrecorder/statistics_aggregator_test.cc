/*
 * Checks the summary's conversion to and from StatisticsProto, then how a MetricsQueue takes in or
 * refuses summaries built elsewhere. The inputs come from a real aggregator, and the refusal tests
 * alter a field or two of a valid summary, so the alteration alone explains the error. Two tests
 * drive StatisticsAggregator directly; the fixture's tests go through MergeSummarized and then
 * look up the stored aggregator by key, since a failed merge may remove it.
 */
#include "metricsrecorder/statistics_aggregator.h"

#include <cstdint>
#include <memory>
#include <string>

#include "dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "gtest/gtest.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

using dist_proc::aggregation::AggregatorStateProto;
using dist_proc::aggregation::kll_quantiles_state;
using dist_proc::aggregation::KLLQuantileOptions;

// A k of 0 lets the sketch derive its own, 4096 here. A failed creation is recorded and gives
// null, which callers dereference without a check, so k must be one the sketch accepts.
std::unique_ptr<StatisticsAggregator> MakeAggregator(int32_t k = 0) {
  KLLQuantileOptions options;
  options.k = k;
  auto created = StatisticsAggregator::Create(options);
  EXPECT_TRUE(created.ok()) << created.status();
  return created.ok() ? *std::move(created) : nullptr;
}

// The summary of `count` values 1, 2, ... made by a sketch with k.
StatisticsProto Summary(int32_t k, int count) {
  // With a count of 0 the loop adds nothing and the result is a summary of an empty sketch, which
  // a later test relies on.
  auto aggregator = MakeAggregator(k);
  for (int i = 1; i <= count; ++i) aggregator->Add(i);
  auto proto = aggregator->ToStatisticsProto();
  EXPECT_TRUE(proto.ok()) << proto.status();
  return *proto;
}

TEST(StatisticsAggregatorTest, SerializesAddedValues) {
  auto aggregator = MakeAggregator();
  EXPECT_EQ(aggregator->quantiles().k(), 4096);
  EXPECT_EQ(aggregator->quantiles().inv_eps(), 1000);
  EXPECT_EQ(aggregator->quantiles().encoding(), 1);
  for (int64_t v : {1, 2, 3}) aggregator->Add(v);

  auto proto = aggregator->ToStatisticsProto();
  ASSERT_TRUE(proto.ok()) << proto.status();
  EXPECT_EQ(proto->num_values(), 3);
  EXPECT_EQ(proto->mean(), 2.0);
  // The squared deviations from the mean are summed and not divided by the count: (1-2)^2 +
  // (2-2)^2 + (3-2)^2 = 2.
  EXPECT_EQ(proto->scaled_variance(), 2.0);
  ASSERT_TRUE(proto->has_kll_sketch());
  EXPECT_EQ(proto->kll_sketch().type(), 113);
  EXPECT_EQ(proto->kll_sketch().num_values(), 3);
  EXPECT_EQ(proto->kll_sketch().value_type(), 4);
  // Converting twice gives the same summary.
  auto again = aggregator->ToStatisticsProto();
  ASSERT_TRUE(again.ok());
  // Converting may sort the sketch's levels in place; equal bytes show that the first call's
  // sorting does not change what the second one writes.
  EXPECT_EQ(again->SerializePartialAsString(),
            proto->SerializePartialAsString());
}

TEST(StatisticsAggregatorTest, MergeAddsCountsAndMoments) {
  auto aggregator = MakeAggregator();
  aggregator->Add(10);
  ASSERT_TRUE(aggregator->Merge(Summary(0, 3)).ok());
  EXPECT_EQ(aggregator->num_values(), 4);
  auto proto = aggregator->ToStatisticsProto();
  // Success here is itself a check: conversion fails with INTERNAL when the variance or the sketch
  // missed the merge and its count is not the tracked 1 + 3 = 4.
  ASSERT_TRUE(proto.ok()) << proto.status();
  EXPECT_EQ(proto->num_values(), 4);
  EXPECT_DOUBLE_EQ(proto->mean(), 4.0);  // (10 + 1 + 2 + 3) / 4
  EXPECT_EQ(proto->kll_sketch().num_values(), 4);
}

class MergeSummarizedTest : public ::testing::Test {
 protected:
  static constexpr int64_t kCode = 900;

  // Null means the key is absent. The pointer is borrowed from the queue's map and dies with its
  // entry, so the tests call this again after each merge instead of keeping it.
  const StatisticsAggregator* Find(DetailsPtr details = nullptr) {
    auto it = queue_.statistics().find(MetricKey(kCode, 0, details));
    return it == queue_.statistics().end() ? nullptr : it->second.get();
  }

  MetricsQueue queue_{BuildHistogramConfig()};
};

TEST_F(MergeSummarizedTest, NewKeyTakesTheStateOptionsAndKeepsThem) {
  ASSERT_TRUE(queue_.MergeSummarized(kCode, Summary(50, 10), nullptr).ok());
  ASSERT_NE(Find(), nullptr);
  EXPECT_EQ(Find()->quantiles().k(), 50);
  // The key exists now, so the incoming k of 3000 is not adopted, yet its ten values still count:
  // 10 + 10 = 20.
  ASSERT_TRUE(queue_.MergeSummarized(kCode, Summary(3000, 10), nullptr).ok());
  EXPECT_EQ(Find()->quantiles().k(), 50);
  EXPECT_EQ(Find()->num_values(), 20);

  // Different details: a separate aggregator with the default options.
  RecordDetails details;
  details.set_event_descriptor(1);
  queue_.AddSummarizedValue(kCode, 7, MakeDetails(details));
  ASSERT_NE(Find(MakeDetails(details)), nullptr);
  EXPECT_EQ(Find(MakeDetails(details))->quantiles().k(), 4096);
  EXPECT_EQ(Find()->num_values(), 20);
}

TEST_F(MergeSummarizedTest, RefusedMergesLeaveTheWindowConsistent) {
  struct Case {
    const char* name;
    void (*edit)(StatisticsProto*);
    absl::StatusCode code;
    const char* message;  // exact, when set
    // Only a state that is no KLL sketch is refused before the merge; the
    // sketch's own refusals come from the merge and drop the key.
    bool existing_key_survives;
  } cases[] = {
      {"k of 1",
       [](StatisticsProto* s) {
         s->mutable_kll_sketch()
             ->MutableExtension(kll_quantiles_state)
             ->set_k(1);
       },
       absl::StatusCode::kInvalidArgument, nullptr, false},
      {"negative k",
       [](StatisticsProto* s) {
         s->mutable_kll_sketch()
             ->MutableExtension(kll_quantiles_state)
             ->set_k(-5);
       },
       absl::StatusCode::kInvalidArgument, nullptr, false},
      {"variance state type",
       [](StatisticsProto* s) {
         s->mutable_kll_sketch()->set_type(dist_proc::aggregation::VARIANCE);
       },
       absl::StatusCode::kInvalidArgument,
       "Aggregator is of type VARIANCE; expected KLL_QUANTILES", true},
      {"negative num_values", [](StatisticsProto* s) { s->set_num_values(-1); },
       absl::StatusCode::kInternal,
       "MergeFromProto returned false; see ERROR log", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The count check does not account for these refusals: the first three cases keep 4 against
    // the sketch's 4, and -1 lies outside the zero-or-more range it compares.
    StatisticsProto bad = Summary(50, 4);
    c.edit(&bad);

    // Into a new key: the window stays as it was.
    queue_ = MetricsQueue(BuildHistogramConfig());
    absl::Status status = queue_.MergeSummarized(kCode, bad, nullptr);
    EXPECT_EQ(status.code(), c.code) << status;
    if (c.message != nullptr) {
      EXPECT_EQ(status.message(), c.message);
    }
    // No half-built aggregator may stay behind under the new key.
    EXPECT_EQ(Find(), nullptr);
    EXPECT_TRUE(queue_.IsEmpty());

    // Into an existing key with earlier values.
    queue_.AddSummarizedValue(kCode, 1, nullptr);
    queue_.AddSummarizedValue(kCode, 2, nullptr);
    status = queue_.MergeSummarized(kCode, bad, nullptr);
    EXPECT_EQ(status.code(), c.code) << status;
    // A refusal before the merge keeps both earlier values. One from inside the merge may leave
    // the sketch and variance out of step, so the key goes, and with it the values 1 and 2.
    if (c.existing_key_survives) {
      ASSERT_NE(Find(), nullptr);
      EXPECT_EQ(Find()->num_values(), 2);
      auto proto = Find()->ToStatisticsProto();
      ASSERT_TRUE(proto.ok()) << proto.status();
      EXPECT_EQ(proto->kll_sketch().num_values(), 2);
    } else {
      EXPECT_EQ(Find(), nullptr);
      EXPECT_TRUE(queue_.IsEmpty());
    }
  }
}

// A summary whose count differs from its sketch's could never be written
// back: it is refused before anything changes, and a key that exists keeps
// its own values.
TEST_F(MergeSummarizedTest, CountThatDisagreesWithItsSketchIsRefused) {
  StatisticsProto more = Summary(0, 4);
  more.set_num_values(5);
  // The other kind of mismatch: a mean and a count of 2 with a sketch that holds nothing.
  StatisticsProto empty_sketch = Summary(0, 0);
  empty_sketch.set_num_values(2);
  empty_sketch.set_mean(5);
  for (const StatisticsProto& bad : {more, empty_sketch}) {
    queue_ = MetricsQueue(BuildHistogramConfig());
    absl::Status status = queue_.MergeSummarized(kCode, bad, nullptr);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    EXPECT_TRUE(queue_.IsEmpty());

    queue_.AddSummarizedValue(kCode, 1, nullptr);
    status = queue_.MergeSummarized(kCode, bad, nullptr);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << status;
    ASSERT_NE(Find(), nullptr);
    EXPECT_EQ(Find()->num_values(), 1);
    // The surviving key must still be writable, which needs its counts to agree.
    EXPECT_TRUE(Find()->ToStatisticsProto().ok());
  }
  EXPECT_EQ(queue_.MergeSummarized(kCode, more, nullptr).message(),
            "Summary num_values = 5 does not match its sketch's num_values = 4");
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
