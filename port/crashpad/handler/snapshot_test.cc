// The snapshot reader and minidump writer on a fake client memory: a sound
// client, then hostile tables that must still give a bounded, valid dump.
#include "port/crashpad/handler/snapshot.h"

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/handler/minidump_parse.h"

namespace crashpad {
namespace handler {
namespace {

namespace md = minidump;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Memory made of regions; everything else reads as unreadable zeros.
class FakeMemory : public MemoryReader {
 public:
  // Replaces the region that starts at the same address, which is how tests override what SetUp
  // stored. A size of 0 leaves an empty region, so the address becomes unreadable.
  void Put(uint64_t address, const void* bytes, size_t size) {
    std::string& region = regions_[address];
    region.assign(static_cast<const char*>(bytes), size);
  }
  // Copies the object's raw bytes, so any pointers inside must already be addresses in the fake
  // client.
  template <typename T>
  void PutObject(uint64_t address, const T& value) {
    Put(address, &value, sizeof(T));
  }
  // The extra byte stores the terminating NUL that ReadCString looks for.
  void PutString(uint64_t address, const std::string& text) {
    Put(address, text.c_str(), text.size() + 1);
  }
  // Copies the overlap of each region with the request. For a request of [0x10, 0x30) and a region
  // at [0x20, 0x28), 8 bytes land at out + 0x10 and the rest stays zero. Regions must not overlap
  // each other, or shared bytes would be counted twice.
  size_t Read(uint64_t address, size_t size, void* buffer) override {
    char* out = static_cast<char*>(buffer);
    memset(out, 0, size);
    size_t got = 0;
    for (const auto& r : regions_) {
      uint64_t start = r.first;
      uint64_t end = start + r.second.size();
      uint64_t lo = std::max(start, address);
      uint64_t hi = std::min<uint64_t>(end, address + size);
      if (lo >= hi) continue;
      memcpy(out + (lo - address), r.second.data() + (lo - start), hi - lo);
      got += hi - lo;
    }
    return got;
  }

 private:
  std::map<uint64_t, std::string> regions_;
};

// Addresses in the fake client, spaced so that the objects SetUp puts there do not run into each
// other.
constexpr uint64_t kInfo = 0x10000;
constexpr uint64_t kDictionary = 0x20000;
constexpr uint64_t kList = 0x30000;
constexpr uint64_t kNode = 0x31000;
constexpr uint64_t kBag = 0x40000;
constexpr uint64_t kStack = 0x7000000;

// A sound information block, in the layout the client publishes.
struct Block : CrashpadInfo::Layout {
  Block()
      : CrashpadInfo::Layout{CrashpadInfo::kSignature,
                             sizeof(CrashpadInfo),
                             CrashpadInfo::kVersion,
                             0,
                             kBag,
                             kDictionary,
                             kList,
                             0} {}
};
// Block may add no fields: PutObject copies sizeof(Block) bytes, and these must be exactly the
// block ReadClientInfo expects.
static_assert(sizeof(Block) == sizeof(CrashpadInfo), "layout");

using Node = Annotation::Layout;

// Each test starts from the sound client built in SetUp, overrides the parts it is about, and then
// calls Capture.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mem_.PutObject(kInfo, Block());
    SimpleStringDictionary dictionary;
    dictionary.SetKeyValue("k1", "v1");
    dictionary.SetKeyValue("k2", "v2");
    mem_.PutObject(kDictionary, dictionary);
    // The list is just the address of its first node.
    mem_.PutObject(kList, kNode);
    // Link 0 ends the list after this node. The size 5 is the length of the value without its NUL.
    mem_.PutObject(kNode, Node{0, kNode + 0x100, kNode + 0x200, 5, 1, 1});
    mem_.PutString(kNode + 0x100, "exception_info");
    mem_.PutString(kNode + 0x200, "a\nb\nc");
    SimpleAddressRangeBag bag;
    // Only the number matters: 0x50000 is an address in the fake client, backed by the 64 bytes
    // put there below.
    bag.Insert(reinterpret_cast<void*>(0x50000), 64);
    mem_.PutObject(kBag, bag);
    mem_.Put(0x50000, std::string(64, 'R').data(), 64);
    // One thread with a stack in a mapping.
    snapshot_.pid = 42;
    snapshot_.exception_tid = 43;
    snapshot_.exception_code = 11;
    ThreadSnapshot thread;
    thread.tid = 43;
    thread.context.ContextFlags = md::kContextAmd64All;
    // Far enough into the stack that the red zone also lies inside the mapping: the dumped range
    // starts at 0x7000f80.
    thread.context.Rsp = kStack + 0x1000;
    thread.context.Rip = 0x1234;
    snapshot_.threads.push_back(thread);
    snapshot_.maps_text = "7000000-7010000 rw-p 00000000 00:00 0 [stack]\n";
    // The snapshot holds the maps both as text and parsed, so a test that changes one must redo
    // the other.
    snapshot_.mappings = ParseMaps(snapshot_.maps_text);
    // Backs the whole mapping named in maps_text, 0x7000000 to 0x7010000.
    mem_.Put(kStack, std::string(0x10000, 'S').data(), 0x10000);
  }

