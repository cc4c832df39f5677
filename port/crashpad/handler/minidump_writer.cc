// The minidump writer: one function per stream, in file order, each
// appending its data and its directory entry.
#include "port/crashpad/handler/minidump_writer.h"

#include <elf.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "port/crashpad/handler/minidump_format.h"
#include "port/crashpad/handler/snapshot.h"
#include "port/utf16/utf16.h"

namespace crashpad {
namespace handler {
namespace {

// The file being built. RVAs are 32-bit; the writer keeps the file below
// limits.dump_max (itself far below 4 GiB).
class Builder {
 public:
  uint32_t size() const { return static_cast<uint32_t>(data_.size()); }
  void Align(size_t to) {
    while (data_.size() % to != 0) data_.push_back('\0');
  }
  uint32_t Append(const void* bytes, size_t n) {
    Align(4);
    uint32_t rva = size();
    data_.append(static_cast<const char*>(bytes), n);
    return rva;
  }
  template <typename T>
  uint32_t AppendObject(const T& value) {
    return Append(&value, sizeof(T));
  }
  uint32_t Reserve(size_t n) {
    Align(8);
    uint32_t rva = size();
    data_.append(n, '\0');
    return rva;
  }
  template <typename T>
  void Put(uint32_t rva, const T& value) {
    memcpy(&data_[rva], &value, sizeof(T));
  }
  char* At(uint32_t rva) { return &data_[rva]; }
  void Truncate(uint32_t size) { data_.resize(size); }
  // MINIDUMP_STRING: u32 byte length, UTF-16LE, a NUL unit.
  uint32_t AppendUtf16String(const std::string& utf8) {
    // Text from the client: what is not well formed shows as U+FFFD.
    std::u16string units;
    port::utf16::Utf8ToUtf16(utf8, &units, port::utf16::Mode::kReplace);
    uint32_t bytes = static_cast<uint32_t>(units.size() * 2);
    uint32_t rva = AppendObject(bytes);
    data_.append(reinterpret_cast<const char*>(units.data()), bytes);
    data_.append(2, '\0');
    return rva;
  }
  // {u32 length, bytes, NUL}
  uint32_t AppendUtf8String(const std::string& text) {
    uint32_t length = static_cast<uint32_t>(text.size());
    uint32_t rva = AppendObject(length);
    data_.append(text);
    data_.push_back('\0');
    return rva;
  }
  // A count-then-array stream: u32 count, then the entries. Its location
  // (DataSize exactly 4 + count * sizeof(T)).
  template <typename T>
  minidump::LocationDescriptor AppendCountedArray(const std::vector<T>& items) {
    uint32_t count = static_cast<uint32_t>(items.size());
    uint32_t rva = AppendObject(count);
    if (!items.empty()) Append(items.data(), items.size() * sizeof(T));
    return {static_cast<uint32_t>(4 + items.size() * sizeof(T)), rva};
  }
  std::string Take() { return std::move(data_); }

