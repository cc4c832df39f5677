/*
 * Exposes one process-wide crash handler through plain C exports and keeps its creation, use and
 * destruction behind a single mutex. An export that works on the handler runs inside Guarded,
 * takes the lock and goes to g_handler. The register and attach exports fill that slot through
 * InitCrashHandler; the others log an error when they find it empty. redirect_stderr needs neither
 * handler nor lock and moves the log sink to a file in the product's folder. A function registered
 * at load deletes the handler at exit.
 */
#include "crash_report/process_setup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <exception>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/strings/str_format.h"
#include "crash_report/crash_handler_impl.h"
#include "crash_report/graphics_driver_info.h"
#include "crashwarden/crashwarden.h"
#include "port/crashpad/base/file_io.h"
#include "port/crashpad/logging.h"
#include "port/crashpad/wer.h"
#include "port/shell/shell.h"
#include "port/utf16/utf16.h"

namespace crash_reporter {
namespace {

// Guards the slot and everything reached through the handler. Constant-
// initialised and trivially destructible: it works before any constructor
// and after every destructor of this library has run.
static_assert(std::is_trivially_destructible<std::mutex>::value,
              "the global mutex must never be destroyed");
std::mutex g_mutex;
// This raw pointer owns the handler: InitCrashHandler stores a released unique_ptr here and
// DestroyCrashHandler deletes it. A pointer has no destructor, so static destruction leaves the
// object alone.
CrashHandler* g_handler = nullptr;

using Lock = std::lock_guard<std::mutex>;

// Runs an export's body; an exception is logged with the export's name and
// passed on unchanged.
template <typename Body>
auto Guarded(const char* name, Body&& body) -> decltype(body()) {
  try {
    // The body holds its Lock as a local, so unwinding has already released g_mutex when a catch
    // block below runs. Returning the call also works for bodies that return void.
    return body();
  } catch (const std::exception& e) {
    logging::WriteRaw(
        absl::StrFormat("crashwarden: exception in %s: %s\n", name, e.what()));
    // A bare throw passes on the current exception object, so the caller still sees its real type;
    // throwing e would slice it down to std::exception.
    throw;
  } catch (...) {
    logging::WriteRaw(absl::StrFormat("crashwarden: exception in %s\n", name));
    throw;
  }
}

// A null C string counts as empty text; building a std::string straight from null is undefined.
std::string OrEmpty(const char* text) { return text ? text : std::string(); }

std::u16string OrEmpty(const char16_t* text) {
  return text ? std::u16string(text) : std::u16string();
}

// Text that is not well formed becomes "" here, while WideForLog turns it into "[failed]".
// InitCrashHandler uses this one, so the placeholder can't end up as a version or product id.
std::string WideOrEmpty(const std::u16string& text) {
  return WideToUtf8(text).value_or(std::string());
}

// An absolute name, or one with a ".." component, would leave the folder.
bool LeavesFolder(std::string_view name) {
  if (!name.empty() && name[0] == '/') return true;
  size_t start = 0;
  // Compares whole components: "a/../b" gives "a" and then "..", so it is refused, while "a..b/c"
  // gives "a..b" and "c" and passes. The bound is <= so that an empty component after a trailing
  // slash is still in range; beyond it substr would throw.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string StatusText(const absl::Status& status) {
  return absl::StatusCodeToString(status.code()) + ": " +
         std::string(status.message());
}

// The pipe name or client id copy of get_ipc_pipe_name and get_client_id.
template <typename Get>
void CopyOut(char* buffer, uint32_t capacity, Get get, const char* info) {
  // Returns before the lock and the log line, so a null buffer or a zero capacity leaves no trace.
  if (buffer == nullptr || capacity == 0) return;
  // Ends the buffer first: if get throws or has nothing to copy, the host still finds an empty
  // string.
  buffer[0] = '\0';
  // get runs with the lock held, so it may read g_handler but must not call an export that locks
  // again, since std::mutex is not recursive. The log line prints the buffer, thus the text after
  // any cut.
  Lock lock(g_mutex);
  get(buffer);
  LOG(INFO) << info << buffer;
}

struct ExitRegistration {
  // Runs while the library's statics are set up, so the host needs no shutdown call. If the slot
  // is already empty at exit, DestroyCrashHandler deletes null, which does nothing.
  ExitRegistration() { atexit(&DestroyCrashHandler); }
};
ExitRegistration g_exit_registration;

}  // namespace

std::optional<std::u16string> Utf8ToWide(std::string_view text) {
  std::u16string out;
  if (!port::utf16::Utf8ToUtf16(text, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> WideToUtf8(std::u16string_view text) {
  std::string out;
  if (!port::utf16::Utf16ToUtf8(text, &out)) return std::nullopt;
  return out;
}

std::optional<std::string> PathToUtf8(const base::FilePath& path) {
  // The conversion serves only as a check: its result is dropped and the path's own bytes are
  // returned.
  if (!Utf8ToWide(path.value())) return std::nullopt;
  return path.value();
}

std::string PathForLog(const base::FilePath& path) {
  return PathToUtf8(path).value_or("[failed]");
}

std::string WideForLog(std::u16string_view path) {
  return WideToUtf8(path).value_or("[failed]");
}

void CopyString(char* destination, size_t capacity, std::string_view text) {
  // The needed size includes the NUL: a 36-character id into capacity 5 logs expected=37 got=5 and
  // then copies 4 bytes.
  if (capacity < text.size() + 1) {
    LOG(ERROR) << "Truncating string: bufsize expected=" << text.size() + 1
               << " got=" << capacity;
  }
  // Without this return, capacity - 1 would wrap around to the largest size_t and the NUL would
  // land outside the buffer.
  if (capacity == 0) return;
  size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
  memcpy(destination, text.data(), n);
  destination[n] = '\0';
}

bool CreateDirectoryW(const std::u16string& path) {
  int result = SHCreateDirectoryExW(nullptr, path.c_str(), nullptr);
  // Counting "already there" as success makes the call repeatable. A plain file at the path passes
  // too, so true does not prove that anything can be created below it.
  if (result == ERROR_SUCCESS || result == ERROR_FILE_EXISTS ||
      result == ERROR_ALREADY_EXISTS) {
    return true;
  }
  LOG(ERROR) << "Error creating directory " << WideForLog(path) << ": "
             << result;
  return false;
}

std::u16string LocalAppDataPath(const std::u16string& product) {
  std::string narrow = WideForLog(product);
  if (LeavesFolder(narrow)) {
    LOG(ERROR) << "LocalAppDataPath: refusing product " << narrow
               << ": an absolute path or a \"..\" component";
    return std::u16string();
  }
  std::u16string base;
  PWSTR known = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known);
  if (hr == S_OK && known != nullptr) {
    base = known;
  } else {
    LOG(ERROR) << "LocalAppDataPath: can't get %LocalAppData% " << hr
               << ", falling back to temp dir";
    // The buffer holds MAX_PATH characters and the NUL. GetTempPathW returns 0 on failure and the
    // needed size when the buffer is too short, so only 1 to MAX_PATH means that temp holds a
    // path; otherwise base stays empty.
    char16_t temp[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) base.assign(temp, n);
  }
  // The string from SHGetKnownFolderPath belongs to the caller, and base has its own copy by now.
  // Standing after both branches, this also covers the failure path.
  CoTaskMemFree(known);
  // Without a base the path would start at the root of the file system.
  if (base.empty()) {
    LOG(ERROR) << "LocalAppDataPath: no folder for local application data";
    return std::u16string();
  }
  // An empty product yields the Mervant folder itself with a trailing slash. InitCrashHandler
  // avoids that by passing "Unknown"; redirect_stderr does not.
  std::u16string path = base + u"/Mervant/" + product;
  return CreateDirectoryW(path) ? path : std::u16string();
}

CrashHandler* InitCrashHandler(const std::u16string& product,
                               const std::u16string& version,
                               const std::u16string& product_id,
                               const AnnotationMap& annotations,
                               std::vector<std::u16string> attachments) {
  // This test and the store further down are one step only because the caller holds g_mutex;
  // otherwise two threads could both find the slot empty and one handler would be lost. Returning
  // here also means that a later call's product gets no folder.
  if (g_handler != nullptr) return g_handler;
  logging::LoggingSettings settings;
  settings.logging_dest = logging::LOG_TO_STDERR;
  logging::InitLogging(settings);
  std::u16string directory =
      LocalAppDataPath(product.empty() ? u"Unknown" : product);
  // If a folder can't be made, directory stays or becomes empty and the handler is created all the
  // same, so callers still get an object to call.
  if (!directory.empty()) {
    directory += u"/crashwarden";
    if (!CreateDirectoryW(directory)) directory.clear();
  }
  g_handler = CreateCrashHandler(directory, WideOrEmpty(version),
                                 WideOrEmpty(product_id), annotations,
                                 std::move(attachments))
                  .release();
  LOG(INFO) << "InitCrashHandler Created instance";
  return g_handler;
}

void DestroyCrashHandler() {
  Lock lock(g_mutex);
  CrashHandler* handler = g_handler;
  // Empties the slot before deleting, so g_handler never points to a half-destroyed object. The
  // destructor runs with g_mutex held and must not call an export that takes it.
  g_handler = nullptr;
  delete handler;
}

void SetCrashHandlerForTesting(std::unique_ptr<CrashHandler> handler) {
  Lock lock(g_mutex);
  // Deleting null does nothing, so a first install and a repeated reset need no check. The slot
  // then owns the new handler.
  delete g_handler;
  g_handler = handler.release();
}

void ResetCrashHandlerForTesting() { SetCrashHandlerForTesting(nullptr); }

CrashHandler* GetCrashHandlerForTesting() {
  Lock lock(g_mutex);
  return g_handler;
}

}  // namespace crash_reporter

using crash_reporter::g_handler;
using crash_reporter::g_mutex;
using crash_reporter::Guarded;
using crash_reporter::Lock;
using crash_reporter::OrEmpty;
using crash_reporter::WideOrEmpty;

extern "C" {

int32_t DllMain(void*, uint32_t, void*) { return 1; }

int32_t OutOfProcessExceptionEventCallback(
    void* context, WER_RUNTIME_EXCEPTION_INFORMATION* exception_information,
    int32_t* ownership_claimed, char16_t*, uint32_t*, uint32_t*) {
  bool claimed =
      crashpad::wer::ExceptionEvent({}, context, exception_information);
  if (ownership_claimed != nullptr) *ownership_claimed = claimed ? 1 : 0;
  // A claimed exception sets the flag to 1 and returns E_FAIL, an unclaimed one gives 0 and S_OK.
  // The three unnamed pointers are not touched.
  return claimed ? E_FAIL : S_OK;
}

// Reads none of its arguments, which is what lets the debugger-launch export below be an alias
// with another parameter list. A parameter used here would hold something else when the function
// is entered by that name.
int32_t OutOfProcessExceptionEventSignatureCallback(
    void*, WER_RUNTIME_EXCEPTION_INFORMATION*, uint32_t, char16_t*, uint32_t*,
    char16_t*, uint32_t*) {
  return E_FAIL;
}

// One entry point under the second name, whose form differs.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattribute-alias"
CRASHWARDEN_EXPORT int32_t OutOfProcessExceptionEventDebuggerLaunchCallback(
    void*, WER_RUNTIME_EXCEPTION_INFORMATION*, int32_t*, char16_t*, uint32_t*,
    int32_t*) __attribute__((alias("OutOfProcessExceptionEventSignatureCallback")));
#pragma GCC diagnostic pop

// Copies and converts its input before taking the lock; a bad annotation or attachment costs a
// warning, not the registration. The result comes from starting the handler process, and the
// handler object stays in the slot even when that is false.
bool register_crash_handler(const char16_t* product, const char16_t* version,
                            const char16_t* product_id,
                            const char16_t* handler_path,
                            const char16_t** annotation_keys,
                            const char16_t** annotation_values,
                            uint32_t annotation_count,
                            const char16_t** attachment_paths,
                            uint32_t attachment_count) {
  return Guarded("register_crash_handler", [&] {
    using crash_reporter::WideForLog;
    using crash_reporter::WideToUtf8;
    std::u16string product_text = OrEmpty(product);
    std::u16string version_text = OrEmpty(version);
    std::u16string product_id_text = OrEmpty(product_id);
    std::u16string handler_text = OrEmpty(handler_path);

    crash_reporter::AnnotationMap annotations;
    // A count without its arrays is set to 0, so the loop never indexes a null pointer.
    if (annotation_count > 0 &&
        (annotation_keys == nullptr || annotation_values == nullptr)) {
      LOG(WARNING) << "register_crash_handler: " << annotation_count
                   << " annotations without key or value array; none taken";
      annotation_count = 0;
    }
    for (uint32_t i = 0; i < annotation_count; ++i) {
      std::optional<std::string> key;
      // A null key and an ill-formed one both leave key without a value, and the pair is dropped
      // as a whole. The index still moves on, so later keys keep their own values.
      if (annotation_keys[i] != nullptr) key = WideToUtf8(annotation_keys[i]);
      if (!key) {
        LOG(WARNING) << "Invalid key string.";
        continue;
      }
      std::optional<std::string> value;
      if (annotation_values[i] != nullptr) {
        value = WideToUtf8(annotation_values[i]);
      }
      if (!value) {
        LOG(WARNING) << "Invalid value string.";
        continue;
      }
      // A repeated key overwrites the earlier one: k=1 followed by k=2 ends as k=2.
      annotations[*key] = *value;
    }

    std::vector<std::u16string> attachments;
    if (attachment_count > 0 && attachment_paths == nullptr) {
      LOG(WARNING) << "register_crash_handler: " << attachment_count
                   << " attachments without an array; none taken";
      attachment_count = 0;
    }
    for (uint32_t i = 0; i < attachment_count; ++i) {
      if (attachment_paths[i] == nullptr || !WideToUtf8(attachment_paths[i])) {
        LOG(WARNING) << "register_crash_handler: attachment " << i
                     << " is null or not well formed; left out";
        continue;
      }
      attachments.emplace_back(attachment_paths[i]);
    }

    LOG(INFO) << "register_crash_handler Starting handler for "
              << "product=" << WideOrEmpty(product_text)
              << " version=" << WideOrEmpty(version_text)
              << " product_id=" << WideOrEmpty(product_id_text)
              << " handler_path=" << WideForLog(handler_text);

    // One lock spans creating and starting the handler, so no other thread can destroy it between
    // the two calls.
    Lock lock(g_mutex);
    crash_reporter::CrashHandler* handler = crash_reporter::InitCrashHandler(
        product_text, version_text, product_id_text, annotations,
        std::move(attachments));
    // A path that is null or does not convert becomes an empty path; the "[failed]" of the log
    // line must not turn into a file name.
    return handler->StartHandlerWithHandlerPath(
        base::FilePath(WideToUtf8(handler_text).value_or(std::string())));
  });
}

bool register_crash_handler_with_version(const char* product,
                                         const char* version) {
  return Guarded("register_crash_handler_with_version", [&] {
    using crash_reporter::kDefaultProductId;
    using crash_reporter::Utf8ToWide;
    std::string product_text = OrEmpty(product);
    std::string version_text = OrEmpty(version);
    LOG(INFO) << "register_crash_handler_version Starting handler for "
              << "product=" << product_text << " version=" << version_text
              << " product_id=" << kDefaultProductId;
    std::u16string product_id = Utf8ToWide(kDefaultProductId).value_or(u"");
    std::u16string wide_version = Utf8ToWide(version_text).value_or(u"");
    // An ill-formed product becomes "", for which InitCrashHandler takes the folder name
    // "Unknown".
    std::u16string wide_product = Utf8ToWide(product_text).value_or(u"");
    Lock lock(g_mutex);
    crash_reporter::CrashHandler* handler = crash_reporter::InitCrashHandler(
        wide_product, wide_version, product_id, {}, {});
    return handler->StartHandler();
  });
}

// Connects to a handler process by its pipe name instead of starting one. It still goes through
// InitCrashHandler, so if the slot is already filled, that handler does the attaching and product
// and version have no effect beyond the log line.
bool attach_existing_crash_handler_with_version(const char* pipe_name,
                                                const char* product,
                                                const char* version) {
  return Guarded("attach_existing_crash_handler_with_version", [&] {
    using crash_reporter::kDefaultProductId;
    using crash_reporter::Utf8ToWide;
    std::string pipe_text = OrEmpty(pipe_name);
    std::string product_text = OrEmpty(product);
    std::string version_text = OrEmpty(version);
    LOG(INFO) << "attach_existing_crash_handler_version Attaching handler for "
              << "product=" << product_text << " version=" << version_text
              << " product_id=" << kDefaultProductId;
    std::u16string product_id = Utf8ToWide(kDefaultProductId).value_or(u"");
    std::u16string wide_version = Utf8ToWide(version_text).value_or(u"");
    std::u16string wide_product = Utf8ToWide(product_text).value_or(u"");
    std::u16string wide_pipe = Utf8ToWide(pipe_text).value_or(u"");
    Lock lock(g_mutex);
    crash_reporter::CrashHandler* handler = crash_reporter::InitCrashHandler(
        wide_product, wide_version, product_id, {}, {});
    return handler->AttachExistingHandler(wide_pipe);
  });
}

bool register_wer_module(const char* library_path) {
  return Guarded("register_wer_module", [&] {
    Lock lock(g_mutex);
    // Checked before the path, so a bad path without a handler is reported as a missing handler.
    if (g_handler == nullptr) {
      LOG(ERROR) << "register_wer_module: Crash handler not initialized.";
      return false;
    }
    std::optional<std::u16string> path;
    if (library_path != nullptr) path = crash_reporter::Utf8ToWide(library_path);
    if (!path) {
      LOG(ERROR) << "register_wer_module: Invalid dll path";
      return false;
    }
    LOG(INFO) << "register_wer_module: calling WER registration with path: "
              << library_path << ".";
    return g_handler->RegisterWerModule(*path);
  });
}

// The lambda runs inside CopyOut, with g_mutex held and the buffer already ended. A missing
// handler or a name that does not convert therefore leaves the empty string.
static void GetIpcPipeNameBody(char* buffer, uint32_t capacity) {
  crash_reporter::CopyOut(
      buffer, capacity,
      [&](char* out) {
        std::u16string pipe;
        if (g_handler != nullptr) {
          pipe = g_handler->GetIpcPipeName();
        } else {
          LOG(ERROR) << "get_ipc_pipe_name: Crash handler is not initialized.";
        }
        std::optional<std::string> text = crash_reporter::WideToUtf8(pipe);
        if (text) crash_reporter::CopyString(out, capacity, *text);
      },
      "get_ipc_pipename pipe name is:");
}

void get_ipc_pipe_name(char* buffer, uint32_t capacity) {
  Guarded("get_ipc_pipe_name", [&] { GetIpcPipeNameBody(buffer, capacity); });
}

// This form takes no capacity and assumes 261 bytes: a longer name is cut to 260 bytes and the
// NUL. Exceptions are logged under the other export's name.
void get_ipc_pipename(char* buffer) {
  Guarded("get_ipc_pipe_name", [&] { GetIpcPipeNameBody(buffer, 261); });
}

void get_client_id(char* buffer, uint32_t capacity) {
  Guarded("get_client_id", [&] {
    crash_reporter::CopyOut(
        buffer, capacity,
        [&](char* out) {
          std::string id;
          if (g_handler != nullptr) {
            id = g_handler->GetClientId();
          } else {
            LOG(ERROR) << "get_client_id: Crash handler is not initialized.";
          }
          crash_reporter::CopyString(out, capacity, id);
        },
        "get_client_id guid is: ");
  });
}

void update_annotation(const char* key, const char* value) {
  Guarded("update_annotation", [&] {
    std::string key_text = OrEmpty(key);
    std::string value_text = OrEmpty(value);
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "update_annotation: Crash handler is not initialized.";
      return;
    }
    g_handler->UpdateAnnotation(key_text, value_text);
    LOG(INFO) << "update_annotation: " << key_text << " = " << value_text;
  });
}

void update_stack_traces(const char* text) {
  Guarded("update_stack_traces", [&] {
    std::string body = OrEmpty(text);
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "update_stack_traces: Crash handler not initialized.";
      return;
    }
    g_handler->UpdateStackTraces(body);
    LOG(INFO) << "update_stack_traces: updated annotation:" << body
              << ". --Length = " << body.size();
  });
}

void set_gpu_description(const char* description) {
  Guarded("set_gpu_description", [&] {
    std::string text = OrEmpty(description);
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "set_gpu_description: Crash handler not initialized.";
      return;
    }
    // One description becomes several pairs, each stored as its own annotation. The lock is held
    // across the loop, so get_annotations can't return only part of them.
    for (const auto& pair : crash_reporter::GetGpuAttributes(text)) {
      g_handler->UpdateAnnotation(pair.first, pair.second);
    }
  });
}

