// The exports of librecordbridge.so, looked up with dlopen/dlsym. Each
// pointer has the type of the public header's declaration (decltype), so the
// types are checked while nothing of the library is linked.

#ifndef TESTS_SUPPORT_RECORDBRIDGE_API_H_
#define TESTS_SUPPORT_RECORDBRIDGE_API_H_

#include <dlfcn.h>

#include <string>

#include "include/recordbridge/recordbridge.h"

// Every export name, once.
#define RECORDBRIDGE_EXPORTS(X) \
  X(initialize_recorder) \
  X(initialize_stratalog_transport) \
  X(overwrite_recorder) \
  X(start_new_session) \
  X(start_new_session_overwrite_invariants) \
  X(shutdown_recorder) \
  X(corvane_recorder_log_source) \
  X(corvane_emulator_windows_log_source) \
  X(merge_session_invariants) \
  X(merge_global_state) \
  X(get_session_invariants) \
  X(get_global_state) \
  X(set_os_invariants) \
  X(set_release_invariants) \
  X(set_cpu_invariants) \
  X(set_gpu_invariants) \
  X(set_disk_invariants) \
  X(set_memory_invariants) \
  X(set_locale_invariants) \
  X(set_hypervisor_invariants) \
  X(set_graphics_invariants) \
  X(set_motherboard_invariants) \
  X(set_kestrin_cookie) \
  X(set_experiment_token) \
  X(clear_experiment_token) \
  X(set_oauth_token) \
  X(add_test_code) \
  X(add_instant_event) \
  X(add_instant_event_with_descriptor) \
  X(add_instant_event_with_metric) \
  X(add_instant_event_with_serialized_details) \
  X(add_instant_event_with_descriptor_and_serialized_details) \
  X(add_instant_event_with_metric_and_serialized_details) \
  X(add_instant_event_with_package_name) \
  X(add_instant_event_with_package_details) \
  X(add_instant_event_with_descriptor_and_package_name) \
  X(add_instant_event_with_descriptor_and_package_details) \
  X(add_instant_event_with_metric_and_package_name) \
  X(add_instant_event_with_metric_and_package_details) \
  X(increment_high_frequency_event) \
  X(increment_high_frequency_event_step) \
  X(increment_high_frequency_descriptor_event) \
  X(increment_high_frequency_descriptor_event_step) \
  X(increment_histogram_metric) \
  X(increment_histogram_metric_with_serialized_details) \
  X(increment_histogram_metric_with_package_name) \
  X(increment_histogram_metric_with_package_details) \
  X(increment_summarized_metric) \
  X(increment_summarized_metric_with_serialized_details) \
  X(merge_summarized_metric) \
  X(start_duration_event) \
  X(end_duration_event) \
  X(cancel_duration_event) \
  X(add_duration_event) \
  X(get_last_batch_debug_string)

namespace recordbridge_api {

// Table of function pointers, one per name in RECORDBRIDGE_EXPORTS and each named after its
// export. The same list drives the lookup in Load, so adding a name there adds both the member and
// its check, provided that the public header declares the function. Use the pointers only after
// Load has returned true.
struct Api {
  // Nothing here calls dlclose, so the library stays loaded unless the owner of this handle closes
  // it.
  void* handle = nullptr;
// For add_test_code this becomes `decltype(&::add_test_code) add_test_code = nullptr;`. The
// leading `::` selects the global function rather than the member of the same name that is being
// declared.
#define RECORDBRIDGE_API_MEMBER(name) decltype(&::name) name = nullptr;
  RECORDBRIDGE_EXPORTS(RECORDBRIDGE_API_MEMBER)
#undef RECORDBRIDGE_API_MEMBER
};

// Loads the library (RTLD_NOW | RTLD_LOCAL) and every export. False, with
// `*error` set, when the library or a name is missing.
inline bool Load(const std::string& path, Api* api, std::string* error) {
  // RTLD_NOW makes an unresolved function fail here rather than at its first call, and RTLD_LOCAL
  // keeps the library's symbols from serving libraries loaded later.
  api->handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (api->handle == nullptr) {
    *error = dlerror();
    return false;
  }
// The `return false` inside the macro leaves Load itself, so the first missing name ends the
// loading. Pointers looked up before it are already set, later ones are not, and the handle stays
// open. `#name` joins with the text before it, giving for example "missing export
// set_gpu_invariants".
#define RECORDBRIDGE_API_LOOKUP(name)                                   \
  api->name = reinterpret_cast<decltype(&::name)>(dlsym(api->handle, #name)); \
  if (api->name == nullptr) {                                           \
    *error = "missing export " #name;                                   \
    return false;                                                       \
  }
  // Expands to one lookup per name in list order, so the error names the first missing export in
  // that order.
  RECORDBRIDGE_EXPORTS(RECORDBRIDGE_API_LOOKUP)
#undef RECORDBRIDGE_API_LOOKUP
  return true;
}

}  // namespace recordbridge_api

#endif  // TESTS_SUPPORT_RECORDBRIDGE_API_H_
