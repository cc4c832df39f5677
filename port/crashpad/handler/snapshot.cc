#include "port/crashpad/handler/snapshot.h"

#include <elf.h>
#include <stddef.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "port/crashpad/annotation.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"
#include "port/utf16/utf16.h"

namespace crashpad {
namespace handler {
namespace {

constexpr uint64_t kPageSize = 4096;

// Reads a fixed-size object; false when nothing of it could be read.
template <typename T>
bool ReadObject(MemoryReader* reader, uint64_t address, T* out) {
  if (address == 0 || address + sizeof(T) < address) return false;
  return reader->Read(address, sizeof(T), out) == sizeof(T);
}

// A NUL-terminated string of at most `max` bytes; NUL forced.
std::string ReadCString(MemoryReader* reader, uint64_t address, size_t max) {
  if (address == 0 || address + max < address) return std::string();
  std::string buffer(max, '\0');
  reader->Read(address, max, &buffer[0]);
  buffer.resize(strnlen(buffer.data(), max));
  return buffer;
}

}  // namespace

size_t ProcessMemoryReader::Read(uint64_t address, size_t size, void* buffer) {
  char* out = static_cast<char*>(buffer);
  memset(out, 0, size);
  if (size == 0 || address + size < address) return 0;
  // One call for the whole range; on a short read go on page by page, so a
  // bad page costs only itself.
  size_t done = 0;
  size_t total = 0;
  while (done < size) {
    uint64_t at = address + done;
    size_t want = size - done;
    struct iovec local = {out + done, want};
    struct iovec remote = {reinterpret_cast<void*>(at), want};
    ssize_t got = process_vm_readv(pid_, &local, 1, &remote, 1, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
      total += static_cast<size_t>(got);
      continue;
    }
    // Skip to the next page boundary.
    uint64_t next = (at / kPageSize + 1) * kPageSize;
    size_t skip = static_cast<size_t>(std::min<uint64_t>(next - at, want));
    done += skip;
  }
  return total;
}

std::vector<Mapping> ParseMaps(const std::string& text) {
  std::vector<Mapping> result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start, end, offset, inode;
    char perms[8] = {0};
    char dev[32] = {0};
    int path_at = 0;
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &start, &end,
               perms, &offset, dev, &inode, &path_at) < 6) {
      continue;
    }
    if (end <= start) continue;
    Mapping m;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.readable = perms[0] == 'r';
    m.writable = perms[1] == 'w';
    if (path_at > 0 && static_cast<size_t>(path_at) <= line.size()) {
      m.path = line.substr(path_at);
    }
    result.push_back(std::move(m));
  }
  return result;
}

bool ReadClientInfo(MemoryReader* reader, uint64_t info_addr,
                    const Limits& limits, ProcessSnapshot* snapshot) {
  // The block's fixed layout (see crashpad_info.h).
  struct Block {
    uint32_t signature;
    uint32_t size;
    uint32_t version;
    uint32_t reserved;
    uint64_t ranges;
    uint64_t dictionary;
    uint64_t list;
    uint64_t reserved_2;
  } block;
  static_assert(sizeof(Block) == sizeof(CrashpadInfo), "layout");
  if (!ReadObject(reader, info_addr, &block)) return false;
  if (block.signature != CrashpadInfo::kSignature ||
      block.size != sizeof(CrashpadInfo) ||
      block.version != CrashpadInfo::kVersion) {
    return false;
  }

  if (block.dictionary != 0) {
    // Read whole, then every key and value NUL-terminated in its array.
    std::vector<char> raw(sizeof(SimpleStringDictionary));
    reader->Read(block.dictionary, raw.size(), raw.data());
    const size_t entry = SimpleStringDictionary::key_size +
                         SimpleStringDictionary::value_size;
    for (size_t i = 0; i < SimpleStringDictionary::num_entries; ++i) {
      const char* key = raw.data() + i * entry;
      const char* value = key + SimpleStringDictionary::key_size;
      size_t key_len = strnlen(key, SimpleStringDictionary::key_size - 1);
      if (key_len == 0) continue;
      size_t value_len = strnlen(value, SimpleStringDictionary::value_size - 1);
      snapshot->annotations.emplace_back(std::string(key, key_len),
                                         std::string(value, value_len));
    }
  }

  if (block.list != 0) {
    uint64_t node = 0;
    if (ReadObject(reader, block.list, &node)) {
      std::set<uint64_t> seen;
      struct Node {
        uint64_t next;
        uint64_t name;
        uint64_t value;
        uint32_t size;
        uint16_t type;
        uint16_t flags;
      } n;
      static_assert(sizeof(Node) == sizeof(Annotation), "layout");
      for (size_t count = 0; node != 0 && count < limits.annotation_nodes;
           ++count) {
        if (!seen.insert(node).second) break;  // a cycle
        if (!ReadObject(reader, node, &n)) break;
        node = n.next;
        if (n.size == 0) continue;
        if (n.type != static_cast<uint16_t>(Annotation::Type::kString)) continue;
        std::string name =
            ReadCString(reader, n.name, Annotation::kNameMaxLength);
        if (name.empty()) continue;
        size_t size = std::min<size_t>(n.size, limits.annotation_value_max);
        if (n.value == 0 || n.value + size < n.value) continue;
        std::string value(size, '\0');
        reader->Read(n.value, size, &value[0]);
        snapshot->annotations.emplace_back(std::move(name), std::move(value));
      }
    }
  }

  if (block.ranges != 0) {
    SimpleAddressRangeBag::Entry entries[SimpleAddressRangeBag::num_entries];
    static_assert(sizeof(entries) == sizeof(SimpleAddressRangeBag), "layout");
    reader->Read(block.ranges, sizeof(entries), entries);
    uint64_t total = 0;
    for (const auto& e : entries) {
      if (e.base == 0 && e.size == 0) continue;
      if (e.size == 0 || e.base + e.size < e.base) continue;  // wraps
      uint64_t size = std::min(e.size, limits.range_max);
      if (total + size > limits.ranges_total) {
        size = limits.ranges_total - total;
      }
      if (size == 0) break;
      total += size;
      snapshot->extra_ranges.emplace_back(e.base, size);
    }
  }
  return true;
}