void send_simulated_crash_report(void) {
  Guarded("send_simulated_crash_report", [&] {
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR)
          << "send_simulated_crash_report: Crash handler not initialized.";
      return;
    }
    LOG(INFO) << "send_simulated_crash_report: triggering crash dump";
    // The capture is a static call that does not use g_handler, but it is reached only with a
    // handler in the slot, and the lock keeps that handler alive meanwhile.
    crash_reporter::CrashHandlerImpl::CaptureSimulatedCrash();
  });
}

void trigger_ud2_crash(void) {
  LOG(INFO) << "trigger_ud2_crash: calling UD2";
  // Control does not come back from the trap, so the log line has to come first.
  __builtin_trap();
}

void trigger_debugbreak(void) {
  LOG(INFO) << "trigger_debugbreak: calling __debugbreak";
  // int3 is the x86 breakpoint instruction. If a debugger or signal handler resumes after it, the
  // function returns normally.
  asm volatile("int3");
}

uint32_t get_annotations(char*** keys, char*** values) {
  return Guarded("get_annotations", [&]() -> uint32_t {
    // Cleared before any check, so whichever pointer was given reads null after a refused or
    // failed call.
    if (keys != nullptr) *keys = nullptr;
    if (values != nullptr) *values = nullptr;
    if (keys == nullptr || values == nullptr) return 0;
    Lock lock(g_mutex);
    crash_reporter::AnnotationMap map;
    // Without a handler the map stays empty and the code goes on: the host gets 0, but still two
    // arrays to free.
    if (g_handler != nullptr) {
      map = g_handler->GetAnnotations();
    } else {
      LOG(ERROR) << "get_annotations: Crash handler is not initialized.";
    }
    size_t count = map.size();
    auto* key_array =
        static_cast<char**>(CoTaskMemAlloc(count * sizeof(char*)));
    auto* value_array =
        static_cast<char**>(CoTaskMemAlloc(count * sizeof(char*)));
    size_t made = 0;
    bool failed = key_array == nullptr || value_array == nullptr;
    for (auto it = map.begin(); !failed && it != map.end(); ++it, ++made) {
      char* key = static_cast<char*>(CoTaskMemAlloc(it->first.size() + 1));
      char* value = static_cast<char*>(CoTaskMemAlloc(it->second.size() + 1));
      // made counts complete pairs only, so a half-allocated pair has to be freed here. If the
      // third pair fails, made is 2 and the cleanup below frees entries 0 and 1.
      if (key == nullptr || value == nullptr) {
        CoTaskMemFree(key);
        CoTaskMemFree(value);
        failed = true;
        break;
      }
      crash_reporter::CopyString(key, it->first.size() + 1, it->first);
      crash_reporter::CopyString(value, it->second.size() + 1, it->second);
      key_array[made] = key;
      value_array[made] = value;
    }
    if (failed) {
      for (size_t i = 0; i < made; ++i) {
        CoTaskMemFree(key_array[i]);
        CoTaskMemFree(value_array[i]);
      }
      CoTaskMemFree(key_array);
      CoTaskMemFree(value_array);
      LOG(ERROR) << "get_annotations: out of memory for " << count
                 << " annotations";
      return 0;
    }
    *keys = key_array;
    *values = value_array;
    // The host now owns both arrays and the strings in them, and frees each string before its
    // array. They are copies, so later updates don't change them.
    return static_cast<uint32_t>(count);
  });
}

