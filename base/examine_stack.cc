/*
 * Prints the calling thread's stack one frame at a time, handing each formatted line to a writer
 * callback, so that one loop serves both a file descriptor and a string. The flags are copied into
 * two atomics by their update callbacks, and DumpStackTrace() reads only those copies, not the
 * flags. It captures return addresses into a local array, finds where its own caller begins, and
 * formats each frame in a stack buffer.
 */
#include "base/examine_stack.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "absl/base/attributes.h"
#include "absl/base/optimization.h"
#include "absl/debugging/stacktrace.h"
#include "absl/debugging/symbolize.h"
#include "absl/flags/flag.h"

namespace {

std::atomic<bool> g_symbolize{true};
std::atomic<int> g_frames_limit{128};

// Declared early because the flags name these callbacks while the callbacks read the flags.
void OnSymbolizeUpdate();
void OnFramesLimitUpdate();

}  // namespace

ABSL_FLAG(bool, symbolize_stacktrace, true,
          "Show symbol names in stack dumps.")
    .OnUpdate(OnSymbolizeUpdate);
ABSL_FLAG(int32_t, dump_stack_frames_limit, 128,
          "Most frames a stack dump shows (never more than 64).")
    .OnUpdate(OnFramesLimitUpdate);

namespace {

void OnSymbolizeUpdate() {
  base::SetStackTraceSymbolize(absl::GetFlag(FLAGS_symbolize_stacktrace));
}

void OnFramesLimitUpdate() {
  base::SetStackTraceFramesLimit(absl::GetFlag(FLAGS_dump_stack_frames_limit));
}

// Longest symbol name shown.
constexpr int kMaxSymbolLength = 1024;

// Formats one frame into `buf` (no allocation); returns the length.
std::size_t FormatFrame(void* pc, bool symbolize, char* buf,
                        std::size_t size) {
  // The address part takes 24 characters at its usual width. snprintf returns the length it
  // wanted, so that is cut to what fitted, at most size - 1.
  int n = std::snprintf(buf, size, "    @ %18p", pc);
  std::size_t len = n < 0 ? 0 : std::min<std::size_t>(n, size - 1);
  if (symbolize) {
    char symbol[kMaxSymbolLength + 1];
    const char* name = "(unknown)";
    // The return address points after the call; the call itself is one
    // byte earlier and may belong to another symbol (noreturn calls).
    if (absl::Symbolize(static_cast<char*>(pc) - 1, symbol, sizeof(symbol)) ||
        absl::Symbolize(pc, symbol, sizeof(symbol))) {
      name = symbol;
    }
    n = std::snprintf(buf + len, size - len, "  %s", name);
    len += n < 0 ? 0 : std::min<std::size_t>(n, size - len - 1);
  }
  // A full buffer gives up its last character for the line break, so the result ends in one either
  // way; `size` must be at least 2.
  if (len + 1 < size) {
    buf[len++] = '\n';
    buf[len] = '\0';
  } else {
    buf[size - 2] = '\n';
    buf[size - 1] = '\0';
    len = size - 1;
  }
  return len;
}

void WriteToFd(const char* data, std::size_t size, void* arg) {
  const int fd = *static_cast<int*>(arg);
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void AppendToString(const char* data, std::size_t size, void* arg) {
  static_cast<std::string*>(arg)->append(data, size);
}

}  // namespace

namespace base {

void SetStackTraceSymbolize(bool on) {
  g_symbolize.store(on, std::memory_order_relaxed);
}

void SetStackTraceFramesLimit(int limit) {
  g_frames_limit.store(limit, std::memory_order_relaxed);
}

void InitStackTraceFlags() {
  OnSymbolizeUpdate();
  OnFramesLimitUpdate();
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTrace(int skip_frames,
                                            StackLineWriter writer,
                                            void* arg) {
  // The limit is clamped on use: the default 128 becomes 64, and zero or a negative value turns
  // the dump off.
  const int limit = std::clamp(g_frames_limit.load(std::memory_order_relaxed),
                               0, kMaxStackFrames);
  if (limit == 0) return;
  const bool symbolize = g_symbolize.load(std::memory_order_relaxed);
  // Unwinders differ in whether they report the frame that called them, so
  // the dump starts at this function's own return address, found in the
  // trace, then leaves out `skip_frames` more.
  constexpr int kExtra = 8;
  void* frames[kMaxStackFrames + kExtra];
  void* const own_return = __builtin_return_address(0);
  const int captured =
      absl::GetStackTrace(frames, kMaxStackFrames + kExtra, 0);
  // If the address is not among the first 8 frames, the dump starts from the innermost captured
  // one.
  int start = 0;
  for (int i = 0; i < captured && i < kExtra; ++i) {
    if (frames[i] == own_return) {
      start = i;
      break;
    }
  }
  start += std::max(skip_frames, 0);
  // With 20 frames captured, a start of 3 and a limit of 64, 17 are shown; skipping past the end
  // gives 0.
  const int depth = std::max(0, std::min(captured - start, limit));
  char line[kMaxSymbolLength + 64];
  for (int i = 0; i < depth; ++i) {
    const std::size_t len = FormatFrame(frames[start + i], symbolize, line,
                                        sizeof(line));
    writer(line, len, arg);
  }
}

ABSL_ATTRIBUTE_NOINLINE void DumpStackTraceToFd(int skip_frames, int fd) {
  // One more frame is skipped to leave out this function. Blocking the tail call keeps that frame
  // on the stack; without it a real caller would be skipped.
  DumpStackTrace(skip_frames + 1, &WriteToFd, &fd);
  ABSL_BLOCK_TAIL_CALL_OPTIMIZATION();
}

ABSL_ATTRIBUTE_NOINLINE std::string DumpStackTraceToString() {
  std::string out = "Stack trace:\n";
  DumpStackTrace(1, &AppendToString, &out);
  return out;
}

}  // namespace base
