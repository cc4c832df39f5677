/* crashwarden: the crash reporter of a host process.
 *
 * The host starts (or attaches to) an out-of-process crash handler for its
 * process, then keeps annotations, memory ranges and GPU attributes that
 * every crash report of the process carries, and asks for the state of the
 * stored reports. Reports live under
 *   <local application data>/Mervant/<product>/crashwarden/Crashpad
 * where local application data is $XDG_DATA_HOME, else ~/.local/share (the
 * temporary-files folder when no home is found).
 *
 * Texts are NUL-terminated UTF-8 (`char`) or UTF-16 (`char16_t`); input that
 * is not well formed converts to nothing. Unless a function says otherwise a
 * null text counts as the empty string. Every function may be called from any
 * thread; those that need the handler serialise on one process-wide mutex and
 * log an error, doing nothing, when no register or attach call came first.
 *
 * Exceptions thrown inside the library are logged ("crashwarden: exception
 * in <name>...") and passed on to the caller, so hosts are C++ programs.
 * Log lines go to standard error until redirect_stderr moves them.
 *
 * Build with `pkg-config --cflags --libs crashwarden`. The handler executable
 * crashpad_handler.exe lies beside libcrashwarden.so.
 */
#ifndef CRASHWARDEN_CRASHWARDEN_H_
#define CRASHWARDEN_CRASHWARDEN_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#include <uchar.h>
#endif

#define CRASHWARDEN_EXPORT __attribute__((visibility("default")))

/* ---- Starting or attaching the crash handler ---- */

/* Starts the handler executable `handler_path` for this process, the first
 * call also creating the process-wide handler object with the product,
 * version ("debug" when empty) and product id, the `annotation_count`
 * key/value pairs (a later pair replaces an earlier one of the same key; a
 * pair that does not convert is left out with a warning; "ver" and "prod" are
 * set to the version and the product id) and the files that every report
 * carries. Later calls keep what the first one set and only start again.
 * True when the handler runs and this process is registered with it. */
CRASHWARDEN_EXPORT bool register_crash_handler(
    const char16_t* product, const char16_t* version,
    const char16_t* product_id, const char16_t* handler_path,
    const char16_t** annotation_keys, const char16_t** annotation_values,
    uint32_t annotation_count, const char16_t** attachment_paths,
    uint32_t attachment_count);

/* As register_crash_handler with the product id "Corvane", no annotations and
 * no attachments, starting the crashpad_handler.exe beside this library. */
CRASHWARDEN_EXPORT bool register_crash_handler_with_version(
    const char* product, const char* version);

/* Attaches this process to the running handler behind `pipe_name` (what
 * get_ipc_pipe_name gave in the process that started it). Opens no database
 * and enables no uploads. */
CRASHWARDEN_EXPORT bool attach_existing_crash_handler_with_version(
    const char* pipe_name, const char* product, const char* version);

/* Copies the handler's pipe name into `buffer` of `capacity` bytes (cut to
 * fit, always NUL-terminated); "" without a handler. A null buffer or a
 * capacity of 0: nothing happens. get_ipc_pipename uses capacity 261. */
CRASHWARDEN_EXPORT void get_ipc_pipe_name(char* buffer, uint32_t capacity);
CRASHWARDEN_EXPORT void get_ipc_pipename(char* buffer);

/* Copies the report database's client id (36 characters) like
 * get_ipc_pipe_name; "" when it cannot be read. Never creates the database. */
CRASHWARDEN_EXPORT void get_client_id(char* buffer, uint32_t capacity);

/* ---- What reports carry ---- */

/* Sets a dynamic annotation (key and value cut to 255 bytes; 64 keys at most,
 * further keys are dropped; an empty key is ignored). */
CRASHWARDEN_EXPORT void update_annotation(const char* key, const char* value);

/* Replaces the "exception_info" annotation with the first 16384 bytes of
 * `text`. */
CRASHWARDEN_EXPORT void update_stack_traces(const char* text);