 private:
  std::string data_;
};

const Mapping* FindMapping(const std::vector<Mapping>& mappings,
                           uint64_t address) {
  for (const Mapping& m : mappings) {
    if (address >= m.start && address < m.end) return &m;
  }
  return nullptr;
}

// How far below a stack a stack pointer may lie and still belong to it: a
// frame that overflowed moved it into the guard gap under the stack.
constexpr uint64_t kStackGap = 64 * 1024;

// The stack memory of a thread whose stack pointer is `sp`: from sp - 128
// (the red zone) to the end of its mapping, at most `stack_max` bytes. When
// sp is in no readable mapping (an overflow left it in the guard gap or the
// guard page), the stack is the nearest mapping above sp within kStackGap
// that is one: the main thread's "[stack]" or an anonymous writable mapping
// (other threads' stacks). The range then still starts at sp - 128, so the
// stack pointer lies in it; the unreadable part reads as zeros.
bool ChooseStack(const std::vector<Mapping>& mappings, uint64_t sp,
                 size_t stack_max, uint64_t* start, uint64_t* end) {
  if (sp < 128) return false;
  *start = sp - 128;
  const Mapping* m = FindMapping(mappings, *start);
  if (m == nullptr || !m->readable) m = FindMapping(mappings, sp);
  if (m != nullptr && m->readable) {
    *start = std::max(*start, m->start);
  } else {
    m = nullptr;
    for (const Mapping& candidate : mappings) {
      if (candidate.start <= sp || candidate.start - sp > kStackGap ||
          !candidate.readable) {
        continue;
      }
      bool stack = candidate.path == "[stack]" ||
                   (candidate.path.empty() && candidate.writable);
      if (stack && (m == nullptr || candidate.start < m->start)) m = &candidate;
    }
    if (m == nullptr) return false;
  }
  *end = std::min<uint64_t>(m->end, *start + stack_max);
  return *end > *start;
}

// The GNU build id of the ELF image mapped at `base`, or empty.
std::string ReadBuildId(MemoryReader* reader, uint64_t base) {
  Elf64_Ehdr ehdr;
  if (!ReadObject(reader, base, &ehdr)) return std::string();
  if (memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 ||
      ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_phentsize != sizeof(Elf64_Phdr) || ehdr.e_phnum == 0 ||
      ehdr.e_phnum > 128 || ehdr.e_phoff > (1u << 20)) {
    return std::string();
  }
  std::vector<Elf64_Phdr> phdrs(ehdr.e_phnum);
  size_t bytes = phdrs.size() * sizeof(Elf64_Phdr);
  if (reader->Read(base + ehdr.e_phoff, bytes, phdrs.data()) != bytes) {
    return std::string();
  }
  // The load bias: where the first loadable segment (file offset 0) landed.
  uint64_t first_vaddr = UINT64_MAX;
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type == PT_LOAD) {
      first_vaddr = std::min(first_vaddr, p.p_vaddr - p.p_offset);
    }
  }
  if (first_vaddr == UINT64_MAX) return std::string();
  uint64_t bias = base - first_vaddr;
  for (const Elf64_Phdr& p : phdrs) {
    if (p.p_type != PT_NOTE || p.p_filesz == 0 || p.p_filesz > 65536) continue;
    std::vector<char> notes(p.p_filesz);
    if (reader->Read(bias + p.p_vaddr, notes.size(), notes.data()) !=
        notes.size()) {
      continue;
    }
    size_t at = 0;
    while (at + sizeof(Elf64_Nhdr) <= notes.size()) {
      Elf64_Nhdr nh;
      memcpy(&nh, notes.data() + at, sizeof(nh));
      at += sizeof(nh);
      size_t name_size = (static_cast<size_t>(nh.n_namesz) + 3) & ~size_t{3};
      size_t desc_size = (static_cast<size_t>(nh.n_descsz) + 3) & ~size_t{3};
      if (name_size > notes.size() - at) break;
      size_t name_at = at;
      at += name_size;
      if (desc_size > notes.size() - at) break;
      if (nh.n_type == NT_GNU_BUILD_ID && nh.n_namesz == 4 &&
          memcmp(notes.data() + name_at, "GNU", 4) == 0 && nh.n_descsz > 0 &&
          nh.n_descsz <= 64) {
        return std::string(notes.data() + at, nh.n_descsz);
      }
      at += desc_size;
    }
  }
  return std::string();
}

struct ModuleInfo {
  uint64_t base;
  uint64_t end;
  std::string path;
};

// One module per file: the mapping at file offset 0 is its base, the last
// mapping of the same file after it its end.
std::vector<ModuleInfo> FindModules(const std::vector<Mapping>& mappings) {
  std::vector<ModuleInfo> modules;
  std::map<std::string, size_t> index;
  for (const Mapping& m : mappings) {
    if (m.path.empty() || m.path[0] != '/') continue;
    if (m.path.compare(0, 5, "/dev/") == 0) continue;
    auto it = index.find(m.path);
    if (it == index.end()) {
      if (m.offset != 0 || !m.readable) continue;
      index[m.path] = modules.size();
      modules.push_back(ModuleInfo{m.start, m.end, m.path});
    } else if (m.start >= modules[it->second].base) {
      modules[it->second].end = std::max(modules[it->second].end, m.end);
    }
  }
  return modules;
}

using Directory = std::vector<minidump::Directory>;

void AddStream(Directory* directory, uint32_t type,
               minidump::LocationDescriptor where) {
  directory->push_back(minidump::Directory{type, where});
}

void WriteSystemInfo(const ProcessSnapshot& snapshot, Builder* b,
                     Directory* directory) {
  minidump::SystemInfo info{};
  info.ProcessorArchitecture = minidump::kArchitectureAmd64;
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  info.NumberOfProcessors =
      static_cast<uint8_t>(cpus > 0 && cpus < 255 ? cpus : 1);
  info.PlatformId = minidump::kPlatformLinux;
  uint32_t rva = b->AppendObject(info);
  info.CSDVersionRva = b->AppendUtf16String(snapshot.os_version);
  b->Put(rva, info);
  AddStream(directory, minidump::kSystemInfoStream, {sizeof(info), rva});
}

// Misc info: the process id.
void WriteMiscInfo(const ProcessSnapshot& snapshot, Builder* b,
                   Directory* directory) {
  minidump::MiscInfo misc{};
  misc.SizeOfInfo = sizeof(misc);
  misc.Flags1 = minidump::kMiscInfoProcessId;
  misc.ProcessId = snapshot.pid;
  AddStream(directory, minidump::kMiscInfoStream,
            {sizeof(misc), b->AppendObject(misc)});
}

// The RVA of each thread's context, in thread order.
std::vector<uint32_t> WriteThreadContexts(const ProcessSnapshot& snapshot,
                                          Builder* b) {
  std::vector<uint32_t> rvas;
  for (const ThreadSnapshot& t : snapshot.threads) {
    rvas.push_back(b->AppendObject(t.context));
  }
  return rvas;
}

struct Piece {
  uint64_t start;
  uint64_t end;
};

// What memory the dump holds: each thread's stack (empty when none) and the
// blocks to copy, the stacks and extra ranges with overlaps merged.
struct MemoryPlan {
  std::vector<Piece> stacks;
  std::vector<Piece> blocks;
};

MemoryPlan PlanMemory(const ProcessSnapshot& snapshot, const Limits& limits) {
  MemoryPlan plan;
  plan.stacks.assign(snapshot.threads.size(), Piece{0, 0});
  std::vector<Piece> pieces;
  for (size_t i = 0; i < snapshot.threads.size(); ++i) {
    uint64_t start = 0, end = 0;
    if (!ChooseStack(snapshot.mappings, snapshot.threads[i].context.Rsp,
                     limits.stack_max, &start, &end)) {
      continue;
    }
    plan.stacks[i] = Piece{start, end};
    pieces.push_back(plan.stacks[i]);
  }
  for (const auto& range : snapshot.extra_ranges) {
    if (range.second == 0 || range.first + range.second < range.first) continue;
    pieces.push_back(Piece{range.first, range.first + range.second});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& c) { return a.start < c.start; });
  for (const Piece& p : pieces) {
    if (!plan.blocks.empty() && p.start <= plan.blocks.back().end) {
      plan.blocks.back().end = std::max(plan.blocks.back().end, p.end);
    } else {
      plan.blocks.push_back(p);
    }
  }
  return plan;
}

