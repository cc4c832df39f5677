/*
 * Gathers one window of events and metrics in memory until a batch is built from it. Instant and
 * elapsed events go through AdmitToList, which either lets them onto a list or only raises a
 * per-code count; the TryCount methods take the same decision before an entry exists. Histograms,
 * summaries and high-frequency events go to hash maps, where a repeated key is folded into the
 * entry already there. PendingCount and IsEmpty read these lists, maps and counters, so a change
 * to one adding path must keep them in step. SetEntryLimit belongs before the first entry, because
 * entries added without a limit are not tallied.
 */
#include "metricsrecorder/metrics_queue.h"

#include <algorithm>
#include <utility>

#include "base/logging.h"
#include "metricsrecorder/message_bytes.h"
#include "util/task/status_builder.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

using dist_proc::aggregation::KLLOptionsFromState;
using dist_proc::aggregation::KLLQuantileOptions;

// The caller's optional stays engaged but holds an empty message afterwards, because the swap
// exchanges its contents with those of the new message.
DetailsPtr MakeDetails(absl::optional<RecordDetails>&& details) {
  if (!details.has_value()) return nullptr;
  // Straight into the shared message: every intermediate message would cost
  // a construction, a swap and a destruction of the whole details type.
  auto owned = std::make_shared<RecordDetails>();
  owned->Swap(&*details);
  return owned;
}

DetailsPtr MakeDetails(RecordDetails details) {
  auto owned = std::make_shared<RecordDetails>();
  owned->Swap(&details);
  return owned;
}

// details_ is declared before details_hash_ and so is initialized first. The hash must read the
// member, since the parameter has been moved from by then. The details are serialized for hashing
// once, here; copies of the key carry the result along.
MetricKey::MetricKey(int64_t event_code, int64_t descriptor, DetailsPtr details)
    : event_code_(event_code),
      descriptor_(descriptor),
      details_(std::move(details)),
      details_hash_(details_ != nullptr ? kitl::HashMessageBytes(*details_)
                                        : 0) {}

// Runs from cheap to dear: plain integers and presence first, then the pointer, then the cached
// hashes, and the serialized bytes last. The byte comparison cannot be dropped, because different
// details may share a hash.
bool MetricKey::operator==(const MetricKey& other) const {
  if (event_code_ != other.event_code_ || descriptor_ != other.descriptor_ ||
      (details_ == nullptr) != (other.details_ == nullptr)) {
    return false;
  }
  // Past the check above both sides have details or neither has, so testing one pointer for null
  // is enough. Keys sharing one message are equal without reading it.
  if (details_ == nullptr || details_ == other.details_) return true;
  // Equal bytes hash equally, so a different hash settles it at once.
  return details_hash_ == other.details_hash_ &&
         kitl::MessageBytesEqual(*details_, *other.details_);
}

// With sketch_options_ left empty, a new aggregator made by AddSummarizedValue gets the default
// options, and one made by MergeSummarized gets those of the incoming sketch.
MetricsQueue::MetricsQueue(const HistogramConfig& bucket_config)
    : bucket_config_(bucket_config) {}

MetricsQueue::MetricsQueue(const HistogramConfig& bucket_config,
                           const SketchOptionsConfig& sketch_options)
    : bucket_config_(bucket_config), sketch_options_(sketch_options) {}

void MetricsQueue::ReserveLists(size_t instant, size_t elapsed) {
  // Filling and emptying the lists writes their memory once, so its pages
  // are faulted in here rather than by the first entries.
  instant_.resize(instant);
  // clear keeps the capacity, so later appends up to these sizes need no reallocation. It would
  // also discard entries already stored.
  instant_.clear();
  elapsed_.resize(elapsed);
  elapsed_.clear();
}

void MetricsQueue::SetEntryLimit(int64_t max_per_code,
                                 absl::optional<int64_t> report_code) {
  max_per_code_ = max_per_code;
  report_code_ = report_code;
}

// Works through the per-code tallies. With a limit of 2, the instants at places 0 and 1 are
// stored, the one at place 2 is stored as the first certain drop, and the one at place 3 is only
// counted.
bool MetricsQueue::AdmitToList(int list, int64_t code,
                               absl::optional<int64_t> descriptor) {
  if (max_per_code_ <= 0) return true;
  CountedEntries& entries = counted_entries_[code];
  const int reported = Reported(code, descriptor) ? 1 : 0;
  int64_t& calls = list == 0 ? entries.instants : entries.elapsed;
  // For elapsed entries the place includes the code's instants: with a limit of 30 and 10
  // instants, the 21st elapsed entry is at place 30 and is the first past the limit.
  if (PlaceOfNext(entries, list) >= max_per_code_) {
    if (entries.first_stored[list][reported]) {
      ++entries.counted[list][reported];
      ++calls;
      ++counted_total_;
      return false;
    }
    entries.first_stored[list][reported] = true;
  }
  // Stored entries raise the call tally as well; without that, the place of the next entry would
  // stop growing and the limit would never be reached.
  ++calls;
  return true;
}

