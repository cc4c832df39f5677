// One aggregation window of the recorder: the instant and elapsed events one
// by one, and histograms, summarized metrics and high-frequency counts per
// key. The window has no lock of its own: the recorder guards the current
// window with its window lock, and the batch builder reads a window only
// after swapping it out.

#ifndef METRICSRECORDER_METRICS_QUEUE_H_
#define METRICSRECORDER_METRICS_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "dist_proc/aggregation/public/kll_quantile.h"
#include "dist_proc/aggregation/public/wrapping_add.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/statistics.pb.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

using RecordDetails = telemetry::records::RecordDetails;

// The caller's record details, shared read-only between a window entry and
// the snapshots made from it; null stands for "no details". Never change a
// message once it is held here (keys cache its hash).
using DetailsPtr = std::shared_ptr<const RecordDetails>;

// Takes the details over (a swap, no copy); null for none.
DetailsPtr MakeDetails(absl::optional<RecordDetails>&& details);
DetailsPtr MakeDetails(RecordDetails details);

// a + b as two's complement: counts from the host may wrap, never overflow.
using dist_proc::aggregation::WrappingAdd;

struct InstantEvent {
  int64_t event_code = 0;
  // Wall-clock time of the call.
  absl::Time time;
  // Set only by the descriptor forms.
  absl::optional<int64_t> descriptor;
  // Set only by the metric forms.
  absl::optional<int64_t> metric_value;
  DetailsPtr details;
  // Place among all list entries of the recorder (the window is split by
  // code; the batch lists the entries of all parts in this order).
  uint64_t sequence = 0;
};

// Elapsed entries, pending durations and both high-frequency stores. The
// record spans start_time to start_time + (steady_end_ns - steady_start_ns).
struct ElapsedEvent {
  int64_t event_code = 0;
  // 1 for elapsed entries and durations; the summed steps for high-frequency
  // entries.
  int64_t count = 0;
  // Wall-clock time of the first call.
  absl::Time start_time;
  // Steady-clock reading of the first call (0 for a duration given whole).
  int64_t steady_start_ns = 0;
  // Steady-clock reading of the last call or the end of the duration (the
  // duration itself for a duration given whole).
  int64_t steady_end_ns = 0;
  // Set only for descriptor high-frequency entries.
  absl::optional<int64_t> descriptor;
  // The optional second duration of an elapsed event; kept, never read.
  absl::optional<absl::Duration> extra_duration;
  // Part of the key in the descriptor store; never emitted.
  DetailsPtr details;
  // Place among all list entries (elapsed list only).
  uint64_t sequence = 0;
};

// The key of the keyed stores: event code, descriptor (0 in the histogram and
// statistics stores) and optional details. Details compare and hash by their
// deterministic serialization, so a field set to its default differs from the
// same field absent. Immutable once made; copies share the details.
class MetricKey {
 public:
  MetricKey(int64_t event_code, int64_t descriptor, DetailsPtr details);

  int64_t event_code() const { return event_code_; }
  int64_t descriptor() const { return descriptor_; }
  // Null when the key has no details.
  const RecordDetails* details() const { return details_.get(); }
  const DetailsPtr& shared_details() const { return details_; }

  bool operator==(const MetricKey& other) const;
  bool operator!=(const MetricKey& other) const { return !(*this == other); }

  template <typename H>
  friend H AbslHashValue(H h, const MetricKey& key) {
    return H::combine(std::move(h), key.event_code_, key.descriptor_,
                      key.details_ != nullptr, key.details_hash_);
  }

 private:
  int64_t event_code_;
  int64_t descriptor_;
  DetailsPtr details_;
  size_t details_hash_;  // of the details' bytes; 0 without details
};

// Event code -> options for new summarized-metric aggregators of the code.
using SketchOptionsConfig =
    absl::flat_hash_map<int64_t, dist_proc::aggregation::KLLQuantileOptions>;

