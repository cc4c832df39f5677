/*
 * Keeps a weighted summary of a stream of int64 values, thinning a full level by sorting it and
 * passing every other value to the level above. Values enter through Add, AddWeighted or a merge;
 * they go to the levels directly or, once a sampler exists, through the sampler, and
 * CompactIfNeeded then brings the count back below the total capacity. The sampler and the stack
 * call each other: the sampler draws from the stack's generator and returns its item through the
 * stack's AddWeighted. Random draws decide what is kept, so the order of calls affects the result.
 */
#include "dist_proc/aggregation/internal/compactor_stack_reference.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "absl/random/distributions.h"
#include "absl/strings/str_cat.h"
#include "dist_proc/aggregation/internal/compactor_stack.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "util/task/status_builder.h"

namespace dist_proc {
namespace aggregation {
namespace reference {
namespace {

constexpr int64_t kItemBytes = sizeof(int64_t);

}  // namespace

KLLSampler::KLLSampler(CompactorStack* stack) : stack_(stack) {}

// Reservoir sampling over unit weights: after w additions each of them is the held item with
// probability 1/w. At capacity 2, the second value replaces the first with probability 1/2, and
// the winner leaves with weight 2 for level 1.
void KLLSampler::Add(int64_t value) {
  ++sampled_weight_;
  // The newest value wins with probability 1/weight.
  if (stack_->Draw(static_cast<uint64_t>(sampled_weight_)) == 0) {
    sampled_item_ = value;
  }
  if (sampled_weight_ >= capacity_) {
    const int64_t weight = sampled_weight_;
    // Cleared before the hand-over, because the stack's compaction may double this sampler's
    // capacity during the call, and weight left here would be counted a second time with the next
    // value.
    sampled_weight_ = 0;
    stack_->AddWeighted(sampled_item_, weight);
  }
}

// Fills the sampler up to its capacity, hands the item on, and repeats with what is left of the
// weight. With capacity 8, weight 5 held and 6 arriving, the new value wins with probability 3/8,
// an item of weight 8 leaves, and the remaining 3 start the next round.
void KLLSampler::AddWeighted(int64_t value, int64_t weight) {
  while (weight >= 1) {
    // Both terms stay below the capacity (at most 2^62), so no overflow.
    const int64_t combined = sampled_weight_ + weight;
    if (combined < capacity_) {
      sampled_weight_ = combined;
      // The newcomer wins in proportion to its share of the combined weight. In an empty sampler
      // that share is 1, so the item left from the last hand-over is always replaced.
      if (static_cast<int64_t>(stack_->Draw(static_cast<uint64_t>(combined))) <
          weight) {
        sampled_item_ = value;
      }
      return;
    }
    const int64_t capacity = capacity_;
    if (static_cast<int64_t>(stack_->Draw(static_cast<uint64_t>(capacity))) <
        capacity - sampled_weight_) {
      sampled_item_ = value;
    }
    sampled_weight_ = 0;
    // May grow this sampler; the rest is measured against the old capacity.
    stack_->AddWeighted(sampled_item_, capacity);
    weight = combined - capacity;
  }
}

// Keeps capacity_ equal to 2^log_capacity_. The caller checks the limit first, since 2^63 would
// not fit in int64_t.
void KLLSampler::DoubleCapacity() {
  capacity_ *= 2;
  ++log_capacity_;
}

absl::StatusOr<std::unique_ptr<CompactorStack>> CompactorStack::Create(
    int64_t inv_eps, int64_t inv_delta, int32_t k,
    absl::optional<absl::BitGenRef> random) {
  if (k == 0) {
    absl::StatusOr<int32_t> derived = ComputeMaxCompactorSize(inv_eps, inv_delta);
    if (!derived.ok()) {
      return util::StatusBuilder(derived.status()).ToStatus();
    }
    k = *derived;
  } else if (k < 3) {
    return absl::InvalidArgumentError(
        absl::StrCat("Provided k:", k, " but k needs to be >= ", 3, "."));
  }
  // inv_eps keeps the low 32 bits of the option, sign-extended.
  const int64_t stack_inv_eps =
      static_cast<int64_t>(static_cast<int32_t>(static_cast<uint64_t>(inv_eps)));
  std::unique_ptr<CompactorStack> stack(
      new CompactorStack(stack_inv_eps, k, random));
  // Level 0 must exist before the first value, since Append indexes it unchecked. Its capacity is
  // k, at least 3 here, so this call creates no sampler.
  stack->AddCompactor();
  return stack;
}

// owned_random_ is declared before random_, so it exists when random_ is bound to it. A generator
// passed in is only referenced and must outlive the stack.
CompactorStack::CompactorStack(int64_t inv_eps, int32_t k,
                               absl::optional<absl::BitGenRef> random)
    : inv_eps_(inv_eps),
      k_(k),
      owned_random_(random.has_value() ? nullptr
                                       : std::make_unique<absl::BitGen>()),
      random_(random.has_value() ? *random : absl::BitGenRef(*owned_random_)) {}

void CompactorStack::Reset() {
  total_capacity_ = 0;
  levels_.clear();
  levels_.shrink_to_fit();
  num_items_ = 0;
  item_bytes_ = 0;
  // Has to precede AddCompactor, which subtracts the sampler's log capacity: with one level and a
  // leftover value of 2, the exponent 1 - 1 - 2 would wrap to a huge unsigned number.
  sampler_.reset();
  AddCompactor();
}

uint64_t CompactorStack::Draw(uint64_t n) {
  // The bounds are inclusive, hence n - 1; an n of 0 would wrap to the full 64-bit range.
  return absl::uniform_int_distribution<uint64_t>(0, n - 1)(random_);
}

// The exponent is the distance from the top, so adding a level shrinks the ones below. With k 8
// and five levels the capacities from the top down are 8, 6, 4, 3 and 0, and a capacity of 0 makes
// a level full with its first value.
int64_t CompactorStack::LevelCapacity(size_t i) const {
  const uint32_t exponent = static_cast<uint32_t>(levels_.size() - 1 - i);
  const int32_t capacity = KLLLevelCapacity(k_, exponent);
  return capacity < 3 ? 0 : capacity;
}

// Adds a level on top and keeps total_capacity_ in step. With k 8 the total grows 8, 14, 18, 21;
// the fifth level would add only 2, so the sampler takes over the lowest level instead and the
// total stays 21.
void CompactorStack::AddCompactor() {
  levels_.emplace_back();
  const int64_t num_levels = static_cast<int64_t>(levels_.size());
  const int64_t log_capacity = sampler_ ? sampler_->log_capacity() : 0;
  // The capacity of the lowest level the sampler does not cover: the sum over
  // the uncovered levels grows by exactly this term.
  const uint32_t exponent = static_cast<uint32_t>(num_levels - 1 - log_capacity);
  const int32_t capacity = KLLLevelCapacity(k_, exponent);
  if (capacity >= 3) {
    total_capacity_ += capacity;
  } else {
    GrowSampler();
  }
}

// A sampler of log capacity c stands in for levels 0 to c - 1 and feeds level c. Growing it to c +
// 1 therefore covers level c, whose values are compacted into level c + 1.
void CompactorStack::GrowSampler() {
  size_t covered = 0;
  if (!sampler_) {
    sampler_ = std::make_unique<KLLSampler>(this);
  } else {
    // 2^62 is the largest capacity a state may carry.
    if (sampler_->log_capacity() >= kMaxSamplerLogCapacity) return;
    covered = static_cast<size_t>(sampler_->log_capacity());
    sampler_->DoubleCapacity();
  }
  CompactLevel(covered);
}

void CompactorStack::CompactLevel(size_t i) {
  while (levels_.size() <= i + 1) AddCompactor();
  CompactInto(i, i + 1);
  // CompactInto leaves the source values in place, so they must go or they would stand in both
  // levels. The swap also frees the storage, which clear() would keep.
  std::vector<int64_t>().swap(levels_[i]);
}

void CompactorStack::CompactInto(size_t source, size_t target) {
  std::vector<int64_t>& from = levels_[source];
  std::sort(from.begin(), from.end(), [this](int64_t a, int64_t b) {
    return ops_.LessThan(a, b);
  });
  // One draw picks the even or the odd positions. Of five sorted values, offset 0 keeps three and
  // drops two, while offset 1 keeps two and drops three; only the dropped ones leave the counters.
  const size_t offset = static_cast<size_t>(Draw(2));
  const size_t n = from.size();
  const size_t dropped = offset == 1 ? (n + 1) / 2 : n / 2;
  num_items_ -= static_cast<int64_t>(dropped);
  item_bytes_ -= kItemBytes * static_cast<int64_t>(dropped);
  std::vector<int64_t>& to = levels_[target];
  to.reserve(to.size() + (n - dropped));
  for (size_t i = offset; i < n; i += 2) to.push_back(from[i]);
}

void CompactorStack::CompactInPlace(size_t i) {
  std::vector<int64_t>& level = levels_[i];
  std::sort(level.begin(), level.end(), [this](int64_t a, int64_t b) {
    return ops_.LessThan(a, b);
  });
  const size_t offset = static_cast<size_t>(Draw(2));
  const size_t n = level.size();
  const size_t dropped = offset == 1 ? (n + 1) / 2 : n / 2;
  num_items_ -= static_cast<int64_t>(dropped);
  item_bytes_ -= kItemBytes * static_cast<int64_t>(dropped);
  size_t kept = 0;
  // kept never passes j, so no unread value is overwritten: with five values and offset 1,
  // positions 1 and 3 move to 0 and 1.
  for (size_t j = offset; j < n; j += 2) level[kept++] = level[j];
  level.resize(kept);
}

// Scans upward, so values pushed out of one level can fill the next within the same pass, and
// stops as soon as the count is below the total capacity.
void CompactorStack::CompactIfNeeded() {
  while (num_items_ >= total_capacity_) {
    bool compacted = false;
    for (size_t i = 0; i < levels_.size(); ++i) {
      // An empty level of capacity 0 would pass the size test below, spend a random draw and set
      // compacted without freeing anything.
      if (levels_[i].empty()) continue;
      if (static_cast<int64_t>(levels_[i].size()) < LevelCapacity(i)) continue;
      if (i + 1 == levels_.size() &&
          levels_.size() >= static_cast<size_t>(kMaxCompactors)) {
        // A level above would stand for 2^64 values per item, more than a
        // count can hold, and its state would be refused when read back.
        CompactInPlace(i);
      } else {
        if (i + 1 == levels_.size()) AddCompactor();
        CompactInto(i, i + 1);
        std::vector<int64_t>().swap(levels_[i]);
      }
      compacted = true;
      if (num_items_ < total_capacity_) return;
    }
    // A scan that finds nothing to compact would find nothing again.
    if (!compacted) return;
  }
}

void CompactorStack::Append(size_t level, int64_t value) {
  levels_[level].push_back(value);
  ++num_items_;
  item_bytes_ += kItemBytes;
}

void CompactorStack::Add(int64_t value) {
  if (sampler_) {
    sampler_->Add(value);
    return;
  }
  Append(0, value);
  CompactIfNeeded();
}

// Without a sampler, weight 13 (binary 1101) puts the value at levels 0, 2 and 3. With a sampler
// of capacity 4, weight 1 goes to the sampler and the quotient 3 fills levels 2 and 3: 1 + 4 + 8 =
// 13.
void CompactorStack::AddWeighted(int64_t value, int64_t weight) {
  if (weight <= 0) return;
  size_t level = 0;
  if (sampler_) {
    // Both are read before the sampler is called, because that call can double its capacity; the
    // quotient is in units of the old one.
    const int64_t capacity = sampler_->capacity();
    const size_t first = static_cast<size_t>(sampler_->log_capacity());
    sampler_->AddWeighted(value, weight % capacity);
    weight /= capacity;
    if (weight == 0) {
      CompactIfNeeded();
      return;
    }
    level = first;
  }
  // One value per set bit, at the level of that bit's weight.
  for (uint64_t bits = static_cast<uint64_t>(weight); bits != 0;
       bits >>= 1, ++level) {
    while (levels_.size() <= level) AddCompactor();
    if ((bits & 1u) != 0) Append(level, value);
  }
  CompactIfNeeded();
}

// Equal indexes carry equal weights, so level i joins level i. The argument must not be levels_
// itself, which changes during the loop.
void CompactorStack::AppendLevels(
    const std::vector<std::vector<int64_t>>& levels) {
  for (size_t i = 0; i < levels.size(); ++i) {
    while (levels_.size() <= i) AddCompactor();
    const std::vector<int64_t>& values = levels[i];
    levels_[i].insert(levels_[i].end(), values.begin(), values.end());
    num_items_ += static_cast<int64_t>(values.size());
    item_bytes_ += kItemBytes * static_cast<int64_t>(values.size());
  }
  CompactIfNeeded();
}

void CompactorStack::MergeSampler(int64_t item, int64_t weight,
                                  int64_t log_capacity) {
  while (!sampler_ || sampler_->log_capacity() < log_capacity) {
    // At the limit GrowSampler returns without growing, so a larger log_capacity would loop
    // forever without this break.
    if (sampler_ && sampler_->log_capacity() >= kMaxSamplerLogCapacity) break;
    GrowSampler();
  }
  sampler_->AddWeighted(item, weight);
}

void CompactorStack::MergeFrom(const CompactorStack& other) {
  // Copies first: `other` may be this stack.
  const bool other_has_weight =
      other.sampler_ && other.sampler_->sampled_weight() != 0;
  const int64_t item = other_has_weight ? other.sampler_->sampled_item() : 0;
  const int64_t weight = other_has_weight ? other.sampler_->sampled_weight() : 0;
  const int64_t log_capacity =
      other_has_weight ? other.sampler_->log_capacity() : 0;
  const int32_t other_k = other.k_;
  const int64_t other_inv_eps = other.inv_eps_;
  std::vector<std::vector<int64_t>> self_copy;
  if (&other == this) self_copy = other.levels_;
  const std::vector<std::vector<int64_t>>& other_levels =
      &other == this ? self_copy : other.levels_;

  if (other_has_weight) MergeSampler(item, weight, log_capacity);
  if (other_levels.size() > 1) {
    // Lowered before the append, so the compaction there already uses the smaller k. A stack with
    // a single level has compacted nothing, so its k and inv_eps need not carry over.
    k_ = std::min(k_, other_k);
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
  }
  AppendLevels(other_levels);
}

// Both checks come before any change, so a refused merge leaves the stack as it was.
absl::Status CompactorStack::MergeParsedLevels(
    int64_t other_inv_eps, int32_t other_k,
    const std::vector<std::vector<int64_t>>& levels) {
  if (other_inv_eps < 1) {
    return absl::InvalidArgumentError(absl::StrCat(
        "other_inv_eps needs to be >= ", 1, " but ", other_inv_eps,
        " was provided."));
  }
  if (other_k < 3) {
    return absl::InvalidArgumentError(absl::StrCat(
        "other_k needs to be >= ", 3, " but ", other_k, " was provided."));
  }
  if (levels.size() > 1) {
    k_ = std::min(k_, other_k);
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
  }
  AppendLevels(levels);
  return absl::OkStatus();
}

void CompactorStack::SortLevels() {
  for (std::vector<int64_t>& level : levels_) {
    std::sort(level.begin(), level.end(), [this](int64_t a, int64_t b) {
      return ops_.LessThan(a, b);
    });
  }
}

int64_t CompactorStack::MemoryUsage() const {
  // Counts vector capacities rather than sizes, so reserved but unused storage is included.
  int64_t bytes = static_cast<int64_t>(sizeof(CompactorStack)) +
                  static_cast<int64_t>(levels_.capacity() *
                                       sizeof(std::vector<int64_t>));
  for (const std::vector<int64_t>& level : levels_) {
    bytes += kItemBytes * static_cast<int64_t>(level.capacity());
  }
  if (sampler_) bytes += static_cast<int64_t>(sizeof(KLLSampler));
  return bytes;
}

}  // namespace reference
}  // namespace aggregation
}  // namespace dist_proc
