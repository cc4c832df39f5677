// The generic recorder: recording, windowing, sessions and durations. It
// knows the record schema only through its record manager.
//
// The window is split by event code into parts (shards), each with its own
// lock and stores, so that recording threads on different codes do not wait
// for one another; every entry of a code lives in the part of its code, and
// list entries carry a recorder-wide sequence number that orders the lists
// of all parts as one. The flush takes every part's lock, in index order, to
// swap all parts at once.
//
// Locks, in the only order in which they are taken:
//   flush lock -> durations lock -> window part locks (ascending) ->
//   state lock
// (then the process-wide session-id generator's lock). The flush lock is held
// for a whole flush, the transport call included; recording operations take
// only the lock of their code's part (durations also the durations lock,
// never both at once except for the shutdown self-report); only the flush
// swap, the pending count and the emptiness check hold all part locks. The
// durations and part locks sit on every recording call and are never waited
// on with a condition, so they are FastMutex; the flush lock (the flush
// thread's timed wait) and the state lock stay absl::Mutex.
//
// The flush route: the flush thread and the host's session and token calls
// (logging/corvane_recorder.cc) call Flush here, which builds the batch
// (BuildBatch, with the records made by the record manager,
// logging/corvane_record_manager.cc), keeps it (KeepLastBatch) and hands its
// bytes to the transport (metricsrecorder/transport.h).

#ifndef METRICSRECORDER_METRICS_RECORDER_BASE_H_
#define METRICSRECORDER_METRICS_RECORDER_BASE_H_

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "base/logging.h"
#include "google/protobuf/arena.h"
#include "google/protobuf/message.h"
#include "metricsrecorder/fast_mutex.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder.h"
#include "metricsrecorder/record_manager.h"
#include "metricsrecorder/session.h"
#include "metricsrecorder/statistics.pb.h"
#include "metricsrecorder/transport.h"
#include "metricsrecorder/tsc_clock.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

struct RecorderOptions {
  // At most this many records of one event code per batch, counted across
  // all kinds of entries; 0: no limit.
  int64_t max_records_per_event_code = 0;
  // Code under which records dropped by the limit are counted (descriptor =
  // the dropped code); absent: drops leave no trace.
  absl::optional<int64_t> rate_limit_exceeded_code;
  // Code under which durations still open at shutdown are counted
  // (descriptor = their code); absent: not reported.
  absl::optional<int64_t> unfinished_duration_code;
  // Code under which the number of window entries pending at shutdown is
  // recorded; absent: not reported.
  absl::optional<int64_t> events_remaining_on_shutdown_code;
};

template <typename BatchT, typename DetailsT>
class MetricsRecorderBase : public MetricsRecorder<DetailsT> {
  static_assert(std::is_same<DetailsT, RecordDetails>::value,
                "the window keeps RecordDetails");

 public:
  using Details = typename MetricsRecorder<DetailsT>::Details;
  using Manager = RecordManager<BatchT, DetailsT>;

  // Parts of the window.
  static constexpr size_t kWindowShards = 16;

  // Takes ownership of every part (the clocks are borrowed and must outlive
  // the recorder) and starts the first session. `window` is the first
  // window's configuration and first part; `window_shards` (at least 1) is
  // the number of parts.
  MetricsRecorderBase(std::unique_ptr<Manager> record_manager,
                      MetricsQueue window,
                      std::unique_ptr<TransportInterface> transport,
                      util::Clock* clock, bruvo::SteadyClock* steady_clock,
                      RecorderOptions options,
                      std::unique_ptr<SessionIdGenerator> session_id_generator,
                      std::unique_ptr<google::protobuf::Message> invariants,
                      std::unique_ptr<google::protobuf::Message> global_state,
                      size_t window_shards = kWindowShards)
      : record_manager_(std::move(record_manager)),
        num_shards_(std::max<size_t>(window_shards, 1)),
        shards_(new WindowShard[num_shards_]),
        transport_(std::move(transport)),
        clock_(clock),
        steady_clock_(steady_clock),
        // The counter serves only in place of the process-wide steady clock;
        // an injected clock is always read itself.
        tsc_(steady_clock == bruvo::GetRealTimeSteadyClock() ? TscClock::Get()
                                                             : nullptr),
        options_(std::move(options)),
        session_id_generator_(std::move(session_id_generator)),
        global_state_(std::move(global_state)) {
    const absl::Time now = clock_->Now();
    session_ = std::make_unique<Session>(session_id_generator_->Generate(), now,
                                         std::move(invariants));
    for (size_t i = 1; i < num_shards_; ++i) {
      shards_[i].window = std::make_unique<MetricsQueue>(
          window.bucket_config(), window.sketch_options());
    }
    shards_[0].window = std::make_unique<MetricsQueue>(std::move(window));
    for (size_t i = 0; i < num_shards_; ++i) {
      shards_[i].window->SetEntryLimit(options_.max_records_per_event_code,
                                       options_.rate_limit_exceeded_code);
    }
  }

