/*
 * Exposes one process-wide CorvaneRecorder to C callers through exported functions with plain
 * integer, pointer and length arguments. The recorder sits in an atomic slot, filled by
 * initialize_recorder, replaced by overwrite_recorder, or filled on demand by GetRecorder when
 * something records too early. Apart from those two setters and the log source getters, the
 * exports turn their arguments into strings or protos, fetch the recorder through GetRecorder and
 * forward one call. When no recorder can be made they do nothing or return false, 0 or -1.
 * Recorders put in the slot are never freed, so a pointer fetched by one thread outlives a
 * replacement by another.
 */
#include "logging/delegate/corvane_recorder_delegate.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_format.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "base/logging.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "google/protobuf/message_lite.h"
#include "logging/delegate/invariant_builders.h"
#include "logging/delegate/registry_util.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/statistics.pb.h"
#include "metricsrecorder/stratalog_transport.h"
#include "metricsrecorder/transport.h"
#include "util/task/status.h"

namespace corvane {
namespace logging {
namespace delegate {

namespace {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::GlobalState;

// Event codes with which the recorder reports misuse of this API. This one is added as an instant
// event when GetRecorder has to build a fallback.
constexpr int64_t kRecorderAccessBeforeInitialization = 6;
// Counted as a high-frequency event, so repeated initialize_recorder calls add to a count on the
// recorder already in the slot.
constexpr int64_t kRecorderInitializedTwice = 7;

// ----- The slot.
//
// GetRecorder reads the slot with one acquire load; the mutex is taken only
// when the slot is empty, and by initialize_recorder and overwrite_recorder,
// which publish with a release store. Nothing here is destroyed at exit:
// flush threads may still run then.

std::atomic<CorvaneRecorder*> g_slot{nullptr};
// Null selects CorvaneRecorder::Create. The factory is read when a recorder is made, so changing
// it has no effect on one already in the slot.
std::atomic<RecorderFactory> g_factory{nullptr};

// The mutex is not recursive: code that holds it must not call GetRecorder while the slot is
// empty, or the thread locks itself out. Being a function-local static, it is built on first use
// and does not depend on the order of static initialization.
std::mutex& SlotMutex() {
  static std::mutex* const mu = new std::mutex;
  return *mu;
}

// Every recorder the slot ever held, so that none is ever unreachable.
std::vector<CorvaneRecorder*>& KeptRecorders() {
  // The list has no lock of its own; Keep reads and grows it under SlotMutex.
  static auto* const kept = new std::vector<CorvaneRecorder*>;
  return *kept;
}

// Adds a recorder to the kept list once. Overwriting with A, then B, then A again leaves the list
// as A, B. Null, which overwrite_recorder may pass, is not stored.
void Keep(CorvaneRecorder* recorder) {
  if (recorder == nullptr) return;
  std::vector<CorvaneRecorder*>& kept = KeptRecorders();
  for (CorvaneRecorder* r : kept) {
    if (r == recorder) return;
  }
  kept.push_back(recorder);
}

// Caller holds SlotMutex().
CorvaneRecorder* MakeRecorder() {
  // Loaded once into a local, so the null test and the call below see the same pointer even if a
  // test swaps the factory in between.
  RecorderFactory factory = g_factory.load(std::memory_order_acquire);
  absl::StatusOr<std::unique_ptr<CorvaneRecorder>> made =
      factory != nullptr ? factory() : CorvaneRecorder::Create();
  // A failure is logged here and comes back as null; the slot is left as it was, so a later call
  // can try again.
  if (!made.ok()) {
    LOG(ERROR) << "Unable to create the recorder: "
               << util::StatusToString(made.status());
    return nullptr;
  }
  // Ownership leaves the unique_ptr for good: from here the recorder lives until the process ends,
  // which is what lets callers use the raw pointer without a lock or a reference count.
  CorvaneRecorder* recorder = made->release();
  Keep(recorder);
  return recorder;
}

// ----- Arguments.

std::string Text(const char* text) {
  // Building a std::string from a null pointer is undefined, so a null C string becomes the empty
  // string, and the recorder cannot tell the two apart.
  return text != nullptr ? std::string(text) : std::string();
}

// Null with length 0 is the empty message. A negative length, or null with a
// positive one, fails as a parse failure does.
bool ParseMessage(const void* data, int32_t length,
                  google::protobuf::MessageLite* message) {
  // The length is signed because it comes from C; it is checked before any read, so a negative
  // value is never treated as a size.
  if (length < 0 || (data == nullptr && length > 0)) return false;
  // Handled apart so that a null pointer never reaches the parser. Clear also drops fields the
  // message held before, and this path skips the check for required fields that ParseFromArray
  // makes.
  if (length == 0) {
    message->Clear();
    return true;
  }
  return message->ParseFromArray(data, length);
}

// nullopt means the bytes did not parse. Empty input gives a present but empty RecordDetails, so
// callers take their "with details" branch for it.
absl::optional<RecordDetails> ParseDetails(const void* data, int32_t length) {
  RecordDetails details;
  if (!ParseMessage(data, length, &details)) return absl::nullopt;
  return details;
}

// Buffer protocol of the two getters; `buffer_null_text` is the line for a
// null buffer (it shows the required size).
int64_t CopyToBuffer(const google::protobuf::Message* copy, void* buffer,
                     int64_t size, const char* copying_text,
                     const absl::FormatSpec<int64_t>& buffer_null_text) {
  // A null copy counts as zero bytes: nothing is written and the result is 0.
  const size_t bytes = copy != nullptr ? copy->ByteSizeLong() : 0;
  const int64_t required = static_cast<int64_t>(bytes);
  // The first half of the usual two-call pattern: ask with a null buffer, allocate the returned
  // size, then call again. The size argument is ignored here.
  if (buffer == nullptr) {
    LOG(INFO) << absl::StrFormat(buffer_null_text, required);
  } else if (size < required) {
    // Nothing is written, not even a part. With size 10 and a message of 24 bytes the caller's
    // buffer stays untouched and 24 is returned, so a result larger than the size passed in means
    // no copy was made. A negative size lands here too.
    LOG(INFO) << absl::StrFormat(
        "Insufficient buffer size of %d, required buffer of size %d", size,
        required);
  } else {
    LOG(INFO) << copying_text;
    // SerializePartialToArray takes an int, so a message above INT32_MAX bytes is refused before
    // the cast could change the number. The partial form does not insist on required fields being
    // set.
    if (bytes > 0 &&
        (bytes > static_cast<size_t>(INT32_MAX) ||
         !copy->SerializePartialToArray(buffer, static_cast<int>(bytes)))) {
      LOG(ERROR) << "Unable to serialize into the caller's buffer";
    }
  }
  // The required size is returned on each path, including a failed serialization, which shows only
  // in the log.
  return required;
}

// Only the event-log transport takes a token; any other never sees it.
void HandOAuthToken(mr::TransportInterface* transport,
                    const std::string& token) {
  // A pointer dynamic_cast gives null for another transport type and also for a null transport, so
  // both are passed over silently.
  if (auto* stratalog = dynamic_cast<mr::StratalogTransport*>(transport)) {
    stratalog->SetOAuthToken(token);
  }
}

}  // namespace

// Returns the slot's recorder, building a fallback when the slot is empty. The acquire load pairs
// with the release stores, so a thread that sees the pointer also sees the recorder's construction
// and its first transport. The result is null only when the fallback cannot be made, and callers
// must test for it.
CorvaneRecorder* GetRecorder() {
  CorvaneRecorder* recorder = g_slot.load(std::memory_order_acquire);
  if (recorder != nullptr) return recorder;
  std::lock_guard<std::mutex> lock(SlotMutex());
  // Another thread may have filled the slot while this one waited for the mutex, so it is read
  // again; without this two threads could each build a recorder. Relaxed order is enough because
  // the stores to the slot are made under the same mutex.
  recorder = g_slot.load(std::memory_order_relaxed);
  if (recorder != nullptr) return recorder;
  LOG(ERROR)
      << "Accessed recorder before initialization, using registry as fallback";
  recorder = MakeRecorder();
  // The failure is not remembered: the slot stays empty, so the next call takes the mutex, logs
  // and tries again.
  if (recorder == nullptr) return nullptr;
  // Runs before the store below, so other threads cannot find the fallback recorder before this
  // step is done. It runs under SlotMutex and gets the recorder as an argument, as a call to
  // GetRecorder from there would deadlock.
  CreateTransportFromRegistry(recorder);
  g_slot.store(recorder, std::memory_order_release);
  // Leaves a trace in the records themselves that the fallback was used. It goes through the local
  // pointer, once per fallback built.
  recorder->AddInstantEvent(kRecorderAccessBeforeInitialization);
  return recorder;
}

// Returns the previous factory so that a test can put it back afterwards; null restores the
// default.
RecorderFactory SetRecorderFactoryForTesting(RecorderFactory factory) {
  return g_factory.exchange(factory, std::memory_order_acq_rel);
}

}  // namespace delegate
}  // namespace logging
}  // namespace corvane