// Room left for memory: the limit less what is written already (thread
// contexts among it) and what the rest of the file may take: the thread and
// memory lists, the maps text and module names (UTF-16, at most twice the
// maps text), the annotations.
uint64_t MemoryBudget(const ProcessSnapshot& snapshot, const MemoryPlan& plan,
                      const Builder& b, const Limits& limits) {
  uint64_t reserve_for_rest =
      (2u << 20) + b.size() +
      snapshot.threads.size() * sizeof(minidump::Thread) +
      plan.blocks.size() * (sizeof(minidump::MemoryDescriptor) + 8) +
      3 * snapshot.maps_text.size() + snapshot.mappings.size() * 1024;
  for (const auto& a : snapshot.annotations) {
    reserve_for_rest += a.first.size() + a.second.size() + 32;
  }
  return limits.dump_max > reserve_for_rest ? limits.dump_max - reserve_for_rest
                                            : 0;
}

// Copies the planned blocks that fit the budget and have a readable byte.
std::vector<minidump::MemoryDescriptor> WriteMemory(const MemoryPlan& plan,
                                                    uint64_t budget,
                                                    MemoryReader* reader,
                                                    Builder* b) {
  std::vector<minidump::MemoryDescriptor> memory;
  for (const Piece& block : plan.blocks) {
    uint64_t size = block.end - block.start;
    if (size > budget) continue;
    uint32_t rva = b->Reserve(static_cast<size_t>(size));
    size_t got =
        reader->Read(block.start, static_cast<size_t>(size), b->At(rva));
    if (got == 0) {
      b->Truncate(rva);  // nothing readable: give the space back
      continue;
    }
    budget -= size;
    memory.push_back(minidump::MemoryDescriptor{
        block.start, {static_cast<uint32_t>(size), rva}});
  }
  return memory;
}