// Must decide exactly as AdmitToList does for list 0. It looks the code up with find rather than
// operator[], so a false answer leaves no tally behind, and the caller then passes the real entry
// to AddInstantEvent.
bool MetricsQueue::TryCountInstant(int64_t code,
                                   absl::optional<int64_t> descriptor) {
  if (max_per_code_ <= 0) return false;
  auto it = counted_entries_.find(code);
  if (it == counted_entries_.end()) return false;
  CountedEntries& entries = it->second;
  const int reported = Reported(code, descriptor) ? 1 : 0;
  if (PlaceOfNext(entries, 0) < max_per_code_ ||
      !entries.first_stored[0][reported]) {
    return false;
  }
  ++entries.counted[0][reported];
  ++entries.instants;
  ++counted_total_;
  return true;
}

// The second index is fixed at 1 because elapsed entries are admitted without a descriptor, and
// Reported is true for those even when the code is the report code.
bool MetricsQueue::TryCountElapsed(int64_t code) {
  if (max_per_code_ <= 0) return false;
  auto it = counted_entries_.find(code);
  if (it == counted_entries_.end()) return false;
  CountedEntries& entries = it->second;
  if (PlaceOfNext(entries, 1) < max_per_code_ || !entries.first_stored[1][1]) {
    return false;
  }
  ++entries.counted[1][1];
  ++entries.elapsed;
  ++counted_total_;
  return true;
}

// Handles only a code that is already present, so a caller can try this first and build a full
// ElapsedEvent for AddHighFrequencyEvent only after false.
bool MetricsQueue::AddToHighFrequencyEvent(int64_t code, int64_t count,
                                           int64_t steady_ns) {
  auto it = high_frequency_.find(code);
  if (it == high_frequency_.end()) return false;
  it->second.count = WrappingAdd(it->second.count, count);
  it->second.steady_end_ns = std::max(it->second.steady_end_ns, steady_ns);
  return true;
}

bool MetricsQueue::AddToHighFrequencyDescriptorEvent(const MetricKey& key,
                                                     int64_t count,
                                                     int64_t steady_ns) {
  auto it = descriptor_high_frequency_.find(key);
  if (it == descriptor_high_frequency_.end()) return false;
  it->second.count = WrappingAdd(it->second.count, count);
  it->second.steady_end_ns = std::max(it->second.steady_end_ns, steady_ns);
  return true;
}

// A counted event is dropped here together with its reference to the details; only its tally
// remains.
void MetricsQueue::AddInstantEvent(InstantEvent event) {
  if (!AdmitToList(0, event.event_code, event.descriptor)) return;
  instant_.push_back(std::move(event));
}

void MetricsQueue::AddElapsedEvent(ElapsedEvent event) {
  if (!AdmitToList(1, event.event_code, absl::nullopt)) return;
  elapsed_.push_back(std::move(event));
}

// The first event of a code is stored whole. From later ones only the count and the steady end are
// used; their start time and details are discarded.
void MetricsQueue::AddHighFrequencyEvent(ElapsedEvent event) {
  auto it = high_frequency_.find(event.event_code);
  if (it == high_frequency_.end()) {
    const int64_t code = event.event_code;
    high_frequency_.emplace(code, std::move(event));
    return;
  }
  it->second.count = WrappingAdd(it->second.count, event.count);
  // Callers read the steady clock before they take the window lock, so a
  // call that read earlier can arrive later: the end never moves back.
  it->second.steady_end_ns =
      std::max(it->second.steady_end_ns, event.steady_end_ns);
}

void MetricsQueue::AddHighFrequencyDescriptorEvent(ElapsedEvent event) {
  if (!event.descriptor.has_value()) {
    LOG(ERROR) << "High-frequency descriptor event without a descriptor, code "
               << event.event_code;
    return;
  }
  // The details pointer is copied, not moved, because the stored event keeps its own reference
  // beside the one in the key.
  MetricKey key(event.event_code, *event.descriptor, event.details);
  AddHighFrequencyDescriptorEvent(std::move(key), std::move(event));
}

void MetricsQueue::AddHighFrequencyDescriptorEvent(MetricKey key,
                                                   ElapsedEvent event) {
  auto it = descriptor_high_frequency_.find(key);
  if (it == descriptor_high_frequency_.end()) {
    descriptor_high_frequency_.emplace(std::move(key), std::move(event));
    return;
  }
  it->second.count = WrappingAdd(it->second.count, event.count);
  // Callers read the steady clock before they take the window lock, so a
  // call that read earlier can arrive later: the end never moves back.
  it->second.steady_end_ns =
      std::max(it->second.steady_end_ns, event.steady_end_ns);
}