// ----- The exports.

using corvane::logging::CorvaneRecorder;
using corvane::logging::delegate::GetRecorder;
namespace dl = ::corvane::logging::delegate;

extern "C" {

// -- Lifecycle.

RECORDBRIDGE_EXPORT bool initialize_recorder(int32_t log_source,
                                             const void* client_info,
                                             int32_t client_info_length) {
  // Held for the whole call, so of two racing initializations one fills the slot and the other
  // finds it full. It also keeps GetRecorder from building a fallback midway.
  std::lock_guard<std::mutex> lock(dl::SlotMutex());
  // A fallback made by an earlier GetRecorder call counts as initialized too: if anything was
  // recorded first, this call returns false and its log source and client info are not used.
  if (CorvaneRecorder* existing =
          dl::g_slot.load(std::memory_order_relaxed)) {
    LOG(ERROR) << "Recorder was already initialized";
    existing->IncrementHighFrequencyEvent(dl::kRecorderInitializedTwice, 1);
    return false;
  }
  corvane::eventlog::proto::CorvaneClientInfo info;
  // Checked before a recorder is made. On this and the later failures the slot is still empty, so
  // the caller may call again with better arguments.
  if (!dl::ParseMessage(client_info, client_info_length, &info)) {
    LOG(ERROR) << "Unable to parse serialized CorvaneClientInfo message";
    return false;
  }
  absl::StatusOr<std::unique_ptr<dl::mr::TransportInterface>> transport =
      corvane::logging::CreateTransportWithClientInfo(log_source, info);
  if (!transport.ok()) {
    LOG(ERROR) << "Unable to create transport to initialize recorder: "
               << util::StatusToString(transport.status());
    return false;
  }
  // MakeRecorder is called directly rather than GetRecorder, which would lock the mutex already
  // held here.
  CorvaneRecorder* recorder = dl::MakeRecorder();
  if (recorder == nullptr) return false;
  // The transport is in place before any other thread can see the recorder.
  recorder->SetTransport(std::move(*transport));
  // From this store on, other threads can get the recorder without the mutex, so setup they rely
  // on has to come before it.
  dl::g_slot.store(recorder, std::memory_order_release);
  LOG(INFO) << "Successfully initialized recorder using log source value: "
            << log_source;
  return true;
}

// Replaces the transport of the current recorder. If the slot is empty, GetRecorder first builds a
// fallback with a transport from the registry, which is then replaced here.
RECORDBRIDGE_EXPORT void initialize_stratalog_transport(const void* /*ignored*/,
                                                        int32_t log_source) {
  // The transport is made first, so a log source that yields none returns without touching the
  // recorder or causing a fallback to be built.
  std::unique_ptr<dl::mr::TransportInterface> transport =
      corvane::logging::CreateTransportForLogSource(log_source);
  if (transport == nullptr) {
    LOG(ERROR) << "Unable to initialize StratalogTransport for log source "
                  "value: "
               << log_source;
    return;
  }
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->SetTransport(std::move(transport));
  }
}