  // Reads the info block, writes the dump and parses it back.
  void Capture(md::ParsedMinidump* dump, bool expect_info = true) {
    // ReadClientInfo appends to the snapshot, so a test that calls Capture repeatedly has to clear
    // the vectors in between. A fatal assertion leaves only this function, which is why callers
    // wrap it in ASSERT_NO_FATAL_FAILURE.
    EXPECT_EQ(ReadClientInfo(&mem_, kInfo, limits_, &snapshot_), expect_info);
    std::string bytes = WriteMinidump(snapshot_, &mem_, limits_);
    EXPECT_LE(bytes.size(), limits_.dump_max);
    ASSERT_TRUE(dump->Parse(bytes));
    std::vector<md::Thread> threads;
    std::vector<md::Module> modules;
    std::vector<md::MemoryDescriptor> memory;
    ASSERT_TRUE(dump->List(md::kThreadListStream, &threads));
    ASSERT_TRUE(dump->List(md::kModuleListStream, &modules));
    ASSERT_TRUE(dump->List(md::kMemoryListStream, &memory));
    md::ExceptionStream e;
    ASSERT_TRUE(dump->Exception(&e));
    md::SystemInfo info;
    ASSERT_TRUE(dump->Get(dump->Stream(md::kSystemInfoStream).Rva, &info));
    EXPECT_EQ(info.ProcessorArchitecture, md::kArchitectureAmd64);
    EXPECT_EQ(info.PlatformId, md::kPlatformLinux);
    uint32_t csd_length;
    EXPECT_TRUE(dump->Get(info.CSDVersionRva, &csd_length));
    md::MiscInfo misc;
    ASSERT_TRUE(dump->Get(dump->Stream(md::kMiscInfoStream).Rva, &misc));
    EXPECT_EQ(misc.Flags1, md::kMiscInfoProcessId);
    EXPECT_EQ(misc.ProcessId, 42u);
    // These come from the parsed dump, not from the snapshot, so comparing them covers reading,
    // writing and parsing together.
    ASSERT_TRUE(dump->Annotations(&annotations_));
  }

