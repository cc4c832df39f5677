#ifndef BASE_EXAMINE_STACK_H_
#define BASE_EXAMINE_STACK_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "absl/flags/declare.h"

ABSL_DECLARE_FLAG(bool, symbolize_stacktrace);
ABSL_DECLARE_FLAG(int32_t, dump_stack_frames_limit);

namespace base {

// The dumper never shows more frames than this, whatever the flag says.
inline constexpr int kMaxStackFrames = 64;

// Receives one dump line (with its '\n'); `arg` is the caller's.
using StackLineWriter = void (*)(const char* data, std::size_t size,
                                 void* arg);

// Writes the calling thread's stack, innermost first, one line per frame:
// "    @ " + return address as an 18-wide pointer, then (when symbols are on)
// two blanks and the symbol name or "(unknown)". Shows at most
// min(dump_stack_frames_limit, 64) frames; `skip_frames` of the caller's own
// frames are left out besides the dumper's. Allocates nothing and takes no
// lock, so it may run inside raw logging and abort paths.
void DumpStackTrace(int skip_frames, StackLineWriter writer, void* arg);
// The same to a file descriptor.
void DumpStackTraceToFd(int skip_frames, int fd);
// "Stack trace:\n" followed by the dump lines.
std::string DumpStackTraceToString();

// The dumper's settings; the two flags hand their values over whenever they
// change. These read and write atomics only.
void SetStackTraceSymbolize(bool on);
void SetStackTraceFramesLimit(int limit);
// Hands the current flag values to the dumper (load time).
void InitStackTraceFlags();

}  // namespace base

#endif  // BASE_EXAMINE_STACK_H_
