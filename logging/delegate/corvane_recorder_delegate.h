// The process-wide recorder behind the exports of recordbridge
// (include/recordbridge/recordbridge.h holds the exports themselves).
//
// The slot starts empty. initialize_recorder fills it with a recorder on an
// event-log transport; any other export that comes first fills it through
// the fallback (debug transport, then the registry's log source);
// overwrite_recorder replaces it. Recorders that were ever in the slot are
// never shut down or destroyed by the slot: they live until the process
// ends, so a pointer GetRecorder returned stays valid.

#ifndef LOGGING_DELEGATE_CORVANE_RECORDER_DELEGATE_H_
#define LOGGING_DELEGATE_CORVANE_RECORDER_DELEGATE_H_

#include <memory>

#include "absl/status/statusor.h"
#include "include/recordbridge/recordbridge.h"
#include "logging/corvane_recorder.h"

namespace corvane {
namespace logging {
namespace delegate {

// The recorder in the slot. An empty slot is filled by the fallback first;
// null only when no recorder can be created (one ERROR line per attempt).
CorvaneRecorder* GetRecorder();

// How the slot makes recorders (default: CorvaneRecorder::Create). Tests
// swap it to make creation fail or to use their own clocks; null restores
// the default. Returns the previous factory.
using RecorderFactory = absl::StatusOr<std::unique_ptr<CorvaneRecorder>> (*)();
RecorderFactory SetRecorderFactoryForTesting(RecorderFactory factory);

}  // namespace delegate
}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_DELEGATE_CORVANE_RECORDER_DELEGATE_H_