  FakeMemory mem_;
  ProcessSnapshot snapshot_;
  // Defaults unless a test changes them before Capture, which passes the same limits to reader and
  // writer.
  Limits limits_;
  Pairs annotations_;
};

TEST_F(SnapshotTest, SoundClientGivesAnnotationsRangesAndStack) {
  md::ParsedMinidump dump;
  ASSERT_NO_FATAL_FAILURE(Capture(&dump));
  // The order is part of the check: dictionary entries come before those of the list.
  EXPECT_EQ(annotations_, (Pairs{{"k1", "v1"}, {"k2", "v2"},
                                 {"exception_info", "a\nb\nc"}}));
  std::string bytes;
  ASSERT_TRUE(dump.ReadMemory(0x50000, 64, &bytes));
  EXPECT_EQ(bytes, std::string(64, 'R'));
  // The stack from rsp - 128 to the end of its mapping.
  std::vector<md::Thread> threads;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].Stack.StartOfMemoryRange, kStack + 0x1000 - 128);
  // 0x10000 - 0x1000 + 0x80 is 0xf080 bytes, well under the default stack_max, so the mapping's
  // end sets the size.
  EXPECT_EQ(threads[0].Stack.Memory.DataSize, 0x10000u - 0x1000 + 128);
  ASSERT_TRUE(dump.ReadMemory(kStack + 0x1000 - 128, 16, &bytes));
  EXPECT_EQ(bytes, std::string(16, 'S'));
  md::ExceptionStream e;
  ASSERT_TRUE(dump.Exception(&e));
  EXPECT_EQ(e.ThreadId, 43u);
  EXPECT_EQ(e.ExceptionRecord.ExceptionCode, 11u);
  // The exception stream points at the crashing thread's context instead of carrying a second
  // copy.
  EXPECT_EQ(e.ThreadContext.Rva, threads[0].ThreadContext.Rva);
}

TEST_F(SnapshotTest, BadBlockAddsNothing) {
  // Rounds 0 to 2 each spoil one header field of an otherwise sound block; round 3 makes the block
  // unreadable. Capture must still give a valid dump each time, since threads and memory do not
  // depend on the block.
  for (int which = 0; which < 4; ++which) {
    Block bad;
    if (which == 0) bad.signature ^= 1;
    if (which == 1) bad.size = 4096;
    if (which == 2) bad.version = 99;
    mem_.PutObject(kInfo, bad);
    // Replaces the sound block stored just above with an empty region.
    if (which == 3) mem_.Put(kInfo, "", 0);  // unreadable
    snapshot_.annotations.clear();
    snapshot_.extra_ranges.clear();
    annotations_.clear();
    md::ParsedMinidump dump;
    ASSERT_NO_FATAL_FAILURE(Capture(&dump, /*expect_info=*/false));
    EXPECT_TRUE(annotations_.empty()) << which;
    EXPECT_TRUE(snapshot_.extra_ranges.empty()) << which;
  }
}

TEST_F(SnapshotTest, HostileTablesStayBounded) {
  // Dictionary without a single NUL.
  std::string full(sizeof(SimpleStringDictionary), 'A');
  mem_.Put(kDictionary, full.data(), full.size());
  // A cyclic list through a second node whose name and value point nowhere.
  mem_.PutObject(kNode, Node{kNode + 0x400, kNode + 0x100, kNode + 0x200, 5, 1, 1});
  // The unmapped name reads as zeros, hence as an empty string, so this node is skipped. Its link
  // leads back to kNode, which has already been seen, and the walk stops.
  mem_.PutObject(kNode + 0x400, Node{kNode, 0xbad00000, 0xbad10000, 10, 1, 1});
  // Ranges: wrapping, wild (unmapped), huge, and (0, 0).
  struct Entry {
    // Raw pairs in the bag's layout put the values in the table exactly as given. The 61 entries
    // not set below stay (0, 0).
    uint64_t base, size;
  } entries[64] = {};
  // The base is 11 below 2^64, so adding 100 wraps to 89, which is less than the base.
  entries[0] = {~uint64_t{0} - 10, 100};
  // Accepted by ReadClientInfo, which checks only the arithmetic and does not read the range
  // itself.
  entries[1] = {0xdead0000000, 4096};
  entries[2] = {0x50000, uint64_t{1} << 40};
  mem_.Put(kBag, entries, sizeof(entries));

  md::ParsedMinidump dump;
  ASSERT_NO_FATAL_FAILURE(Capture(&dump));
  // 64 entries of 255-byte keys and values, then the one list entry (the
  // cycle is walked once).
  ASSERT_EQ(annotations_.size(), 65u);
  EXPECT_EQ(annotations_[0].first, std::string(255, 'A'));
  EXPECT_EQ(annotations_[0].second, std::string(255, 'A'));
  EXPECT_EQ(annotations_[64].first, "exception_info");
  // The wrapping range is refused, the huge one clamped.
  ASSERT_EQ(snapshot_.extra_ranges.size(), 2u);
  // Index 0 is the unmapped range, kept at its full 4096 bytes; index 1 is the 1 TiB request cut
  // to 16 MiB.
  EXPECT_EQ(snapshot_.extra_ranges[1].second, limits_.range_max);
  // The clamped range accounts for 16 MiB, and annotations, stack and streams add far less than
  // the remaining 4.
  EXPECT_LT(dump.data().size(), 20u << 20);
}

