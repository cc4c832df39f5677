/*
 * Runs a recorder that flushes from its own thread, and builds upload transports for a log source.
 * The constructor records an event and then starts the thread, which waits until the period ends
 * or stop_ is set. Shutdown stops and joins that thread before one last flush. Two mutexes divide
 * the work: flush_mu_ covers flushing and stop_, while state_mu_ covers the session, the global
 * state and the last batch. The transport functions at the end stand apart and share only the log
 * source check.
 */
#include "logging/corvane_recorder.h"

#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "base/logging.h"
#include "google/protobuf/text_format.h"
#include "logging/corvane_record_manager.h"
#include "metricsrecorder/debug_transport.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/session.h"
#include "util/task/status_builder.h"

namespace corvane {
namespace logging {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::SessionInvariants;

// Before C++17, a static constexpr member needs a definition outside the class once it is bound to
// a reference; from C++17 on these lines are redundant but allowed.
constexpr int64_t CorvaneRecorder::kRecorderInstanceCreated;
constexpr int64_t CorvaneRecorder::kRecorderShutdown;
constexpr absl::Duration CorvaneRecorder::kFlushPeriod;

// Codes 3 to 5 follow the recorder's own 1 and 2. They must stay distinct, or different
// self-reports would be counted as one event.
mr::RecorderOptions CorvaneRecorder::DefaultOptions() {
  mr::RecorderOptions options;
  options.max_records_per_event_code = 30;
  options.rate_limit_exceeded_code = 3;          // RECORDER_RATE_LIMIT_EXCEEDED
  options.unfinished_duration_code = 4;  // RECORDER_UNFINISHED_DURATION_EVENT
  options.events_remaining_on_shutdown_code =
      5;  // RECORDER_EVENTS_REMAINING_ON_SHUTDOWN
  return options;
}

absl::StatusOr<std::unique_ptr<CorvaneRecorder>> CorvaneRecorder::Create() {
  return Create(util::GetRealTimeClock(), bruvo::GetRealTimeSteadyClock(),
                DefaultOptions());
}

absl::StatusOr<std::unique_ptr<CorvaneRecorder>> CorvaneRecorder::Create(
    util::Clock* clock, bruvo::SteadyClock* steady_clock,
    mr::RecorderOptions options) {
  // Only std::system_error, which std::thread throws when it cannot start, becomes a status. Other
  // exceptions, such as std::bad_alloc, pass through to the caller.
  try {
    return std::make_unique<CorvaneRecorder>(clock, steady_clock,
                                             std::move(options));
  } catch (const std::system_error&) {
    return util::StatusBuilder(absl::InternalError("thread constructor failed"),
                               UTIL_LOC)
        .ToStatus();
  }
}

CorvaneRecorder::CorvaneRecorder()
    : CorvaneRecorder(util::GetRealTimeClock(),
                      bruvo::GetRealTimeSteadyClock(), DefaultOptions()) {}

CorvaneRecorder::CorvaneRecorder(util::Clock* clock,
                                 bruvo::SteadyClock* steady_clock,
                                 mr::RecorderOptions options)
    : MetricsRecorderBase(
          std::make_unique<CorvaneRecordManager>(),
          mr::MetricsQueue(mr::BuildHistogramConfig()),
          std::make_unique<mr::DebugTransport<CorvaneRecordBatch>>(), clock,
          steady_clock, std::move(options),
          std::make_unique<mr::BaseSessionIdGenerator>(),
          std::make_unique<SessionInvariants>(),
          std::make_unique<GlobalState>()) {
  // Recorded before the thread exists, so the first periodic flush cannot run ahead of it.
  AddInstantEvent(kRecorderInstanceCreated);
  // Last: a thread that cannot start throws, and every part made so far is
  // freed without any of the destructor's steps.
  flush_thread_ = std::thread([this] { FlushThreadMain(); });
}

// The thread uses this object's members, so it must be joined before they are destroyed.
// Destroying a std::thread that is still joinable would also end the process.
CorvaneRecorder::~CorvaneRecorder() { Shutdown(); }

// Both messages are checked before anything is changed, so a mismatch on either side leaves the
// stored invariants as they were. The static casts further down depend on these checks.
void CorvaneRecorder::MergeSessionInvariants(
    const google::protobuf::Message& invariants) {
  absl::MutexLock state(&state_mu_);
  google::protobuf::Message* stored = session_->mutable_invariants();
  if (stored == nullptr ||
      stored->GetDescriptor() != SessionInvariants::descriptor()) {
    LOG(ERROR) << "Current session invariants not of expected type";
    return;
  }
  if (invariants.GetDescriptor() != SessionInvariants::descriptor()) {
    LOG(ERROR) << "Session invariants to merge not of expected type";
    return;
  }
  auto* to = static_cast<SessionInvariants*>(stored);
  const auto& from = static_cast<const SessionInvariants&>(invariants);
  // The incoming flag list replaces the stored one instead of appending.
  if (to->has_static_flags() && from.has_static_flags()) {
    // Cleared only when both sides have flags. Stored A and B with incoming C give C alone; an
    // incoming message without flags leaves A and B in place.
    to->clear_static_flags();
  }
  // Outside the flags the usual merge rules hold: a field set in the incoming message overwrites a
  // single value, and an unset one changes nothing.
  to->MergeFrom(from);
}

// Works like MergeSessionInvariants: both types are checked first, then one list is replaced and
// the rest is merged.
void CorvaneRecorder::MergeGlobalState(const google::protobuf::Message& state) {
  absl::MutexLock lock(&state_mu_);
  if (global_state_->GetDescriptor() != GlobalState::descriptor()) {
    LOG(ERROR) << "Current global state not of expected type";
    return;
  }
  if (state.GetDescriptor() != GlobalState::descriptor()) {
    LOG(ERROR) << "Global state to merge not of expected type";
    return;
  }
  auto* to = static_cast<GlobalState*>(global_state_.get());
  const auto& from = static_cast<const GlobalState&>(state);
  // The incoming list of live games replaces the stored one.
  if (to->has_live_games_state() && from.has_live_games_state()) {
    // Without this, games from an earlier state would stay in the list after the incoming one no
    // longer names them.
    to->clear_live_games_state();
  }
  to->MergeFrom(from);
}

void CorvaneRecorder::Shutdown() {
  MetricsRecorderBase::Shutdown();
  // Added before the final flush. Later calls, the destructor's included, add the event again but
  // skip ShutdownOnce; a call made while it is running waits for it to finish.
  AddInstantEvent(kRecorderShutdown);
  absl::call_once(shutdown_once_, &CorvaneRecorder::ShutdownOnce, this);
}

std::string CorvaneRecorder::GetLastBatchDebugString() {
  std::shared_ptr<const CorvaneRecordBatch> batch;
  {
    absl::MutexLock state(&state_mu_);
    // Copying the pointer keeps this batch alive even if KeepLastBatch replaces it meanwhile, so
    // the slow text rendering can run without the lock.
    batch = last_batch_;
  }
  std::string text;
  if (batch != nullptr) {
    google::protobuf::TextFormat::PrintToString(*batch, &text);
  }
  return text;
}

void CorvaneRecorder::KeepLastBatch(
    std::shared_ptr<const CorvaneRecordBatch> batch) {
  {
    absl::MutexLock state(&state_mu_);
    // The swap puts the previous batch into the parameter, which outlives this block. A plain
    // assignment could free it under the lock.
    last_batch_.swap(batch);
  }
  // The batch before it is freed here, outside the state lock.
}

// The mutex is held for the whole loop except during the wait, which releases it. Each flush
// therefore runs under it, and ShutdownOnce can only get in between flushes.
void CorvaneRecorder::FlushThreadMain() {
  absl::MutexLock flush(&flush_mu_);
  while (true) {
    // The period runs from the end of one flush to the next deadline.
    const absl::Time deadline = clock_->Now() + kFlushPeriod;
    // True means stop_ was set. The thread then leaves without flushing, since ShutdownOnce does
    // the final flush itself. If a flush takes 5 seconds, the next one starts 65 seconds after it
    // began.
    if (clock_->AwaitWithDeadline(&flush_mu_, absl::Condition(&stop_),
                                  deadline)) {
      return;
    }
    Flush(/*final=*/false);
  }
}

void CorvaneRecorder::ShutdownOnce() {
  {
    // Waits for a running periodic flush, upload included.
    absl::MutexLock flush(&flush_mu_);
    // Changing the flag under the mutex is enough to wake the thread: absl checks waiting
    // conditions again when the mutex is released, so no signal is needed.
    stop_ = true;
  }
  // The mutex must be free here, because the thread has to take it again before it can return from
  // its wait. Joining while holding it would deadlock.
  if (flush_thread_.joinable()) flush_thread_.join();
  absl::MutexLock flush(&flush_mu_);
  // No periodic flush can follow, as the thread has ended.
  Flush(/*final=*/true);
}

}  // namespace logging
}  // namespace corvane

