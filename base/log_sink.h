#ifndef BASE_LOG_SINK_H_
#define BASE_LOG_SINK_H_

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"

namespace base {

// Log severities. Values outside 0..3 are brought into range by the logger:
// below 0 becomes INFO, above 3 becomes ERROR.
inline constexpr int kInfo = 0;
inline constexpr int kWarning = 1;
inline constexpr int kError = 2;
inline constexpr int kFatal = 3;

// Verbosity of a line that does not come from VLOG.
inline constexpr int kNoVerbosity = -1;

// "I", "W", "E", "F" for the severity (after bringing it into range).
char SeverityLetter(int severity);
// "INFO", "WARNING", "ERROR", "FATAL".
const char* SeverityName(int severity);

// One log line as sinks see it. The views are valid only during Send().
struct LogEntry {
  int severity = kInfo;
  absl::string_view file;       // full file name as given
  absl::string_view base_name;  // text after the last '/' or '\'
  int line = 0;
  absl::Time time;
  pid_t tid = 0;
  absl::string_view text;              // message without prefix or newline
  absl::string_view text_with_prefix;  // the whole line without its newline
  int verbosity = kNoVerbosity;        // VLOG level, or kNoVerbosity
};

// Receives log lines. Send() may be called from any thread at once and must
// not log itself nor add or remove sinks.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogEntry& entry) = 0;
};

// Process-wide sinks that every line goes to besides standard error (unless a
// line is sent to one sink only). The sink must stay alive until removed.
void AddLogSink(LogSink* sink);
void RemoveLogSink(LogSink* sink);

// A sink that keeps a copy of every entry it receives (for tests).
// Thread-safe. By default it registers itself for its lifetime.
class CaptureLogSink : public LogSink {
 public:
  struct Entry {
    int severity = kInfo;
    std::string file;
    std::string base_name;
    int line = 0;
    absl::Time time;
    pid_t tid = 0;
    std::string text;
    std::string text_with_prefix;
    int verbosity = kNoVerbosity;
  };

  enum class Attach { kGlobal, kNone };

  explicit CaptureLogSink(Attach attach = Attach::kGlobal);
  ~CaptureLogSink() override;
  CaptureLogSink(const CaptureLogSink&) = delete;
  CaptureLogSink& operator=(const CaptureLogSink&) = delete;

  void Send(const LogEntry& entry) override;

  std::vector<Entry> entries() const;
  // Just the texts, in arrival order.
  std::vector<std::string> texts() const;
  void Clear();

 private:
  const bool global_;
  // A plain mutex, which ThreadSanitizer sees (Debian's Abseil is not
  // built for it, so its mutexes look like no synchronisation at all).
  mutable std::mutex mu_;
  std::vector<Entry> entries_ ABSL_GUARDED_BY(mu_);
};

}  // namespace base

#endif  // BASE_LOG_SINK_H_
