/*
 * Entries are converted by appending to a batch that the caller owns. CreateBatch starts one from
 * the session, the Add methods append at most one record per call, and SetGlobalState merges the
 * state in. Histogram and summary records are first written as an instant record and then filled
 * in through the batch's last record. Both elapsed kinds go through AppendElapsed, the one step
 * that can refuse an entry.
 */
#include "logging/corvane_record_manager.h"

#include <cstdint>

#include "absl/time/time.h"
#include "base/logging.h"

namespace corvane {
namespace logging {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::Record;
using telemetry::records::SessionInvariants;

CorvaneRecordBatch CorvaneRecordManager::CreateBatch(
    const mr::Session& session) {
  CorvaneRecordBatch batch;
  auto* info = batch.mutable_session_info();
  info->set_session_id(session.id());
  info->set_client_start_time_usec(absl::ToUnixMicros(session.start_time()));
  const google::protobuf::Message* invariants = session.invariants();
  // A mutable accessor marks its field as present even if nothing is written, so empty invariants
  // are ruled out before it is called. Otherwise has_session_invariants() would be true for a
  // message with nothing set.
  if (invariants != nullptr && invariants->ByteSizeLong() > 0) {
    if (invariants->GetDescriptor() == SessionInvariants::descriptor()) {
      batch.mutable_session_invariants()->CopyFrom(*invariants);
    } else {
      // Copying a message of another type would abort inside protobuf.
      LOG(ERROR) << "Current session invariants not of expected type";
    }
  }
  return batch;
}

// The details message is created only when the entry has a descriptor, a metric value or details.
// An entry with none of them leaves has_event_details() false.
void CorvaneRecordManager::AddInstantRecord(const mr::InstantEvent& entry,
                                            CorvaneRecordBatch* batch) {
  Record* record = batch->add_records();
  record->set_event_code(entry.event_code);
  if (entry.descriptor.has_value()) {
    record->mutable_event_details()->set_event_descriptor(*entry.descriptor);
  }
  if (entry.metric_value.has_value()) {
    record->mutable_event_details()->set_metric_value(*entry.metric_value);
  }
  // Merged last, so a field set in the details wins over the two above: descriptor 7 with details
  // holding 9 gives 9. Repeated fields are appended.
  if (entry.details != nullptr) {
    record->mutable_event_details()->MergeFrom(*entry.details);
  }
  record->mutable_client_timing_info()
      ->mutable_instant_timing()
      ->set_client_time_usec(absl::ToUnixMicros(entry.time));
}

Record* CorvaneRecordManager::AppendElapsed(const mr::ElapsedEvent& entry,
                                            CorvaneRecordBatch* batch) {
  // Wrapping difference: a span beyond the int64 range shows as negative and
  // is refused like any other negative span.
  const int64_t span_ns = static_cast<int64_t>(
      static_cast<uint64_t>(entry.steady_end_ns) -
      static_cast<uint64_t>(entry.steady_start_ns));
  // Checked before add_records(), so a refused entry leaves no half-filled record in the batch.
  // Start 0 and end -1 give -1 and are refused; start 5000 and end 6999 give 1999.
  if (span_ns < 0) {
    LOG(ERROR) << "Elapsed record with negative duration";
    return nullptr;
  }
  Record* record = batch->add_records();
  record->set_event_code(entry.event_code);
  if (entry.descriptor.has_value()) {
    record->mutable_event_details()->set_event_descriptor(*entry.descriptor);
  }
  auto* timing = record->mutable_client_timing_info()->mutable_elapsed_timing();
  timing->set_start_client_time_usec(absl::ToUnixMicros(entry.start_time));
  // The end is the wall-clock start plus the steady span, so a wall clock set back during the span
  // cannot put the end before the start. Both ends are floored on their own: start 1000500 ns with
  // span 1999 ns gives 1000 and 1002.
  timing->set_end_client_time_usec(
      absl::ToUnixMicros(entry.start_time + absl::Nanoseconds(span_ns)));
  return record;
}

void CorvaneRecordManager::AddElapsedRecord(const mr::ElapsedEvent& entry,
                                            CorvaneRecordBatch* batch) {
  // The null of a refused entry needs no handling here, as AppendElapsed has already logged it.
  AppendElapsed(entry, batch);
}

void CorvaneRecordManager::AddHistogramRecord(
    const mr::HistogramSnapshot& snapshot, CorvaneRecordBatch* batch) {
  AddInstantRecord(snapshot.instant, batch);
  // AddInstantRecord has just appended exactly one record, so the last one is the snapshot's.
  // Nothing may be appended between the two steps.
  auto* details = batch->mutable_records()->rbegin()->mutable_event_details();
  for (const mr::Histogram::Bucket& bucket : snapshot.histogram.buckets) {
    if (bucket.count <= 0) continue;
    auto* out = details->add_histogram_buckets();
    out->set_range_start(bucket.range_start);
    out->set_range_end(bucket.range_end);
    out->set_count(bucket.count);
  }
}

void CorvaneRecordManager::AddSummarizedRecord(
    const mr::StatisticsSnapshot& snapshot, CorvaneRecordBatch* batch) {
  AddInstantRecord(snapshot.instant, batch);
  auto* statistics = batch->mutable_records()
                         ->rbegin()
                         ->mutable_event_details()
                         ->mutable_statistics();
  // Set even when the values are zero, so a reader finds the fields present.
  statistics->set_num_values(snapshot.statistics.num_values());
  statistics->set_mean(snapshot.statistics.mean());
  statistics->set_scaled_variance(snapshot.statistics.scaled_variance());
  // An absent sketch gives the empty state.
  *statistics->mutable_kll_sketch() = snapshot.statistics.kll_sketch();
}

void CorvaneRecordManager::AddHighFrequencyRecord(
    const mr::ElapsedEvent& entry, CorvaneRecordBatch* batch) {
  Record* record = AppendElapsed(entry, batch);
  if (record == nullptr) return;
  // A negative count wraps modulo 2^64: the lowest int64 becomes 9223372036854775808.
  record->mutable_event_details()->set_high_frequency_count(
      static_cast<uint64_t>(entry.count));
}

void CorvaneRecordManager::SetGlobalState(
    const google::protobuf::Message& global_state, CorvaneRecordBatch* batch) {
  // Merging a message of another type would abort inside protobuf, so it is refused and the batch
  // stays as it was.
  if (global_state.GetDescriptor() != GlobalState::descriptor()) {
    LOG(ERROR) << "Current global state not of expected type";
    return;
  }
  batch->mutable_global_state()->MergeFrom(global_state);
}

}  // namespace logging
}  // namespace corvane
