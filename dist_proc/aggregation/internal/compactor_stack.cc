#include "dist_proc/aggregation/internal/compactor_stack.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "absl/random/distributions.h"
#include "absl/strings/str_cat.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "util/task/status_builder.h"

namespace dist_proc {
namespace aggregation {
namespace {

double TwoThirdsPower(uint32_t exponent) {
  double result = 1.0;
  double base = 2.0 / 3.0;
  while (exponent != 0) {
    if ((exponent & 1u) != 0) result *= base;
    exponent >>= 1;
    if (exponent != 0) base *= base;
  }
  return result;
}

// Tails at least this long are sorted by radix, shorter ones by comparison.
constexpr size_t kRadixSortMin = 64;

// Least-significant-digit radix sort of signed values, one byte per pass;
// passes in which every value has the same byte are skipped. `buffer` is
// working space.
void RadixSort(int64_t* data, size_t n, std::vector<int64_t>* buffer) {
  constexpr uint64_t kSign = uint64_t{1} << 63;
  uint32_t counts[8][256] = {};
  for (size_t i = 0; i < n; ++i) {
    const uint64_t key = static_cast<uint64_t>(data[i]) ^ kSign;
    for (int pass = 0; pass < 8; ++pass) {
      ++counts[pass][(key >> (8 * pass)) & 0xFF];
    }
  }
  buffer->resize(n);
  int64_t* from = data;
  int64_t* to = buffer->data();
  const uint64_t first = static_cast<uint64_t>(data[0]) ^ kSign;
  for (int pass = 0; pass < 8; ++pass) {
    uint32_t* count = counts[pass];
    const int shift = 8 * pass;
    if (count[(first >> shift) & 0xFF] == n) continue;
    uint32_t offset = 0;
    for (int d = 0; d < 256; ++d) {
      const uint32_t c = count[d];
      count[d] = offset;
      offset += c;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint64_t key = static_cast<uint64_t>(from[i]) ^ kSign;
      to[count[(key >> shift) & 0xFF]++] = from[i];
    }
    std::swap(from, to);
  }
  if (from != data) std::copy(from, from + n, data);
}

// Merges the sorted run b[0, m) into the sorted values a[0, n), which have
// room for m more after them: from the back, so nothing is overwritten
// before it is read.
void MergeBackward(int64_t* a, size_t n, const int64_t* b, size_t m) {
  int64_t* out = a + n + m;
  const int64_t* pa = a + n;
  const int64_t* pb = b + m;
  while (pa != a && pb != b) {
    const int64_t x = pa[-1];
    const int64_t y = pb[-1];
    const bool take_a = y < x;
    *--out = take_a ? x : y;
    pa -= take_a;
    pb -= !take_a;
  }
  while (pb != b) *--out = *--pb;
}

}  // namespace

int32_t KLLLevelCapacity(int32_t k, uint32_t exponent) {
  return static_cast<int32_t>(
      std::ceil(static_cast<double>(k) * TwoThirdsPower(exponent)));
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
  stack->AddCompactor();
  return stack;
}

namespace {

// A generator seeded from the operating system. Abseil seeds it from a
// process-wide pool guarded by a spin lock of its own, which a
// ThreadSanitizer build cannot see in the system's (uninstrumented) Abseil;
// one lock of ours around the seeding makes the ordering visible. Sketches
// are made per key and window, so the lock is never hot.
std::unique_ptr<absl::BitGen> NewOwnedGenerator() {
  static std::mutex* const mu = new std::mutex();
  std::lock_guard<std::mutex> lock(*mu);
  return std::make_unique<absl::BitGen>();
}

}  // namespace

CompactorStack::CompactorStack(int64_t inv_eps, int32_t k,
                               absl::optional<absl::BitGenRef> random)
    : inv_eps_(inv_eps),
      k_(k),
      owned_random_(random.has_value() ? nullptr : NewOwnedGenerator()),
      random_(random.has_value() ? *random : absl::BitGenRef(*owned_random_)) {}

void CompactorStack::Reset() {
  total_capacity_ = 0;
  levels_.clear();
  levels_.shrink_to_fit();
  sorted_.clear();
  num_items_ = 0;
  item_bytes_ = 0;
  sampler_.reset();
  AddCompactor();
}

uint64_t CompactorStack::Draw(uint64_t n) {
  return absl::uniform_int_distribution<uint64_t>(0, n - 1)(random_);
}

int64_t CompactorStack::LevelCapacity(size_t i) const {
  const uint32_t exponent = static_cast<uint32_t>(levels_.size() - 1 - i);
  const int32_t capacity = KLLLevelCapacity(k_, exponent);
  return capacity < 3 ? 0 : capacity;
}

void CompactorStack::AddCompactor() {
  levels_.emplace_back();
  sorted_.push_back(0);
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
  ClearLevel(i);
}

void CompactorStack::SortLevel(size_t i) {
  std::vector<int64_t>& level = levels_[i];
  const size_t prefix = sorted_[i];
  const size_t n = level.size();
  if (prefix == n) return;
  const size_t tail = n - prefix;
  if (tail >= kRadixSortMin && tail <= UINT32_MAX) {
    RadixSort(level.data() + prefix, tail, &scratch_);
  } else {
    std::sort(level.begin() + static_cast<std::ptrdiff_t>(prefix), level.end());
  }
  if (prefix != 0 && level[prefix] < level[prefix - 1]) {
    // Merge from the back: the tail waits in the scratch space.
    scratch_.assign(level.begin() + static_cast<std::ptrdiff_t>(prefix),
                    level.end());
    MergeBackward(level.data(), prefix, scratch_.data(), scratch_.size());
  }
  sorted_[i] = n;
}

void CompactorStack::MergeRun(size_t i, const int64_t* begin,
                              const int64_t* end) {
  std::vector<int64_t>& level = levels_[i];
  const size_t old_size = level.size();
  const size_t m = static_cast<size_t>(end - begin);
  if (old_size == 0 || !(*begin < level.back())) {
    level.insert(level.end(), begin, end);
  } else {
    level.resize(old_size + m);
    MergeBackward(level.data(), old_size, begin, m);
  }
  sorted_[i] = old_size + m;
}

void CompactorStack::AppendRun(size_t i, const int64_t* begin,
                               const int64_t* end, size_t sorted) {
  if (begin == end) return;
  if (sorted != 0) {
    // Sorting a short tail first lets the run merge in.
    SortLevel(i);
    MergeRun(i, begin, begin + sorted);
    begin += sorted;
  }
  levels_[i].insert(levels_[i].end(), begin, end);
}

void CompactorStack::CompactInto(size_t source, size_t target) {
  SortLevel(source);
  const std::vector<int64_t>& from = levels_[source];
  const size_t offset = static_cast<size_t>(Draw(2));
  const size_t n = from.size();
  const size_t dropped = offset == 1 ? (n + 1) / 2 : n / 2;
  num_items_ -= static_cast<int64_t>(dropped);
  item_bytes_ -= kItemBytes * static_cast<int64_t>(dropped);
  // The kept values, a sorted run, gathered in the scratch space.
  scratch_.clear();
  scratch_.reserve(n - dropped);
  for (size_t i = offset; i < n; i += 2) scratch_.push_back(from[i]);
  std::vector<int64_t> kept;
  kept.swap(scratch_);
  AppendRun(target, kept.data(), kept.data() + kept.size(), kept.size());
  kept.swap(scratch_);
}

void CompactorStack::CompactInPlace(size_t i) {
  SortLevel(i);
  std::vector<int64_t>& level = levels_[i];
  const size_t offset = static_cast<size_t>(Draw(2));
  const size_t n = level.size();
  const size_t dropped = offset == 1 ? (n + 1) / 2 : n / 2;
  num_items_ -= static_cast<int64_t>(dropped);
  item_bytes_ -= kItemBytes * static_cast<int64_t>(dropped);
  size_t kept = 0;
  for (size_t j = offset; j < n; j += 2) level[kept++] = level[j];
  level.resize(kept);
  sorted_[i] = kept;
}

void CompactorStack::CompactIfNeeded() {
  while (num_items_ >= total_capacity_) {
    bool compacted = false;
    for (size_t i = 0; i < levels_.size(); ++i) {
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
        ClearLevel(i);
      }
      compacted = true;
      if (num_items_ < total_capacity_) return;
    }
    // A scan that finds nothing to compact would find nothing again.
    if (!compacted) return;
  }
}

void CompactorStack::AddToSampler(int64_t value) { sampler_->Add(value); }

void CompactorStack::AddWeighted(int64_t value, int64_t weight) {
  if (weight <= 0) return;
  size_t level = 0;
  if (sampler_) {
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

void CompactorStack::AppendLevels(
    const std::vector<std::vector<int64_t>>& levels,
    const std::vector<size_t>* sorted) {
  for (size_t i = 0; i < levels.size(); ++i) {
    while (levels_.size() <= i) AddCompactor();
    const std::vector<int64_t>& values = levels[i];
    if (values.empty()) continue;
    const size_t run =
        sorted != nullptr
            ? (*sorted)[i]
            : static_cast<size_t>(
                  std::is_sorted_until(values.begin(), values.end()) -
                  values.begin());
    AppendRun(i, values.data(), values.data() + values.size(), run);
    num_items_ += static_cast<int64_t>(values.size());
    item_bytes_ += kItemBytes * static_cast<int64_t>(values.size());
  }
  CompactIfNeeded();
}

void CompactorStack::MergeSampler(int64_t item, int64_t weight,
                                  int64_t log_capacity) {
  while (!sampler_ || sampler_->log_capacity() < log_capacity) {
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
  std::vector<size_t> self_sorted;
  if (&other == this) {
    self_copy = other.levels_;
    self_sorted = other.sorted_;
  }
  const std::vector<std::vector<int64_t>>& other_levels =
      &other == this ? self_copy : other.levels_;
  const std::vector<size_t>& other_sorted =
      &other == this ? self_sorted : other.sorted_;

  if (other_has_weight) MergeSampler(item, weight, log_capacity);
  if (other_levels.size() > 1) {
    k_ = std::min(k_, other_k);
    inv_eps_ = std::min(inv_eps_, other_inv_eps);
  }
  AppendLevels(other_levels, &other_sorted);
}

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
  AppendLevels(levels, nullptr);
  return absl::OkStatus();
}

void CompactorStack::SortLevels() {
  for (size_t i = 0; i < levels_.size(); ++i) SortLevel(i);
}

int64_t CompactorStack::MemoryUsage() const {
  int64_t bytes = static_cast<int64_t>(sizeof(CompactorStack)) +
                  static_cast<int64_t>(levels_.capacity() *
                                       sizeof(std::vector<int64_t>));
  for (const std::vector<int64_t>& level : levels_) {
    bytes += kItemBytes * static_cast<int64_t>(level.capacity());
  }
  if (sampler_) bytes += static_cast<int64_t>(sizeof(KLLSampler));
  return bytes;
}

}  // namespace aggregation
}  // namespace dist_proc