/* Annotates reports with the description and, when an adapter of the machine
 * matches it, that adapter's identity, memory sizes and driver version
 * (gpu_pixflow_desc, gpu_desc, gpu_vendor_id, gpu_device_id, gpu_vram,
 * gpu_sys_ram_dedicated, gpu_sys_ram_shared, gpu_driver_version). */
CRASHWARDEN_EXPORT void set_gpu_description(const char* description);

/* Every annotation (the process's, overlaid with the dynamic ones) as two
 * arrays of `count` strings; key i belongs to value i. The caller frees every
 * string and both arrays with free(). Returns 0 with null arrays when either
 * pointer is null or memory runs out. */
CRASHWARDEN_EXPORT uint32_t get_annotations(char*** keys, char*** values);

/* Includes (or no longer includes) `size` bytes at `base` in every dump; 64
 * ranges at most. Removing frees the first equal range; false when none. */
CRASHWARDEN_EXPORT bool add_memory_range(const char* base, size_t size);
CRASHWARDEN_EXPORT bool remove_memory_range(const char* base, size_t size);

/* ---- Reports ---- */

/* Counts of pending, uploaded and skipped reports; null pointers are skipped.
 * False (counts untouched) without a handler or readable database. */
CRASHWARDEN_EXPORT bool dump_status(int32_t* pending, int32_t* uploaded,
                                    int32_t* skipped);

/* Writes a report of the running process without a crash; returns once the
 * handler has written it. */
CRASHWARDEN_EXPORT void send_simulated_crash_report(void);

/* Crash on purpose: an undefined-instruction trap (never returns), or a
 * breakpoint trap (returns when a debugger lets the process go on). */
CRASHWARDEN_EXPORT void trigger_ud2_crash(void);
CRASHWARDEN_EXPORT void trigger_debugbreak(void);

/* ---- Standard error ---- */

/* Appends this library's log lines to
 * <local application data>/Mervant/<product>/<file_name> (folders 0700, file
 * 0600). A null, absolute or ".."-holding file name: false. The process's own
 * standard error (fd 2) is left alone. */
CRASHWARDEN_EXPORT bool redirect_stderr(const char* product,
                                        const char* file_name);

/* ---- Windows Error Reporting forms ----
 * Kept for hosts written for them; nothing on this platform calls the
 * callbacks. register_wer_module records `library_path` with the connected
 * handler (true when one is connected). */
typedef struct WER_RUNTIME_EXCEPTION_INFORMATION
    WER_RUNTIME_EXCEPTION_INFORMATION;

CRASHWARDEN_EXPORT bool register_wer_module(const char* library_path);

/* Stores FALSE through `ownership_claimed` (nothing is claimed here) and
 * returns S_OK (0); E_FAIL (0x80004005) when a crash was claimed. */
CRASHWARDEN_EXPORT int32_t OutOfProcessExceptionEventCallback(
    void* context, WER_RUNTIME_EXCEPTION_INFORMATION* exception_information,
    int32_t* ownership_claimed, char16_t* event_name,
    uint32_t* event_name_size, uint32_t* signature_count);

/* Both return E_FAIL and touch no argument. */
CRASHWARDEN_EXPORT int32_t OutOfProcessExceptionEventSignatureCallback(
    void* context, WER_RUNTIME_EXCEPTION_INFORMATION* exception_information,
    uint32_t index, char16_t* name, uint32_t* name_size, char16_t* value,
    uint32_t* value_size);
CRASHWARDEN_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(
    void* context, WER_RUNTIME_EXCEPTION_INFORMATION* exception_information,
    int32_t* is_custom_debugger, char16_t* debugger_launch,
    uint32_t* debugger_launch_size, int32_t* is_debugger_autolaunch);

/* The Windows entry-point form: returns TRUE (1) and does nothing. */
CRASHWARDEN_EXPORT int32_t DllMain(void* module, uint32_t reason,
                                   void* reserved);

#ifdef __cplusplus
}  /* extern "C" */
#endif

#endif /* CRASHWARDEN_CRASHWARDEN_H_ */
