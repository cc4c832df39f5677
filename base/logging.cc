/*
 * Builds a log line from streamed text and delivers it when the LogMessage is flushed, at the
 * latest by its destructor: first to standard error, then to the registered sinks, then to the
 * message's own sink. A FATAL line finishes with a stack dump and an abort. Some flag defaults are
 * computed once from the environment; minloglevel and vmodule are copied into process-wide state
 * by their update callbacks, and logging reads those copies. The sink list and the vmodule table
 * each have a mutex, plus an atomic flag that lets the empty case skip the lock.
 */
#include "base/logging.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "absl/base/attributes.h"
#include "absl/flags/flag.h"
#include "absl/flags/marshalling.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "base/examine_stack.h"

namespace {

void OnMinLogLevelUpdate();
void OnVModuleUpdate();

// The three defaults share one reading of the environment, made on first use, so the order in
// which the flags ask does not matter.
bool LogToStderrDefault() { return base::EnvLogFlagDefaults().logtostderr; }
bool AlsoLogToStderrDefault() {
  return base::EnvLogFlagDefaults().alsologtostderr;
}
int32_t StderrThresholdDefault() {
  return base::EnvLogFlagDefaults().stderrthreshold;
}

}  // namespace

// Nothing initialises the logging, so these three do not change what is
// written: every line goes to standard error.
ABSL_FLAG(bool, logtostderr, LogToStderrDefault(),
          "Log to standard error instead of log files.");
ABSL_FLAG(bool, alsologtostderr, AlsoLogToStderrDefault(),
          "Log to standard error as well as to log files.");
ABSL_FLAG(int32_t, stderrthreshold, StderrThresholdDefault(),
          "Lines at or above this severity go to standard error once logging "
          "is initialised.");
ABSL_FLAG(int32_t, minloglevel, 0,
          "Lines below this severity are dropped.")
    .OnUpdate(OnMinLogLevelUpdate);
ABSL_FLAG(int32_t, v, 0, "Verbose level of files that vmodule does not name.");
ABSL_FLAG(std::string, vmodule, "",
          "Per-file verbose levels: pattern=N,... ('*' and '?' match).")
    .OnUpdate(OnVModuleUpdate);