bool ContextFromUcontext(MemoryReader* reader, uint64_t address,
                         minidump::ContextAmd64* context) {
  ucontext_t uc;
  if (!ReadObject(reader, address, &uc)) return false;
  const greg_t* g = uc.uc_mcontext.gregs;
  memset(context, 0, sizeof(*context));
  context->ContextFlags = minidump::kContextAmd64All;
  context->Rax = g[REG_RAX];
  context->Rcx = g[REG_RCX];
  context->Rdx = g[REG_RDX];
  context->Rbx = g[REG_RBX];
  context->Rsp = g[REG_RSP];
  context->Rbp = g[REG_RBP];
  context->Rsi = g[REG_RSI];
  context->Rdi = g[REG_RDI];
  context->R8 = g[REG_R8];
  context->R9 = g[REG_R9];
  context->R10 = g[REG_R10];
  context->R11 = g[REG_R11];
  context->R12 = g[REG_R12];
  context->R13 = g[REG_R13];
  context->R14 = g[REG_R14];
  context->R15 = g[REG_R15];
  context->Rip = g[REG_RIP];
  context->EFlags = static_cast<uint32_t>(g[REG_EFL]);
  // REG_CSGSFS: cs, gs, fs, ss in 16-bit fields.
  uint64_t csgsfs = static_cast<uint64_t>(g[REG_CSGSFS]);
  context->SegCs = static_cast<uint16_t>(csgsfs & 0xffff);
  context->SegGs = static_cast<uint16_t>((csgsfs >> 16) & 0xffff);
  context->SegFs = static_cast<uint16_t>((csgsfs >> 32) & 0xffff);
  context->SegSs = static_cast<uint16_t>((csgsfs >> 48) & 0xffff);
  uint64_t fp = reinterpret_cast<uint64_t>(uc.uc_mcontext.fpregs);
  if (fp != 0 &&
      reader->Read(fp, sizeof(context->FltSave), context->FltSave) ==
          sizeof(context->FltSave)) {
    memcpy(&context->MxCsr, context->FltSave + 24, sizeof(uint32_t));
  } else {
    memset(context->FltSave, 0, sizeof(context->FltSave));
  }
  return true;
}

void ContextFromPtrace(const user_regs_struct& r, const user_fpregs_struct& f,
                       minidump::ContextAmd64* context) {
  memset(context, 0, sizeof(*context));
  context->ContextFlags = minidump::kContextAmd64All;
  context->Rax = r.rax;
  context->Rcx = r.rcx;
  context->Rdx = r.rdx;
  context->Rbx = r.rbx;
  context->Rsp = r.rsp;
  context->Rbp = r.rbp;
  context->Rsi = r.rsi;
  context->Rdi = r.rdi;
  context->R8 = r.r8;
  context->R9 = r.r9;
  context->R10 = r.r10;
  context->R11 = r.r11;
  context->R12 = r.r12;
  context->R13 = r.r13;
  context->R14 = r.r14;
  context->R15 = r.r15;
  context->Rip = r.rip;
  context->EFlags = static_cast<uint32_t>(r.eflags);
  context->SegCs = static_cast<uint16_t>(r.cs);
  context->SegDs = static_cast<uint16_t>(r.ds);
  context->SegEs = static_cast<uint16_t>(r.es);
  context->SegFs = static_cast<uint16_t>(r.fs);
  context->SegGs = static_cast<uint16_t>(r.gs);
  context->SegSs = static_cast<uint16_t>(r.ss);
  static_assert(sizeof(user_fpregs_struct) == 512, "FXSAVE image");
  memcpy(context->FltSave, &f, sizeof(context->FltSave));
  context->MxCsr = f.mxcsr;
}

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

}  // namespace

