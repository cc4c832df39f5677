/*
 * Connects Abseil's two logging routes to this library. Ordinary internal messages become
 * LogMessage objects and take the full logging path with its sinks, while raw logging only gets a
 * prefix written into the buffer it passes in, and so reaches no sink. A fatal raw message then
 * ends in AbortHook(), which dumps the stack. Abseil uses none of this until the two install
 * functions have run.
 */
#include "base/log_hooks.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "absl/base/internal/raw_logging.h"
#include "base/examine_stack.h"
#include "base/logging.h"

namespace base {
namespace {

// Abseil calls the abort hook with the message's location and buffer; the
// stack dump needs none of them.
void AbortHookAdapter(const char* /*file*/, int /*line*/,
                      const char* /*buf_start*/, const char* /*prefix_end*/,
                      const char* /*buf_end*/) {
  AbortHook();
}

}  // namespace

void RouteInternalLogToLog(absl::LogSeverity severity, const char* file,
                           int line, const std::string& message) {
  const int level = static_cast<int>(severity);
  const int normalized =
      level >= 4 ? kError : (level <= 0 ? kInfo : level);
  // The destructor of `fatal` writes the line, dumps the stack and aborts, so this branch never
  // returns.
  if (normalized == kFatal) {
    LogMessageFatal fatal(__FILE__, __LINE__);
    fatal.AtLocation(file != nullptr ? file : "", line) << message;
  } else {
    LogMessage(__FILE__, __LINE__, normalized)
            .AtLocation(file != nullptr ? file : "", line)
        << message;
  }
}

bool RawLogPrefixHook(absl::LogSeverity severity, const char* file, int line,
                      char** buf, int* buf_size) {
  const int level = static_cast<int>(severity);
  // A false return leaves the buffer and its size untouched.
  if (level < MinLogLevel()) return false;
  // Lines below the standard-error threshold would be dropped only once
  // logging is initialised, which never happens here.
  if (buf == nullptr || *buf == nullptr || buf_size == nullptr ||
      *buf_size <= 0) {
    // The line is still let through; it only goes out without a prefix.
    return true;
  }
  const char* base_name = file != nullptr ? file : "";
  for (const char* p = base_name; *p != '\0'; ++p) {
    // Both separators count, so dir\win\raw_file.cc becomes raw_file.cc.
    if (*p == '/' || *p == '\\') base_name = p + 1;
  }
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  const int n = std::snprintf(
      *buf, static_cast<size_t>(*buf_size),
      "%c%02d%02d %02d:%02d:%02d.%06ld %7d %s:%d] ", SeverityLetter(level),
      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
      static_cast<long>(ts.tv_nsec / 1000), static_cast<int>(gettid()),
      base_name, line);
  // snprintf reports what it would have written; only what fitted counts.
  const int written = std::clamp(n, 0, *buf_size - 1);
  *buf += written;
  *buf_size -= written;
  return true;
}

void AbortHook() {
  // The 1 leaves out this function's own frame.
  DumpStackTraceToFd(1, STDERR_FILENO);
  std::abort();
}

bool InstallInternalLogHook() {
  static std::atomic<bool> installed{false};
  // The exchange lets exactly one of several concurrent callers register. A caller that gets false
  // may return before the winner has finished registering.
  if (installed.exchange(true, std::memory_order_acq_rel)) return false;
  absl::raw_logging_internal::RegisterInternalLogFunction(
      &RouteInternalLogToLog);
  return true;
}

bool InstallRawLogHooks() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true, std::memory_order_acq_rel)) return false;
  absl::raw_logging_internal::RegisterLogFilterAndPrefixHook(
      &RawLogPrefixHook);
  absl::raw_logging_internal::RegisterAbortHook(&AbortHookAdapter);
  return true;
}

}  // namespace base
