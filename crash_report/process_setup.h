// The process-wide crash handler, the folders crashwarden keeps its files
// in, the text conversions of its exports, and the seams its tests use. The
// exports themselves are declared in include/crashwarden/crashwarden.h.
#ifndef CRASH_REPORT_PROCESS_SETUP_H_
#define CRASH_REPORT_PROCESS_SETUP_H_

#include <stddef.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crash_report/crash_handler.h"
#include "port/crashpad/base/file_path.h"

namespace crash_reporter {

// The product id of the two _with_version exports.
inline constexpr char kDefaultProductId[] = "Corvane";

// Strict conversions: no value for input that is not well formed.
std::optional<std::u16string> Utf8ToWide(std::string_view text);
std::optional<std::string> WideToUtf8(std::u16string_view text);
// A path's text as UTF-8, or no value when it is not well formed.
std::optional<std::string> PathToUtf8(const base::FilePath& path);
// For log lines: the text, or "[failed]".
std::string PathForLog(const base::FilePath& path);
std::string WideForLog(std::u16string_view path);

// Copies at most capacity - 1 bytes of `text` and a NUL into `destination`;
// a short capacity is logged. Callers never pass capacity 0.
void CopyString(char* destination, size_t capacity, std::string_view text);

// <local application data> + "/Mervant/" + product, created; "" when it
// cannot be created, or when the product is absolute or has a ".."
// component.
std::u16string LocalAppDataPath(const std::u16string& product);
// Creates `path` with its parents; a folder or file already there counts.
bool CreateDirectoryW(const std::u16string& path);

// The process-wide handler, created on the first call (the arguments of
// later calls are ignored). The caller holds the global mutex.
CrashHandler* InitCrashHandler(const std::u16string& product,
                               const std::u16string& version,
                               const std::u16string& product_id,
                               const AnnotationMap& annotations,
                               std::vector<std::u16string> attachments);

// Empties the slot and deletes the handler, under the global mutex. Runs at
// exit (registered when the library loads).
void DestroyCrashHandler();

// Test seams: put a handler (a fake) into the slot, deleting the one there;
// empty it; look at it. Never exported.
void SetCrashHandlerForTesting(std::unique_ptr<CrashHandler> handler);
void ResetCrashHandlerForTesting();
CrashHandler* GetCrashHandlerForTesting();

}  // namespace crash_reporter

#endif  // CRASH_REPORT_PROCESS_SETUP_H_
