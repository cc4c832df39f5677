// The only part of the recorder that knows the record schema: turns window
// entries into records of a batch and writes the batch header.

#ifndef METRICSRECORDER_RECORD_MANAGER_H_
#define METRICSRECORDER_RECORD_MANAGER_H_

#include "google/protobuf/message.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/session.h"
#include "metricsrecorder/statistics.pb.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

// The histogram of one key at the moment of a build. `instant` carries the
// code, the build time and the key's details (no descriptor, no metric).
struct HistogramSnapshot {
  InstantEvent instant;
  Histogram histogram;
};

// The summary of one key at the moment of a build, shaped like
// HistogramSnapshot.
struct StatisticsSnapshot {
  InstantEvent instant;
  StatisticsProto statistics;
};

// BatchT: the batch message; DetailsT: the details message of the records.
// Entries are read only; the batch is changed in place. Runs only inside a
// flush, on batches no other thread can see.
template <typename BatchT, typename DetailsT>
class RecordManager {
 public:
  virtual ~RecordManager() = default;

  // A new batch with the session's information and, when not empty, a copy
  // of its invariants.
  virtual BatchT CreateBatch(const Session& session) = 0;
  virtual void AddInstantRecord(const InstantEvent& entry, BatchT* batch) = 0;
  // No record (and an ERROR line) for an entry whose span is negative.
  virtual void AddElapsedRecord(const ElapsedEvent& entry, BatchT* batch) = 0;
  virtual void AddHistogramRecord(const HistogramSnapshot& snapshot,
                                  BatchT* batch) = 0;
  virtual void AddSummarizedRecord(const StatisticsSnapshot& snapshot,
                                   BatchT* batch) = 0;
  // An elapsed record plus the entry's count.
  virtual void AddHighFrequencyRecord(const ElapsedEvent& entry,
                                      BatchT* batch) = 0;
  // Copies the global state into the batch.
  virtual void SetGlobalState(const google::protobuf::Message& global_state,
                              BatchT* batch) = 0;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_RECORD_MANAGER_H_
