/*
 * Turns log statements into single lines and writes them to a replaceable sink, or records them in
 * a capture. A LogMessage temporary collects the streamed text, and its destructor formats the
 * line, then under the shared mutex passes it to the newest capture, the sink or both. WriteRaw
 * takes the same route without a prefix. The sink, the enabled flag and the chain of captures are
 * global and change only under that mutex.
 */
#include "port/crashpad/logging.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

namespace logging {
namespace {

// The sink's state; `Mutex()` is a leaf lock.
std::mutex& Mutex() {
  // Never deleted, so destructors of static objects can still log while the process exits.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
FILE* g_sink = nullptr;             // nullptr: standard error
bool g_enabled = true;
// Newest capture, the head of a list linked through previous_.
ScopedLogCapture* g_capture = nullptr;

// Call with Mutex() held, as for WriteToSink: g_sink may be swapped by another thread.
FILE* Sink() { return g_sink != nullptr ? g_sink : stderr; }

const char* SeverityName(LogSeverity severity) {
  switch (severity) {
    case LOG_INFO:
      return "INFO";
    case LOG_WARNING:
      return "WARNING";
    case LOG_ERROR:
      return "ERROR";
    case LOG_FATAL:
      return "FATAL";
    default:
      return "VERBOSE";
  }
}

// "a/b.cc" gives "b.cc". The result points into the argument, so it lives only as long as that
// does.
const char* BaseName(const char* file) {
  if (file == nullptr) return "";
  const char* slash = strrchr(file, '/');
  return slash ? slash + 1 : file;
}

void WriteToSink(const std::string& text) {
  FILE* sink = Sink();
  fwrite(text.data(), 1, text.size(), sink);
  // Flushed line by line so that the text is out before a crash or the abort() of a fatal message.
  fflush(sink);
}

}  // namespace

bool InitLogging(const LoggingSettings& settings) {
  std::lock_guard<std::mutex> lock(Mutex());
  g_enabled = (settings.logging_dest & LOG_TO_STDERR) != 0;
  return true;
}

FILE* SetSink(FILE* sink) {
  std::lock_guard<std::mutex> lock(Mutex());
  // Sink() turns a null g_sink into stderr, which keeps the returned value non-null.
  FILE* old = Sink();
  g_sink = sink;
  return old;
}

void WriteRaw(std::string_view text) {
  std::string copy(text);
  std::lock_guard<std::mutex> lock(Mutex());
  // g_enabled is not consulted here: raw text reaches the sink even after InitLogging with
  // LOG_NONE.
  if (g_capture != nullptr) {
    g_capture->text_ += copy;
    if (!g_capture->also_to_sink_) return;
  }
  WriteToSink(copy);
}

std::string FormatLogLine(LogSeverity severity, const char* file, int line,
                          std::string_view message) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t seconds = tv.tv_sec;
  localtime_r(&seconds, &local);
  // snprintf cuts a longer prefix at 159 characters; the message is appended separately and has no
  // limit.
  char prefix[160];
  snprintf(prefix, sizeof(prefix),
           "[%d:%d:%04d%02d%02d,%02d%02d%02d.%06ld:%s %s:%d] ",
           static_cast<int>(getpid()), static_cast<int>(gettid()),
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec,
           static_cast<long>(tv.tv_usec), SeverityName(severity),
           BaseName(file), line);
  std::string text(prefix);
  text.append(message.data(), message.size());
  text.push_back('\n');
  return text;
}

int GetLastErrno() { return errno; }

LogMessage::LogMessage(const char* file, int line, LogSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

// Runs at the end of the full log statement, when all streamed parts have arrived. Formatting
// happens before the lock is taken, to keep the locked part short.
LogMessage::~LogMessage() {
  std::string message = stream_.str();
  std::string text = FormatLogLine(severity_, file_, line_, message);
  {
    std::lock_guard<std::mutex> lock(Mutex());
    bool to_sink = g_enabled;
    if (g_capture != nullptr) {
      g_capture->messages_.push_back(
          CapturedMessage{severity_, BaseName(file_), line_, message});
      g_capture->text_ += text;
      to_sink = to_sink && g_capture->also_to_sink_;
    }
    if (to_sink) WriteToSink(text);
  }
  // After the block above, so the line is flushed and the mutex free when the process aborts. A
  // capture does not prevent the abort.
  if (severity_ >= LOG_FATAL) abort();
}

ErrnoLogMessage::ErrnoLogMessage(const char* file, int line,
                                 LogSeverity severity, int err)
    : LogMessage(file, line, severity), err_(err) {}

// A derived destructor runs before its base's, so the error text still gets into stream_ before
// ~LogMessage reads it.
ErrnoLogMessage::~ErrnoLogMessage() {
  char buffer[256];
  // GNU strerror_r: returns the text, maybe not in `buffer`.
  const char* text = strerror_r(err_, buffer, sizeof(buffer));
  stream_ << ": " << text << " (" << err_ << ")";
}

ScopedLogCapture::ScopedLogCapture(bool also_to_sink)
    : also_to_sink_(also_to_sink) {
  std::lock_guard<std::mutex> lock(Mutex());
  previous_ = g_capture;
  g_capture = this;
}

ScopedLogCapture::~ScopedLogCapture() {
  std::lock_guard<std::mutex> lock(Mutex());
  // Captures end in reverse order of their start; tolerate any order.
  if (g_capture == this) {
    g_capture = previous_;
  } else {
    // With A, B and C started in that order, ending B first finds C, whose previous_ is B, and
    // links C to A.
    for (ScopedLogCapture* c = g_capture; c != nullptr; c = c->previous_) {
      if (c->previous_ == this) {
        c->previous_ = previous_;
        break;
      }
    }
  }
}

// Returns a copy, since other threads may append as soon as the lock is gone.
std::vector<CapturedMessage> ScopedLogCapture::messages() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return messages_;
}

std::string ScopedLogCapture::text() const {
  std::lock_guard<std::mutex> lock(Mutex());
  return text_;
}

// Looks at log messages alone; text from WriteRaw is found only through text().
bool ScopedLogCapture::Contains(std::string_view part) const {
  std::lock_guard<std::mutex> lock(Mutex());
  for (const CapturedMessage& m : messages_) {
    if (m.message.find(part) != std::string::npos) return true;
  }
  return false;
}

void ScopedLogCapture::Clear() {
  std::lock_guard<std::mutex> lock(Mutex());
  messages_.clear();
  text_.clear();
}

}  // namespace logging
