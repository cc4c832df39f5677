// The recorder of this system: the generic recorder for CorvaneRecordBatch
// with a flush thread that sends the window every 60 seconds, the shutdown
// self-report, the text of the last batch, and merges of session invariants
// and global state that replace the flag and live-game lists.

#ifndef LOGGING_CORVANE_RECORDER_H_
#define LOGGING_CORVANE_RECORDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "absl/base/call_once.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "google/protobuf/message.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "util/time/clock.h"
#include "util/time/steady_clock.h"

namespace corvane {
namespace logging {

class CorvaneRecorder final
    : public ludra::games::metricsrecorder::MetricsRecorderBase<
          telemetry::records::CorvaneRecordBatch,
          telemetry::records::RecordDetails> {
 public:
  // Recorded by the constructor and by Shutdown.
  static constexpr int64_t kRecorderInstanceCreated = 1;
  static constexpr int64_t kRecorderShutdown = 2;
  // Measured on the wall clock from the end of one flush to the next.
  static constexpr absl::Duration kFlushPeriod = absl::Seconds(60);

  // 30 records per code, drops counted under 3, open durations at shutdown
  // under 4, pending entries at shutdown under 5.
  static ludra::games::metricsrecorder::RecorderOptions DefaultOptions();

  // A recorder on the process-wide clocks, with the debug transport. Fails
  // with "thread constructor failed" when the flush thread cannot start; the
  // parts made so far are then freed (no self-report, no flush).
  static absl::StatusOr<std::unique_ptr<CorvaneRecorder>> Create();
  // The same on the given clocks and options (used by tests and tools).
  static absl::StatusOr<std::unique_ptr<CorvaneRecorder>> Create(
      util::Clock* clock, bruvo::SteadyClock* steady_clock,
      ludra::games::metricsrecorder::RecorderOptions options);

  // Both throw std::system_error when the flush thread cannot start; Create
  // turns that into a status. The clocks are borrowed and must outlive the
  // recorder.
  CorvaneRecorder();
  CorvaneRecorder(util::Clock* clock, bruvo::SteadyClock* steady_clock,
                  ludra::games::metricsrecorder::RecorderOptions options);

  // Runs the steps of Shutdown first (the final flush only when no Shutdown
  // ran before).
  ~CorvaneRecorder() override;

  void MergeSessionInvariants(
      const google::protobuf::Message& invariants) override;
  void MergeGlobalState(const google::protobuf::Message& state) override;

  // Self-report, RECORDER_SHUTDOWN, and on the first call only: stop and
  // join the flush thread, then the final flush through SendFinal.
  void Shutdown() override;

  // The protobuf text form of the last batch built; empty before the first.
  std::string GetLastBatchDebugString();

 protected:
  // Keeps the batch; its text is rendered only when asked for.
  void KeepLastBatch(
      std::shared_ptr<const telemetry::records::CorvaneRecordBatch> batch)
      override;

 private:
  void FlushThreadMain();
  void ShutdownOnce();

  std::shared_ptr<const telemetry::records::CorvaneRecordBatch> last_batch_
      ABSL_GUARDED_BY(state_mu_);
  absl::once_flag shutdown_once_;
  std::thread flush_thread_;
  bool stop_ ABSL_GUARDED_BY(flush_mu_) = false;
};

}  // namespace logging
}  // namespace corvane

// ----- Event-log transports for a log source (1518, 1649 or 2003), built on
// the upload URL that EventLogEndpointUrl() gives at each call.

namespace corvane {
namespace eventlog {
namespace proto {
class CorvaneClientInfo;
}  // namespace proto
}  // namespace eventlog

namespace logging {

// The client form of the log context (client type CORVANE with the host's
// client information, no account name). Another log source: INVALID_ARGUMENT
// "Invalid log source value: <n>". A transport that cannot be made: its
// status, unchanged.
absl::StatusOr<std::unique_ptr<ludra::games::metricsrecorder::TransportInterface>>
CreateTransportWithClientInfo(
    int32_t log_source,
    const corvane::eventlog::proto::CorvaneClientInfo& client_info);

// The plain form of the log context (empty account name, client type CORVANE
// alone). Null, without a log line, for another log source or a transport
// that cannot be made.
std::unique_ptr<ludra::games::metricsrecorder::TransportInterface>
CreateTransportForLogSource(int32_t log_source);

}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_CORVANE_RECORDER_H_