  MetricsRecorderBase(const MetricsRecorderBase&) = delete;
  MetricsRecorderBase& operator=(const MetricsRecorderBase&) = delete;
  ~MetricsRecorderBase() override = default;

  // ----- Transport and sessions.

  void SetTransport(std::unique_ptr<TransportInterface> transport) override;

  // Runs `fn` on the current transport with the state lock held, so the
  // transport cannot be replaced meanwhile and no upload is waited for. `fn`
  // must not call back into the recorder.
  void WithTransport(absl::FunctionRef<void(TransportInterface*)> fn);

  void StartNewSession(std::unique_ptr<google::protobuf::Message> invariants,
                       bool flush_first) override;

  std::unique_ptr<google::protobuf::Message> GetSessionInvariants() override;

  void MergeSessionInvariants(
      const google::protobuf::Message& invariants) override;

  std::unique_ptr<google::protobuf::Message> GetGlobalState() override;

  void MergeGlobalState(const google::protobuf::Message& state) override;

  // ----- Instant events.

  void AddInstantEvent(int64_t code) override;
  void AddInstantEvent(int64_t code, Details details) override;
  void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor) override;
  void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor,
                                     Details details) override;
  void AddInstantEventWithMetric(int64_t code, int64_t metric) override;
  void AddInstantEventWithMetric(int64_t code, int64_t metric,
                                 Details details) override;

  // ----- Histograms and summaries.
  // Keys are made before the window lock is taken: hashing the details'
  // bytes is the dearest part of a keyed update.

  void IncrementHistogramMetric(int64_t code, int64_t value) override;
  void IncrementHistogramMetric(int64_t code, int64_t value,
                                Details details) override;

  void IncrementSummarizedMetric(int64_t code, int64_t value) override;
  void IncrementSummarizedMetric(int64_t code, int64_t value,
                                 Details details) override;

  absl::Status MergeSummarizedMetric(int64_t code,
                                     StatisticsProto statistics) override;
  absl::Status MergeSummarizedMetric(int64_t code, StatisticsProto statistics,
                                     Details details) override;

  // ----- High-frequency events.

  // The steady clock is read before the part's lock is taken, the wall clock
  // only for a new entry (an existing one keeps its first call's time).
  void IncrementHighFrequencyEvent(int64_t code, int64_t step) override;

  void IncrementHighFrequencyDescriptorEvent(int64_t code, int64_t descriptor,
                                             Details details,
                                             int64_t step) override;

  // ----- Durations.

  int64_t StartDurationEvent(int64_t code) override;

  bool EndDurationEvent(int64_t handle) override;

  bool CancelDurationEvent(int64_t handle) override;

  void AddElapsedEvent(int64_t code, absl::Duration duration,
                       absl::optional<absl::Duration> extra,
                       Details details) override;
  void AddDurationEvent(int64_t code, absl::Duration duration,
                        absl::optional<absl::Duration> extra) override;
  void AddDurationEvent(int64_t code, absl::Duration duration) override;

  // ----- Shutdown, token, cookie, test codes.

  // The self-report: the number of pending window entries and one count per
  // open duration (by its code). Open durations stay open.
  void Shutdown() override;

  void SetExperimentToken(absl::string_view token) override;

  // With a token set: flush, then remove it. Without: nothing.
  void ClearExperimentToken();

  void SetKestrinCookie(absl::string_view cookie) override;

  void AddTestCode(int64_t test_code) override;

  // Whether the window holds nothing that a batch would carry.
  bool IsQueueEmpty();

 protected:
  // Builds a batch from the window and hands its bytes to the transport
  // (SendFinal when `final`). Nothing is sent for an empty window.
  void Flush(bool final) ABSL_EXCLUSIVE_LOCKS_REQUIRED(flush_mu_);

  // Test-only: the window stores every entry, as a window without the
  // counting of certain drops would.
  void UsePlainWindow();

  // Receives every batch built, once it is serialized and before it is sent;
  // by default it is freed. The batch lives in an arena of its own, which
  // the pointer owns.
  virtual void KeepLastBatch(std::shared_ptr<const BatchT> batch);

  // Takes the window out of use (a fresh one takes its place) and turns it
  // into a batch under the per-code limit; none for an empty window.
  // Runs under the flush lock only.
  // The batch and its records are allocated in one arena, freed at once
  // with the batch.
  virtual std::shared_ptr<BatchT> BuildBatch()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(flush_mu_);

  // Phases of BuildBatch.
 private:
  // Takes every part of the window out of use (fresh parts take their
  // places, all at once) and returns them; none when the window is empty.
  std::vector<std::unique_ptr<MetricsQueue>> SwapWindow()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(flush_mu_);

  // The counted histograms, each with the time of its snapshot.
  std::vector<HistogramSnapshot> SnapshotHistograms(
      const std::vector<std::unique_ptr<MetricsQueue>>& old);

  // The summaries of at least one value that convert; one that does not is
  // left out with an ERROR line.
  std::vector<StatisticsSnapshot> SnapshotStatistics(
      const std::vector<std::unique_ptr<MetricsQueue>>& old);

  // A batch with the session, its invariants and the global state, in a
  // fresh arena that the pointer owns.
  std::shared_ptr<BatchT> NewBatch();

  // The records in the order of the kinds, under the per-code limit.
  void AddRecords(const std::vector<std::unique_ptr<MetricsQueue>>& old,
                  const std::vector<HistogramSnapshot>& histograms,
                  const std::vector<StatisticsSnapshot>& statistics,
                  BatchT* out);

 protected:
  // The counter's value, then the counter plus 1.
  virtual int64_t NextDurationHandle()
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(durations_mu_);

  void AddPendingDuration(int64_t code, int64_t handle)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(durations_mu_);

  absl::optional<ElapsedEvent> TakePendingDuration(int64_t handle)
      ABSL_LOCKS_EXCLUDED(durations_mu_);

  // Fields, in order. Protected are only those the concrete recorder uses:
  // its merges and last batch use the state lock, the session and the global
  // state; its flush thread the wall clock and the flush lock.
 private:
  const std::unique_ptr<Manager> record_manager_;
  // One part of the window, on a cache line of its own.
  struct alignas(64) WindowShard {
    FastMutex mu;
    std::unique_ptr<MetricsQueue> window ABSL_GUARDED_BY(mu);
  };
  const size_t num_shards_;
  const std::unique_ptr<WindowShard[]> shards_;
  // The next list entry's sequence number.
  std::atomic<uint64_t> next_sequence_{0};
  // Swapped under both the flush and the state lock.
  std::unique_ptr<TransportInterface> transport_;

 protected:
  util::Clock* const clock_;

 private:
  bruvo::SteadyClock* const steady_clock_;
  // Stands in for the process-wide steady clock; null otherwise.
  const TscClock* const tsc_;
  const RecorderOptions options_;
  const std::unique_ptr<SessionIdGenerator> session_id_generator_;

 protected:
  std::unique_ptr<Session> session_ ABSL_GUARDED_BY(state_mu_);

 private:
  absl::optional<std::string> experiment_token_ ABSL_GUARDED_BY(state_mu_);
  absl::optional<std::string> kestrin_cookie_ ABSL_GUARDED_BY(state_mu_);
  absl::flat_hash_set<int64_t> test_codes_ ABSL_GUARDED_BY(state_mu_);

 protected:
  std::unique_ptr<google::protobuf::Message> global_state_
      ABSL_GUARDED_BY(state_mu_);
  absl::Mutex flush_mu_;
  absl::Mutex state_mu_;
  FastMutex durations_mu_;

 private:
  int64_t next_duration_handle_ ABSL_GUARDED_BY(durations_mu_) = 0;
  absl::flat_hash_map<int64_t, ElapsedEvent> pending_durations_
      ABSL_GUARDED_BY(durations_mu_);

 private:
  // The per-code limit of one build: one counter per code, shared by all
  // kinds of entries.
  class RateLimiter {
   public:
    explicit RateLimiter(MetricsRecorderBase* recorder)
        : recorder_(recorder),
          max_(recorder->options_.max_records_per_event_code),
          report_code_(recorder->options_.rate_limit_exceeded_code) {}

    // Whether an entry of `code` (carrying `descriptor`) may become a record.
    // A dropped entry is counted in the next window under the report code,
    // except a dropped report about the report code itself, so the reports
    // cannot feed themselves.
    bool Admit(int64_t code, absl::optional<int64_t> descriptor) {
      if (max_ == 0) return true;
      int64_t& offered = counts_[code];
      ++offered;
      if (offered <= max_) return true;
      if (report_code_.has_value() &&
          !(code == *report_code_ && descriptor == *report_code_)) {
        recorder_->IncrementHighFrequencyDescriptorEvent(*report_code_, code,
                                                         absl::nullopt, 1);
      }
      return false;
    }

    // `n` more dropped entries of `code` whose drops are reported.
    void ReportDrops(int64_t code, int64_t n) {
      if (n == 0 || !report_code_.has_value()) return;
      recorder_->IncrementHighFrequencyDescriptorEvent(*report_code_, code,
                                                       absl::nullopt, n);
    }

   private:
    MetricsRecorderBase* recorder_;
    int64_t max_;
    absl::optional<int64_t> report_code_;
    absl::flat_hash_map<int64_t, int64_t> counts_;
  };

  static std::unique_ptr<google::protobuf::Message> CopyOf(
      const google::protobuf::Message& message);

  // A protobuf merge; a message of another type (which protobuf would abort
  // on) is refused with an ERROR line.
  static void PlainMerge(const google::protobuf::Message& from,
                         google::protobuf::Message* to,
                         absl::string_view wrong_type_error);

  void AddInstant(int64_t code, absl::optional<int64_t> descriptor,
                  absl::optional<int64_t> metric, DetailsPtr details);

  // {code, count, Now, steady_ns, steady_ns}.
  ElapsedEvent MakeEntry(int64_t code, int64_t count, int64_t steady_ns);

  int64_t SteadyNow();

  WindowShard& ShardOf(int64_t code);

  // Appends an elapsed entry, or counts it, in its code's part.
  void AppendElapsed(WindowShard& shard, ElapsedEvent entry)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(shard.mu);

  // The list of every part as one, in sequence order. A part's list is in
  // that order already (its numbers are taken under the part's lock as its
  // entries are appended), so the parts are merged, not sorted: the part
  // with the lowest next number gives its entries up to the next number of
  // any other part.
  template <typename Entry>
  static std::vector<const Entry*> MergedList(
      const std::vector<std::unique_ptr<MetricsQueue>>& parts,
      const std::vector<Entry>& (MetricsQueue::*list)() const) {
    struct Run {
      const Entry* next;
      const Entry* end;
    };
    const auto by_sequence = [](const Entry& a, const Entry& b) {
      return a.sequence < b.sequence;
    };
    std::vector<Run> runs;
    size_t total = 0;
    bool ordered = true;
    for (const auto& part : parts) {
      const std::vector<Entry>& entries = ((*part).*list)();
      if (entries.empty()) continue;
      total += entries.size();
      ordered = ordered && std::is_sorted(entries.begin(), entries.end(),
                                          by_sequence);
      runs.push_back(Run{entries.data(), entries.data() + entries.size()});
    }
    std::vector<const Entry*> merged;
    merged.reserve(total);
    if (!ordered) {
      // Not expected; sorting gives the same order, only slower.
      for (const Run& run : runs) {
        for (const Entry* e = run.next; e != run.end; ++e) merged.push_back(e);
      }
      std::sort(merged.begin(), merged.end(),
                [](const Entry* a, const Entry* b) {
                  return a->sequence < b->sequence;
                });
      return merged;
    }
    // A heap of runs whose front has the lowest next number.
    const auto later = [](const Run& a, const Run& b) {
      return a.next->sequence > b.next->sequence;
    };
    std::make_heap(runs.begin(), runs.end(), later);
    while (runs.size() > 1) {
      std::pop_heap(runs.begin(), runs.end(), later);
      Run& lowest = runs.back();
      const uint64_t bound = runs.front().next->sequence;
      do {
        merged.push_back(lowest.next++);
      } while (lowest.next != lowest.end && lowest.next->sequence < bound);
      if (lowest.next == lowest.end) {
        runs.pop_back();
      } else {
        std::push_heap(runs.begin(), runs.end(), later);
      }
    }
    if (!runs.empty()) {
      for (const Entry* e = runs[0].next; e != runs[0].end; ++e) {
        merged.push_back(e);
      }
    }
    return merged;
  }

  // Holds every part's lock, in index order.
  class ABSL_SCOPED_LOCKABLE AllShardsLock {
   public:
    explicit AllShardsLock(MetricsRecorderBase* recorder)
        ABSL_NO_THREAD_SAFETY_ANALYSIS : recorder_(recorder) {
      for (size_t i = 0; i < recorder_->num_shards_; ++i) {
        recorder_->shards_[i].mu.Lock();
      }
    }
    ~AllShardsLock() ABSL_NO_THREAD_SAFETY_ANALYSIS {
      for (size_t i = recorder_->num_shards_; i > 0; --i) {
        recorder_->shards_[i - 1].mu.Unlock();
      }
    }
    AllShardsLock(const AllShardsLock&) = delete;
    AllShardsLock& operator=(const AllShardsLock&) = delete;

   private:
    MetricsRecorderBase* const recorder_;
  };
};

