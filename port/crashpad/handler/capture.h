// Capturing a live client process: its threads (ptrace), maps (/proc) and
// memory (process_vm_readv), into a minidump. Every ptrace call and wait is
// made on the calling thread, which must be the same one each time.
#ifndef PORT_CRASHPAD_HANDLER_CAPTURE_H_
#define PORT_CRASHPAD_HANDLER_CAPTURE_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "port/crashpad/handler/snapshot.h"

namespace crashpad {
namespace handler {

struct CaptureRequest {
  pid_t pid = 0;           // the peer process
  pid_t tid = 0;           // crashing or requesting thread
  bool crash = false;      // a signal (else a dump without crash)
  int signo = 0;
  uint64_t siginfo_addr = 0;
  uint64_t ucontext_addr = 0;
  uint64_t info_addr = 0;  // the client's information block
};

// Suspends the process's threads, snapshots them and writes the minidump
// into `dump`. False (logged) when the tid is not a thread of pid or the
// process cannot be read at all.
bool CaptureProcess(const CaptureRequest& request, const Limits& limits,
                    std::string* dump,
                    std::vector<std::pair<std::string, std::string>>*
                        annotations);

}  // namespace handler
}  // namespace crashpad

#endif  // PORT_CRASHPAD_HANDLER_CAPTURE_H_
