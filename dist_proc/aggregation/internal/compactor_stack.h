// The levels of a KLL sketch: level h holds values of weight 2^h and is
// compacted (sorted, then every other value kept at the next level) when full.
// A sampler replaces the lowest levels once their capacity would fall below
// three items.
//
// Each level is a sorted prefix followed by values appended since (for level 0
// and the level the sampler feeds: single values). A compaction sorts only
// that tail and merges it into the prefix; the values it keeps are a sorted run
// that is merged into the sorted target level. Because equal 64-bit values are
// indistinguishable, the sorted levels are exactly those of a full sort.

#ifndef DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_H_
#define DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/random/bit_gen_ref.h"
#include "absl/random/random.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/optional.h"
#include "dist_proc/aggregation/internal/kll_sampler.h"
#include "dist_proc/aggregation/public/default_ops.h"

namespace dist_proc {
namespace aggregation {

// ceil(k * (2/3)^exponent) truncated to 32 bits, the power computed by
// square-and-multiply of the double 2/3.
int32_t KLLLevelCapacity(int32_t k, uint32_t exponent);

class CompactorStack {
 public:
  // k 0 derives k from inv_eps and inv_delta; k 1 or 2 fails. Without
  // `random` the stack owns a generator seeded from the operating system.
  static absl::StatusOr<std::unique_ptr<CompactorStack>> Create(
      int64_t inv_eps, int64_t inv_delta, int32_t k,
      absl::optional<absl::BitGenRef> random);

  CompactorStack(const CompactorStack&) = delete;
  CompactorStack& operator=(const CompactorStack&) = delete;

  // Back to one empty level and no sampler; k and inv_eps stay.
  void Reset();

  void Add(int64_t value) {
    if (sampler_ != nullptr) {
      AddToSampler(value);
      return;
    }
    Append(0, value);
    if (num_items_ >= total_capacity_) CompactIfNeeded();
  }
  // Adds `value` standing for `weight` input values; nothing below 1.
  void AddWeighted(int64_t value, int64_t weight);

  // Merges another stack: its sampler, k and inv_eps (when it has more than
  // one level) and its levels.
  void MergeFrom(const CompactorStack& other);
  // Merges the sampler of a state: grows this sampler to at least 2^log
  // capacity, then adds the item with its weight.
  void MergeSampler(int64_t item, int64_t weight, int64_t log_capacity);
  // Merges levels read from a state with the state's k and inv_eps.
  absl::Status MergeParsedLevels(
      int64_t other_inv_eps, int32_t other_k,
      const std::vector<std::vector<int64_t>>& levels);

  // Sorts every level ascending.
  void SortLevels();

  // A uniform draw from [0, n), n >= 1.
  uint64_t Draw(uint64_t n);

  const std::vector<std::vector<int64_t>>& levels() const { return levels_; }
  int64_t inv_eps() const { return inv_eps_; }
  int32_t k() const { return k_; }
  int64_t total_capacity() const { return total_capacity_; }
  int64_t num_items() const { return num_items_; }
  int64_t item_bytes() const { return item_bytes_; }
  const KLLSampler* sampler() const { return sampler_.get(); }

  // Bytes held by the level table and the levels, plus the sampler.
  int64_t MemoryUsage() const;

 private:
  friend class KLLSampler;
  friend class KLLQuantilePeer;

  CompactorStack(int64_t inv_eps, int32_t k,
                 absl::optional<absl::BitGenRef> random);

  // Capacity of level i with the current number of levels; below 3 is 0.
  int64_t LevelCapacity(size_t i) const;
  void AddCompactor();
  void GrowSampler();
  void CompactLevel(size_t i);
  // Compacts level `source` into level `target`; the caller releases the
  // source.
  void CompactInto(size_t source, size_t target);
  // Keeps every other value of level i in level i: for the top level of a
  // stack that has the most levels a state may hold.
  void CompactInPlace(size_t i);
  void CompactIfNeeded();
  // Appends the levels of another sketch; `sorted` gives, per level, how
  // many of its first values are known to be sorted.
  void AppendLevels(const std::vector<std::vector<int64_t>>& levels,
                    const std::vector<size_t>* sorted);
  void AppendRun(size_t level, const int64_t* begin, const int64_t* end,
                 size_t sorted);
  void AddToSampler(int64_t value);
  void Append(size_t level, int64_t value) {
    std::vector<int64_t>& values = levels_[level];
    // A value that keeps a fully sorted level sorted extends its prefix.
    if (sorted_[level] == values.size() &&
        (values.empty() || !(value < values.back()))) {
      ++sorted_[level];
    }
    values.push_back(value);
    ++num_items_;
    item_bytes_ += kItemBytes;
  }
  // Sorts level i: the tail is sorted and merged into the sorted prefix.
  void SortLevel(size_t i);
  // Merges the sorted run [begin, end) into the fully sorted level i.
  void MergeRun(size_t i, const int64_t* begin, const int64_t* end);
  // Empties level i, keeping its storage.
  void ClearLevel(size_t i) {
    levels_[i].clear();
    sorted_[i] = 0;
  }

  static constexpr int64_t kItemBytes = sizeof(int64_t);

  std::vector<std::vector<int64_t>> levels_;
  // Per level: the length of its sorted prefix.
  std::vector<size_t> sorted_;
  // Working space of the merges.
  std::vector<int64_t> scratch_;
  int64_t inv_eps_;
  int32_t k_;
  // 64-bit: the capacities of many levels of a large k exceed 32 bits.
  int64_t total_capacity_ = 0;
  int64_t num_items_ = 0;
  int64_t item_bytes_ = 0;
  DefaultOps<int64_t> ops_;
  std::unique_ptr<absl::BitGen> owned_random_;
  absl::BitGenRef random_;
  std::unique_ptr<KLLSampler> sampler_;
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_H_