bool add_memory_range(const char* base, size_t size) {
  return Guarded("add_memory_range", [&] {
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "add_memory_range: Crash handler is not initialized.";
      return false;
    }
    return g_handler->AddMemoryRange(base, size);
  });
}

bool remove_memory_range(const char* base, size_t size) {
  return Guarded("remove_memory_range", [&] {
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "remove_memory_range: Crash handler is not initialized.";
      return false;
    }
    return g_handler->RemoveMemoryRange(base, size);
  });
}

bool redirect_stderr(const char* product, const char* file_name) {
  return Guarded("redirect_stderr", [&] {
    using crash_reporter::Utf8ToWide;
    std::string product_text = OrEmpty(product);
    // A null or ill-formed name is refused without a log line, unlike the refusals further down.
    if (file_name == nullptr) return false;
    std::optional<std::u16string> wide_name = Utf8ToWide(file_name);
    if (!wide_name) return false;
    if (crash_reporter::LeavesFolder(file_name)) {
      LOG(ERROR) << "redirect_stderr: refusing file name " << file_name
                 << ": an absolute path or a \"..\" component";
      return false;
    }
    // "Unknown" replaces only an ill-formed product. A null or empty one converts to "", which
    // puts the file in the Mervant folder itself.
    std::u16string wide_product =
        Utf8ToWide(product_text).value_or(u"Unknown");
    std::u16string folder = crash_reporter::LocalAppDataPath(wide_product);
    if (folder.empty()) return false;
    std::u16string path = folder + u"/" + *wide_name;
    std::string narrow = crash_reporter::WideForLog(path);
    // O_APPEND keeps earlier lines, O_NOFOLLOW makes the open fail when the last component is a
    // symbolic link, and 0600 limits a new file to its owner. Folders inside the name are not
    // created, so "missing/x" fails here.
    int fd = crashpad::file_io::Open(
        narrow, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
    FILE* file = fd >= 0 ? fdopen(fd, "a") : nullptr;
    if (file == nullptr) {
      // fdopen takes over the descriptor only when it succeeds; after a failure it would stay
      // open.
      if (fd >= 0) crashpad::file_io::Close(fd);
      LOG(ERROR) << "redirect_stderr: can't redirect to " << narrow;
      return false;
    }
    // The new file goes in before the old one is closed, so the sink is not left on a closed FILE.
    // The close relies on no writer using the old file once SetSink has returned.
    FILE* old = logging::SetSink(file);
    if (old != stderr) fclose(old);
    return true;
  });
}

bool dump_status(int32_t* pending, int32_t* uploaded, int32_t* skipped) {
  return Guarded("dump_status", [&] {
    Lock lock(g_mutex);
    if (g_handler == nullptr) {
      LOG(ERROR) << "dump_status: Crash handler is not initialized.";
      return false;
    }
    absl::StatusOr<crash_reporter::DatabaseStats> stats =
        g_handler->DumpStatus();
    // Returns before the outputs are written, so after a failure the host's counters keep their
    // old values.
    if (!stats.ok()) {
      LOG(ERROR) << "dump_status: failed "
                 << crash_reporter::StatusText(stats.status());
      return false;
    }
    if (pending != nullptr) *pending = stats->pending;
    if (uploaded != nullptr) *uploaded = stats->uploaded;
    if (skipped != nullptr) *skipped = stats->skipped;
    return true;
  });
}

}  // extern "C"