namespace {

// Constant-initialised like the pointers below, so a flag callback or an early log line may use
// them during static initialisation.
std::atomic<int> g_minloglevel{0};
std::atomic<base::StatusTextFn> g_status_text{nullptr};

// Plain mutexes: constant-initialised, and visible to ThreadSanitizer.
std::mutex g_sinks_mu;
// Created by the first AddLogSink() and never freed, so lines logged while the process exits can
// still use it.
std::vector<base::LogSink*>* g_sinks ABSL_GUARDED_BY(g_sinks_mu) = nullptr;
std::atomic<bool> g_have_sinks{false};

struct VModuleEntry {
  std::string pattern;
  int level;
};
std::mutex g_vmodule_mu;
std::vector<VModuleEntry>* g_vmodule ABSL_GUARDED_BY(g_vmodule_mu) = nullptr;
std::atomic<bool> g_have_vmodule{false};

void OnMinLogLevelUpdate() {
  g_minloglevel.store(absl::GetFlag(FLAGS_minloglevel),
                      std::memory_order_relaxed);
}

// Parses the flag into a new table outside the lock, then swaps it in. Items without '=', with an
// empty pattern or with a level that is no integer are skipped: foo=2,bar,=3,baz=x keeps only foo
// at 2. An empty result clears the table.
void OnVModuleUpdate() {
  auto table = std::make_unique<std::vector<VModuleEntry>>();
  for (absl::string_view item :
       absl::StrSplit(absl::GetFlag(FLAGS_vmodule), ',', absl::SkipEmpty())) {
    const size_t eq = item.rfind('=');
    if (eq == absl::string_view::npos) continue;
    int level = 0;
    if (!absl::SimpleAtoi(item.substr(eq + 1), &level)) continue;
    absl::string_view pattern = item.substr(0, eq);
    if (pattern.empty()) continue;
    table->push_back({std::string(pattern), level});
  }
  std::lock_guard<std::mutex> lock(g_vmodule_mu);
  // Readers walk the table under this lock, so none can still be using the old one.
  delete g_vmodule;
  g_vmodule = table->empty() ? nullptr : table.release();
  g_have_vmodule.store(g_vmodule != nullptr, std::memory_order_release);
}

// Glob match with '*' (any run) and '?' (one character).
bool GlobMatch(absl::string_view pattern, absl::string_view text) {
  // `star` is the last '*' passed and `mark` the text position its run reaches. On a mismatch that
  // run grows by one character and matching resumes after the star. With a*c and abcbc, the c at
  // index 2 matches first, but text is left over, so the run grows until the c at index 4 ends the
  // match.
  size_t p = 0, t = 0;
  size_t star = absl::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != absl::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

absl::string_view BaseName(absl::string_view file) {
  const size_t slash = file.find_last_of("/\\");
  return slash == absl::string_view::npos ? file : file.substr(slash + 1);
}

absl::string_view StripExtension(absl::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.find_last_of("/\\");
  if (dot == absl::string_view::npos ||
      (slash != absl::string_view::npos && dot < slash)) {
    return path;
  }
  return path.substr(0, dot);
}

std::string DefaultStatusText(const absl::Status& status) {
  if (status.ok()) return "OK";
  return absl::StrCat(absl::StatusCodeToString(status.code()), ": ",
                      status.message());
}

// write() may take only part of the data: if it takes 60 of 100 bytes, the loop goes on with the
// other 40. Interruption by a signal causes a retry; any other error drops the rest silently.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

namespace base {

char SeverityLetter(int severity) {
  static constexpr char kLetters[] = {'I', 'W', 'E', 'F'};
  return kLetters[NormalizeSeverity(severity)];
}

const char* SeverityName(int severity) {
  static constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR",
                                           "FATAL"};
  return kNames[NormalizeSeverity(severity)];
}

int MinLogLevel() { return g_minloglevel.load(std::memory_order_relaxed); }

// A value above FATAL becomes ERROR and not FATAL, so a bad number cannot end the process. The
// result is 0 to 3, which SeverityLetter() and SeverityName() need to index their tables.
int NormalizeSeverity(int severity) {
  if (severity < kInfo) return kInfo;
  if (severity > kFatal) return kError;
  return severity;
}

// The list keeps plain pointers and duplicates: a sink added twice gets a line twice and must be
// removed twice.
void AddLogSink(LogSink* sink) {
  if (sink == nullptr) return;
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  if (g_sinks == nullptr) g_sinks = new std::vector<LogSink*>();
  g_sinks->push_back(sink);
  g_have_sinks.store(true, std::memory_order_release);
}

// Flush() sends to the list under this mutex, so once a sink's last entry is gone no such send to
// it is still running. That does not cover messages that name the sink themselves. An unknown sink
// changes nothing.
void RemoveLogSink(LogSink* sink) {
  std::lock_guard<std::mutex> lock(g_sinks_mu);
  if (g_sinks == nullptr) return;
  auto it = std::find(g_sinks->begin(), g_sinks->end(), sink);
  if (it != g_sinks->end()) g_sinks->erase(it);
  g_have_sinks.store(!g_sinks->empty(), std::memory_order_release);
}

CaptureLogSink::CaptureLogSink(Attach attach)
    : global_(attach == Attach::kGlobal) {
  if (global_) AddLogSink(this);
}

CaptureLogSink::~CaptureLogSink() {
  if (global_) RemoveLogSink(this);
}

void CaptureLogSink::Send(const LogEntry& entry) {
  Entry copy;
  copy.severity = entry.severity;
  copy.file = std::string(entry.file);
  copy.base_name = std::string(entry.base_name);
  copy.line = entry.line;
  copy.time = entry.time;
  copy.tid = entry.tid;
  copy.text = std::string(entry.text);
  copy.text_with_prefix = std::string(entry.text_with_prefix);
  copy.verbosity = entry.verbosity;
  std::lock_guard<std::mutex> lock(mu_);
  entries_.push_back(std::move(copy));
}

std::vector<CaptureLogSink::Entry> CaptureLogSink::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<std::string> CaptureLogSink::texts() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.push_back(e.text);
  return out;
}

void CaptureLogSink::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  entries_.clear();
}

void SetStatusTextFormatter(StatusTextFn fn) {
  g_status_text.store(fn, std::memory_order_release);
}

std::string StatusText(const absl::Status& status) {
  StatusTextFn fn = g_status_text.load(std::memory_order_acquire);
  return fn != nullptr ? fn(status) : DefaultStatusText(status);
}

