// Differential test of the compaction: the stack that sorts only new values
// and merges sorted runs against the reference that sorts whole levels, on the
// same seeded inputs and random choices.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "dist_proc/aggregation/internal/compactor_stack.h"
#include "dist_proc/aggregation/internal/compactor_stack_reference.h"
#include "gtest/gtest.h"

namespace dist_proc {
namespace aggregation {
namespace {

// Drives both implementations side by side. Each has its own generator with the same seed, so they
// make the same random choices for as long as they draw equally often and in the same order.
struct Pair {
  // Declared before the stacks, which keep references to these generators: members are destroyed
  // in reverse order, so the stacks go first.
  std::mt19937_64 new_gen, ref_gen;
  std::unique_ptr<CompactorStack> fast;
  std::unique_ptr<reference::CompactorStack> ref;

  Pair(int32_t k, uint64_t seed) : new_gen(seed), ref_gen(seed) {
    fast = *CompactorStack::Create(1000, 100000, k, absl::BitGenRef(new_gen));
    ref = *reference::CompactorStack::Create(1000, 100000, k,
                                             absl::BitGenRef(ref_gen));
  }

  // Sorts both stacks before comparing, since the order inside a level may differ between them,
  // and leaves them sorted for the steps that follow. A failed ASSERT ends only this function, not
  // the calling test.
  void ExpectSame(const char* where) {
    SCOPED_TRACE(where);
    fast->SortLevels();
    ref->SortLevels();
    ASSERT_EQ(fast->levels(), ref->levels());
    EXPECT_EQ(fast->num_items(), ref->num_items());
    EXPECT_EQ(fast->item_bytes(), ref->item_bytes());
    EXPECT_EQ(fast->total_capacity(), ref->total_capacity());
    EXPECT_EQ(fast->k(), ref->k());
    EXPECT_EQ(fast->inv_eps(), ref->inv_eps());
    // Must hold before the block below, which dereferences both samplers.
    ASSERT_EQ(fast->sampler() == nullptr, ref->sampler() == nullptr);
    if (fast->sampler() != nullptr) {
      EXPECT_EQ(fast->sampler()->log_capacity(), ref->sampler()->log_capacity());
      EXPECT_EQ(fast->sampler()->sampled_weight(),
                ref->sampler()->sampled_weight());
      EXPECT_EQ(fast->sampler()->sampled_item(), ref->sampler()->sampled_item());
    }
    // The same number of random draws so far.
    EXPECT_EQ(new_gen(), ref_gen());
  }
};

// Values of one of four shapes: uniform, ascending, descending, 16 distinct.
int64_t Value(std::mt19937_64& input, int shape, int64_t i) {
  switch (shape) {
    case 0:
      // The shift leaves 44 bits, so the values run from -2^42 up to just below 3 * 2^42 and cover
      // both signs.
      return static_cast<int64_t>(input() >> 20) - (int64_t{1} << 42);
    case 1:
      return i;
    case 2:
      return -i;
    default:
      return static_cast<int64_t>(input() % 16);
  }
}

TEST(CompactorStackTest, CompactsExactlyAsSortingWholeLevels) {
  // Small k brings the sampler in early: for k 3 the second level's capacity is already 2, below
  // the minimum of three, while k 8 gets that far with the fifth level.
  for (int32_t k : {3, 8, 50, 200, 4096}) {
    for (uint64_t seed = 1; seed <= 6; ++seed) {
      SCOPED_TRACE(testing::Message() << "k " << k << " seed " << seed);
      std::mt19937_64 input(seed * 7919);
      Pair pair(k, seed);
      const int64_t n = k >= 4096 ? 200000 : 30000;
      for (int phase = 0; phase < 4; ++phase) {
        // Four consecutive phases visit all four shapes, and the seed shifts which comes first:
        // seed 1 runs 1, 2, 3, 0.
        const int shape = static_cast<int>((seed + phase) % 4);
        for (int64_t i = 0; i < n / 4; ++i) {
          const int64_t v = Value(input, shape, i);
          if (input() % 50 == 0) {
            // Weights from 1 to 1000 set bits up to 2^9, so one call can touch several levels and
            // the sampler.
            const int64_t w = static_cast<int64_t>(input() % 1000) + 1;
            pair.fast->AddWeighted(v, w);
            pair.ref->AddWeighted(v, w);
          } else {
            pair.fast->Add(v);
            pair.ref->Add(v);
          }
        }
        pair.ExpectSame("adds");
      }

      // Merging another stack built alike, and itself.
      Pair other(k + static_cast<int32_t>(seed % 3), seed + 100);
      for (int64_t i = 0; i < n / 2; ++i) {
        const int64_t v = Value(input, static_cast<int>(seed % 4), i);
        other.fast->Add(v);
        other.ref->Add(v);
      }
      // The other k is larger by seed % 3 or equal, so this merge keeps the k of pair.
      pair.fast->MergeFrom(*other.fast);
      pair.ref->MergeFrom(*other.ref);
      pair.ExpectSame("merge of a stack");
      pair.fast->MergeFrom(*pair.fast);
      pair.ref->MergeFrom(*pair.ref);
      pair.ExpectSame("merge into itself");

      // Levels as read from a state: sorted ones and one that is not.
      std::vector<std::vector<int64_t>> levels(5);
      for (size_t h = 0; h < levels.size(); ++h) {
        // Sizes run from 0 to 2k + 1, giving empty levels as well as levels over capacity.
        const size_t size = static_cast<size_t>(input() % (2 * k + 2));
        for (size_t j = 0; j < size; ++j) {
          levels[h].push_back(static_cast<int64_t>(input() % 100000));
        }
        if (h != 2) std::sort(levels[h].begin(), levels[h].end());
      }
      // Item 5 with weight 3 arrives from a sampler of capacity 2^4, so a smaller or absent
      // sampler has to grow first.
      pair.fast->MergeSampler(5, 3, 4);
      pair.ref->MergeSampler(5, 3, 4);
      // 900 is below the 1000 both stacks were created with, so the lowering of inv_eps is
      // exercised too.
      ASSERT_TRUE(pair.fast->MergeParsedLevels(900, k, levels).ok());
      ASSERT_TRUE(pair.ref->MergeParsedLevels(900, k, levels).ok());
      pair.ExpectSame("merge of parsed levels");
      for (int64_t i = 0; i < n / 4; ++i) {
        const int64_t v = Value(input, 0, i);
        pair.fast->Add(v);
        pair.ref->Add(v);
      }
      pair.ExpectSame("adds after the merges");
    }
  }
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
