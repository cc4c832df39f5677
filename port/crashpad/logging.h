// Log lines of the crash-reporting layer.
//
//   LOG(INFO) << "text";      LOG(WARNING), LOG(ERROR), LOG(FATAL) (aborts)
//   PLOG(ERROR) << "open";    adds ": <strerror> (<errno>)" for the errno
//                             seen when the statement began
//   LOG_IF(ERROR, cond) << ...; PLOG_IF(ERROR, cond) << ...
//
// Every message becomes one line
//   "[pid:tid:YYYYMMDD,HHMMSS.uuuuuu:SEV file:line] msg\n"
// (local time, SEV one of INFO WARNING ERROR FATAL, file the source file's
// base name), written with one fwrite and flushed, to the sink: a FILE*,
// standard error until SetSink replaces it. One leaf mutex guards the sink:
// nothing else is locked while it is held, and no code of the caller runs
// under it. Never log from a signal handler or between fork and exec.
#ifndef PORT_CRASHPAD_LOGGING_H_
#define PORT_CRASHPAD_LOGGING_H_

#include <stdint.h>
#include <stdio.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace logging {

using LogSeverity = int;
constexpr LogSeverity LOG_INFO = 0;
constexpr LogSeverity LOG_WARNING = 1;
constexpr LogSeverity LOG_ERROR = 2;
constexpr LogSeverity LOG_FATAL = 3;

enum LoggingDestination : uint32_t {
  LOG_NONE = 0,
  LOG_TO_FILE = 1 << 0,               // accepted, no effect (there is no log file)
  LOG_TO_SYSTEM_DEBUG_LOG = 1 << 1,   // accepted, no effect
  LOG_TO_STDERR = 1 << 2,             // lines go to the sink
  LOG_TO_ALL = LOG_TO_FILE | LOG_TO_SYSTEM_DEBUG_LOG | LOG_TO_STDERR,
};

struct LoggingSettings {
  uint32_t logging_dest = LOG_TO_STDERR;
};

// Chooses where lines go. LOG_TO_STDERR means "to the sink": it keeps a sink
// that SetSink installed earlier (a redirected standard error stays
// redirected). Without LOG_TO_STDERR lines are dropped (test capture still
// sees them). Always true.
bool InitLogging(const LoggingSettings& settings);

// Replaces the sink and returns the previous one (never null). nullptr means
// standard error. Once SetSink has returned no line is being written to the
// old sink any more, so the caller may fclose it.
FILE* SetSink(FILE* sink);

// Writes `text` as it is to the sink and flushes it, under the sink's mutex.
// For lines that are not log messages (no prefix, no added newline).
void WriteRaw(std::string_view text);

// One message, as a capture sees it.
struct CapturedMessage {
  LogSeverity severity;
  std::string file;     // base name
  int line;
  std::string message;  // the text after the prefix, without the newline
};

// While alive, every log message and WriteRaw text is recorded here. The
// newest capture wins; destruction restores the one before it. By default
// captured output does not reach the sink. For tests.
class ScopedLogCapture {
 public:
  explicit ScopedLogCapture(bool also_to_sink = false);
  ~ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;

  std::vector<CapturedMessage> messages() const;
  // Everything as it would have reached the sink: full lines and raw text.
  std::string text() const;
  // True when some message text contains `part`.
  bool Contains(std::string_view part) const;
  void Clear();

 private:
  friend class LogMessage;
  friend void WriteRaw(std::string_view);
  bool also_to_sink_;
  ScopedLogCapture* previous_;
  std::vector<CapturedMessage> messages_;
  std::string text_;
};

// The line for one message, as written to the sink (exposed for tests).
std::string FormatLogLine(LogSeverity severity, const char* file, int line,
                          std::string_view message);

class LogMessage {
 public:
  LogMessage(const char* file, int line, LogSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

 protected:
  std::ostringstream stream_;

 private:
  const char* file_;
  int line_;
  LogSeverity severity_;
};

class ErrnoLogMessage : public LogMessage {
 public:
  ErrnoLogMessage(const char* file, int line, LogSeverity severity, int err);
  ~ErrnoLogMessage();

 private:
  int err_;
};

// Makes "cond ? (void)0 : stream << ..." well formed.
struct LogMessageVoidify {
  void operator&(std::ostream&) {}
};

int GetLastErrno();

}  // namespace logging

#define LOG(severity) \
  ::logging::LogMessage(__FILE__, __LINE__, ::logging::LOG_##severity).stream()
#define PLOG(severity)                                                   \
  ::logging::ErrnoLogMessage(__FILE__, __LINE__, ::logging::LOG_##severity, \
                             ::logging::GetLastErrno())                  \
      .stream()
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & LOG(severity)
#define PLOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::logging::LogMessageVoidify() & PLOG(severity)

#endif  // PORT_CRASHPAD_LOGGING_H_
