#ifndef BASE_LOGGING_H_
#define BASE_LOGGING_H_

// The logging layer: LOG, VLOG, CHECK and friends. Every line goes to
// standard error (one write() per line) and to the registered sinks, with the
// prefix
//   Lmmdd hh:mm:ss.uuuuuu   tid file:line] text
// A FATAL line is followed by "*** Check failure stack trace: ***" and the
// stack, then the process aborts.

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/base/optimization.h"
#include "absl/flags/declare.h"
#include "absl/functional/function_ref.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "base/log_sink.h"

ABSL_DECLARE_FLAG(bool, logtostderr);
ABSL_DECLARE_FLAG(bool, alsologtostderr);
ABSL_DECLARE_FLAG(int32_t, stderrthreshold);
ABSL_DECLARE_FLAG(int32_t, minloglevel);
ABSL_DECLARE_FLAG(int32_t, v);
ABSL_DECLARE_FLAG(std::string, vmodule);

namespace base {

// How a status is printed in a log line. The status library installs its own
// text form at load; until then a line shows the code name, ": ", message.
using StatusTextFn = std::string (*)(const absl::Status&);
void SetStatusTextFormatter(StatusTextFn fn);
std::string StatusText(const absl::Status& status);

// Verbose level in force for a source file: the first `vmodule` pattern that
// matches the file (its base name without extension, or, for a pattern with
// a '/', the path without extension; '*' and '?' are wildcards), else `v`.
int VLogLevel(absl::string_view file);
inline bool VLogIsOn(int level, const char* file) {
  return VLogLevel(file) >= level;
}

// The `minloglevel` flag's value (an atomic read; safe in raw logging).
int MinLogLevel();

// Severity brought into range: below INFO gives INFO, above FATAL gives ERROR.
int NormalizeSeverity(int severity);

// One log line, written when the object is destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, int severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  // Moves the line to another source location. `file` must outlive the
  // message.
  LogMessage& AtLocation(absl::string_view file, int line);
  // Marks the line as a verbose line of the given level.
  LogMessage& WithVerbosity(int verbosity);
  // Sends the line to `sink` as well (null: no change).
  LogMessage& ToSinkAlso(LogSink* sink);
  // Sends the line to `sink` only: neither standard error nor the registered
  // sinks get it (a FATAL line still goes to standard error).
  LogMessage& ToSinkOnly(LogSink* sink);

  template <typename T>
  LogMessage& operator<<(const T& value) {
    stream_ << value;
    return *this;
  }
  // A null C string prints as "(null)" instead of breaking the stream.
  LogMessage& operator<<(const char* text);
  // Statuses print in the installed text form, never Abseil's.
  LogMessage& operator<<(const absl::Status& status);
  LogMessage& operator<<(std::ostream& (*manip)(std::ostream&));
  LogMessage& operator<<(std::ios_base& (*manip)(std::ios_base&));

  std::ostream& stream() { return stream_; }

 protected:
  // Writes the line out; aborts for FATAL.
  void Flush();

 private:
  absl::string_view file_;
  int line_;
  int severity_;
  int verbosity_ = kNoVerbosity;
  LogSink* extra_sink_ = nullptr;
  bool only_extra_sink_ = false;
  bool flushed_ = false;
  std::ostringstream stream_;
};

// A FATAL line; the compiler knows it does not return.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line);
  // Starts the text with "Check failed: " + check + " ".
  LogMessageFatal(const char* file, int line, absl::string_view check);
  [[noreturn]] ~LogMessageFatal();
};

// Turns a streamed LogMessage into void for the conditional macros.
struct LogMessageVoidify {
  void operator&(const LogMessage&) {}
};

// Defaults of logtostderr, alsologtostderr and stderrthreshold taken from
// the environment variables MERVANT_LOGTOSTDERR, MERVANT_ALSOLOGTOSTDERR and
// MERVANT_STDERRTHRESHOLD, with the error lines for values that do not parse
// (such a value keeps the default it has when unset).
struct LogFlagDefaults {
  bool logtostderr = true;
  bool alsologtostderr = true;
  int32_t stderrthreshold = 0;
  std::vector<std::string> errors;
};
LogFlagDefaults ComputeLogFlagDefaults(
    absl::FunctionRef<const char*(const char*)> getenv_fn);
// ComputeLogFlagDefaults over the process environment, computed once.
const LogFlagDefaults& EnvLogFlagDefaults();
// Load-time set-up of the logging flags: computes their defaults from the
// environment, logs the errors of unparsable values at ERROR and hands the
// values to the logger. Runs once however often it is called.
void InitLogFlags();

