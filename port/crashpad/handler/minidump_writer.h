// The minidump a handler writes from a process snapshot.
#ifndef PORT_CRASHPAD_HANDLER_MINIDUMP_WRITER_H_
#define PORT_CRASHPAD_HANDLER_MINIDUMP_WRITER_H_

#include <string>

namespace crashpad {
namespace handler {

class MemoryReader;
struct Limits;
struct ProcessSnapshot;

// The minidump: system info, misc info (pid), threads, modules (with their
// GNU build ids), memory (stacks and extra ranges), exception, maps and
// annotations. Never larger than limits.dump_max. Stacks run from the stack
// pointer less the 128-byte red zone to the end of the stack's mapping, at
// most limits.stack_max bytes; a stack pointer that an overflow left in the
// gap just below its stack still gets that stack.
std::string WriteMinidump(const ProcessSnapshot& snapshot, MemoryReader* reader,
                          const Limits& limits);

}  // namespace handler
}  // namespace crashpad

#endif  // PORT_CRASHPAD_HANDLER_MINIDUMP_WRITER_H_
