// util::StatusBuilder: adds text, a log line or a source location to a
// failed status on its way up, and converts to a status at the end.

#ifndef UTIL_TASK_STATUS_BUILDER_H_
#define UTIL_TASK_STATUS_BUILDER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "strings/ostringstream.h"
#include "util/task/source_location.h"

namespace base {
class LogSink;
}  // namespace base

namespace util {

// Passes a failed status on: adds the caller's source location to the
// status's trace, joins streamed text into its message and optionally logs
// the status when it is converted back.
//
//   return (util::StatusBuilder(status, UTIL_LOC) << "reading " << path)
//       .ToStatus();
//
// There are no implicit conversions: a StatusOr made from an OK status aborts,
// so a StatusOr is only ever made through ToStatusOr.
//
// A builder made from OK holds nothing: setters and streaming do nothing and
// it converts to OK without logging.
class StatusBuilder {
 public:
  enum LoggingMode : std::int32_t {
    MODE_NONE = 0,
    MODE_LOG = 1,
    MODE_VLOG = 2,
    MODE_LOG_EVERY_N = 3,
    MODE_LOG_EVERY_PERIOD = 4,
  };
  enum JoinStyle : std::int32_t {
    JOIN_ANNOTATE = 0,  // old message, "; ", new text
    JOIN_APPEND = 1,    // old message then new text
    JOIN_PREPEND = 2,   // new text then old message
  };

  explicit StatusBuilder(absl::Status&& status,
                         SourceLocation location = SourceLocation::current());
  explicit StatusBuilder(const absl::Status& status,
                         SourceLocation location = SourceLocation::current());
  StatusBuilder(StatusBuilder&&) noexcept;
  StatusBuilder& operator=(StatusBuilder&&) noexcept;
  StatusBuilder(const StatusBuilder&) = delete;
  StatusBuilder& operator=(const StatusBuilder&) = delete;
  // Frees what the builder holds without building or logging.
  ~StatusBuilder();

  // Severities as the logging layer numbers them: INFO 0, WARNING 1,
  // ERROR 2, FATAL 3. Out-of-range values are brought into range at logging
  // time (below 0: INFO, above 3: ERROR).
  StatusBuilder& WithLogging(int severity) &;
  StatusBuilder&& WithLogging(int severity) && {
    return std::move(WithLogging(severity));
  }
  StatusBuilder& WithVerboseLogging(int level) &;
  StatusBuilder&& WithVerboseLogging(int level) && {
    return std::move(WithVerboseLogging(level));
  }
  // Logs the 1st, (n+1)th, (2n+1)th ... conversion at this location; n of 0
  // counts as 1.
  StatusBuilder& WithLoggingEveryN(int severity, std::uint32_t n) &;
  StatusBuilder&& WithLoggingEveryN(int severity, std::uint32_t n) && {
    return std::move(WithLoggingEveryN(severity, n));
  }
  StatusBuilder& WithLoggingEveryPeriod(int severity, absl::Duration period) &;
  StatusBuilder&& WithLoggingEveryPeriod(int severity,
                                         absl::Duration period) && {
    return std::move(WithLoggingEveryPeriod(severity, period));
  }
  StatusBuilder& WithAppendedMessage() &;
  StatusBuilder&& WithAppendedMessage() && {
    return std::move(WithAppendedMessage());
  }
  StatusBuilder& WithPrependedMessage() &;
  StatusBuilder&& WithPrependedMessage() && {
    return std::move(WithPrependedMessage());
  }
  StatusBuilder& WithStackTraceInLog() &;
  StatusBuilder&& WithStackTraceInLog() && {
    return std::move(WithStackTraceInLog());
  }
  // An extra sink for the log line; with `only`, the default sinks are left
  // out.
  StatusBuilder& WithLogSink(base::LogSink* sink, bool only = false) &;
  StatusBuilder&& WithLogSink(base::LogSink* sink, bool only = false) && {
    return std::move(WithLogSink(sink, only));
  }

  // Appends the value's text to the builder's message.
  StatusBuilder& operator<<(const char* text) &;
  StatusBuilder& operator<<(std::uint64_t value) &;
  // A status streams in the library's text form, never Abseil's.
  StatusBuilder& operator<<(const absl::Status& status) &;
  template <typename T>
  StatusBuilder& operator<<(const T& value) & {
    if (rep_ != nullptr) Stream() << value;
    return *this;
  }
  template <typename T>
  StatusBuilder&& operator<<(const T& value) && {
    return std::move(*this << value);
  }

  bool ok() const { return rep_ == nullptr; }

  // Consuming conversion: builds, logs as set and leaves the builder empty
  // (a second conversion gives OK).
  absl::Status ToStatus();
  // Builds and logs as ToStatus does, leaving the builder as it is.
  absl::Status CreateStatus() const;
  // A StatusOr from CreateStatus. An OK result is not a valid StatusOr
  // argument: it logs one ERROR line and gives INTERNAL.
  template <typename T>
  absl::StatusOr<T> ToStatusOr() const {
    return absl::StatusOr<T>(NonOkForStatusOr(CreateStatus()));
  }

  struct Rep {
    explicit Rep(absl::Status s);
    Rep(const Rep& other);
    Rep& operator=(const Rep&) = delete;

    absl::Status status;
    std::int32_t mode = MODE_NONE;
    std::int32_t severity = 0;
    std::int32_t verbosity = 0;
    std::uint32_t every_n = 1;
    absl::Duration period = absl::ZeroDuration();
    std::string message;
    std::unique_ptr<strings::OStringStream> message_stream;
    base::LogSink* sink = nullptr;
    std::int32_t join_style = JOIN_ANNOTATE;
    bool log_stack_trace = false;
    bool keep_default_sinks = true;
  };

 private:
  std::ostream& Stream();
  // Joins the streamed text into `status` by the join style.
  static absl::Status MergeMessage(const Rep& rep, absl::Status status);
  absl::Status BuildAndLog(std::unique_ptr<Rep> rep) const;
  void MaybeLog(const Rep& rep, const absl::Status& status) const;
  // OK becomes INTERNAL, with an ERROR line.
  static absl::Status NonOkForStatusOr(absl::Status status);

  SourceLocation location_;
  std::unique_ptr<Rep> rep_;
};

}  // namespace util

#endif  // UTIL_TASK_STATUS_BUILDER_H_
