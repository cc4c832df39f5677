/*
 * Turns raw client state into the snapshot types a minidump is written from. MemoryReader::Read
 * underlies the client access: it zeroes the buffer first and reports how many bytes arrived, so
 * callers either demand a full count through ReadObject or ignore the count and let zeros stand
 * for missing data. ReadClientInfo checks the block's header before it follows any pointer, then
 * appends annotations and extra ranges to the snapshot under Limits. ParseMaps works on text
 * alone, and the two Context functions fill the same register structure from different sources.
 */
#include "port/crashpad/handler/snapshot.h"

#include <stddef.h>
#include <string.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "port/crashpad/annotation.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/simple_address_range_bag.h"
#include "port/crashpad/simple_string_dictionary.h"

namespace crashpad {
namespace handler {
namespace {

constexpr uint64_t kPageSize = 4096;

// A NUL-terminated string of at most `max` bytes; NUL forced.
std::string ReadCString(MemoryReader* reader, uint64_t address, size_t max) {
  // A null address or a range that wraps past the top of the address space gives an empty string
  // without a read.
  if (address == 0 || address + max < address) return std::string();
  std::string buffer(max, '\0');
  // The count can be ignored: unread bytes are zero, so strnlen stops at the first gap. With no
  // NUL at all the result is exactly `max` bytes long.
  reader->Read(address, max, &buffer[0]);
  buffer.resize(strnlen(buffer.data(), max));
  return buffer;
}

}  // namespace

size_t ProcessMemoryReader::Read(uint64_t address, size_t size, void* buffer) {
  char* out = static_cast<char*>(buffer);
  memset(out, 0, size);
  // The buffer is zeroed before this test, so a refused range still leaves the caller with defined
  // contents.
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
    // A short transfer is progress, not an end: the next round starts at the first byte not yet
    // copied and finds out whether that one is readable.
    if (got > 0) {
      done += static_cast<size_t>(got);
      total += static_cast<size_t>(got);
      continue;
    }
    // Skip to the next page boundary.
    uint64_t next = (at / kPageSize + 1) * kPageSize;
    // At 0x1ff0 the next boundary is 0x2000, so 16 bytes are skipped and stay zero. Capping at
    // `want` keeps `done` from passing `size` when the range ends inside the page.
    size_t skip = static_cast<size_t>(std::min<uint64_t>(next - at, want));
    done += skip;
  }
  // Skipped bytes are not counted, so one bad page makes this less than `size`, which ReadObject
  // treats as failure.
  return total;
}

std::vector<Mapping> ParseMaps(const std::string& text) {
  std::vector<Mapping> result;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // The last line may lack a newline; it then runs to the end of the text.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start, end, offset, inode;
    char perms[8] = {0};
    char dev[32] = {0};
    int path_at = 0;
    // %n does not count towards sscanf's result, so six conversions make a full line. The blank
    // before it swallows the padding, leaving path_at on the first character of the path.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %31s %llu %n", &start, &end,
               perms, &offset, dev, &inode, &path_at) < 6) {
      continue;
    }
    // Dropping empty and inverted ranges keeps end - start positive for every mapping returned.
    if (end <= start) continue;
    Mapping m;
    m.start = start;
    m.end = end;
    m.offset = offset;
    m.readable = perms[0] == 'r';
    m.writable = perms[1] == 'w';
    // For a line without a path, path_at may equal the line's length, which substr accepts and
    // answers with an empty string.
    if (path_at > 0 && static_cast<size_t>(path_at) <= line.size()) {
      m.path = line.substr(path_at);
    }
    result.push_back(std::move(m));
  }
  return result;
}