bool MetricsQueue::IncrementHistogram(int64_t event_code, int64_t value,
                                      DetailsPtr details) {
  return IncrementHistogram(MetricKey(event_code, 0, std::move(details)),
                            value);
}

bool MetricsQueue::IncrementHistogram(MetricKey key, int64_t value) {
  auto it = histograms_.find(key);
  if (it == histograms_.end()) {
    // The configured histogram is copied into the store, so counting never alters the
    // configuration that later windows are made from. The code is read before the key is moved.
    auto config = bucket_config_.find(key.event_code());
    it = histograms_
             .emplace(std::move(key), config != bucket_config_.end()
                                          ? config->second
                                          : Histogram())
             .first;
  }
  Histogram& histogram = it->second;
  // Read before Add, so that only the step from empty to counted raises counted_histograms_: three
  // values in one histogram raise it once.
  const bool was_empty = histogram.empty;
  const bool counted = histogram.Add(value);
  if (counted && was_empty) ++counted_histograms_;
  return counted;
}

void MetricsQueue::AddSummarizedValue(int64_t event_code, int64_t value,
                                      DetailsPtr details) {
  AddSummarizedValue(MetricKey(event_code, 0, std::move(details)), value);
}

void MetricsQueue::AddSummarizedValue(MetricKey key, int64_t value) {
  const int64_t event_code = key.event_code();
  auto it = statistics_.find(key);
  if (it == statistics_.end()) {
    auto options = sketch_options_.find(event_code);
    absl::StatusOr<std::unique_ptr<StatisticsAggregator>> created =
        StatisticsAggregator::Create(options != sketch_options_.end()
                                         ? options->second
                                         : KLLQuantileOptions());
    if (!created.ok()) {
      // Only configured options can fail; the value is dropped.
      LOG(ERROR) << "Could not create a summary for event code " << event_code
                 << ": " << created.status().message();
      // Nothing has been inserted at this point, so the store holds no entry without an
      // aggregator, and the next value for the key tries the creation again.
      return;
    }
    it = statistics_.emplace(std::move(key), *std::move(created)).first;
  }
  it->second->Add(value);
}

absl::Status MetricsQueue::MergeSummarized(int64_t event_code,
                                           StatisticsProto statistics,
                                           DetailsPtr details) {
  return MergeSummarized(MetricKey(event_code, 0, std::move(details)),
                         std::move(statistics));
}

// Both checks on the incoming summary come before the store is touched. Past them, a failed
// creation also leaves the store as it was, whereas a failed merge costs the key its entry.
absl::Status MetricsQueue::MergeSummarized(MetricKey key,
                                           StatisticsProto statistics) {
  const int64_t event_code = key.event_code();
  // Read first, whether or not the key exists: a state that is not a KLL
  // sketch leaves the window unchanged.
  absl::StatusOr<KLLQuantileOptions> state_options =
      KLLOptionsFromState(statistics.kll_sketch());
  if (!state_options.ok()) {
    return util::StatusBuilder(state_options.status()).ToStatus();
  }
  absl::Status count = CheckSummaryCount(statistics);
  if (!count.ok()) return count;

  auto it = statistics_.find(key);
  if (it == statistics_.end()) {
    auto options = sketch_options_.find(event_code);
    // Options configured for the code win over those read from the incoming sketch, which serve
    // only as the fallback.
    absl::StatusOr<std::unique_ptr<StatisticsAggregator>> created =
        StatisticsAggregator::Create(options != sketch_options_.end()
                                         ? options->second
                                         : *state_options);
    if (!created.ok()) return created.status();
    it = statistics_.emplace(std::move(key), *std::move(created)).first;
  }
  // On failure the erase also takes the values gathered earlier under this key; the next call for
  // it starts a fresh aggregator.
  absl::Status status = it->second->Merge(statistics);
  if (!status.ok()) {
    // A half-merged summary must never reach a batch.
    statistics_.erase(it);
    return status;
  }
  return absl::OkStatus();
}

// Keyed stores count entries, not values: two values summarized under one key add 1. List entries
// that were only counted add 1 apiece through counted_total_.
int64_t MetricsQueue::PendingCount() const {
  return counted_histograms_ + counted_total_ +
         static_cast<int64_t>(instant_.size()) +
         static_cast<int64_t>(elapsed_.size()) +
         static_cast<int64_t>(statistics_.size()) +
         static_cast<int64_t>(high_frequency_.size()) +
         static_cast<int64_t>(descriptor_high_frequency_.size());
}

// counted_total_ needs no test here: an entry is only counted once the first certain drop of its
// list and kind has been stored, so that list is not empty.
bool MetricsQueue::IsEmpty() const {
  return counted_histograms_ == 0 && instant_.empty() && elapsed_.empty() &&
         statistics_.empty() && high_frequency_.empty() &&
         descriptor_high_frequency_.empty();
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