// ----- Event-log transports for a log source.

#include "absl/strings/str_format.h"
#include "eventlog/endpoint.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "eventlog/proto/log_context.pb.h"
#include "eventlog/proto/log_source_enum.pb.h"
#include "metricsrecorder/stratalog_transport.h"

namespace corvane {
namespace logging {

namespace {

namespace ev = ::corvane::eventlog::proto;

// Works on the plain integer, so both callers can refuse a value before casting it to the enum.
bool IsValidLogSource(int32_t log_source) {
  return log_source == ev::CORVANE_RECORDER ||
         log_source == ev::CORVANE_RECORDER_TESTING ||
         log_source == ev::CORVANE_RECORDER_AUTOMATION;
}

// The upload URL is read at each creation.
absl::StatusOr<std::unique_ptr<mr::TransportInterface>> MakeEventLogTransport(
    const ev::LogContext& context) {
  return mr::CreateStratalogTransport(
      context, corvane::eventlog::EventLogEndpointUrl());
}

}  // namespace

absl::StatusOr<std::unique_ptr<mr::TransportInterface>>
CreateTransportWithClientInfo(int32_t log_source,
                              const ev::CorvaneClientInfo& client_info) {
  if (!IsValidLogSource(log_source)) {
    return util::StatusBuilder(
               absl::InvalidArgumentError(absl::StrFormat(
                   "Invalid log source value: %d", int64_t{log_source})),
               UTIL_LOC)
        .ToStatusOr<std::unique_ptr<mr::TransportInterface>>();
  }
  ev::LogContext context;
  context.set_log_source(static_cast<ev::LogSource>(log_source));
  context.mutable_client_info()->set_client_type(ev::ClientInfo::CORVANE);
  *context.mutable_client_info()->mutable_corvane_client_info() = client_info;
  // A failed creation reaches the caller with its own status, whereas CreateTransportForLogSource
  // reduces it to null.
  return MakeEventLogTransport(context);
}

std::unique_ptr<mr::TransportInterface> CreateTransportForLogSource(
    int32_t log_source) {
  if (!IsValidLogSource(log_source)) return nullptr;
  ev::LogContext context;
  context.set_account_name("");
  context.set_log_source(static_cast<ev::LogSource>(log_source));
  context.mutable_client_info()->set_client_type(ev::ClientInfo::CORVANE);
  absl::StatusOr<std::unique_ptr<mr::TransportInterface>> transport =
      MakeEventLogTransport(context);
  // Must come before the dereference, which is not allowed on a StatusOr holding an error. The
  // reason for the failure is dropped here.
  if (!transport.ok()) return nullptr;
  return std::move(*transport);
}

}  // namespace logging
}  // namespace corvane
