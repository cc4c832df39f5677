// Test-only access to the inside of a KLL sketch: its levels, sampler and
// counters, and the rank estimate made from them.

#ifndef DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_PEER_H_
#define DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_PEER_H_

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "dist_proc/aggregation/internal/compactor_stack.h"
#include "dist_proc/aggregation/internal/kll_sampler.h"
#include "dist_proc/aggregation/public/kll_quantile.h"

namespace dist_proc {
namespace aggregation {

class KLLQuantilePeer {
 public:
  using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

  static const std::vector<std::vector<int64_t>>& Levels(const Sketch& s) {
    return s.stack_->levels_;
  }
  static const KLLSampler* Sampler(const Sketch& s) {
    return s.stack_->sampler_.get();
  }
  static int64_t NumItems(const Sketch& s) { return s.stack_->num_items_; }
  static int64_t TotalCapacity(const Sketch& s) {
    return s.stack_->total_capacity_;
  }
  static int64_t ItemBytes(const Sketch& s) { return s.stack_->item_bytes_; }
  static void SetValueType(Sketch& s, int32_t value_type) {
    s.value_type_ = value_type;
  }

  // Replaces level i (adding levels as needed), keeping the counters right.
  static void SetLevel(Sketch& s, size_t i, std::vector<int64_t> values) {
    CompactorStack& stack = *s.stack_;
    while (stack.levels_.size() <= i) stack.AddCompactor();
    const int64_t old_size = static_cast<int64_t>(stack.levels_[i].size());
    const int64_t new_size = static_cast<int64_t>(values.size());
    stack.levels_[i] = std::move(values);
    stack.sorted_[i] = 0;
    stack.num_items_ += new_size - old_size;
    stack.item_bytes_ += 8 * (new_size - old_size);
  }
  static void CompactInto(Sketch& s, size_t source, size_t target) {
    s.stack_->CompactInto(source, target);
  }
  // Adds a weighted value to the stack itself, with a 64-bit weight.
  static void AddWeightedToStack(Sketch& s, int64_t value, int64_t weight) {
    s.stack_->AddWeighted(value, weight);
  }

  // Total weight of the stored items: 2^h per value at level h, plus the
  // sampler's weight.
  static double TotalWeight(const Sketch& s) {
    double total = 0;
    const auto& levels = Levels(s);
    for (size_t h = 0; h < levels.size(); ++h) {
      total += static_cast<double>(levels[h].size()) *
               std::ldexp(1.0, static_cast<int>(h));
    }
    if (const KLLSampler* sampler = Sampler(s)) {
      total += static_cast<double>(sampler->sampled_weight());
    }
    return total;
  }

  // Estimated fraction of the input below `x`: the weight of the stored items
  // below x over the total weight of the stored items.
  static double Rank(const Sketch& s, int64_t x) {
    double below = 0;
    const auto& levels = Levels(s);
    for (size_t h = 0; h < levels.size(); ++h) {
      const double weight = std::ldexp(1.0, static_cast<int>(h));
      for (int64_t v : levels[h]) {
        if (v < x) below += weight;
      }
    }
    if (const KLLSampler* sampler = Sampler(s)) {
      if (sampler->sampled_weight() != 0 && sampler->sampled_item() < x) {
        below += static_cast<double>(sampler->sampled_weight());
      }
    }
    const double total = TotalWeight(s);
    return total == 0 ? 0 : below / total;
  }
};

}  // namespace aggregation
}  // namespace dist_proc

#endif  // DIST_PROC_AGGREGATION_INTERNAL_KLL_QUANTILE_PEER_H_