int VLogLevel(absl::string_view file) {
  if (g_have_vmodule.load(std::memory_order_acquire)) {
    absl::string_view base = StripExtension(BaseName(file));
    absl::string_view path = StripExtension(file);
    std::lock_guard<std::mutex> lock(g_vmodule_mu);
    if (g_vmodule != nullptr) {
      for (const VModuleEntry& e : *g_vmodule) {
        const bool has_dir = e.pattern.find('/') != std::string::npos;
        if (GlobMatch(e.pattern, has_dir ? path : base)) return e.level;
      }
    }
  }
  return absl::GetFlag(FLAGS_v);
}

LogMessage::LogMessage(const char* file, int line, int severity)
    : file_(file != nullptr ? file : ""),
      line_(line),
      severity_(NormalizeSeverity(severity)) {}

LogMessage::~LogMessage() { Flush(); }

LogMessage& LogMessage::AtLocation(absl::string_view file, int line) {
  file_ = file;
  line_ = line;
  return *this;
}

LogMessage& LogMessage::WithVerbosity(int verbosity) {
  verbosity_ = verbosity;
  return *this;
}

// The last call of ToSinkAlso() or ToSinkOnly() with a non-null sink decides; null changes
// nothing.
LogMessage& LogMessage::ToSinkAlso(LogSink* sink) {
  if (sink != nullptr) {
    extra_sink_ = sink;
    only_extra_sink_ = false;
  }
  return *this;
}

LogMessage& LogMessage::ToSinkOnly(LogSink* sink) {
  if (sink != nullptr) {
    extra_sink_ = sink;
    only_extra_sink_ = true;
  }
  return *this;
}

// Streaming a null char pointer is undefined behaviour, so it gets a text of its own.
LogMessage& LogMessage::operator<<(const char* text) {
  stream_ << (text != nullptr ? text : "(null)");
  return *this;
}

LogMessage& LogMessage::operator<<(const absl::Status& status) {
  stream_ << StatusText(status);
  return *this;
}

LogMessage& LogMessage::operator<<(std::ostream& (*manip)(std::ostream&)) {
  stream_ << manip;
  return *this;
}

LogMessage& LogMessage::operator<<(std::ios_base& (*manip)(std::ios_base&)) {
  stream_ << manip;
  return *this;
}

void LogMessage::Flush() {
  if (flushed_) return;
  // Set first, so an explicit Flush() followed by the destructor's writes one line.
  flushed_ = true;
  const bool fatal = severity_ == kFatal;
  // FATAL passes whatever minloglevel says, because it must reach the abort below.
  if (!fatal && severity_ < g_minloglevel.load(std::memory_order_relaxed)) {
    return;
  }

  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  const pid_t tid = gettid();
  const absl::string_view base_name = BaseName(file_);

  const std::string text = stream_.str();
  char prefix[64];
  int n = std::snprintf(prefix, sizeof(prefix),
                        "%c%02d%02d %02d:%02d:%02d.%06ld %7d ",
                        SeverityLetter(severity_), tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec,
                        static_cast<long>(ts.tv_nsec / 1000),
                        static_cast<int>(tid));
  n = std::clamp(n, 0, static_cast<int>(sizeof(prefix)) - 1);
  std::string line;
  // The 16 covers the colon, a line number of up to 11 characters, the bracket with its blank and
  // the line break, 15 in all.
  line.reserve(n + base_name.size() + text.size() + 16);
  line.append(prefix, n);
  absl::StrAppend(&line, base_name, ":", line_, "] ");
  const size_t text_start = line.size();
  line.append(text);
  const size_t line_size = line.size();
  // A text that ends with its own line break gets no second one.
  if (text.empty() || text.back() != '\n') line.push_back('\n');

  LogEntry entry;
  entry.severity = severity_;
  entry.file = file_;
  entry.base_name = base_name;
  entry.line = line_;
  entry.time = absl::TimeFromTimespec(ts);
  entry.tid = tid;
  entry.text = absl::string_view(line).substr(text_start, text.size());
  entry.text_with_prefix = absl::string_view(line).substr(0, line_size);
  entry.verbosity = verbosity_;

  // A FATAL line goes to standard error even when meant for one sink only, so that the abort
  // leaves a message.
  if (!only_extra_sink_ || fatal) {
    WriteAll(STDERR_FILENO, line.data(), line.size());
  }
  // Nothing below changes `line`, so the views stay valid.
  if (!only_extra_sink_ && g_have_sinks.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(g_sinks_mu);
    if (g_sinks != nullptr) {
      for (LogSink* sink : *g_sinks) sink->Send(entry);
    }
  }
  // Sent outside the list's lock. A sink that is also registered gets a ToSinkAlso() line twice.
  if (extra_sink_ != nullptr) extra_sink_->Send(entry);

  if (fatal) {
    static constexpr char kHeading[] = "*** Check failure stack trace: ***\n";
    WriteAll(STDERR_FILENO, kHeading, sizeof(kHeading) - 1);
    // The 1 leaves out Flush() itself.
    DumpStackTraceToFd(1, STDERR_FILENO);
    std::abort();
  }
}

