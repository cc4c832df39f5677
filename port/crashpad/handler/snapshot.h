// What the handler knows of a client process at a crash or dump request, and
// the minidump written from it. Everything read from the client is untrusted:
// reads are bounded, strings NUL-forced, sizes clamped.
#ifndef PORT_CRASHPAD_HANDLER_SNAPSHOT_H_
#define PORT_CRASHPAD_HANDLER_SNAPSHOT_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "port/crashpad/handler/minidump_format.h"

struct user_regs_struct;
struct user_fpregs_struct;

namespace crashpad {
namespace handler {

// Reads another process's memory.
class MemoryReader {
 public:
  virtual ~MemoryReader() = default;
  // Fills buffer[0, size) from [address, address + size). Bytes that cannot
  // be read are zero. Returns how many bytes were read (0: none).
  virtual size_t Read(uint64_t address, size_t size, void* buffer) = 0;
};

// Reads a fixed-size object; false when nothing of it could be read.
template <typename T>
bool ReadObject(MemoryReader* reader, uint64_t address, T* out) {
  if (address == 0 || address + sizeof(T) < address) return false;
  return reader->Read(address, sizeof(T), out) == sizeof(T);
}

// process_vm_readv on a live process, retried page by page past a bad page.
class ProcessMemoryReader : public MemoryReader {
 public:
  explicit ProcessMemoryReader(pid_t pid) : pid_(pid) {}
  size_t Read(uint64_t address, size_t size, void* buffer) override;

 private:
  pid_t pid_;
};

struct Mapping {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t offset = 0;
  bool readable = false;
  bool writable = false;
  std::string path;
};

// Lines of /proc/<pid>/maps; malformed lines are skipped.
std::vector<Mapping> ParseMaps(const std::string& text);

struct ThreadSnapshot {
  uint32_t tid = 0;
  minidump::ContextAmd64 context{};
};

struct Limits {
  size_t stack_max = 1 << 20;             // per thread, from rsp - 128
  uint64_t range_max = 16u << 20;         // one extra range
  uint64_t ranges_total = 64u << 20;      // all extra ranges
  uint64_t dump_max = 256u << 20;         // the whole file
  size_t annotation_nodes = 64;           // annotation list walk
  size_t annotation_value_max = 16384;    // one annotation value
};

struct ProcessSnapshot {
  uint32_t pid = 0;
  std::vector<ThreadSnapshot> threads;
  // The crashing (or requesting) thread and the exception. code is the signal
  // number, or minidump::kSimulatedExceptionCode for a dump without crash.
  uint32_t exception_tid = 0;
  uint32_t exception_code = minidump::kSimulatedExceptionCode;
  uint32_t exception_flags = 0;
  uint64_t exception_address = 0;
  std::string maps_text;
  std::vector<Mapping> mappings;
  // Key/value pairs in stream order: the dictionary's entries, then the
  // annotation list's.
  std::vector<std::pair<std::string, std::string>> annotations;
  // Extra memory ranges (base, size) the client asked for.
  std::vector<std::pair<uint64_t, uint64_t>> extra_ranges;
  std::string os_version;  // uname text for the system info stream
};

// Reads the client's published information block at info_addr: the simple
// annotations, the annotation list and the extra memory ranges. A block with
// a wrong magic or size adds nothing; false then.
bool ReadClientInfo(MemoryReader* reader, uint64_t info_addr,
                    const Limits& limits, ProcessSnapshot* snapshot);

// Registers from a ucontext_t at `address` in the client (its fpregs pointer
// is followed there too).
bool ContextFromUcontext(MemoryReader* reader, uint64_t address,
                         minidump::ContextAmd64* context);
void ContextFromPtrace(const user_regs_struct& regs,
                       const user_fpregs_struct& fpregs,
                       minidump::ContextAmd64* context);

}  // namespace handler
}  // namespace crashpad

#include "port/crashpad/handler/minidump_writer.h"  // the dump written from it

#endif  // PORT_CRASHPAD_HANDLER_SNAPSHOT_H_