// The pointer must be that of a CorvaneRecorder itself, since the cast from void* checks nothing
// and adjusts no base offset. The recorder is kept for the life of the process, so the caller must
// not delete it. The one it replaces is neither shut down nor freed here. Null empties the slot:
// the next GetRecorder builds a fallback, and initialize_recorder can succeed again.
RECORDBRIDGE_EXPORT bool overwrite_recorder(void* recorder) {
  auto* next = static_cast<CorvaneRecorder*>(recorder);
  std::lock_guard<std::mutex> lock(dl::SlotMutex());
  dl::Keep(next);
  dl::g_slot.store(next, std::memory_order_release);
  return true;
}

// Null stands for no replacement invariants; start_new_session_overwrite_invariants is the variant
// that supplies them.
RECORDBRIDGE_EXPORT void start_new_session(void) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->StartNewSession(nullptr, /*flush_first=*/true);
  }
}

// Starts a session in either case: when the bytes do not parse, the session begins as in
// start_new_session and only the result tells the caller that the invariants were dropped. False
// can therefore mean a new session without them, or no recorder at all.
RECORDBRIDGE_EXPORT bool start_new_session_overwrite_invariants(
    const void* invariants, int32_t length) {
  auto parsed = std::make_unique<dl::SessionInvariants>();
  const bool ok = dl::ParseMessage(invariants, length, parsed.get());
  if (!ok) {
    LOG(ERROR) << "Unable to parse serialized SessionInvariants message";
    // Reset to null so that a half-parsed message is not handed to the new session.
    parsed.reset();
  }
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return false;
  recorder->StartNewSession(std::move(parsed), /*flush_first=*/true);
  return ok;
}

