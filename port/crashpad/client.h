// The client side of the crash handler: starts the handler process or
// attaches to a running one, registers this process with it, and installs the
// crash path (signal handlers) that hands a crash to the handler.
#ifndef PORT_CRASHPAD_CLIENT_H_
#define PORT_CRASHPAD_CLIENT_H_

#include <ucontext.h>

#include <map>
#include <string>
#include <vector>

#include "port/crashpad/base/file_path.h"

namespace crashpad {

// The CPU context of a thread as the handler reads it.
using NativeCPUContext = ucontext_t;

// CaptureContext(&context) captures the calling function's own context. It
// must not be a function of its own: the captured frame would be gone once
// it returned.
using ::getcontext;
#define CaptureContext getcontext

class CrashpadClient {
 public:
  CrashpadClient();
  // Stops nothing: the handler outlives this object (and this process).
  ~CrashpadClient();
  CrashpadClient(const CrashpadClient&) = delete;
  CrashpadClient& operator=(const CrashpadClient&) = delete;

  // Spawns `handler` (detached: double fork), waits up to 30 s for it to
  // report "ready <pid>" on its handshake descriptor, connects and registers.
  // Always synchronous; `restartable` and `asynchronous_start` are accepted
  // and ignored, as is `metrics_dir` (there is no metrics folder). The
  // command line is: --database= --url= --annotation=k=v (key order)
  // --attachment=p... then `arguments`, then --pipe-name= --handshake-fd=3.
  // True once registered. While this process is registered with a handler
  // that still runs: true at once, nothing spawned (a handler that has gone
  // is replaced by a new one).
  bool StartHandler(const base::FilePath& handler,
                    const base::FilePath& database,
                    const base::FilePath& metrics_dir, const std::string& url,
                    const std::map<std::string, std::string>& annotations,
                    const std::vector<std::string>& arguments,
                    bool restartable, bool asynchronous_start,
                    const std::vector<base::FilePath>& attachments);

  // Attaches to a running handler: connect to the socket `ipc_pipe` (UTF-16
  // path) and register. The path must be absolute, at most 107 bytes, in a
  // folder of ours with mode 0700; the peer must run as our user.
  bool SetHandlerIPCPipe(const std::u16string& ipc_pipe);

  // The socket path of the handler this process started or attached to;
  // empty before either succeeded.
  std::u16string GetHandlerIPCPipe() const;

  // Records `path` as the process's runtime exception module; true when a
  // handler is connected (and still runs).
  bool RegisterWerModule(const std::u16string& path);
  const std::u16string& wer_module() const { return wer_module_; }

  // Asks the connected handler for a dump of this running process, the
  // calling thread described by `context` (CaptureContext). Returns once the
  // report is in the database (true) or the handler failed or is gone
  // (false). The process goes on.
  static bool DumpWithoutCrash(NativeCPUContext& context);

  // Test hooks: the limits of the start handshake and of the crash path's
  // wait for the handler, in milliseconds.
  static void SetTimeoutsForTesting(int handshake_ms, int crash_wait_ms);

 private:
  std::u16string pipe_name_;
  std::u16string wer_module_;
};

}  // namespace crashpad

#endif  // PORT_CRASHPAD_CLIENT_H_
