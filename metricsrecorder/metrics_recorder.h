// The abstract recorder: every recording operation that the library's
// exports reach. DetailsT is the record details message.
//
// Recording operations never fail towards the caller: unusable values are
// ignored. Only the summarized-metric merge returns a status, and the
// duration end and cancel operations return whether the handle was pending.
// Every operation may be called from any thread, also after Shutdown.

#ifndef METRICSRECORDER_METRICS_RECORDER_H_
#define METRICSRECORDER_METRICS_RECORDER_H_

#include <cstdint>
#include <memory>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "google/protobuf/message.h"
#include "metricsrecorder/statistics.pb.h"
#include "metricsrecorder/transport.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

template <typename DetailsT>
class MetricsRecorder {
 public:
  using Details = absl::optional<DetailsT>;

  virtual ~MetricsRecorder() = default;

  // Replaces the transport between flushes; the old one is destroyed.
  virtual void SetTransport(std::unique_ptr<TransportInterface> transport) = 0;
  // Starts a new session (new id and start time). Null invariants: the
  // current ones carry over. flush_first: the window leaves first, with the
  // old session.
  virtual void StartNewSession(
      std::unique_ptr<google::protobuf::Message> invariants,
      bool flush_first) = 0;
  virtual std::unique_ptr<google::protobuf::Message> GetSessionInvariants() = 0;
  virtual void MergeSessionInvariants(
      const google::protobuf::Message& invariants) = 0;
  virtual std::unique_ptr<google::protobuf::Message> GetGlobalState() = 0;
  virtual void MergeGlobalState(const google::protobuf::Message& state) = 0;

  virtual void AddInstantEvent(int64_t code) = 0;
  virtual void AddInstantEvent(int64_t code, Details details) = 0;
  virtual void AddInstantEventWithDescriptor(int64_t code,
                                             int64_t descriptor) = 0;
  virtual void AddInstantEventWithDescriptor(int64_t code, int64_t descriptor,
                                             Details details) = 0;
  virtual void AddInstantEventWithMetric(int64_t code, int64_t metric) = 0;
  virtual void AddInstantEventWithMetric(int64_t code, int64_t metric,
                                         Details details) = 0;
  virtual void IncrementHistogramMetric(int64_t code, int64_t value) = 0;
  virtual void IncrementHistogramMetric(int64_t code, int64_t value,
                                        Details details) = 0;
  virtual void IncrementSummarizedMetric(int64_t code, int64_t value) = 0;
  virtual void IncrementSummarizedMetric(int64_t code, int64_t value,
                                         Details details) = 0;
  virtual absl::Status MergeSummarizedMetric(int64_t code,
                                             StatisticsProto statistics) = 0;
  virtual absl::Status MergeSummarizedMetric(int64_t code,
                                             StatisticsProto statistics,
                                             Details details) = 0;
  virtual void IncrementHighFrequencyEvent(int64_t code, int64_t step) = 0;
  virtual void IncrementHighFrequencyDescriptorEvent(int64_t code,
                                                     int64_t descriptor,
                                                     Details details,
                                                     int64_t step) = 0;
  // Handles are 0, 1, 2, ... per recorder and never reused.
  virtual int64_t StartDurationEvent(int64_t code) = 0;
  // True when the handle was pending.
  virtual bool EndDurationEvent(int64_t handle) = 0;
  virtual bool CancelDurationEvent(int64_t handle) = 0;
  // `extra` is kept on the window entry and never reaches a record.
  virtual void AddElapsedEvent(int64_t code, absl::Duration duration,
                               absl::optional<absl::Duration> extra,
                               Details details) = 0;
  virtual void AddDurationEvent(int64_t code, absl::Duration duration,
                                absl::optional<absl::Duration> extra) = 0;
  virtual void AddDurationEvent(int64_t code, absl::Duration duration) = 0;
  virtual void Shutdown() = 0;
  // Raw bytes (they may hold NUL); copied.
  virtual void SetExperimentToken(absl::string_view token) = 0;
  virtual void SetKestrinCookie(absl::string_view cookie) = 0;
  virtual void AddTestCode(int64_t test_code) = 0;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_METRICS_RECORDER_H_
