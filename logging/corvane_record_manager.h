// Turns recorder window entries into CorvaneRecordBatch records.

#ifndef LOGGING_CORVANE_RECORD_MANAGER_H_
#define LOGGING_CORVANE_RECORD_MANAGER_H_

#include "google/protobuf/message.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/record_manager.h"
#include "metricsrecorder/session.h"

namespace corvane {
namespace logging {

// Times become Unix microseconds, rounded down. Holds no data.
class CorvaneRecordManager
    : public ludra::games::metricsrecorder::RecordManager<
          telemetry::records::CorvaneRecordBatch,
          telemetry::records::RecordDetails> {
 public:
  using Batch = telemetry::records::CorvaneRecordBatch;

  // The new batch has no records and no global state. Invariants that are null, empty or of
  // another type are left out.
  Batch CreateBatch(
      const ludra::games::metricsrecorder::Session& session) override;
  // Appends exactly one record, which the histogram and summary methods rely on.
  void AddInstantRecord(
      const ludra::games::metricsrecorder::InstantEvent& entry,
      Batch* batch) override;
  // Appends nothing for a negative span. The entry's details, metric value and count are not
  // carried over.
  void AddElapsedRecord(
      const ludra::games::metricsrecorder::ElapsedEvent& entry,
      Batch* batch) override;
  // Buckets with a count of zero or less are dropped; the rest keep their order.
  void AddHistogramRecord(
      const ludra::games::metricsrecorder::HistogramSnapshot& snapshot,
      Batch* batch) override;
  // The statistics join whatever details the instant part brought.
  void AddSummarizedRecord(
      const ludra::games::metricsrecorder::StatisticsSnapshot& snapshot,
      Batch* batch) override;
  // Like AddElapsedRecord, plus the count as an unsigned number.
  void AddHighFrequencyRecord(
      const ludra::games::metricsrecorder::ElapsedEvent& entry,
      Batch* batch) override;
  // Merges into the state already in the batch; another message type is logged and ignored.
  void SetGlobalState(const google::protobuf::Message& global_state,
                      Batch* batch) override;

 private:
  // The record appended, or null for a negative span.
  telemetry::records::Record* AppendElapsed(
      const ludra::games::metricsrecorder::ElapsedEvent& entry, Batch* batch);
};

}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_CORVANE_RECORD_MANAGER_H_
