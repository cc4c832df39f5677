// The minidump file format (x86-64), as this handler writes it.
#ifndef PORT_CRASHPAD_HANDLER_MINIDUMP_FORMAT_H_
#define PORT_CRASHPAD_HANDLER_MINIDUMP_FORMAT_H_

#include <stddef.h>
#include <stdint.h>

namespace crashpad {
namespace minidump {

// Fixes the byte layout of a minidump as plain structs that the writer appends and the parser
// copies back with memcpy, so field order, width and packing are the format itself. A Header leads
// to an array of Directory entries, and each gives a stream type and the place of its data.
// Streams refer to further data, such as stacks, contexts and strings, by RVA, a byte offset from
// the start of the file. The asserts at the end stop the build when an edit shifts a checked
// layout.
constexpr uint32_t kSignature = 0x504D444D;  // "MDMP"
constexpr uint32_t kVersion = 0xA793;

// Each type may occur once in a dump, since Parse rejects a repeat. Writing a further stream also
// means raising kStreams in the writer, which sizes the directory space reserved up front.
enum StreamType : uint32_t {
  kThreadListStream = 3,
  kModuleListStream = 4,
  kMemoryListStream = 5,
  kExceptionStream = 6,
  kSystemInfoStream = 7,
  kMiscInfoStream = 15,
  kLinuxMapsStream = 0x47670009,
  kAnnotationsStream = 0x43570001,  // our own: the crash's annotations
};

constexpr uint16_t kArchitectureAmd64 = 9;
constexpr uint32_t kPlatformLinux = 0x8201;
constexpr uint32_t kContextAmd64All = 0x0010001F;
constexpr uint32_t kCvSignatureElfBuildId = 0x4270454C;  // "BpEL"
constexpr uint32_t kMiscInfoProcessId = 1;
constexpr uint32_t kSimulatedExceptionCode = 0xFFFFFFFF;
constexpr uint32_t kAnnotationsVersion = 1;

#pragma pack(push, 4)

struct LocationDescriptor {
  uint32_t DataSize;
  uint32_t Rva;
};

struct Header {
  uint32_t Signature;
  uint32_t Version;
  uint32_t NumberOfStreams;
  // The writer reserves the directory right after the 32-byte header: 8 entries of 12 bytes, at
  // offsets 32 to 128. Finish fills both in last, once the streams' locations are known.
  uint32_t StreamDirectoryRva;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint64_t Flags;
};

struct Directory {
  uint32_t StreamType;
  LocationDescriptor Location;
};

struct MemoryDescriptor {
  uint64_t StartOfMemoryRange;
  LocationDescriptor Memory;
};

struct Thread {
  uint32_t ThreadId;
  uint32_t SuspendCount;
  uint32_t PriorityClass;
  uint32_t Priority;
  uint64_t Teb;
  // Shares bytes with the memory list instead of holding a copy. With a block at 0x7000 stored at
  // RVA 0x400, a stack starting at 0x7100 gets RVA 0x500. All zero when the stack was not written.
  MemoryDescriptor Stack;
  LocationDescriptor ThreadContext;
};

struct FixedFileInfo {
  uint32_t dwSignature;
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};

struct Module {
  uint64_t BaseOfImage;
  uint32_t SizeOfImage;
  uint32_t CheckSum;
  uint32_t TimeDateStamp;
  uint32_t ModuleNameRva;
  FixedFileInfo VersionInfo;
  // Four signature bytes, then the raw build id, so a 20-byte id gives DataSize 24. Stays zero
  // when no id was found.
  LocationDescriptor CvRecord;
  LocationDescriptor MiscRecord;
  uint64_t Reserved0;
  uint64_t Reserved1;
};

struct Exception {
  uint32_t ExceptionCode;
  uint32_t ExceptionFlags;
  uint64_t ExceptionRecord;
  uint64_t ExceptionAddress;
  uint32_t NumberParameters;
  // Explicit padding, because 4-byte packing adds none: it keeps ExceptionInformation at offset
  // 32.
  uint32_t unused_alignment;
  uint64_t ExceptionInformation[15];
};

struct ExceptionStream {
  uint32_t ThreadId;
  uint32_t alignment;
  Exception ExceptionRecord;
  LocationDescriptor ThreadContext;
};

struct SystemInfo {
  uint16_t ProcessorArchitecture;
  uint16_t ProcessorLevel;
  uint16_t ProcessorRevision;
  uint8_t NumberOfProcessors;
  uint8_t ProductType;
  uint32_t MajorVersion;
  uint32_t MinorVersion;
  uint32_t BuildNumber;
  uint32_t PlatformId;
  // Known only after the string is appended, so the writer puts the struct into the file a second
  // time.
  uint32_t CSDVersionRva;
  uint16_t SuiteMask;
  uint16_t Reserved2;
  uint32_t VendorId[3];
  uint32_t VersionInformation;
  uint32_t FeatureInformation;
  uint32_t AMDExtendedCpuFeatures;
};

struct MiscInfo {
  uint32_t SizeOfInfo;
  uint32_t Flags1;
  uint32_t ProcessId;
  uint32_t ProcessCreateTime;
  uint32_t ProcessUserTime;
  uint32_t ProcessKernelTime;
};

struct Uint128 {
  uint64_t low;
  uint64_t high;
};

// The x86-64 CONTEXT record.
struct ContextAmd64 {
  uint64_t P1Home, P2Home, P3Home, P4Home, P5Home, P6Home;
  uint32_t ContextFlags;
  uint32_t MxCsr;
  uint16_t SegCs, SegDs, SegEs, SegFs, SegGs, SegSs;
  uint32_t EFlags;
  uint64_t Dr0, Dr1, Dr2, Dr3, Dr6, Dr7;
  uint64_t Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi;
  uint64_t R8, R9, R10, R11, R12, R13, R14, R15;
  uint64_t Rip;
  uint8_t FltSave[512];  // FXSAVE image
  Uint128 VectorRegister[26];
  uint64_t VectorControl;
  uint64_t DebugControl;
  uint64_t LastBranchToRip;
  uint64_t LastBranchFromRip;
  uint64_t LastExceptionToRip;
  uint64_t LastExceptionFromRip;
};

// Entry of the annotations stream: RVAs of two strings, each
// {u32 length, bytes, NUL}.
struct AnnotationEntry {
  uint32_t key_rva;
  uint32_t value_rva;
};

#pragma pack(pop)

static_assert(sizeof(Header) == 32, "minidump layout");
static_assert(sizeof(Directory) == 12, "minidump layout");
static_assert(sizeof(Thread) == 48, "minidump layout");
// Depends on the packing: Reserved0 sits at offset 92, and natural alignment would move it to 96
// and grow the struct to 112.
static_assert(sizeof(Module) == 108, "minidump layout");
static_assert(sizeof(MemoryDescriptor) == 16, "minidump layout");
static_assert(sizeof(SystemInfo) == 56, "minidump layout");
static_assert(sizeof(ExceptionStream) == 168, "minidump layout");
static_assert(sizeof(MiscInfo) == 24, "minidump layout");
static_assert(sizeof(ContextAmd64) == 1232, "minidump layout");
static_assert(offsetof(ContextAmd64, ContextFlags) == 0x30, "minidump layout");
static_assert(offsetof(ContextAmd64, Rax) == 0x78, "minidump layout");
static_assert(offsetof(ContextAmd64, Rip) == 0xF8, "minidump layout");
static_assert(offsetof(ContextAmd64, FltSave) == 0x100, "minidump layout");

}  // namespace minidump
}  // namespace crashpad

#endif  // PORT_CRASHPAD_HANDLER_MINIDUMP_FORMAT_H_
