#ifndef BASE_LOG_HOOKS_H_
#define BASE_LOG_HOOKS_H_

#include <string>

#include "absl/base/log_severity.h"

namespace base {

// Abseil's own internal messages become ordinary log lines at the given file
// and line. Severity 4 and above logs at ERROR, 0 and below at INFO; FATAL
// stays FATAL and ends the process.
void RouteInternalLogToLog(absl::LogSeverity severity, const char* file,
                           int line, const std::string& message);

// Raw logging: drops lines below `minloglevel`, else writes the standard log
// prefix into the buffer and advances it past what fitted. Allocates nothing
// and takes no lock of ours.
bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buf, int* buf_size);

// Writes the current stack to standard error, then aborts.
[[noreturn]] void AbortHook();

// Install the hooks into Abseil, once per process: the first call installs
// and returns true, every later call does nothing and returns false (Abseil
// aborts on a second registration).
bool InstallInternalLogHook();
bool InstallRawLogHooks();

}  // namespace base

#endif  // BASE_LOG_HOOKS_H_
