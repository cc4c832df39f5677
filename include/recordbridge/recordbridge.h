/*
 * recordbridge: the exported interface of librecordbridge.so.
 *
 * The library records telemetry events, aggregates them per event code in a
 * window, builds a record batch every 60 seconds (and at a new session, at a
 * change or clearing of the experiment token and at shutdown) and uploads it
 * to the event-log service. Every function may be called from any thread.
 *
 * Arguments:
 *   - Event codes, descriptors, metric and histogram values, steps and
 *     duration handles are signed 64-bit integers, passed on unchanged.
 *   - Texts are NUL-terminated UTF-8 (not checked); NULL means "".
 *   - A serialized message is a pointer and a signed 32-bit length of a
 *     protobuf-encoded message (the record schema, or CorvaneClientInfo).
 *     NULL with length 0 is an empty message. A negative length, or NULL with
 *     a positive length, counts as a message that does not parse.
 *
 * Memory: nothing the library returns needs freeing, and no pointer given to
 * the library is kept after the call returns (every input is copied).
 *
 * Failures never come back as error codes: a function returns false, 0, -1
 * (start_duration_event) or nothing and writes a line on standard error.
 *
 * Initialisation: call initialize_recorder once, first. Any other call that
 * comes first creates the recorder with the debug transport (batches printed
 * on standard output), tries the log source of the registry file
 * (RECORDBRIDGE_REGISTRY_FILE, a .reg file) and records that it came early;
 * a later initialize_recorder then fails.
 */
#ifndef RECORDBRIDGE_RECORDBRIDGE_H_
#define RECORDBRIDGE_RECORDBRIDGE_H_

#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif

#define RECORDBRIDGE_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

/* ----- Recorder lifecycle. */

/* Creates the recorder with an event-log transport for `log_source` (1518,
 * 1649 or 2003) and the host's serialized CorvaneClientInfo. False when a
 * recorder exists already (the second attempt is counted), when the client
 * information does not parse, when the log source is refused or the
 * transport or the recorder cannot be made; the last three leave a later
 * call free to succeed. */
RECORDBRIDGE_EXPORT bool initialize_recorder(int32_t log_source,
                                             const void* client_info,
                                             int32_t client_info_length);
/* Replaces the recorder's transport with an event-log transport for
 * `log_source` (creating the recorder first if needed). A refused log source
 * changes nothing and creates no recorder. The first argument is ignored. */
RECORDBRIDGE_EXPORT void initialize_stratalog_transport(const void* ignored,
                                                        int32_t log_source);
/* Puts `recorder` into the process-wide slot: NULL, or a
 * corvane::logging::CorvaneRecorder made through the C++ interface. The
 * previous recorder keeps running. Always true. */
RECORDBRIDGE_EXPORT bool overwrite_recorder(void* recorder);
/* Flushes, then starts a new session keeping the current invariants. */
RECORDBRIDGE_EXPORT void start_new_session(void);
/* Flushes, then starts a new session with the given SessionInvariants. When
 * they do not parse the session starts with the current ones and the result
 * is false. */
RECORDBRIDGE_EXPORT bool start_new_session_overwrite_invariants(
    const void* invariants, int32_t length);
/* Records the shutdown, then (first call only) stops the flush thread and
 * uploads the final batch while the caller waits. The library stays loaded
 * and usable. */
RECORDBRIDGE_EXPORT void shutdown_recorder(void);
/* Both return 1518 and create no recorder. */
RECORDBRIDGE_EXPORT int32_t corvane_recorder_log_source(void);
RECORDBRIDGE_EXPORT int32_t corvane_emulator_windows_log_source(void);

/* ----- Session invariants and global state. */

/* Merge a serialized SessionInvariants / GlobalState. False, without creating
 * a recorder, when the bytes do not parse. */
RECORDBRIDGE_EXPORT bool merge_session_invariants(const void* invariants,
                                                  int32_t length);
RECORDBRIDGE_EXPORT bool merge_global_state(const void* state, int32_t length);

/* Buffer protocol: both return the serialized size of the current session's
 * invariants (the global state). The bytes are written only when `buffer` is
 * not NULL and `size` is at least that size; otherwise the buffer is not
 * touched. Ask with NULL first, then call again with a buffer of the
 * returned size. */
RECORDBRIDGE_EXPORT int64_t get_session_invariants(void* buffer, int64_t size);
RECORDBRIDGE_EXPORT int64_t get_global_state(void* buffer, int64_t size);

/* Each merges one invariant message built from its arguments. Every
 * argument given is set, also when it is empty or 0. The names of
 * set_disk_invariants ("SATA", "NVME", "1394", ...), set_hypervisor_invariants
 * ("WHPX", "KVARD") and set_graphics_invariants ("API_HOST_ANGLE_D3D", ...)
 * are enumerator names, matched exactly; another name gives 0. */
RECORDBRIDGE_EXPORT void set_os_invariants(const char* os_version,
                                           const char* os_build);
RECORDBRIDGE_EXPORT void set_release_invariants(const char* app_version);
RECORDBRIDGE_EXPORT void set_cpu_invariants(const char* cpu_manufacturer,
                                            const char* cpu_version,
                                            int32_t num_cores,
                                            int32_t num_logical_processors,
                                            int32_t thread_count);
RECORDBRIDGE_EXPORT void set_gpu_invariants(const char* gpu_name,
                                            int64_t gpu_adapter_ram_bytes,
                                            const char* gpu_driver_version);
RECORDBRIDGE_EXPORT void set_disk_invariants(const char* interface_type,
                                             int64_t disk_size_bytes);
RECORDBRIDGE_EXPORT void set_memory_invariants(int64_t memory_size_bytes,
                                               int32_t clock_speed,
                                               const char* part_num);