// The slot keeps its pointer, so later calls still reach this same recorder and
// initialize_recorder still refuses. On an empty slot this builds a fallback just to shut it down.
RECORDBRIDGE_EXPORT void shutdown_recorder(void) {
  if (CorvaneRecorder* recorder = GetRecorder()) recorder->Shutdown();
}

RECORDBRIDGE_EXPORT int32_t corvane_recorder_log_source(void) {
  return 1518;  // CORVANE_RECORDER
}

// A second exported name for the function above, sharing its code and address. The alias names the
// symbol as the linker sees it, which works because extern "C" leaves it unmangled; renaming the
// target means changing this string too.
RECORDBRIDGE_EXPORT int32_t corvane_emulator_windows_log_source(void)
    __attribute__((alias("corvane_recorder_log_source")));

// -- Session invariants and global state.

RECORDBRIDGE_EXPORT bool merge_session_invariants(const void* invariants,
                                                  int32_t length) {
  // Parsed in full before the recorder is fetched, so malformed bytes change nothing in the
  // recorder and do not trigger the fallback.
  dl::SessionInvariants parsed;
  if (!dl::ParseMessage(invariants, length, &parsed)) {
    LOG(ERROR) << "Unable to parse serialized SessionInvariants message";
    return false;
  }
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return false;
  recorder->MergeSessionInvariants(parsed);
  return true;
}

// Same order as merge_session_invariants: parse, then fetch, then merge, with false for either
// failure.
RECORDBRIDGE_EXPORT bool merge_global_state(const void* state, int32_t length) {
  dl::GlobalState parsed;
  if (!dl::ParseMessage(state, length, &parsed)) {
    LOG(ERROR) << "Unable to parse serialized GlobalState message";
    return false;
  }
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return false;
  recorder->MergeGlobalState(parsed);
  return true;
}

// Returns the size in bytes that the serialized invariants need, and fills the buffer when it is
// large enough. The invariants may grow between the sizing call and the copying call, so the
// second result has to be compared with the buffer size again. 0 means an empty message or no
// recorder.
RECORDBRIDGE_EXPORT int64_t get_session_invariants(void* buffer, int64_t size) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return 0;
  std::unique_ptr<google::protobuf::Message> copy =
      recorder->GetSessionInvariants();
  return dl::CopyToBuffer(copy.get(), buffer, size, "Copying invariant buffer",
                          "Buffer cannot be null, required buffer of size %d");
}

// Follows the same sizing rules as get_session_invariants, applied to the global state.
RECORDBRIDGE_EXPORT int64_t get_global_state(void* buffer, int64_t size) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return 0;
  std::unique_ptr<google::protobuf::Message> copy = recorder->GetGlobalState();
  return dl::CopyToBuffer(
      copy.get(), buffer, size, "Copying global state buffer",
      "Global state buffer has a size of %d, but the buffer itself is null");
}