LogMessageFatal::LogMessageFatal(const char* file, int line)
    : LogMessage(file, line, kFatal) {}

LogMessageFatal::LogMessageFatal(const char* file, int line,
                                 absl::string_view check)
    : LogMessage(file, line, kFatal) {
  stream() << "Check failed: " << check << " ";
}

LogMessageFatal::~LogMessageFatal() {
  Flush();
  std::abort();  // not reached: Flush() aborts for FATAL
}

// A boolean that is unset or does not parse keeps its initial value. Failures are collected in
// `errors` and not logged here; InitLogFlags() logs them later.
LogFlagDefaults ComputeLogFlagDefaults(
    absl::FunctionRef<const char*(const char*)> getenv_fn) {
  LogFlagDefaults out;
  auto read_bool = [&](const char* name, bool* value) {
    const char* val = getenv_fn(name);
    if (val == nullptr) return;
    bool dflt = true;
    std::string err;
    if (absl::ParseFlag(val, &dflt, &err)) {
      *value = dflt;
    } else {
      out.errors.push_back(
          absl::StrCat("Check absl::ParseFlag(val, &dflt, &err) failed: ", err));
    }
  };
  read_bool("MERVANT_LOGTOSTDERR", &out.logtostderr);
  read_bool("MERVANT_ALSOLOGTOSTDERR", &out.alsologtostderr);
  // If either boolean is on, the threshold is INFO and its variable is not even read; with both
  // off it is ERROR unless the variable holds an integer.
  if (out.logtostderr || out.alsologtostderr) {
    out.stderrthreshold = kInfo;
    return out;
  }
  out.stderrthreshold = kError;
  if (const char* env = getenv_fn("MERVANT_STDERRTHRESHOLD")) {
    int32_t value = 0;
    std::string err;
    if (absl::ParseFlag(env, &value, &err)) {
      out.stderrthreshold = value;
    } else {
      out.errors.push_back(absl::StrCat(
          "Check absl::ParseFlag(env, &value, &err) failed: ",
          "Invalid MERVANT_STDERRTHRESHOLD value: ", err));
    }
  }
  return out;
}

const LogFlagDefaults& EnvLogFlagDefaults() {
  // Computed once even when threads race, and never freed, so it stays readable during exit.
  static const LogFlagDefaults* const defaults = new LogFlagDefaults(
      ComputeLogFlagDefaults([](const char* name) -> const char* {
        return std::getenv(name);
      }));
  return *defaults;
}

void InitLogFlags() {
  // The static makes the whole block run once, however often this is called.
  static const bool done = [] {
    for (const std::string& error : EnvLogFlagDefaults().errors) {
      LOG(ERROR) << error;
    }
    // Materialise the defaults now, while the environment is what the
    // process was loaded with.
    (void)absl::GetFlag(FLAGS_logtostderr);
    (void)absl::GetFlag(FLAGS_alsologtostderr);
    (void)absl::GetFlag(FLAGS_stderrthreshold);
    OnMinLogLevelUpdate();
    OnVModuleUpdate();
    return true;
  }();
  (void)done;
}

namespace log_internal {

namespace {
// Printable ASCII is shown in quotes, the rest as a number: a signed char of -1 arrives with c at
// 255 and value at -1, and prints as char value -1.
void PrintCharValue(std::ostream& os, int c, int value) {
  if (c >= 32 && c <= 126) {
    os << "'" << static_cast<char>(c) << "'";
  } else {
    os << "char value " << value;
  }
}
}  // namespace

void PrintCheckValue(std::ostream& os, const char& v) {
  PrintCharValue(os, static_cast<unsigned char>(v), static_cast<int>(v));
}
void PrintCheckValue(std::ostream& os, const signed char& v) {
  PrintCharValue(os, static_cast<unsigned char>(v), static_cast<int>(v));
}
void PrintCheckValue(std::ostream& os, const unsigned char& v) {
  PrintCharValue(os, v, static_cast<int>(v));
}
void PrintCheckValue(std::ostream& os, const std::nullptr_t&) {
  os << "nullptr";
}

}  // namespace log_internal
}  // namespace base
