/*
 * Builds each log entry in memory and passes it to one process-wide writer while holding
 * g_log_mutex. A Logger collects its text in a stream and writes it from its destructor; for a
 * FATAL entry it then has DumpStack capture, format and write the stack before the process ends.
 * CheckNotNullFailed reaches the same path by streaming into a FATAL Logger. The mutex is not
 * recursive, so code that holds it must not log.
 */
#include "vexil/base/logging.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "absl/base/call_once.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "vexil/base/staticdeleter.h"

namespace vexil {
namespace port {

LogEntryWriter::~LogEntryWriter() = default;

}  // namespace port

namespace base {
namespace {

// Serialises every entry. Constant-initialised and trivially destructible,
// so it stays usable while the process exits.
std::mutex g_log_mutex;

std::atomic<port::LogEntryWriter*> g_writer{nullptr};

absl::once_flag g_symbolizer_once;

constexpr int kMaxSymbolLength = 2000;

// True when /proc/self/status shows a non-zero TracerPid.
bool DebuggerAttached() {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  size_t used = 0;
  // Reads until the buffer is full, the file ends or an error other than EINTR occurs. One byte
  // stays free for the terminator that strstr needs.
  while (used < sizeof(buffer) - 1) {
    ssize_t n = read(fd, buffer + used, sizeof(buffer) - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  close(fd);
  buffer[used] = '\0';
  const char* field = strstr(buffer, "TracerPid:");
  if (field == nullptr) return false;
  // strtol skips the blank after the colon and stops at the end of the number, so the rest of the
  // file does not matter.
  return strtol(field + strlen("TracerPid:"), nullptr, 10) != 0;
}

[[noreturn]] void EndProcess() {
  // With a tracer attached the trap stops the process here for inspection; if it is resumed, abort
  // still ends it.
  if (DebuggerAttached()) raise(SIGTRAP);
  std::abort();
}

}  // namespace

const char* LogSeverityName(LogSeverity severity) {
  switch (severity) {
    case kLogInfo: return "INFO";
    case kLogWarning: return "WARNING";
    case kLogError: return "ERROR";
    case kLogFatal: return "FATAL";
    case kLogDFatal: return "DFATAL";
    default: return "<Unknown severity>";
  }
}

void CerrLogEntryWriter::Write(int32_t severity, const std::string& message) {
  std::string entry = LogSeverityName(severity);
  entry += ' ';
  entry += message;
  entry += '\n';
  fwrite(entry.data(), 1, entry.size(), stderr);
}

port::LogEntryWriter* GetDefaultLogEntryWriter() {
  port::LogEntryWriter* writer = g_writer.load(std::memory_order_acquire);
  if (writer != nullptr) return writer;
  port::LogEntryWriter* candidate = new CerrLogEntryWriter();
  port::LogEntryWriter* installed = nullptr;
  // When two threads race to create the writer, the loser's exchange fails and loads the winner's
  // pointer into `installed`. It deletes its own candidate, so both return the same object and
  // only the winner registers it for deletion.
  if (!g_writer.compare_exchange_strong(installed, candidate,
                                        std::memory_order_acq_rel)) {
    delete candidate;
    return installed;
  }
  StaticDeleterDeleter::GetInstance()->AddStaticDeleter<port::LogEntryWriter>(
      "port::LogEntryWriter*", candidate);
  return candidate;
}

Logger::Logger(const char* file, int32_t line, LogSeverity severity)
    : severity_(severity) {
  stream_ << "[" << file << ":" << line << "] ";
}

Logger::~Logger() {
  const std::string text = stream_.str();
  port::LogEntryWriter* writer = GetDefaultLogEntryWriter();
  {
    // The lock must end with this block: DumpStack takes the same mutex, and a FATAL entry would
    // otherwise deadlock.
    std::lock_guard<std::mutex> lock(g_log_mutex);
    writer->Write(severity_, text);
  }
  // An exact match, not a threshold: kLogDFatal is 4, above kLogFatal, yet does not end the
  // process.
  if (severity_ == kLogFatal) {
    DumpStack(kLogFatal);
    EndProcess();
  }
}

__attribute__((noinline)) void CaptureStackTrace(StackTrace* trace) {
  absl::call_once(g_symbolizer_once, [] { absl::InitializeSymbolizer(nullptr); });
  // The frames start at this routine's caller; one slot of the 62 is kept
  // for the capturing routine, which never appears here.
  trace->depth = absl::GetStackTrace(trace->pc, StackTrace::kMaxFrames - 1, 0);
  if (trace->depth < 0) trace->depth = 0;
  char name[kMaxSymbolLength + 1];
  for (int i = 0; i < trace->depth; ++i) {
    const void* pc = trace->pc[i];
    // Cleared first so that a reused StackTrace keeps no symbol or offset from an earlier capture
    // when a lookup fails.
    trace->symbol[i].clear();
    trace->offset[i] = 0;
    if (absl::Symbolize(pc, name, sizeof(name))) trace->symbol[i] = name;
    Dl_info info;
    if (dladdr(pc, &info) != 0) {
      // Hidden symbols are not in the dynamic table: fall back to the
      // offset from the module's base.
      const void* base = info.dli_saddr != nullptr ? info.dli_saddr : info.dli_fbase;
      if (base != nullptr) {
        // With a symbol starting at 0x5000 and a pc of 0x5010 the offset is 16.
        trace->offset[i] = reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(base);
      }
    }
  }
}

std::string FormatStackTrace(const StackTrace& trace) {
  std::string out;
  char line[64];
  for (int i = 0; i < trace.depth; ++i) {
    // The fixed part takes 25 characters for a two-digit index, well within the buffer; the
    // symbol, which can be far longer, goes straight into the string.
    snprintf(line, sizeof(line), "#%02d pc %016" PRIx64 "  ", i,
             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(trace.pc[i])));
    out += line;
    if (!trace.symbol[i].empty()) {
      out += "(";
      out += trace.symbol[i];
      out += "+";
      out += std::to_string(trace.offset[i]);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

void DumpStack(LogSeverity severity) {
  port::LogEntryWriter* writer = GetDefaultLogEntryWriter();
  std::lock_guard<std::mutex> lock(g_log_mutex);
  StackTrace trace;
  CaptureStackTrace(&trace);
  std::string message = "Dumping stack:\n";
  message += FormatStackTrace(trace);
  // Each frame already ends in a line feed, so this one leaves an empty line after the list.
  message += "\n";
  writer->Write(severity, message);
}

std::string CheckMessage(const char* macro, const char* expression) {
  std::string message = macro;
  message += " failed: expression='";
  message += expression;
  message += "' ";
  return message;
}

void CheckNotNullFailed(const char* text) {
  // Reported from the logging header's own location, not the caller's.
  Logger("vexil/base/logging.h", 571, kLogFatal).stream()
      << CheckMessage("CHECK_NOTNULL", text);
  std::abort();  // not reached: the FATAL entry ends the process
}

}  // namespace base
}  // namespace vexil