// The set_..._invariants functions share one shape: null strings become empty, a builder makes a
// SessionInvariants holding that group, and it is merged rather than assigned, so groups can be
// set in separate calls.
RECORDBRIDGE_EXPORT void set_os_invariants(const char* os_version,
                                           const char* os_build) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(
      dl::MakeOsInvariants(dl::Text(os_version), dl::Text(os_build)));
}

RECORDBRIDGE_EXPORT void set_release_invariants(const char* app_version) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(
      dl::MakeReleaseInvariants(dl::Text(app_version)));
}

// The numbers go to the builder as given, with no range check here.
RECORDBRIDGE_EXPORT void set_cpu_invariants(const char* cpu_manufacturer,
                                            const char* cpu_version,
                                            int32_t num_cores,
                                            int32_t num_logical_processors,
                                            int32_t thread_count) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeCpuInvariants(
      dl::Text(cpu_manufacturer), dl::Text(cpu_version), num_cores,
      num_logical_processors, thread_count));
}

RECORDBRIDGE_EXPORT void set_gpu_invariants(const char* gpu_name,
                                            int64_t gpu_adapter_ram_bytes,
                                            const char* gpu_driver_version) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeGpuInvariants(
      dl::Text(gpu_name), gpu_adapter_ram_bytes, dl::Text(gpu_driver_version)));
}

RECORDBRIDGE_EXPORT void set_disk_invariants(const char* interface_type,
                                             int64_t disk_size_bytes) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(
      dl::MakeDiskInvariants(dl::Text(interface_type), disk_size_bytes));
}

RECORDBRIDGE_EXPORT void set_memory_invariants(int64_t memory_size_bytes,
                                               int32_t clock_speed,
                                               const char* part_num) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeMemoryInvariants(
      memory_size_bytes, clock_speed, dl::Text(part_num)));
}

RECORDBRIDGE_EXPORT void set_locale_invariants(const char* country_code,
                                               const char* language_code) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeLocaleInvariants(
      dl::Text(country_code), dl::Text(language_code)));
}

RECORDBRIDGE_EXPORT void set_hypervisor_invariants(const char* hypervisor_type,
                                                   const char* version) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeHypervisorInvariants(
      dl::Text(hypervisor_type), dl::Text(version)));
}

RECORDBRIDGE_EXPORT void set_graphics_invariants(const char* backend_api_type) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(
      dl::MakeGraphicsInvariants(dl::Text(backend_api_type)));
}

RECORDBRIDGE_EXPORT void set_motherboard_invariants(const char* manufacturer,
                                                    const char* product) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->MergeSessionInvariants(dl::MakeMotherboardInvariants(
      dl::Text(manufacturer), dl::Text(product)));
}

// -- Upload metadata.

RECORDBRIDGE_EXPORT void set_kestrin_cookie(const char* cookie) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->SetKestrinCookie(dl::Text(cookie));
}

// The token is raw bytes with a length, not a C string. A negative length, or null with a positive
// one, is logged and leaves the current token in place.
RECORDBRIDGE_EXPORT void set_experiment_token(const void* token,
                                              int32_t length) {
  if (length < 0 || (token == nullptr && length > 0)) {
    LOG(ERROR) << absl::StrFormat("Invalid experiment token length: %d",
                                  int64_t{length});
    return;
  }
  // Copied by length, so zero bytes inside the token survive. Length 0, with or without a pointer,
  // sets an empty token; clear_experiment_token goes through a separate recorder call.
  std::string copy;
  if (length > 0) copy.assign(static_cast<const char*>(token), length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  recorder->SetExperimentToken(copy);
}

RECORDBRIDGE_EXPORT void clear_experiment_token(void) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->ClearExperimentToken();
  }
}

// The token goes to the transport, not the recorder, so it reaches the one installed at the time
// of the call; a transport set later has to be given it again.
RECORDBRIDGE_EXPORT void set_oauth_token(const char* token) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  const std::string copy = dl::Text(token);
  // The callback borrows the local copy by reference, so it must not be kept beyond this call.
  recorder->WithTransport([&copy](dl::mr::TransportInterface* transport) {
    dl::HandOAuthToken(transport, copy);
  });
}