namespace log_internal {

// Check helpers: null when the comparison holds, else the text
// "a op b (va vs. vb)".
template <typename T>
inline void PrintCheckValue(std::ostream& os, const T& v) {
  os << v;
}
void PrintCheckValue(std::ostream& os, const char& v);
void PrintCheckValue(std::ostream& os, const signed char& v);
void PrintCheckValue(std::ostream& os, const unsigned char& v);
void PrintCheckValue(std::ostream& os, const std::nullptr_t& v);

template <typename A, typename B>
std::unique_ptr<std::string> MakeCheckOpString(const A& a, const B& b,
                                               const char* exprtext) {
  std::ostringstream os;
  os << exprtext << " (";
  PrintCheckValue(os, a);
  os << " vs. ";
  PrintCheckValue(os, b);
  os << ")";
  return std::make_unique<std::string>(os.str());
}

#define BASE_DEFINE_CHECK_OP_IMPL(name, op)                                 \
  template <typename A, typename B>                                         \
  inline std::unique_ptr<std::string> Check##name##Impl(                    \
      const A& a, const B& b, const char* exprtext) {                       \
    if (ABSL_PREDICT_TRUE(a op b)) return nullptr;                          \
    return MakeCheckOpString(a, b, exprtext);                               \
  }
BASE_DEFINE_CHECK_OP_IMPL(EQ, ==)
BASE_DEFINE_CHECK_OP_IMPL(NE, !=)
BASE_DEFINE_CHECK_OP_IMPL(LE, <=)
BASE_DEFINE_CHECK_OP_IMPL(LT, <)
BASE_DEFINE_CHECK_OP_IMPL(GE, >=)
BASE_DEFINE_CHECK_OP_IMPL(GT, >)
#undef BASE_DEFINE_CHECK_OP_IMPL

template <typename T>
T CheckNotNull(const char* file, int line, const char* text, T&& value) {
  if (ABSL_PREDICT_FALSE(value == nullptr)) {
    LogMessageFatal fatal(file, line, text);
  }
  return static_cast<T&&>(value);
}

}  // namespace log_internal
}  // namespace base

#define BASE_LOG_INFO ::base::LogMessage(__FILE__, __LINE__, ::base::kInfo)
#define BASE_LOG_WARNING \
  ::base::LogMessage(__FILE__, __LINE__, ::base::kWarning)
#define BASE_LOG_ERROR ::base::LogMessage(__FILE__, __LINE__, ::base::kError)
#define BASE_LOG_FATAL ::base::LogMessageFatal(__FILE__, __LINE__)

#define LOG(severity) BASE_LOG_##severity
#define LOG_IF(severity, condition) \
  !(condition) ? (void)0 : ::base::LogMessageVoidify() & LOG(severity)

#define VLOG_IS_ON(level) ::base::VLogIsOn((level), __FILE__)
#define VLOG(level)                                         \
  !VLOG_IS_ON(level)                                        \
      ? (void)0                                             \
      : ::base::LogMessageVoidify() &                       \
            ::base::LogMessage(__FILE__, __LINE__, ::base::kInfo) \
                .WithVerbosity(level)

#define CHECK(condition)                                       \
  ABSL_PREDICT_TRUE(condition)                                 \
  ? (void)0                                                    \
  : ::base::LogMessageVoidify() &                              \
        ::base::LogMessageFatal(__FILE__, __LINE__, #condition)

#define BASE_CHECK_OP(name, op, a, b)                                      \
  while (::std::unique_ptr<::std::string> base_check_op_result =           \
             ::base::log_internal::Check##name##Impl((a), (b),             \
                                                     #a " " #op " " #b))   \
  ::base::LogMessageFatal(__FILE__, __LINE__, *base_check_op_result)

#define CHECK_EQ(a, b) BASE_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) BASE_CHECK_OP(NE, !=, a, b)
#define CHECK_LE(a, b) BASE_CHECK_OP(LE, <=, a, b)
#define CHECK_LT(a, b) BASE_CHECK_OP(LT, <, a, b)
#define CHECK_GE(a, b) BASE_CHECK_OP(GE, >=, a, b)
#define CHECK_GT(a, b) BASE_CHECK_OP(GT, >, a, b)

// Returns the pointer; a null one is a failed check.
#define CHECK_NOTNULL(val)                        \
  ::base::log_internal::CheckNotNull(             \
      __FILE__, __LINE__, "'" #val "' Must be non NULL", (val))

#ifndef NDEBUG
#define DCHECK(condition) CHECK(condition)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_NOTNULL(val) CHECK_NOTNULL(val)
#else
// Compiled but never evaluated.
#define DCHECK(condition) \
  while (false) CHECK(condition)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_NOTNULL(val) (val)
#endif

#endif  // BASE_LOGGING_H_
