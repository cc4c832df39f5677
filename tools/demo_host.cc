// A small host program: one recorder with the debug transport, driven
// through a scripted session that records every kind of event, switches the
// experiment token, starts a new session and shuts down. Every batch prints
// on standard output as the debug transport renders it.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/logging.h"
#include "logging/corvane_recorder.h"
#include "logging/event_codes.pb.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/statistics_aggregator.h"

namespace {

using corvane::logging::CorvaneRecorder;
using telemetry::records::GlobalState;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;

RecordDetails ProcessDetails(const std::string& tag) {
  RecordDetails details;
  details.mutable_emulator_child_process_details()->set_process_tag(tag);
  return details;
}

// One host session: instants, histograms, summaries, high-frequency counts
// and durations.
void RecordSession(CorvaneRecorder& recorder, int round) {
  using namespace corvane::logging;  // event codes
  recorder.AddInstantEvent(EMULATOR_GRAPHICS_FREEZE);
  recorder.AddInstantEventWithDescriptor(EMULATOR_GRAPHICS_UNFREEZE,
                                         250 + round);
  recorder.AddInstantEventWithMetric(EMULATOR_FPS, 60);
  recorder.AddInstantEvent(EMULATOR_CHILD_PROCESS_EXIT,
                           ProcessDetails("renderer"));

  for (int64_t cpu : {3, 12, 12, 47, 99, 100}) {
    recorder.IncrementHistogramMetric(EMULATOR_MAIN_PROCESS_CPU_USAGE, cpu);
  }
  for (int64_t ms : {16, 16, 17, 33, 250}) {
    recorder.IncrementHistogramMetric(EMULATOR_FRAME_TIME, ms);
  }

  for (int64_t rate : {1200, 1800, 5400, 900}) {
    recorder.IncrementSummarizedMetric(EMULATOR_PROCESS_IO_READ, rate,
                                       ProcessDetails("adb"));
  }
  // A summary built elsewhere, merged in whole.
  auto remote = ludra::games::metricsrecorder::StatisticsAggregator::Create({});
  if (remote.ok()) {
    for (int64_t rate : {100, 200, 300}) (*remote)->Add(rate);
    auto summary = (*remote)->ToStatisticsProto();
    if (summary.ok()) {
      absl::Status merged = recorder.MergeSummarizedMetric(
          EMULATOR_PROCESS_IO_WRITE, *std::move(summary));
      if (!merged.ok()) LOG(ERROR) << "merge failed: " << merged;
    }
  }

  for (int i = 0; i < 5; ++i) {
    recorder.IncrementHighFrequencyEvent(EMULATOR_TSC_CORES_OUT_OF_SYNC, 1);
    recorder.IncrementHighFrequencyDescriptorEvent(EMULATOR_INTERRUPTS,
                                                   i % 2, absl::nullopt, 10);
  }

  const int64_t tx = recorder.StartDurationEvent(EMULATOR_NETWORK_TX_RATE);
  const int64_t hang =
      recorder.StartDurationEvent(EMULATOR_GRAPHICS_HANG_RENDERTHREAD);
  const int64_t cancelled = recorder.StartDurationEvent(EMULATOR_FPS);
  absl::SleepFor(absl::Milliseconds(2));
  recorder.EndDurationEvent(tx);    // counted in the histogram of its code
  recorder.EndDurationEvent(hang);  // an elapsed record
  recorder.CancelDurationEvent(cancelled);
  recorder.AddDurationEvent(EMULATOR_GRAPHICS_HANG_SYNCTHREAD,
                            absl::Milliseconds(40));
}

}  // namespace

int main() {
  auto created = CorvaneRecorder::Create();
  if (!created.ok()) {
    LOG(ERROR) << "Unable to create the recorder: " << created.status();
    return 1;
  }
  CorvaneRecorder& recorder = **created;

  SessionInvariants invariants;
  invariants.mutable_os()->set_os_version("10.0.22631");
  invariants.mutable_cpu()->set_num_cores(8);
  invariants.mutable_static_flags()->add_enabled_static_flag_names("demo");
  recorder.MergeSessionInvariants(invariants);
  GlobalState state;
  state.set_emulator_refresh_rate(60);
  recorder.MergeGlobalState(state);
  recorder.SetKestrinCookie("demo-cookie");
  recorder.AddTestCode(4242);

  std::printf("=== session 1\n");
  RecordSession(recorder, 1);
  // The first token flushes: session 1 leaves without a token.
  recorder.SetExperimentToken("demo-token");

  std::printf("\n=== session 2\n");
  RecordSession(recorder, 2);
  // One duration stays open: the shutdown reports it.
  recorder.StartDurationEvent(corvane::logging::EMULATOR_GRAPHICS_FREEZE);
  recorder.StartNewSession(nullptr, /*flush_first=*/true);

  std::printf("\n=== shutdown\n");
  recorder.AddInstantEventWithMetric(corvane::logging::EMULATOR_FPS, 30);
  recorder.Shutdown();
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}