// The part of the written memory that holds `p`, or an empty descriptor.
minidump::MemoryDescriptor MemoryFor(
    const std::vector<minidump::MemoryDescriptor>& memory, const Piece& p) {
  for (const auto& d : memory) {
    if (p.start >= d.StartOfMemoryRange &&
        p.end <= d.StartOfMemoryRange + d.Memory.DataSize) {
      uint64_t delta = p.start - d.StartOfMemoryRange;
      return minidump::MemoryDescriptor{
          p.start,
          {static_cast<uint32_t>(p.end - p.start),
           static_cast<uint32_t>(d.Memory.Rva + delta)}};
    }
  }
  return minidump::MemoryDescriptor{0, {0, 0}};
}

void WriteThreadList(const ProcessSnapshot& snapshot,
                     const std::vector<uint32_t>& context_rvas,
                     const MemoryPlan& plan,
                     const std::vector<minidump::MemoryDescriptor>& memory,
                     Builder* b, Directory* directory) {
  std::vector<minidump::Thread> threads;
  for (size_t i = 0; i < snapshot.threads.size(); ++i) {
    minidump::Thread t{};
    t.ThreadId = snapshot.threads[i].tid;
    const Piece& stack = plan.stacks[i];
    if (stack.end > stack.start) t.Stack = MemoryFor(memory, stack);
    t.ThreadContext = {sizeof(minidump::ContextAmd64), context_rvas[i]};
    threads.push_back(t);
  }
  AddStream(directory, minidump::kThreadListStream,
            b->AppendCountedArray(threads));
}

void WriteModuleList(const ProcessSnapshot& snapshot, MemoryReader* reader,
                     Builder* b, Directory* directory) {
  std::vector<minidump::Module> modules;
  for (const ModuleInfo& info : FindModules(snapshot.mappings)) {
    minidump::Module m{};
    m.BaseOfImage = info.base;
    m.SizeOfImage = static_cast<uint32_t>(
        std::min<uint64_t>(info.end - info.base, UINT32_MAX));
    m.ModuleNameRva = b->AppendUtf16String(info.path);
    std::string build_id = ReadBuildId(reader, info.base);
    if (!build_id.empty()) {
      std::string cv(4, '\0');
      uint32_t sig = minidump::kCvSignatureElfBuildId;
      memcpy(&cv[0], &sig, 4);
      cv += build_id;
      m.CvRecord = {static_cast<uint32_t>(cv.size()),
                    b->Append(cv.data(), cv.size())};
    }
    modules.push_back(m);
  }
  AddStream(directory, minidump::kModuleListStream,
            b->AppendCountedArray(modules));
}

void WriteMemoryList(const std::vector<minidump::MemoryDescriptor>& memory,
                     Builder* b, Directory* directory) {
  AddStream(directory, minidump::kMemoryListStream,
            b->AppendCountedArray(memory));
}

