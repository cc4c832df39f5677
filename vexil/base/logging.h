#ifndef VEXIL_BASE_LOGGING_H_
#define VEXIL_BASE_LOGGING_H_

// The network library's own log lines and checks. This is the only header
// that defines the library's LOG/CHECK macros; a translation unit that uses
// another logging facility must not include it.

#include <cstdint>
#include <sstream>
#include <string>

#include "vexil/base/escapestring.h"

namespace vexil {
namespace port {

// Receives every finished log entry.
class LogEntryWriter {
 public:
  virtual ~LogEntryWriter();
  virtual void Write(int32_t severity, const std::string& message) = 0;
};

}  // namespace port

namespace base {

using LogSeverity = int32_t;
inline constexpr LogSeverity kLogInfo = 0;
inline constexpr LogSeverity kLogWarning = 1;
inline constexpr LogSeverity kLogError = 2;
inline constexpr LogSeverity kLogFatal = 3;
inline constexpr LogSeverity kLogDFatal = 4;

// "INFO", "WARNING", "ERROR", "FATAL", "DFATAL", else "<Unknown severity>".
const char* LogSeverityName(LogSeverity severity);

// Writes "<severity word> <message>\n" to standard error in one write.
class CerrLogEntryWriter : public port::LogEntryWriter {
 public:
  void Write(int32_t severity, const std::string& message) override;
};

// The process-wide writer, created on first use; destroyed at unload.
port::LogEntryWriter* GetDefaultLogEntryWriter();

// One log statement: "[file:line] " and the streamed message, written when
// the statement ends. A FATAL entry is followed by a stack dump and ends the
// process.
class Logger {
 public:
  Logger(const char* file, int32_t line, LogSeverity severity);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  std::ostream& stream() { return stream_; }

 private:
  LogSeverity severity_;
  std::ostringstream stream_;
};

// Code addresses of the calling thread, innermost first, with their symbols.
struct StackTrace {
  static constexpr int kMaxFrames = 62;
  int depth = 0;
  void* pc[kMaxFrames] = {};
  std::string symbol[kMaxFrames];
  uint64_t offset[kMaxFrames] = {};
};

// Fills `trace` with the calling thread's frames (the capturing routine
// itself excluded).
void CaptureStackTrace(StackTrace* trace);

// One line per frame: "#NN pc <16 hex digits>  (<symbol>+<offset>)\n".
std::string FormatStackTrace(const StackTrace& trace);

// Writes "Dumping stack:\n<frames>\n" as one entry at `severity`.
void DumpStack(LogSeverity severity);

// "<macro> failed: expression='<expression>' ".
std::string CheckMessage(const char* macro, const char* expression);

[[noreturn]] void CheckNotNullFailed(const char* text);

template <typename T>
T* CheckNotNull(T* pointer, const char* text) {
  if (pointer == nullptr) CheckNotNullFailed(text);
  return pointer;
}

// Turns the stream of a failed CHECK into a void expression.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace base
}  // namespace vexil

#define VEXIL_LOG_SEVERITY_INFO ::vexil::base::kLogInfo
#define VEXIL_LOG_SEVERITY_WARNING ::vexil::base::kLogWarning
#define VEXIL_LOG_SEVERITY_ERROR ::vexil::base::kLogError
#define VEXIL_LOG_SEVERITY_FATAL ::vexil::base::kLogFatal
#define VEXIL_LOG_SEVERITY_DFATAL ::vexil::base::kLogDFatal

#define LOG(severity) \
  ::vexil::base::Logger(__FILE__, __LINE__, VEXIL_LOG_SEVERITY_##severity).stream()

#define CHECK(condition)                                  \
  (condition) ? (void)0                                   \
              : ::vexil::base::LogMessageVoidify() &      \
                    LOG(FATAL) << ::vexil::base::CheckMessage("CHECK", #condition)

#define CHECK_NOTNULL(pointer, text) ::vexil::base::CheckNotNull((pointer), (text))

#endif  // VEXIL_BASE_LOGGING_H_