class MetricsQueue {
 public:
  using HistogramStore = absl::flat_hash_map<MetricKey, Histogram>;
  using StatisticsStore =
      absl::flat_hash_map<MetricKey, std::unique_ptr<StatisticsAggregator>>;
  using HighFrequencyStore = absl::flat_hash_map<int64_t, ElapsedEvent>;
  using DescriptorHighFrequencyStore =
      absl::flat_hash_map<MetricKey, ElapsedEvent>;

  // The first window: copies the bucket configuration; no sketch options.
  explicit MetricsQueue(const HistogramConfig& bucket_config);
  // Every later window: copies both configuration tables.
  MetricsQueue(const HistogramConfig& bucket_config,
               const SketchOptionsConfig& sketch_options);

  MetricsQueue(MetricsQueue&&) = default;
  MetricsQueue& operator=(MetricsQueue&&) = default;
  MetricsQueue(const MetricsQueue&) = delete;
  MetricsQueue& operator=(const MetricsQueue&) = delete;

  // The batch builder's per-code limit (0: none) and the code of its drop
  // reports. With a limit, a list entry that the builder is certain to drop
  // is counted instead of stored, except the first of its code and kind
  // (report or not), which stays to take its place: instants past the
  // limit's number of instants of their code, elapsed entries past the limit
  // less the instants and earlier elapsed entries of their code. Each batch
  // is therefore exactly what the stored lists would give, and a flooded code
  // costs the window nothing more.
  void SetEntryLimit(int64_t max_per_code,
                     absl::optional<int64_t> report_code);
  int64_t max_per_code() const { return max_per_code_; }
  const absl::optional<int64_t>& report_code() const { return report_code_; }

  // Makes room for this many instant and elapsed entries up front, with
  // the memory already touched. Only for a window that is not in use yet.
  void ReserveLists(size_t instant, size_t elapsed);

  // Appends to the instant list / the elapsed list (insertion order kept),
  // or counts the entry (see SetEntryLimit).
  void AddInstantEvent(InstantEvent event);
  void AddElapsedEvent(ElapsedEvent event);
  // Counts an instant of `code` (with `descriptor`) and returns true when it
  // would be counted rather than stored; otherwise changes nothing. Lets the
  // caller skip making the entry.
  bool TryCountInstant(int64_t code, absl::optional<int64_t> descriptor);
  // The same for an elapsed entry of `code`.
  bool TryCountElapsed(int64_t code);

  // Entries counted instead of stored, per code: those the builder reports
  // as drops (the report-code entries that are never reported excluded).
  struct CountedEntries {
    int64_t instants = 0;  // calls so far, stored and counted
    int64_t elapsed = 0;   // calls so far, stored and counted
    // Counted, by list (0 instants, 1 elapsed) and by whether the builder
    // reports their drop (1) or not (0).
    int64_t counted[2][2] = {{0, 0}, {0, 0}};
    // Whether the first certain drop of that list and kind is stored.
    bool first_stored[2][2] = {{false, false}, {false, false}};
  };
  using CountedStore = absl::flat_hash_map<int64_t, CountedEntries>;
  const CountedStore& counted_entries() const { return counted_entries_; }

  // The high-frequency entry of the event's code: inserted when absent;
  // otherwise its count grows by the event's count (wrapping) and it takes
  // over the event's steady end; start time and steady start stay.
  void AddHighFrequencyEvent(ElapsedEvent event);
  // When the code has an entry: adds `count` to it, moves its steady end to
  // `steady_ns` (never back) and returns true; otherwise false.
  bool AddToHighFrequencyEvent(int64_t code, int64_t count, int64_t steady_ns);
  // The same for the descriptor store's entry of `key`.
  bool AddToHighFrequencyDescriptorEvent(const MetricKey& key, int64_t count,
                                         int64_t steady_ns);

  // The same per (code, descriptor, details). An event without a descriptor
  // is a caller's error: logged and not stored.
  void AddHighFrequencyDescriptorEvent(ElapsedEvent event);
  // The same with the event's key made by the caller, who passes exactly
  // (event code, descriptor, details) of the event; hashing the details is
  // the dear part of a key, so the recorder does it outside its window lock.
  void AddHighFrequencyDescriptorEvent(MetricKey key, ElapsedEvent event);