void WriteException(const ProcessSnapshot& snapshot,
                    const std::vector<uint32_t>& context_rvas, Builder* b,
                    Directory* directory) {
  minidump::ExceptionStream e{};
  e.ThreadId = snapshot.exception_tid;
  e.ExceptionRecord.ExceptionCode = snapshot.exception_code;
  e.ExceptionRecord.ExceptionFlags = snapshot.exception_flags;
  e.ExceptionRecord.ExceptionAddress = snapshot.exception_address;
  for (size_t i = 0; i < snapshot.threads.size(); ++i) {
    if (snapshot.threads[i].tid == snapshot.exception_tid) {
      e.ThreadContext = {sizeof(minidump::ContextAmd64), context_rvas[i]};
    }
  }
  AddStream(directory, minidump::kExceptionStream,
            {sizeof(e), b->AppendObject(e)});
}

// /proc/<pid>/maps as text.
void WriteLinuxMaps(const ProcessSnapshot& snapshot, Builder* b,
                    Directory* directory) {
  uint32_t rva = b->Append(snapshot.maps_text.data(), snapshot.maps_text.size());
  AddStream(directory, minidump::kLinuxMapsStream,
            {static_cast<uint32_t>(snapshot.maps_text.size()), rva});
}

// Annotations: u32 version, u32 count, {key_rva, value_rva}...
void WriteAnnotations(const ProcessSnapshot& snapshot, Builder* b,
                      Directory* directory) {
  std::vector<minidump::AnnotationEntry> entries;
  for (const auto& a : snapshot.annotations) {
    uint32_t key = b->AppendUtf8String(a.first);
    uint32_t value = b->AppendUtf8String(a.second);
    entries.push_back(minidump::AnnotationEntry{key, value});
  }
  uint32_t head[2] = {minidump::kAnnotationsVersion,
                      static_cast<uint32_t>(entries.size())};
  uint32_t rva = b->Append(head, sizeof(head));
  if (!entries.empty()) {
    b->Append(entries.data(), entries.size() * sizeof(entries[0]));
  }
  AddStream(directory, minidump::kAnnotationsStream,
            {static_cast<uint32_t>(sizeof(head) +
                                   entries.size() * sizeof(entries[0])),
             rva});
}

constexpr uint32_t kStreams = 8;

// The header and the directory, into the space reserved at the start.
void Finish(const Directory& directory, uint32_t directory_rva, Builder* b) {
  minidump::Header header{};
  header.Signature = minidump::kSignature;
  header.Version = minidump::kVersion;
  header.NumberOfStreams = static_cast<uint32_t>(directory.size());
  header.StreamDirectoryRva = directory_rva;
  header.TimeDateStamp = static_cast<uint32_t>(time(nullptr));
  b->Put(0, header);
  for (size_t i = 0; i < directory.size() && i < kStreams; ++i) {
    b->Put(static_cast<uint32_t>(directory_rva + i * sizeof(minidump::Directory)),
           directory[i]);
  }
}

}  // namespace

std::string WriteMinidump(const ProcessSnapshot& snapshot, MemoryReader* reader,
                          const Limits& limits) {
  Builder b;
  b.AppendObject(minidump::Header{});
  uint32_t directory_rva = b.Reserve(kStreams * sizeof(minidump::Directory));
  Directory directory;
  WriteSystemInfo(snapshot, &b, &directory);
  WriteMiscInfo(snapshot, &b, &directory);
  std::vector<uint32_t> context_rvas = WriteThreadContexts(snapshot, &b);
  MemoryPlan plan = PlanMemory(snapshot, limits);
  std::vector<minidump::MemoryDescriptor> memory =
      WriteMemory(plan, MemoryBudget(snapshot, plan, b, limits), reader, &b);
  WriteThreadList(snapshot, context_rvas, plan, memory, &b, &directory);
  WriteModuleList(snapshot, reader, &b, &directory);
  WriteMemoryList(memory, &b, &directory);
  WriteException(snapshot, context_rvas, &b, &directory);
  WriteLinuxMaps(snapshot, &b, &directory);
  WriteAnnotations(snapshot, &b, &directory);
  Finish(directory, directory_rva, &b);
  return b.Take();
}

}  // namespace handler
}  // namespace crashpad