RECORDBRIDGE_EXPORT void add_test_code(int64_t code) {
  if (CorvaneRecorder* recorder = GetRecorder()) recorder->AddTestCode(code);
}

// -- Instant events.

RECORDBRIDGE_EXPORT void add_instant_event(int64_t event_code) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->AddInstantEvent(event_code);
  }
}

RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor(int64_t event_code,
                                                           int64_t descriptor) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->AddInstantEventWithDescriptor(event_code, descriptor);
  }
}

RECORDBRIDGE_EXPORT void add_instant_event_with_metric(int64_t event_code,
                                                       int64_t metric) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->AddInstantEventWithMetric(event_code, metric);
  }
}

// The event matters more than its details: if the bytes do not parse, it is still recorded without
// them, and the caller gets no sign of it. The other functions that take serialized details do the
// same, except merge_summarized_metric, which refuses.
RECORDBRIDGE_EXPORT void add_instant_event_with_serialized_details(
    int64_t event_code, const void* details, int32_t length) {
  absl::optional<dl::RecordDetails> parsed = dl::ParseDetails(details, length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  if (parsed.has_value()) {
    recorder->AddInstantEvent(event_code, std::move(parsed));
  } else {
    recorder->AddInstantEvent(event_code);
  }
}

// When parsing fails the descriptor is still recorded; just the details are left out.
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_serialized_details(
    int64_t event_code, int64_t descriptor, const void* details,
    int32_t length) {
  absl::optional<dl::RecordDetails> parsed = dl::ParseDetails(details, length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  if (parsed.has_value()) {
    recorder->AddInstantEventWithDescriptor(event_code, descriptor,
                                            std::move(parsed));
  } else {
    recorder->AddInstantEventWithDescriptor(event_code, descriptor);
  }
}

RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_serialized_details(
    int64_t event_code, int64_t metric, const void* details, int32_t length) {
  absl::optional<dl::RecordDetails> parsed = dl::ParseDetails(details, length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  if (parsed.has_value()) {
    recorder->AddInstantEventWithMetric(event_code, metric, std::move(parsed));
  } else {
    recorder->AddInstantEventWithMetric(event_code, metric);
  }
}

// The last two arguments of the helper are the optional descriptor and the optional metric, in
// that order. Both are absent here.
RECORDBRIDGE_EXPORT void add_instant_event_with_package_name(
    int64_t event_code, const char* package_name) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code, dl::MakePackageDetailsWithName(dl::Text(package_name)),
      absl::nullopt, absl::nullopt);
}

RECORDBRIDGE_EXPORT void add_instant_event_with_package_details(
    int64_t event_code, const char* package_name, const char* version_string,
    int32_t version_code) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code,
      dl::MakePackageDetailsWithVersion(dl::Text(package_name),
                                        dl::Text(version_string), version_code),
      absl::nullopt, absl::nullopt);
}

// The descriptor fills the first optional and the metric stays absent. Both are integers, so
// swapping them would compile and file the value under the wrong field.
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_package_name(
    int64_t event_code, int64_t descriptor, const char* package_name) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code, dl::MakePackageDetailsWithName(dl::Text(package_name)),
      descriptor, absl::nullopt);
}

RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_package_details(
    int64_t event_code, int64_t descriptor, const char* package_name,
    const char* version_string, int32_t version_code) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code,
      dl::MakePackageDetailsWithVersion(dl::Text(package_name),
                                        dl::Text(version_string), version_code),
      descriptor, absl::nullopt);
}

// The mirror case: the descriptor is absent and the metric goes last.
RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_package_name(
    int64_t event_code, int64_t metric, const char* package_name) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code, dl::MakePackageDetailsWithName(dl::Text(package_name)),
      absl::nullopt, metric);
}

RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_package_details(
    int64_t event_code, int64_t metric, const char* package_name,
    const char* version_string, int32_t version_code) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::AddInstantEventWithPackageDetails(
      recorder, event_code,
      dl::MakePackageDetailsWithVersion(dl::Text(package_name),
                                        dl::Text(version_string), version_code),
      absl::nullopt, metric);
}

// -- High-frequency counters.