bool ReadClientInfo(MemoryReader* reader, uint64_t info_addr,
                    const Limits& limits, ProcessSnapshot* snapshot) {
  CrashpadInfo::Layout block;
  if (!ReadObject(reader, info_addr, &block)) return false;
  // All three fields must match before a pointer in the block is used; a mismatch returns with the
  // snapshot untouched.
  if (block.signature != CrashpadInfo::kSignature ||
      block.size != sizeof(CrashpadInfo) ||
      block.version != CrashpadInfo::kVersion) {
    return false;
  }

  if (block.simple_annotations != 0) {
    // Read whole, then every key and value NUL-terminated in its array.
    using Dictionary = SimpleStringDictionary;
    std::vector<Dictionary::Entry> entries(Dictionary::num_entries);
    static_assert(Dictionary::num_entries * sizeof(Dictionary::Entry) ==
                      sizeof(Dictionary), "layout");
    // A partial read is accepted here: entries that did not arrive are zero, have an empty key and
    // are skipped below.
    reader->Read(block.simple_annotations, sizeof(Dictionary), entries.data());
    for (const Dictionary::Entry& e : entries) {
      // Stopping one byte short treats the last byte as the terminator, whatever it holds.
      size_t key_len = strnlen(e.key, Dictionary::key_size - 1);
      if (key_len == 0) continue;
      size_t value_len = strnlen(e.value, Dictionary::value_size - 1);
      snapshot->annotations.emplace_back(std::string(e.key, key_len),
                                         std::string(e.value, value_len));
    }
  }

  AnnotationList::Layout list;
  if (block.annotations_list != 0 &&
      ReadObject(reader, block.annotations_list, &list)) {
    uint64_t node = list.head;
    std::set<uint64_t> seen;
    Annotation::Layout n;
    // The limit counts nodes visited, not annotations added, so skipped nodes use it up too.
    for (size_t count = 0; node != 0 && count < limits.annotation_nodes;
         ++count) {
      if (!seen.insert(node).second) break;  // a cycle
      // Without the node its link is unknown, so the walk ends but keeps what it has gathered.
      if (!ReadObject(reader, node, &n)) break;
      // Advance before the checks below, so that each `continue` moves on to the next node.
      node = n.link_node;
      if (n.size == 0) continue;
      if (n.type != static_cast<uint16_t>(Annotation::Type::kString)) continue;
      std::string name =
          ReadCString(reader, n.name, Annotation::kNameMaxLength);
      if (name.empty()) continue;
      size_t size = std::min<size_t>(n.size, limits.annotation_value_max);
      if (n.value == 0 || n.value + size < n.value) continue;
      // The value is taken by length, not as a C string: newlines and NULs inside it survive, and
      // unreadable bytes appear as zeros.
      std::string value(size, '\0');
      reader->Read(n.value, size, &value[0]);
      snapshot->annotations.emplace_back(std::move(name), std::move(value));
    }
  }

  if (block.extra_memory_ranges != 0) {
    SimpleAddressRangeBag::Entry entries[SimpleAddressRangeBag::num_entries];
    static_assert(sizeof(entries) == sizeof(SimpleAddressRangeBag), "layout");
    reader->Read(block.extra_memory_ranges, sizeof(entries), entries);
    uint64_t total = 0;
    for (const auto& e : entries) {
      if (e.base == 0 && e.size == 0) continue;
      if (e.size == 0 || e.base + e.size < e.base) continue;  // wraps
      uint64_t size = std::min(e.size, limits.range_max);
      // `total` never exceeds ranges_total, so the subtraction cannot underflow. With the default
      // limits four 16 MiB ranges use up the 64 MiB; a fifth is cut to 0 and ends the loop.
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
  // The value 0x002b000000000033 gives cs 0x33, gs 0, fs 0 and ss 0x2b. SegDs and SegEs have no
  // source here and stay zero.
  context->SegCs = static_cast<uint16_t>(csgsfs & 0xffff);
  context->SegGs = static_cast<uint16_t>((csgsfs >> 16) & 0xffff);
  context->SegFs = static_cast<uint16_t>((csgsfs >> 32) & 0xffff);
  context->SegSs = static_cast<uint16_t>((csgsfs >> 48) & 0xffff);
  // fpregs is an address in the client, so it must go through the reader and never be dereferenced
  // here.
  uint64_t fp = reinterpret_cast<uint64_t>(uc.uc_mcontext.fpregs);
  if (fp != 0 &&
      reader->Read(fp, sizeof(context->FltSave), context->FltSave) ==
          sizeof(context->FltSave)) {
    // MXCSR sits at byte 24 of an FXSAVE image.
    memcpy(&context->MxCsr, context->FltSave + 24, sizeof(uint32_t));
  } else {
    // A partly read image is wiped instead of passing for real state. The general registers are
    // still good, so the function goes on to return true.
    memset(context->FltSave, 0, sizeof(context->FltSave));
  }
  return true;
}

void ContextFromPtrace(const user_regs_struct& r, const user_fpregs_struct& f,
                       minidump::ContextAmd64* context) {
  // Clearing first leaves zero in the context fields that ptrace's two structures do not supply.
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

}  // namespace handler
}  // namespace crashpad
