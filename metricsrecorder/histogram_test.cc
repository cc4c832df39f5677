/*
 * Pins down the built-in bucket table and the way values are counted in it. The boundary tests
 * compare whole lists, assembled with Steps and Join, against the table and against one direct
 * call of the exponential builder. The counting tests take a fresh copy of a configured histogram
 * per value and look for the one bucket that changed.
 */
#include "metricsrecorder/histogram.h"

#include <cstdint>
#include <limits>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

using ::testing::ElementsAreArray;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Includes `to` when the steps land on it: Steps(54, 150, 4) ends at 150 after 24 steps.
std::vector<int64_t> Steps(int64_t from, int64_t to, int64_t step) {
  std::vector<int64_t> v;
  for (int64_t x = from; x <= to; x += step) v.push_back(x);
  return v;
}

std::vector<int64_t> Join(std::vector<std::vector<int64_t>> parts) {
  std::vector<int64_t> v;
  for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
  return v;
}

const Histogram& Config(int64_t code) {
  return BuildHistogramConfig().at(code);
}

TEST(HistogramConfigTest, BoundaryListsOfTheFourCodes) {
  const HistogramConfig& config = BuildHistogramConfig();
  EXPECT_EQ(config.size(), 4u);

  // Here the minimum step wins throughout: from 2 the geometric formula gives about 2.17, rounded
  // to 2, so prev + 2 = 4 is taken instead.
  EXPECT_THAT(Config(10001).boundaries,
              ElementsAreArray(Join({Steps(0, 100, 2), {kMax}})));

  // Steps of 1000 hold while the geometric step is smaller: from 15000 with k = 36 it gives 15991,
  // below 16000. From 16000 with k = 35 it gives 17057, above 17000, and the geometric walk takes
  // over.
  const std::vector<int64_t> rate =
      Join({Steps(0, 16000, 1000),
            {17057, 18183,  19384,  20664,  22028,  23483,  25034, 26687, 28449,
             30328, 32331,  34466,  36742,  39168,  41754,  44511, 47450, 50583,
             53923, 57484,  61280,  65326,  69640,  74238,  79140, 84366, 89937,
             95875, 102206, 108955, 116149, 123818, 131994, 140709},
            {150000, kMax}});
  EXPECT_THAT(Config(10005).boundaries, ElementsAreArray(rate));
  EXPECT_THAT(Config(10006).boundaries, ElementsAreArray(rate));

  // Built from its list: no boundary at 35 and none at the int64 maximum.
  EXPECT_THAT(Config(10008).boundaries,
              ElementsAreArray(Join({Steps(0, 34, 1),
                                     Steps(36, 50, 2),
                                     Steps(54, 150, 4),
                                     Steps(200, 1000, 50),
                                     {2000}})));

  for (const auto& [code, histogram] : config) {
    SCOPED_TRACE(code);
    // Must stop the test on a mismatch, because the loop below indexes boundaries[i + 1] for each
    // bucket.
    ASSERT_EQ(histogram.buckets.size(), histogram.boundaries.size() - 1);
    for (size_t i = 0; i < histogram.buckets.size(); ++i) {
      EXPECT_EQ(histogram.buckets[i].range_start, histogram.boundaries[i]);
      EXPECT_EQ(histogram.buckets[i].range_end, histogram.boundaries[i + 1]);
      EXPECT_EQ(histogram.buckets[i].count, 0);
    }
    EXPECT_TRUE(histogram.empty);
  }
  // The same address shows that a later call returns the same table and does not build another.
  EXPECT_EQ(&BuildHistogramConfig(), &config);
}

TEST(HistogramConfigTest, ExponentialWalkFromZeroStartsAtMinStep) {
  // With start 0 the walk begins at min_step 10 and has two steps left: 10 * 100^(1/3) rounds to
  // 46, then 46 * (1000/46)^(1/2) rounds to 214.
  EXPECT_THAT(MakeExponentialHistogram(4, 10, 0, 1000).boundaries,
              ElementsAreArray({int64_t{0}, int64_t{10}, int64_t{46},
                                int64_t{214}, int64_t{1000}, kMax}));
}

// A refused value has the range 0, 0, which is never compared since no bucket then has a count
// above 0.
struct AddCase {
  int64_t code;
  int64_t value;
  bool counted;
  int64_t range_start;  // of the bucket that counts it
  int64_t range_end;
};

TEST(HistogramTest, AddCountsInTheRightBucket) {
  const AddCase cases[] = {
      {10001, 0, true, 0, 2},
      {10001, 99, true, 98, 100},
      {10001, 100, true, 100, kMax},
      {10001, 5000, true, 100, kMax},
      {10001, kMax, true, 100, kMax},
      {10001, -1, false, 0, 0},
      {10005, 999, true, 0, 1000},
      {10005, 16999, true, 16000, 17057},
      {10005, 17057, true, 17057, 18183},
      {10005, 150000, true, 150000, kMax},
      {10006, 150000, true, 150000, kMax},
      // 34 and 35 share [34, 36): the list has no boundary at 35.
      {10008, 34, true, 34, 36},
      {10008, 35, true, 34, 36},
      {10008, 51, true, 50, 54},
      {10008, 175, true, 150, 200},
      {10008, 1999, true, 1000, 2000},
      {10008, 2000, true, 1000, 2000},
      {10008, 1000000, true, 1000, 2000},
  };
  for (const AddCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.code << " " << c.value);
    // A copy, so that counting leaves the shared table at zero and no case sees the counts of
    // another.
    Histogram histogram = Config(c.code);
    EXPECT_EQ(histogram.Add(c.value), c.counted);
    EXPECT_EQ(histogram.empty, !c.counted);
    // The total catches a value counted twice or not at all, which the range checks alone would
    // miss.
    int64_t total = 0;
    for (const Histogram::Bucket& b : histogram.buckets) {
      total += b.count;
      if (b.count > 0) {
        EXPECT_EQ(b.range_start, c.range_start);
        EXPECT_EQ(b.range_end, c.range_end);
      }
    }
    EXPECT_EQ(total, c.counted ? 1 : 0);
  }
}

TEST(HistogramTest, CodesWithoutRowNeverCount) {
  for (int64_t code : {10002, 10003, 10004, 10007, 1}) {
    EXPECT_EQ(BuildHistogramConfig().count(code), 0u) << code;
  }
  Histogram none;
  EXPECT_FALSE(none.Add(5));
  EXPECT_TRUE(none.empty);
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
