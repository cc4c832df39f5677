// Test-only: the compaction of the sketch as it was first written (every
// compaction sorts its whole source level, merges append and sort again),
// kept as the reference that the differential test compares against.

#ifndef DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_REFERENCE_H_
#define DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_REFERENCE_H_

#include <cstdint>
#include <memory>
#include <vector>

#include "absl/random/bit_gen_ref.h"
#include "absl/random/random.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/types/optional.h"
#include "dist_proc/aggregation/public/default_ops.h"

namespace dist_proc {
namespace aggregation {
namespace reference {

class CompactorStack;

class KLLSampler {
 public:
  // An empty sampler of capacity 2.
  explicit KLLSampler(CompactorStack* stack);
  KLLSampler(const KLLSampler&) = delete;
  KLLSampler& operator=(const KLLSampler&) = delete;

  void Add(int64_t value);
  // Adds `value` standing for `weight` input values; nothing below 1.
  void AddWeighted(int64_t value, int64_t weight);
  void DoubleCapacity();

  int64_t sampled_item() const { return sampled_item_; }
  int64_t sampled_weight() const { return sampled_weight_; }
  int64_t capacity() const { return capacity_; }
  int32_t log_capacity() const { return log_capacity_; }

 private:

  int64_t sampled_item_ = 0;
  int64_t sampled_weight_ = 0;
  int64_t capacity_ = 2;
  int32_t log_capacity_ = 1;
  CompactorStack* const stack_;
};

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

  void Add(int64_t value);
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
  void AppendLevels(const std::vector<std::vector<int64_t>>& levels);
  void Append(size_t level, int64_t value);

  std::vector<std::vector<int64_t>> levels_;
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

}  // namespace reference
}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_INTERNAL_COMPACTOR_STACK_REFERENCE_H_