// ----- Implementation -----------------------------------------------------

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::SetTransport(
    std::unique_ptr<TransportInterface> transport) {
  if (transport == nullptr) {
    LOG(ERROR) << "Refusing to replace the transport with none";
    return;
  }
  absl::MutexLock flush(&flush_mu_);
  {
    absl::MutexLock state(&state_mu_);
    transport_.swap(transport);
  }
  // The old transport dies here: between flushes, outside the state lock.
  transport.reset();
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::WithTransport(
    absl::FunctionRef<void(TransportInterface*)> fn) {
  absl::MutexLock state(&state_mu_);
  fn(transport_.get());
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::StartNewSession(
    std::unique_ptr<google::protobuf::Message> invariants, bool flush_first) {
  absl::MutexLock flush(&flush_mu_);
  if (flush_first) Flush(/*final=*/false);
  const absl::Time now = clock_->Now();
  std::string id = session_id_generator_->Generate();
  std::unique_ptr<Session> old;
  {
    // Taking the invariants over and replacing the session in one section:
    // a merge that runs concurrently lands in one session or the other,
    // never in invariants that are already gone.
    absl::MutexLock state(&state_mu_);
    if (invariants == nullptr) invariants = session_->TakeInvariants();
    old = std::move(session_);
    session_ =
        std::make_unique<Session>(std::move(id), now, std::move(invariants));
  }
}

template <typename BatchT, typename DetailsT>
std::unique_ptr<google::protobuf::Message>
MetricsRecorderBase<BatchT, DetailsT>::GetSessionInvariants() {
  absl::MutexLock state(&state_mu_);
  return CopyOf(*session_->invariants());
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::MergeSessionInvariants(
    const google::protobuf::Message& invariants) {
  absl::MutexLock state(&state_mu_);
  PlainMerge(invariants, session_->mutable_invariants(),
             "Session invariants to merge not of expected type");
}

template <typename BatchT, typename DetailsT>
std::unique_ptr<google::protobuf::Message>
MetricsRecorderBase<BatchT, DetailsT>::GetGlobalState() {
  absl::MutexLock state(&state_mu_);
  return CopyOf(*global_state_);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::MergeGlobalState(
    const google::protobuf::Message& state) {
  absl::MutexLock lock(&state_mu_);
  PlainMerge(state, global_state_.get(),
             "Global state to merge not of expected type");
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEvent(int64_t code) {
  AddInstantEvent(code, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEvent(int64_t code,
                                                            Details details) {
  AddInstant(code, absl::nullopt, absl::nullopt,
             MakeDetails(std::move(details)));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEventWithDescriptor(
    int64_t code, int64_t descriptor) {
  AddInstantEventWithDescriptor(code, descriptor, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEventWithDescriptor(
    int64_t code, int64_t descriptor, Details details) {
  AddInstant(code, descriptor, absl::nullopt, MakeDetails(std::move(details)));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEventWithMetric(
    int64_t code, int64_t metric) {
  AddInstantEventWithMetric(code, metric, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstantEventWithMetric(
    int64_t code, int64_t metric, Details details) {
  AddInstant(code, absl::nullopt, metric, MakeDetails(std::move(details)));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::IncrementHistogramMetric(
    int64_t code, int64_t value) {
  IncrementHistogramMetric(code, value, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::IncrementHistogramMetric(
    int64_t code, int64_t value, Details details) {
  MetricKey key(code, 0, MakeDetails(std::move(details)));
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  shard.window->IncrementHistogram(std::move(key), value);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::IncrementSummarizedMetric(
    int64_t code, int64_t value) {
  IncrementSummarizedMetric(code, value, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::IncrementSummarizedMetric(
    int64_t code, int64_t value, Details details) {
  MetricKey key(code, 0, MakeDetails(std::move(details)));
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  shard.window->AddSummarizedValue(std::move(key), value);
}

template <typename BatchT, typename DetailsT>
absl::Status MetricsRecorderBase<BatchT, DetailsT>::MergeSummarizedMetric(
    int64_t code, StatisticsProto statistics) {
  return MergeSummarizedMetric(code, std::move(statistics), absl::nullopt);
}

template <typename BatchT, typename DetailsT>
absl::Status MetricsRecorderBase<BatchT, DetailsT>::MergeSummarizedMetric(
    int64_t code, StatisticsProto statistics, Details details) {
  MetricKey key(code, 0, MakeDetails(std::move(details)));
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  return shard.window->MergeSummarized(std::move(key), std::move(statistics));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::IncrementHighFrequencyEvent(
    int64_t code, int64_t step) {
  const int64_t steady_ns = SteadyNow();
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  if (shard.window->AddToHighFrequencyEvent(code, step, steady_ns)) return;
  shard.window->AddHighFrequencyEvent(MakeEntry(code, step, steady_ns));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<
    BatchT, DetailsT>::IncrementHighFrequencyDescriptorEvent(int64_t code,
                                                             int64_t descriptor,
                                                             Details details,
                                                             int64_t step) {
  DetailsPtr shared = MakeDetails(std::move(details));
  MetricKey key(code, descriptor, shared);
  const int64_t steady_ns = SteadyNow();
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  if (shard.window->AddToHighFrequencyDescriptorEvent(key, step, steady_ns)) {
    return;
  }
  ElapsedEvent entry = MakeEntry(code, step, steady_ns);
  entry.descriptor = descriptor;
  entry.details = std::move(shared);
  shard.window->AddHighFrequencyDescriptorEvent(std::move(key),
                                                std::move(entry));
}

template <typename BatchT, typename DetailsT>
int64_t MetricsRecorderBase<BatchT, DetailsT>::StartDurationEvent(
    int64_t code) {
  FastMutexLock durations(&durations_mu_);
  const int64_t handle = NextDurationHandle();
  AddPendingDuration(code, handle);
  return handle;
}

template <typename BatchT, typename DetailsT>
bool MetricsRecorderBase<BatchT, DetailsT>::EndDurationEvent(int64_t handle) {
  absl::optional<ElapsedEvent> entry = TakePendingDuration(handle);
  if (!entry.has_value()) return false;
  entry->steady_end_ns = SteadyNow();
  const int64_t span_ns = entry->steady_end_ns - entry->steady_start_ns;
  WindowShard& shard = ShardOf(entry->event_code);
  FastMutexLock window(&shard.mu);
  // Codes with buckets count the span in whole microseconds (truncated);
  // every other code gets an elapsed record.
  if (!shard.window->IncrementHistogram(entry->event_code, span_ns / 1000,
                                        nullptr)) {
    AppendElapsed(shard, std::move(*entry));
  }
  return true;
}

template <typename BatchT, typename DetailsT>
bool MetricsRecorderBase<BatchT, DetailsT>::CancelDurationEvent(
    int64_t handle) {
  FastMutexLock durations(&durations_mu_);
  return pending_durations_.erase(handle) > 0;
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddElapsedEvent(
    int64_t code, absl::Duration duration, absl::optional<absl::Duration> extra,
    Details details) {
  ElapsedEvent entry;
  entry.event_code = code;
  entry.count = 1;
  entry.start_time = clock_->Now();
  entry.steady_start_ns = 0;
  entry.steady_end_ns = absl::ToInt64Nanoseconds(duration);  // clamped
  entry.extra_duration = extra;
  entry.details = MakeDetails(std::move(details));
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  AppendElapsed(shard, std::move(entry));
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddDurationEvent(
    int64_t code, absl::Duration duration,
    absl::optional<absl::Duration> extra) {
  AddElapsedEvent(code, duration, extra, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddDurationEvent(
    int64_t code, absl::Duration duration) {
  AddElapsedEvent(code, duration, absl::nullopt, absl::nullopt);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::Shutdown() {
  if (options_.events_remaining_on_shutdown_code.has_value()) {
    int64_t pending = 0;
    {
      AllShardsLock all(this);
      for (size_t i = 0; i < num_shards_; ++i) {
        pending += shards_[i].window->PendingCount();
      }
    }
    if (pending != 0) {
      IncrementHighFrequencyEvent(*options_.events_remaining_on_shutdown_code,
                                  pending);
    }
  }
  if (options_.unfinished_duration_code.has_value()) {
    FastMutexLock durations(&durations_mu_);
    for (const auto& pending : pending_durations_) {
      IncrementHighFrequencyDescriptorEvent(*options_.unfinished_duration_code,
                                            pending.second.event_code,
                                            absl::nullopt, 1);
    }
  }
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::SetExperimentToken(
    absl::string_view token) {
  absl::MutexLock flush(&flush_mu_);
  {
    absl::MutexLock state(&state_mu_);
    if (experiment_token_.has_value() && *experiment_token_ == token) return;
  }
  // What was recorded so far leaves with the old token (or none).
  Flush(/*final=*/false);
  absl::MutexLock state(&state_mu_);
  experiment_token_ = std::string(token);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::ClearExperimentToken() {
  absl::MutexLock flush(&flush_mu_);
  {
    absl::MutexLock state(&state_mu_);
    if (!experiment_token_.has_value()) return;
  }
  Flush(/*final=*/false);
  absl::MutexLock state(&state_mu_);
  experiment_token_.reset();
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::SetKestrinCookie(
    absl::string_view cookie) {
  absl::MutexLock state(&state_mu_);
  kestrin_cookie_ = std::string(cookie);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddTestCode(int64_t test_code) {
  absl::MutexLock state(&state_mu_);
  test_codes_.insert(test_code);
}

template <typename BatchT, typename DetailsT>
bool MetricsRecorderBase<BatchT, DetailsT>::IsQueueEmpty() {
  AllShardsLock all(this);
  for (size_t i = 0; i < num_shards_; ++i) {
    if (!shards_[i].window->IsEmpty()) return false;
  }
  return true;
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::Flush(bool final) {
  std::shared_ptr<BatchT> batch = BuildBatch();
  if (batch == nullptr) return;
  TransportMetadata metadata;
  TransportInterface* transport;
  {
    absl::MutexLock state(&state_mu_);
    metadata.experiment_token = experiment_token_;
    metadata.kestrin_cookie = kestrin_cookie_;
    metadata.test_codes = test_codes_;
    // Replaced only under the flush lock, which this flush holds.
    transport = transport_.get();
  }
  std::string bytes;
  const bool serialized = batch->SerializePartialToString(&bytes);
  KeepLastBatch(std::move(batch));
  if (!serialized) {  // only a batch beyond protobuf's 2 GiB limit
    LOG(ERROR) << "Unable to serialize the record batch";
    return;
  }
  if (final) {
    transport->SendFinal(bytes, std::move(metadata));
  } else {
    transport->Send(bytes, std::move(metadata));
  }
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::UsePlainWindow() {
  AllShardsLock all(this);
  for (size_t i = 0; i < num_shards_; ++i) {
    shards_[i].window->SetEntryLimit(0, absl::nullopt);
  }
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::KeepLastBatch(
    std::shared_ptr<const BatchT> batch) {
  (void)batch;
}

template <typename BatchT, typename DetailsT>
std::shared_ptr<BatchT> MetricsRecorderBase<BatchT, DetailsT>::BuildBatch() {
  std::vector<std::unique_ptr<MetricsQueue>> old = SwapWindow();
  if (old.empty()) return nullptr;
  std::vector<HistogramSnapshot> histograms = SnapshotHistograms(old);
  std::vector<StatisticsSnapshot> statistics = SnapshotStatistics(old);
  std::shared_ptr<BatchT> batch = NewBatch();
  AddRecords(old, histograms, statistics, batch.get());
  old.clear();
  return batch;
}

template <typename BatchT, typename DetailsT>
std::vector<std::unique_ptr<MetricsQueue>>
MetricsRecorderBase<BatchT, DetailsT>::SwapWindow() {
  std::vector<size_t> instant_counts(num_shards_), elapsed_counts(num_shards_);
  bool empty = true;
  for (size_t i = 0; i < num_shards_; ++i) {
    FastMutexLock window(&shards_[i].mu);
    empty = empty && shards_[i].window->IsEmpty();
    instant_counts[i] = shards_[i].window->instant_events().size();
    elapsed_counts[i] = shards_[i].window->elapsed_events().size();
  }
  if (empty) return {};

  // The configuration tables never change and the parts are replaced only
  // here, under the flush lock: the fresh parts are made before any part
  // lock is taken, so recording waits only for the swap. Their lists start
  // with room for what this window held (and a little more), so the next
  // window does not grow them again from nothing under a part lock.
  std::vector<std::unique_ptr<MetricsQueue>> old(num_shards_);
  {
    const MetricsQueue& first = *shards_[0].window;
    for (size_t i = 0; i < num_shards_; ++i) {
      old[i] = std::make_unique<MetricsQueue>(first.bucket_config(),
                                              first.sketch_options());
      old[i]->SetEntryLimit(first.max_per_code(), first.report_code());
      old[i]->ReserveLists(instant_counts[i] + instant_counts[i] / 4,
                           elapsed_counts[i] + elapsed_counts[i] / 4);
    }
  }
  {
    AllShardsLock all(this);
    for (size_t i = 0; i < num_shards_; ++i) old[i].swap(shards_[i].window);
  }

  return old;
}

template <typename BatchT, typename DetailsT>
std::vector<HistogramSnapshot>
MetricsRecorderBase<BatchT, DetailsT>::SnapshotHistograms(
    const std::vector<std::unique_ptr<MetricsQueue>>& old) {
  std::vector<HistogramSnapshot> histograms;
  for (const auto& part : old) {
    for (const auto& entry : part->histograms()) {
      if (entry.second.empty) continue;
      HistogramSnapshot snapshot;
      snapshot.instant.event_code = entry.first.event_code();
      snapshot.instant.time = clock_->Now();
      snapshot.instant.details = entry.first.shared_details();
      snapshot.histogram = entry.second;
      histograms.push_back(std::move(snapshot));
    }
  }
  return histograms;
}

template <typename BatchT, typename DetailsT>
std::vector<StatisticsSnapshot>
MetricsRecorderBase<BatchT, DetailsT>::SnapshotStatistics(
    const std::vector<std::unique_ptr<MetricsQueue>>& old) {
  std::vector<StatisticsSnapshot> statistics;
  for (const auto& part : old) {
    for (const auto& entry : part->statistics()) {
      if (entry.second->num_values() <= 0) continue;
      const absl::Time now = clock_->Now();
      absl::StatusOr<StatisticsProto> proto = entry.second->ToStatisticsProto();
      if (!proto.ok()) {
        LOG(ERROR) << "Summarized metric " << entry.first.event_code()
                   << " left out of the batch: " << proto.status();
        continue;
      }
      StatisticsSnapshot snapshot;
      snapshot.instant.event_code = entry.first.event_code();
      snapshot.instant.time = now;
      snapshot.instant.details = entry.first.shared_details();
      snapshot.statistics = *std::move(proto);
      statistics.push_back(std::move(snapshot));
    }
  }
  return statistics;
}

template <typename BatchT, typename DetailsT>
std::shared_ptr<BatchT> MetricsRecorderBase<BatchT, DetailsT>::NewBatch() {
  auto arena = std::make_shared<google::protobuf::Arena>();
  BatchT* batch = google::protobuf::Arena::CreateMessage<BatchT>(arena.get());
  {
    absl::MutexLock state(&state_mu_);
    // Made on the heap, copied into the arena: it holds only the session.
    *batch = record_manager_->CreateBatch(*session_);
    if (global_state_->ByteSizeLong() > 0) {
      record_manager_->SetGlobalState(*global_state_, batch);
    }
  }
  return std::shared_ptr<BatchT>(std::move(arena), batch);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddRecords(
    const std::vector<std::unique_ptr<MetricsQueue>>& old,
    const std::vector<HistogramSnapshot>& histograms,
    const std::vector<StatisticsSnapshot>& statistics, BatchT* out) {
  RateLimiter limit(this);
  for (const InstantEvent* e : MergedList(old, &MetricsQueue::instant_events)) {
    if (limit.Admit(e->event_code, e->descriptor)) {
      record_manager_->AddInstantRecord(*e, out);
    }
  }
  // Entries counted instead of stored come after the stored first drop of
  // their code and kind, whose report made the report's key.
  for (const auto& part : old) {
    for (const auto& entry : part->counted_entries()) {
      limit.ReportDrops(entry.first, entry.second.counted[0][1]);
    }
  }
  for (const ElapsedEvent* e : MergedList(old, &MetricsQueue::elapsed_events)) {
    if (limit.Admit(e->event_code, e->descriptor)) {
      record_manager_->AddElapsedRecord(*e, out);
    }
  }
  for (const auto& part : old) {
    for (const auto& entry : part->counted_entries()) {
      limit.ReportDrops(entry.first, entry.second.counted[1][1]);
    }
  }
  for (const auto& part : old) {
    for (const auto& entry : part->high_frequency()) {
      const ElapsedEvent& e = entry.second;
      if (limit.Admit(e.event_code, e.descriptor)) {
        record_manager_->AddHighFrequencyRecord(e, out);
      }
    }
  }
  for (const auto& part : old) {
    for (const auto& entry : part->descriptor_high_frequency()) {
      const ElapsedEvent& e = entry.second;
      if (limit.Admit(e.event_code, e.descriptor)) {
        record_manager_->AddHighFrequencyRecord(e, out);
      }
    }
  }
  for (const HistogramSnapshot& s : histograms) {
    if (limit.Admit(s.instant.event_code, absl::nullopt)) {
      record_manager_->AddHistogramRecord(s, out);
    }
  }
  for (const StatisticsSnapshot& s : statistics) {
    if (limit.Admit(s.instant.event_code, absl::nullopt)) {
      record_manager_->AddSummarizedRecord(s, out);
    }
  }
}

template <typename BatchT, typename DetailsT>
int64_t MetricsRecorderBase<BatchT, DetailsT>::NextDurationHandle() {
  return next_duration_handle_++;
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddPendingDuration(int64_t code,
                                                               int64_t handle) {
  pending_durations_[handle] = MakeEntry(code, 1, SteadyNow());
}

template <typename BatchT, typename DetailsT>
absl::optional<ElapsedEvent>
MetricsRecorderBase<BatchT, DetailsT>::TakePendingDuration(int64_t handle) {
  FastMutexLock durations(&durations_mu_);
  auto it = pending_durations_.find(handle);
  if (it == pending_durations_.end()) return absl::nullopt;
  ElapsedEvent entry = std::move(it->second);
  pending_durations_.erase(it);
  return entry;
}

template <typename BatchT, typename DetailsT>
std::unique_ptr<google::protobuf::Message>
MetricsRecorderBase<BatchT, DetailsT>::CopyOf(
    const google::protobuf::Message& message) {
  std::unique_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::PlainMerge(
    const google::protobuf::Message& from, google::protobuf::Message* to,
    absl::string_view wrong_type_error) {
  if (to == nullptr || from.GetDescriptor() != to->GetDescriptor()) {
    LOG(ERROR) << wrong_type_error;
    return;
  }
  to->MergeFrom(from);
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AddInstant(
    int64_t code, absl::optional<int64_t> descriptor,
    absl::optional<int64_t> metric, DetailsPtr details) {
  WindowShard& shard = ShardOf(code);
  FastMutexLock window(&shard.mu);
  // An instant the batch is certain to drop is only counted.
  if (shard.window->TryCountInstant(code, descriptor)) return;
  InstantEvent entry;
  entry.event_code = code;
  entry.time = clock_->Now();
  entry.descriptor = descriptor;
  entry.metric_value = metric;
  entry.details = std::move(details);
  entry.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  shard.window->AddInstantEvent(std::move(entry));
}

template <typename BatchT, typename DetailsT>
ElapsedEvent MetricsRecorderBase<BatchT, DetailsT>::MakeEntry(
    int64_t code, int64_t count, int64_t steady_ns) {
  ElapsedEvent entry;
  entry.event_code = code;
  entry.count = count;
  entry.start_time = clock_->Now();
  entry.steady_start_ns = steady_ns;
  entry.steady_end_ns = steady_ns;
  return entry;
}

template <typename BatchT, typename DetailsT>
int64_t MetricsRecorderBase<BatchT, DetailsT>::SteadyNow() {
  return tsc_ != nullptr ? tsc_->NowNanos() : steady_clock_->SteadyNowNanos();
}

template <typename BatchT, typename DetailsT>
typename MetricsRecorderBase<BatchT, DetailsT>::WindowShard&
MetricsRecorderBase<BatchT, DetailsT>::ShardOf(int64_t code) {
  return shards_[static_cast<uint64_t>(code) % num_shards_];
}

template <typename BatchT, typename DetailsT>
void MetricsRecorderBase<BatchT, DetailsT>::AppendElapsed(WindowShard& shard,
                                                          ElapsedEvent entry) {
  if (shard.window->TryCountElapsed(entry.event_code)) return;
  entry.sequence = next_sequence_.fetch_add(1, std::memory_order_relaxed);
  shard.window->AddElapsedEvent(std::move(entry));
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_METRICS_RECORDER_BASE_H_