RECORDBRIDGE_EXPORT void increment_high_frequency_event(int64_t event_code) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->IncrementHighFrequencyEvent(event_code, 1);
  }
}

// The step is passed on unchecked, zero and negative values included.
RECORDBRIDGE_EXPORT void increment_high_frequency_event_step(int64_t event_code,
                                                             int64_t step) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->IncrementHighFrequencyEvent(event_code, step);
  }
}

RECORDBRIDGE_EXPORT void increment_high_frequency_descriptor_event(
    int64_t event_code, int64_t descriptor) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    // The nullopt is the place for optional details, which this C interface does not offer for
    // descriptor counters.
    recorder->IncrementHighFrequencyDescriptorEvent(event_code, descriptor,
                                                    absl::nullopt, 1);
  }
}

RECORDBRIDGE_EXPORT void increment_high_frequency_descriptor_event_step(
    int64_t event_code, int64_t descriptor, int64_t step) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->IncrementHighFrequencyDescriptorEvent(event_code, descriptor,
                                                    absl::nullopt, step);
  }
}

// -- Histogram metrics.

RECORDBRIDGE_EXPORT void increment_histogram_metric(int64_t event_code,
                                                    int64_t value) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->IncrementHistogramMetric(event_code, value);
  }
}

// An unparseable details message still counts the value, in the histogram without details.
RECORDBRIDGE_EXPORT void increment_histogram_metric_with_serialized_details(
    int64_t event_code, int64_t value, const void* details, int32_t length) {
  absl::optional<dl::RecordDetails> parsed = dl::ParseDetails(details, length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  if (parsed.has_value()) {
    recorder->IncrementHistogramMetric(event_code, value, std::move(parsed));
  } else {
    recorder->IncrementHistogramMetric(event_code, value);
  }
}

RECORDBRIDGE_EXPORT void increment_histogram_metric_with_package_name(
    int64_t event_code, int64_t value, const char* package_name) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  // Here the value comes after the package details, unlike the order of this function's own
  // parameters.
  dl::IncrementHistogramMetricWithPackageDetails(
      recorder, event_code, dl::MakePackageDetailsWithName(dl::Text(package_name)),
      value);
}

RECORDBRIDGE_EXPORT void increment_histogram_metric_with_package_details(
    int64_t event_code, int64_t value, const char* package_name,
    const char* version_string, int32_t version_code) {
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  dl::IncrementHistogramMetricWithPackageDetails(
      recorder, event_code,
      dl::MakePackageDetailsWithVersion(dl::Text(package_name),
                                        dl::Text(version_string), version_code),
      value);
}

// -- Summarized metrics.

RECORDBRIDGE_EXPORT void increment_summarized_metric(int64_t event_code,
                                                     int64_t value) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->IncrementSummarizedMetric(event_code, value);
  }
}

RECORDBRIDGE_EXPORT void increment_summarized_metric_with_serialized_details(
    int64_t event_code, int64_t value, const void* details, int32_t length) {
  absl::optional<dl::RecordDetails> parsed = dl::ParseDetails(details, length);
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return;
  if (parsed.has_value()) {
    recorder->IncrementSummarizedMetric(event_code, value, std::move(parsed));
  } else {
    recorder->IncrementSummarizedMetric(event_code, value);
  }
}