RECORDBRIDGE_EXPORT void set_locale_invariants(const char* country_code,
                                               const char* language_code);
RECORDBRIDGE_EXPORT void set_hypervisor_invariants(const char* hypervisor_type,
                                                   const char* version);
RECORDBRIDGE_EXPORT void set_graphics_invariants(const char* backend_api_type);
RECORDBRIDGE_EXPORT void set_motherboard_invariants(const char* manufacturer,
                                                    const char* product);

/* ----- Upload metadata. */

RECORDBRIDGE_EXPORT void set_kestrin_cookie(const char* cookie);
/* The token is `length` raw bytes (NULs included); length 0 sets the empty
 * token. A change flushes what was recorded under the old token first. A
 * negative length, or NULL with a positive one, changes nothing. */
RECORDBRIDGE_EXPORT void set_experiment_token(const void* token,
                                              int32_t length);
/* With a token set: flushes under it, then removes it. Else nothing. */
RECORDBRIDGE_EXPORT void clear_experiment_token(void);
/* The bearer token of the event-log transport in place now (empty: none).
 * Ignored while batches go to standard output; not kept for a transport set
 * later. */
RECORDBRIDGE_EXPORT void set_oauth_token(const char* token);
RECORDBRIDGE_EXPORT void add_test_code(int64_t code);

/* ----- Instant events. `details` is a serialized RecordDetails; bytes that
 * do not parse record the event without details. */

RECORDBRIDGE_EXPORT void add_instant_event(int64_t event_code);
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor(int64_t event_code,
                                                           int64_t descriptor);
RECORDBRIDGE_EXPORT void add_instant_event_with_metric(int64_t event_code,
                                                       int64_t metric);
RECORDBRIDGE_EXPORT void add_instant_event_with_serialized_details(
    int64_t event_code, const void* details, int32_t length);
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_serialized_details(
    int64_t event_code, int64_t descriptor, const void* details,
    int32_t length);
RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_serialized_details(
    int64_t event_code, int64_t metric, const void* details, int32_t length);
RECORDBRIDGE_EXPORT void add_instant_event_with_package_name(
    int64_t event_code, const char* package_name);
RECORDBRIDGE_EXPORT void add_instant_event_with_package_details(
    int64_t event_code, const char* package_name, const char* version_string,
    int32_t version_code);
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_package_name(
    int64_t event_code, int64_t descriptor, const char* package_name);
RECORDBRIDGE_EXPORT void add_instant_event_with_descriptor_and_package_details(
    int64_t event_code, int64_t descriptor, const char* package_name,
    const char* version_string, int32_t version_code);
RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_package_name(
    int64_t event_code, int64_t metric, const char* package_name);
RECORDBRIDGE_EXPORT void add_instant_event_with_metric_and_package_details(
    int64_t event_code, int64_t metric, const char* package_name,
    const char* version_string, int32_t version_code);

/* ----- High-frequency counters. */

RECORDBRIDGE_EXPORT void increment_high_frequency_event(int64_t event_code);
RECORDBRIDGE_EXPORT void increment_high_frequency_event_step(int64_t event_code,
                                                             int64_t step);
RECORDBRIDGE_EXPORT void increment_high_frequency_descriptor_event(
    int64_t event_code, int64_t descriptor);
RECORDBRIDGE_EXPORT void increment_high_frequency_descriptor_event_step(
    int64_t event_code, int64_t descriptor, int64_t step);

/* ----- Histogram metrics. */

RECORDBRIDGE_EXPORT void increment_histogram_metric(int64_t event_code,
                                                    int64_t value);
RECORDBRIDGE_EXPORT void increment_histogram_metric_with_serialized_details(
    int64_t event_code, int64_t value, const void* details, int32_t length);
RECORDBRIDGE_EXPORT void increment_histogram_metric_with_package_name(
    int64_t event_code, int64_t value, const char* package_name);
RECORDBRIDGE_EXPORT void increment_histogram_metric_with_package_details(
    int64_t event_code, int64_t value, const char* package_name,
    const char* version_string, int32_t version_code);

/* ----- Summarized metrics. */

RECORDBRIDGE_EXPORT void increment_summarized_metric(int64_t event_code,
                                                     int64_t value);
RECORDBRIDGE_EXPORT void increment_summarized_metric_with_serialized_details(
    int64_t event_code, int64_t value, const void* details, int32_t length);
/* Merges a summary made elsewhere: serialized RecordDetails whose statistics
 * hold num_values, mean, scaled_variance and kll_sketch (an aggregator state
 * of the KLL quantile sketch). The other details key the metric. True when
 * merged. */
RECORDBRIDGE_EXPORT bool merge_summarized_metric(int64_t event_code,
                                                 const void* details,
                                                 int32_t length);

/* ----- Durations. */

/* Handles count from 0 per recorder; -1 when no recorder can be made. */
RECORDBRIDGE_EXPORT int64_t start_duration_event(int64_t event_code);
/* False when no open duration has the handle. */
RECORDBRIDGE_EXPORT bool end_duration_event(int64_t handle);
RECORDBRIDGE_EXPORT bool cancel_duration_event(int64_t handle);
RECORDBRIDGE_EXPORT void add_duration_event(int64_t event_code,
                                            int64_t duration_ms);

/* ----- Debug output. */

/* Copies the text form of the last batch built (empty before the first)
 * into `destination`, at most capacity - 1 bytes and always a terminating
 * NUL; capacity 0 writes nothing. A longer text is cut without notice. A
 * negative capacity or a NULL destination writes nothing. */
RECORDBRIDGE_EXPORT void get_last_batch_debug_string(char* destination,
                                                     int32_t capacity);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* RECORDBRIDGE_RECORDBRIDGE_H_ */
