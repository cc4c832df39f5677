// Messages between a client process and the crash handler process.
//
// The handler listens on a SOCK_SEQPACKET Unix socket; one send is one
// message and a receiver refuses any datagram whose length is not exactly
// the size of the message it expects, or whose header does not match.
//
// A client connection:
//   client -> handler  RegisterRequest {info_addr}
//   handler -> client  RegisterReply   {ok, handler_pid}
// then, on the connection a client keeps for its crash path:
//   client -> handler  CrashRequest    {tid, signo, siginfo_addr, ucontext_addr}
//   handler -> client  DoneReply       {ok}
// or, on a connection of its own that is closed afterwards:
//   client -> handler  DumpRequest     {tid, ucontext_addr}
//   handler -> client  DoneReply       {ok}  (once the report is in pending/)
//
// Addresses are the client's own: the handler reads what they point at from
// the client's memory and trusts none of it. The client is always the peer
// process of the connection (SO_PEERCRED); a tid outside that process is
// refused.
#ifndef PORT_CRASHPAD_WIRE_H_
#define PORT_CRASHPAD_WIRE_H_

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

namespace crashpad {
namespace wire {

constexpr uint32_t kMessageMagic = 0x57435043;  // "CPCW" little-endian
constexpr uint16_t kVersion = 1;

enum class MessageType : uint16_t {
  kRegister = 1,
  kRegisterReply = 2,
  kCrash = 3,
  kDump = 4,
  kDone = 5,
};

struct MessageHeader {
  uint32_t magic;
  uint16_t version;
  uint16_t type;  // MessageType
};

struct RegisterRequest {
  MessageHeader header;
  uint64_t info_addr;  // the client's CrashpadInfo block
};

struct RegisterReply {
  MessageHeader header;
  uint32_t ok;  // 1 accepted, 0 refused
  int32_t handler_pid;
};

struct CrashRequest {
  MessageHeader header;
  int32_t tid;
  int32_t signo;
  uint64_t siginfo_addr;   // siginfo_t of the signal
  uint64_t ucontext_addr;  // ucontext_t of the signal frame
};

struct DumpRequest {
  MessageHeader header;
  int32_t tid;
  uint32_t reserved;
  uint64_t ucontext_addr;  // a context captured by getcontext
};

struct DoneReply {
  MessageHeader header;
  uint32_t ok;  // 1 when a report was written
  uint32_t reserved;
};

inline constexpr MessageHeader MakeHeader(MessageType type) {
  return MessageHeader{kMessageMagic, kVersion, static_cast<uint16_t>(type)};
}

inline constexpr bool HeaderIs(const MessageHeader& header, MessageType type) {
  return header.magic == kMessageMagic && header.version == kVersion &&
         header.type == static_cast<uint16_t>(type);
}

static_assert(sizeof(MessageHeader) == 8, "fixed layout");
static_assert(sizeof(RegisterRequest) == 16, "fixed layout");
static_assert(sizeof(RegisterReply) == 16, "fixed layout");
static_assert(sizeof(CrashRequest) == 32, "fixed layout");
static_assert(sizeof(DumpRequest) == 24, "fixed layout");
static_assert(sizeof(DoneReply) == 16, "fixed layout");
static_assert(std::is_trivially_copyable<CrashRequest>::value, "POD");

// The handshake line the handler writes to its handshake descriptor once it
// listens: "ready <pid>\n".
constexpr char kReadyPrefix[] = "ready ";

// Longest socket path (sun_path holds 108 bytes with the NUL).
constexpr size_t kMaxSocketPath = 107;

}  // namespace wire
}  // namespace crashpad

#endif  // PORT_CRASHPAD_WIRE_H_