// Merges statistics the caller has already aggregated, rather than one value. The four fields
// tested below must be present, and a missing one rejects the whole call before the recorder's
// metrics are touched. Presence is what counts: num_values explicitly set to 0 passes these tests,
// while an unset one does not.
RECORDBRIDGE_EXPORT bool merge_summarized_metric(int64_t event_code,
                                                 const void* details,
                                                 int32_t length) {
  dl::RecordDetails parsed;
  if (!dl::ParseMessage(details, length, &parsed)) {
    LOG(ERROR) << "Unable to parse serialized RecordDetails message";
    return false;
  }
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return false;
  if (!parsed.has_statistics()) {
    LOG(ERROR) << "RecordDetails for merging missing required statistics field";
    return false;
  }
  // Points into parsed, so it is valid only until clear_statistics below.
  telemetry::records::Statistics* given = parsed.mutable_statistics();
  if (!given->has_num_values()) {
    LOG(ERROR) << "Statistics for merging missing required num_values field";
    return false;
  }
  if (!given->has_mean()) {
    LOG(ERROR) << "Statistics for merging missing required mean field";
    return false;
  }
  if (!given->has_scaled_variance()) {
    LOG(ERROR) << "Statistics for merging missing required scaled_variance "
                  "field";
    return false;
  }
  if (!given->has_kll_sketch()) {
    LOG(ERROR) << "Statistics for merging missing required kll_sketch field";
    return false;
  }
  // The recorder takes its own StatisticsProto type, so the fields are carried over one by one; a
  // field added to the incoming message is not passed on until it is copied here as well.
  dl::mr::StatisticsProto statistics;
  statistics.set_num_values(given->num_values());
  statistics.set_mean(given->mean());
  statistics.set_scaled_variance(given->scaled_variance());
  // The sketch state moves over; it can be large.
  statistics.mutable_kll_sketch()->Swap(given->mutable_kll_sketch());
  // The statistics now travel separately, so they are removed and parsed is left with just the
  // remaining details. This must follow the copies above, which read through given.
  parsed.clear_statistics();
  // The reason for a refused merge is dropped: the caller sees false, the same as for bad input,
  // but nothing is logged here.
  return recorder
      ->MergeSummarizedMetric(event_code, std::move(statistics),
                              std::move(parsed))
      .ok();
}

// -- Durations.

RECORDBRIDGE_EXPORT int64_t start_duration_event(int64_t event_code) {
  // Returns the handle to pass to end_duration_event or cancel_duration_event, or -1 when there is
  // no recorder.
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) return -1;
  return recorder->StartDurationEvent(event_code);
}

// False covers both a missing recorder and a handle the recorder did not accept. Handles belong to
// the recorder that issued them, and the call goes to whichever is in the slot now.
RECORDBRIDGE_EXPORT bool end_duration_event(int64_t handle) {
  CorvaneRecorder* recorder = GetRecorder();
  return recorder != nullptr && recorder->EndDurationEvent(handle);
}

RECORDBRIDGE_EXPORT bool cancel_duration_event(int64_t handle) {
  CorvaneRecorder* recorder = GetRecorder();
  return recorder != nullptr && recorder->CancelDurationEvent(handle);
}

// For a duration the caller has measured itself, in whole milliseconds; no handle is involved.
RECORDBRIDGE_EXPORT void add_duration_event(int64_t event_code,
                                            int64_t duration_ms) {
  if (CorvaneRecorder* recorder = GetRecorder()) {
    recorder->AddDurationEvent(event_code, absl::Milliseconds(duration_ms));
  }
}

// -- Debug output.

RECORDBRIDGE_EXPORT void get_last_batch_debug_string(char* destination,
                                                     int32_t capacity) {
  // Without a recorder the caller still gets a valid empty string, provided there is room for its
  // terminator.
  CorvaneRecorder* recorder = GetRecorder();
  if (recorder == nullptr) {
    if (destination != nullptr && capacity > 0) destination[0] = '\0';
    return;
  }
  // Nothing is written on this path, so a caller that passes a negative capacity must not read the
  // buffer as a string.
  if (capacity < 0 || destination == nullptr) {
    LOG(ERROR) << absl::StrFormat(
        "Invalid debug string destination or capacity: %d", int64_t{capacity});
    return;
  }
  // There is no room even for the terminator. Going on would also make room - 1 wrap around to a
  // huge copy length.
  if (capacity == 0) return;
  const std::string text = recorder->GetLastBatchDebugString();
  const size_t room = static_cast<size_t>(capacity);
  // Strictly less, because the terminator needs a byte: with capacity 8, a text of 7 characters
  // fits and 8 bytes are copied, including the zero from c_str.
  if (text.size() < room) {
    std::memcpy(destination, text.c_str(), text.size() + 1);
  } else {
    // Truncates: with capacity 8 and a text of 8 or more characters, 7 are copied and the zero
    // goes to index 7. The caller is not told that the text was cut.
    std::memcpy(destination, text.data(), room - 1);
    destination[room - 1] = '\0';
  }
}

}  // extern "C"