TEST_F(SnapshotTest, LongListsAndValuesAreCut) {
  // 100 nodes in a chain, each with an oversized value.
  std::string value(20000, 'v');
  mem_.Put(0x900000, value.data(), value.size());
  mem_.PutString(0x8ff000, "n");
  for (int i = 0; i < 100; ++i) {
    // Nodes lie 0x40 apart so that they do not overlap. The last, at 0x8018c0, links to 0, so only
    // the node limit can stop the walk early.
    uint64_t at = 0x800000 + i * 0x40;
    uint64_t next = i + 1 < 100 ? at + 0x40 : 0;
    // All nodes share one name and one value; cycle detection goes by node address, so the repeats
    // still count as separate annotations.
    mem_.PutObject(at, Node{next, 0x8ff000, 0x900000, 20000, 1, 1});
  }
  mem_.PutObject(kList, uint64_t{0x800000});
  md::ParsedMinidump dump;
  ASSERT_NO_FATAL_FAILURE(Capture(&dump));
  // Two dictionary entries plus 64 nodes make 66. The node limit does not apply to the dictionary.
  ASSERT_EQ(annotations_.size(), 2u + limits_.annotation_nodes);
  EXPECT_EQ(annotations_.back().second.size(), limits_.annotation_value_max);
}

TEST_F(SnapshotTest, ManyThreadsStillKeepTheDumpLimit) {
  // 2500 thread contexts (about 3 MiB) plus a stack block that alone nearly
  // fills the memory budget: the contexts already written count too.
  limits_.dump_max = 8u << 20;
  // 5900 KiB is 0x5c3000 bytes, which matches the end address in maps_text below.
  const uint64_t kBig = 0x10000000, kBigSize = 5900u << 10;
  std::string stack(kBigSize, 'S');
  mem_.Put(kBig, stack.data(), stack.size());
  snapshot_.maps_text = "10000000-105c3000 rw-p 00000000 00:00 0\n";
  snapshot_.mappings = ParseMaps(snapshot_.maps_text);
  snapshot_.threads.clear();
  for (uint32_t i = 0; i < 2500; ++i) {
    ThreadSnapshot thread;
    thread.tid = 100 + i;
    thread.context.ContextFlags = md::kContextAmd64All;
    // Stack pointers 2 KiB apart, all inside the mapping. Each range may run 1 MiB, so they
    // overlap heavily and together cover nearly the whole mapping.
    thread.context.Rsp = kBig + 4096 + i * 2048;
    snapshot_.threads.push_back(thread);
  }
  // Names the first thread of the new list; the thread 43 from SetUp is gone.
  snapshot_.exception_tid = 100;
  md::ParsedMinidump dump;
  ASSERT_NO_FATAL_FAILURE(Capture(&dump));
  std::vector<md::Thread> threads;
  ASSERT_TRUE(dump.List(md::kThreadListStream, &threads));
  // Every thread must stay listed, even though there is no room for all the stack memory. Capture
  // has already checked the total size.
  EXPECT_EQ(threads.size(), 2500u);
}