std::string WriteMinidump(const ProcessSnapshot& snapshot, MemoryReader* reader,
                          const Limits& limits) {
  Builder b;
  minidump::Header header{};
  b.AppendObject(header);
  constexpr uint32_t kStreams = 8;
  uint32_t directory_rva = b.Reserve(kStreams * sizeof(minidump::Directory));
  std::vector<minidump::Directory> directory;
  auto add_stream = [&](uint32_t type, uint32_t rva, uint32_t size) {
    directory.push_back(minidump::Directory{type, {size, rva}});
  };

  // System info.
  {
    minidump::SystemInfo info{};
    info.ProcessorArchitecture = minidump::kArchitectureAmd64;
    long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    info.NumberOfProcessors =
        static_cast<uint8_t>(cpus > 0 && cpus < 255 ? cpus : 1);
    info.PlatformId = minidump::kPlatformLinux;
    uint32_t rva = b.AppendObject(info);
    uint32_t csd = b.AppendUtf16String(snapshot.os_version);
    info.CSDVersionRva = csd;
    b.Put(rva, info);
    add_stream(minidump::kSystemInfoStream, rva, sizeof(info));
  }

  // Misc info: the process id.
  {
    minidump::MiscInfo misc{};
    misc.SizeOfInfo = sizeof(misc);
    misc.Flags1 = minidump::kMiscInfoProcessId;
    misc.ProcessId = snapshot.pid;
    add_stream(minidump::kMiscInfoStream, b.AppendObject(misc), sizeof(misc));
  }

  // Thread contexts.
  std::vector<uint32_t> context_rvas;
  for (const ThreadSnapshot& t : snapshot.threads) {
    context_rvas.push_back(b.AppendObject(t.context));
  }

  // Memory: stacks from rsp - 128 (red zone) to the end of their mapping,
  // then the extra ranges; overlapping pieces are merged into one block.
  struct Piece {
    uint64_t start;
    uint64_t end;
  };
  std::vector<Piece> pieces;
  std::vector<Piece> stacks(snapshot.threads.size(), Piece{0, 0});
  for (size_t i = 0; i < snapshot.threads.size(); ++i) {
    uint64_t start = 0, end = 0;
    if (!ChooseStack(snapshot.mappings, snapshot.threads[i].context.Rsp,
                     limits.stack_max, &start, &end)) {
      continue;
    }
    stacks[i] = Piece{start, end};
    pieces.push_back(stacks[i]);
  }
  for (const auto& range : snapshot.extra_ranges) {
    if (range.second == 0 || range.first + range.second < range.first) continue;
    pieces.push_back(Piece{range.first, range.first + range.second});
  }
  std::sort(pieces.begin(), pieces.end(),
            [](const Piece& a, const Piece& c) { return a.start < c.start; });
  std::vector<Piece> blocks;
  for (const Piece& p : pieces) {
    if (!blocks.empty() && p.start <= blocks.back().end) {
      blocks.back().end = std::max(blocks.back().end, p.end);
    } else {
      blocks.push_back(p);
    }
  }
  // Room left for memory: the limit less what is written already (thread
  // contexts among it) and what the rest of the file may take: the thread
  // and memory lists, the maps text and module names (UTF-16, at most twice
  // the maps text).
  uint64_t reserve_for_rest =
      (2u << 20) + b.size() +
      snapshot.threads.size() * sizeof(minidump::Thread) +
      blocks.size() * (sizeof(minidump::MemoryDescriptor) + 8) +
      3 * snapshot.maps_text.size() + snapshot.mappings.size() * 1024;
  for (const auto& a : snapshot.annotations) {
    reserve_for_rest += a.first.size() + a.second.size() + 32;
  }
  uint64_t budget =
      limits.dump_max > reserve_for_rest ? limits.dump_max - reserve_for_rest : 0;
  std::vector<minidump::MemoryDescriptor> memory;
  for (const Piece& block : blocks) {
    uint64_t size = block.end - block.start;
    if (size > budget) continue;
    uint32_t rva = b.Reserve(static_cast<size_t>(size));
    size_t got = reader->Read(block.start, static_cast<size_t>(size), b.At(rva));
    if (got == 0) {
      b.Truncate(rva);  // nothing readable: give the space back
      continue;
    }
    budget -= size;
    memory.push_back(minidump::MemoryDescriptor{
        block.start, {static_cast<uint32_t>(size), rva}});
  }
  auto memory_for = [&](const Piece& p) -> minidump::MemoryDescriptor {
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
  };

  // Thread list.
  {
    std::vector<minidump::Thread> threads;
    for (size_t i = 0; i < snapshot.threads.size(); ++i) {
      minidump::Thread t{};
      t.ThreadId = snapshot.threads[i].tid;
      if (stacks[i].end > stacks[i].start) t.Stack = memory_for(stacks[i]);
      t.ThreadContext = {sizeof(minidump::ContextAmd64), context_rvas[i]};
      threads.push_back(t);
    }
    uint32_t count = static_cast<uint32_t>(threads.size());
    uint32_t rva = b.AppendObject(count);
    if (!threads.empty()) {
      b.Append(threads.data(), threads.size() * sizeof(minidump::Thread));
    }
    add_stream(minidump::kThreadListStream, rva,
               4 + count * sizeof(minidump::Thread));
  }

  // Module list.
  {
    std::vector<minidump::Module> modules;
    for (const ModuleInfo& info : FindModules(snapshot.mappings)) {
      minidump::Module m{};
      m.BaseOfImage = info.base;
      m.SizeOfImage = static_cast<uint32_t>(
          std::min<uint64_t>(info.end - info.base, UINT32_MAX));
      m.ModuleNameRva = b.AppendUtf16String(info.path);
      std::string build_id = ReadBuildId(reader, info.base);
      if (!build_id.empty()) {
        std::string cv(4, '\0');
        uint32_t sig = minidump::kCvSignatureElfBuildId;
        memcpy(&cv[0], &sig, 4);
        cv += build_id;
        m.CvRecord = {static_cast<uint32_t>(cv.size()),
                      b.Append(cv.data(), cv.size())};
      }
      modules.push_back(m);
    }
    uint32_t count = static_cast<uint32_t>(modules.size());
    uint32_t rva = b.AppendObject(count);
    if (!modules.empty()) {
      b.Append(modules.data(), modules.size() * sizeof(minidump::Module));
    }
    add_stream(minidump::kModuleListStream, rva,
               4 + count * sizeof(minidump::Module));
  }

  // Memory list.
  {
    uint32_t count = static_cast<uint32_t>(memory.size());
    uint32_t rva = b.AppendObject(count);
    if (!memory.empty()) {
      b.Append(memory.data(), memory.size() * sizeof(minidump::MemoryDescriptor));
    }
    add_stream(minidump::kMemoryListStream, rva,
               4 + count * sizeof(minidump::MemoryDescriptor));
  }

  // Exception.
  {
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
    add_stream(minidump::kExceptionStream, b.AppendObject(e), sizeof(e));
  }

  // /proc/<pid>/maps as text.
  {
    uint32_t rva = b.Append(snapshot.maps_text.data(), snapshot.maps_text.size());
    add_stream(minidump::kLinuxMapsStream, rva,
               static_cast<uint32_t>(snapshot.maps_text.size()));
  }

  // Annotations: u32 version, u32 count, {key_rva, value_rva}...
  {
    std::vector<minidump::AnnotationEntry> entries;
    for (const auto& a : snapshot.annotations) {
      uint32_t key = b.AppendUtf8String(a.first);
      uint32_t value = b.AppendUtf8String(a.second);
      entries.push_back(minidump::AnnotationEntry{key, value});
    }
    uint32_t head[2] = {minidump::kAnnotationsVersion,
                        static_cast<uint32_t>(entries.size())};
    uint32_t rva = b.Append(head, sizeof(head));
    if (!entries.empty()) {
      b.Append(entries.data(), entries.size() * sizeof(entries[0]));
    }
    add_stream(minidump::kAnnotationsStream, rva,
               static_cast<uint32_t>(sizeof(head) +
                                     entries.size() * sizeof(entries[0])));
  }

  header.Signature = minidump::kSignature;
  header.Version = minidump::kVersion;
  header.NumberOfStreams = static_cast<uint32_t>(directory.size());
  header.StreamDirectoryRva = directory_rva;
  header.TimeDateStamp = static_cast<uint32_t>(time(nullptr));
  b.Put(0, header);
  for (size_t i = 0; i < directory.size() && i < kStreams; ++i) {
    b.Put(static_cast<uint32_t>(directory_rva + i * sizeof(minidump::Directory)),
          directory[i]);
  }
  return b.Take();
}

}  // namespace handler
}  // namespace crashpad