  // Counts `value` in the histogram of (code, 0, details), which is created
  // on first use as a copy of the code's configured histogram (or one
  // without buckets). True when counted: value >= 0 and the code has
  // buckets. An uncounted histogram stays in the store but is neither
  // pending nor emitted.
  bool IncrementHistogram(int64_t event_code, int64_t value,
                          DetailsPtr details);
  // The same with the key (code, 0, details) made by the caller.
  bool IncrementHistogram(MetricKey key, int64_t value);

  // Adds a value to the aggregator of (code, 0, details), created on first
  // use with the code's sketch options, else the default options.
  void AddSummarizedValue(int64_t event_code, int64_t value,
                          DetailsPtr details);
  // The same with the key (code, 0, details) made by the caller.
  void AddSummarizedValue(MetricKey key, int64_t value);

  // Merges a summary into the aggregator of (code, 0, details):
  // - the options are read off statistics.kll_sketch first, even for an
  //   existing key; an error is returned and nothing changes;
  // - a new key's aggregator is made with the code's sketch options, else
  //   those options; a failed creation is returned and leaves no key;
  // - a failed merge removes the key's aggregator and is returned.
  absl::Status MergeSummarized(int64_t event_code, StatisticsProto statistics,
                               DetailsPtr details);
  // The same with the key (code, 0, details) made by the caller.
  absl::Status MergeSummarized(MetricKey key, StatisticsProto statistics);

  // Counted histograms + instant and elapsed entries + statistics,
  // high-frequency and descriptor high-frequency entries.
  int64_t PendingCount() const;
  // True when a batch would carry nothing: no counted histogram and every
  // other store and list empty. A statistics entry of 0 values is not
  // nothing.
  bool IsEmpty() const;

  // Read access for the batch builder.
  const HistogramConfig& bucket_config() const { return bucket_config_; }
  const SketchOptionsConfig& sketch_options() const { return sketch_options_; }
  const std::vector<InstantEvent>& instant_events() const { return instant_; }
  const std::vector<ElapsedEvent>& elapsed_events() const { return elapsed_; }
  const HistogramStore& histograms() const { return histograms_; }
  const StatisticsStore& statistics() const { return statistics_; }
  const HighFrequencyStore& high_frequency() const { return high_frequency_; }
  const DescriptorHighFrequencyStore& descriptor_high_frequency() const {
    return descriptor_high_frequency_;
  }
  // Histograms of the store that have counted at least one value.
  int64_t counted_histograms() const { return counted_histograms_; }

 private:
  HistogramConfig bucket_config_;
  SketchOptionsConfig sketch_options_;
  std::vector<InstantEvent> instant_;
  std::vector<ElapsedEvent> elapsed_;
  HistogramStore histograms_;
  StatisticsStore statistics_;
  HighFrequencyStore high_frequency_;
  DescriptorHighFrequencyStore descriptor_high_frequency_;
  int64_t counted_histograms_ = 0;
  int64_t max_per_code_ = 0;
  absl::optional<int64_t> report_code_;
  CountedStore counted_entries_;
  int64_t counted_total_ = 0;

  // Whether the builder reports the drop of an entry of `code`: all but the
  // report code's own reports.
  bool Reported(int64_t code, absl::optional<int64_t> descriptor) const {
    return !(report_code_.has_value() && code == *report_code_ &&
             descriptor == *report_code_);
  }
  // The builder's count of entries of the code before the next entry of
  // `list` (0 instants, 1 elapsed): it admits instants first, then elapsed
  // entries, under one counter per code, so this can only grow.
  static int64_t PlaceOfNext(const CountedEntries& entries, int list) {
    return list == 0 ? entries.instants : entries.instants + entries.elapsed;
  }
  // Counts an entry of `list`; true when it is to be stored.
  bool AdmitToList(int list, int64_t code,
                   absl::optional<int64_t> descriptor);
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_METRICS_QUEUE_H_