TEST(StackRangeTest, StackPointerBelowItsStackStillGetsIt) {
  // A stack at 0x7000000-0x7010000 whose pages read as 'S', and where the
  // stack pointer lies; the range starts 128 bytes below it when any.
  constexpr uint64_t kTop = 0x7010000;
  struct {
    const char* what;
    const char* maps;
    uint64_t rsp;
    // Whether the writer should find a stack for this rsp. The misses are a pointer 0x20000 below
    // the mapping and one just below a mapping that has a file path.
    bool stack;
  } cases[] = {
      {"inside", "7000000-7010000 rw-p 00000000 00:00 0 [stack]\n",
       kStack + 0x800, true},
      {"just below the main stack",
       "7000000-7010000 rw-p 00000000 00:00 0 [stack]\n", kStack - 0x100,
       true},
      {"just below a thread stack", "7000000-7010000 rw-p 00000000 00:00 0\n",
       kStack - 0x100, true},
      {"in a thread stack's guard page",
       "6fff000-7000000 ---p 00000000 00:00 0\n"
       "7000000-7010000 rw-p 00000000 00:00 0\n",
       kStack - 0x800, true},
      {"too far below", "7000000-7010000 rw-p 00000000 00:00 0 [stack]\n",
       kStack - 0x20000, false},
      {"below a file", "7000000-7010000 rw-p 00000000 08:02 17 /usr/lib/x.so\n",
       kStack - 0x100, false},
  };
  // Memory and snapshot are built anew for each case. ReadClientInfo is not called, as the stack
  // choice needs only the thread and the maps.
  for (const auto& c : cases) {
    FakeMemory mem;
    mem.Put(kStack, std::string(0x10000, 'S').data(), 0x10000);
    ProcessSnapshot snapshot;
    ThreadSnapshot thread;
    thread.tid = 7;
    thread.context.Rsp = c.rsp;
    snapshot.threads.push_back(thread);
    snapshot.exception_tid = 7;
    snapshot.maps_text = c.maps;
    snapshot.mappings = ParseMaps(snapshot.maps_text);
    md::ParsedMinidump dump;
    // The default stack_max of 1 MiB is larger than the 64 KiB stack, so the limit cannot be what
    // ends the range.
    ASSERT_TRUE(dump.Parse(WriteMinidump(snapshot, &mem, Limits()))) << c.what;
    std::vector<md::Thread> threads;
    ASSERT_TRUE(dump.List(md::kThreadListStream, &threads)) << c.what;
    ASSERT_EQ(threads.size(), 1u);
    const md::MemoryDescriptor& stack = threads[0].Stack;
    if (!c.stack) {
      // A thread without a stack is still listed, with an empty memory descriptor.
      EXPECT_EQ(stack.Memory.DataSize, 0u) << c.what;
      continue;
    }
    // In the cases just below the stack the range begins outside the mapping: rsp 0x6ffff00 gives
    // a start of 0x6fffe80, 0x180 bytes before the first stack page.
    EXPECT_EQ(stack.StartOfMemoryRange, c.rsp - 128) << c.what;
    EXPECT_EQ(stack.StartOfMemoryRange + stack.Memory.DataSize, kTop) << c.what;
    std::string top;
    // Reading at the top shows that the bytes keep their offsets across such a gap; a shifted copy
    // would not put 'S' in the last 16 bytes.
    ASSERT_TRUE(dump.ReadMemory(kTop - 16, 16, &top)) << c.what;
    EXPECT_EQ(top, std::string(16, 'S')) << c.what;
  }
}

TEST(ParseMapsTest, ReadsFieldsAndSkipsJunk) {
  auto maps = ParseMaps(
      "00400000-00452000 r-xp 00000000 08:02 173521 /usr/bin/dbus\n"
      "garbage line\n"
      "00651000-00652000 ---p 00051000 08:02 173521 /usr/bin/dbus\n"
      "7fff0000-7fff1000 rw-p 00000000 00:00 0\n");
  // The junk line leaves no empty slot, so maps[1] is the third line of the text.
  ASSERT_EQ(maps.size(), 3u);
  EXPECT_EQ(maps[0].start, 0x400000u);
  EXPECT_EQ(maps[0].path, "/usr/bin/dbus");
  EXPECT_TRUE(maps[0].readable);
  EXPECT_FALSE(maps[1].readable);
  EXPECT_EQ(maps[1].offset, 0x51000u);
  // An anonymous mapping's line ends after the inode, which must give an empty path and not a
  // rejected line.
  EXPECT_EQ(maps[2].path, "");
}

}  // namespace
}  // namespace handler
}  // namespace crashpad
