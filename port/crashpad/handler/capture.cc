#include "port/crashpad/handler/capture.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/logging.h"

namespace crashpad {
namespace handler {
namespace {

constexpr size_t kMaxMapsBytes = 64u << 20;

// The threads of `pid`, sorted; false (logged with its cause) when the
// task folder cannot be read.
bool ListThreads(pid_t pid, std::vector<pid_t>* out) {
  std::vector<pid_t>& tids = *out;
  tids.clear();
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    PLOG(ERROR) << "cannot list the threads of process " << pid << ": opendir "
                << dir;
    return false;
  }
  while (struct dirent* e = readdir(d)) {
    char* end = nullptr;
    long tid = strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && tid > 0) {
      tids.push_back(static_cast<pid_t>(tid));
    }
  }
  closedir(d);
  std::sort(tids.begin(), tids.end());
  return true;
}

// A thread held in a ptrace stop.
struct Seized {
  pid_t tid;
};

// PTRACE_SEIZE + PTRACE_INTERRUPT, then wait for the stop. False when the
// task cannot be seized (it is then left out).
bool SeizeThread(pid_t tid, Seized* out) {
  if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) return false;
  if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
    ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
    return false;
  }
  out->tid = tid;
  for (int round = 0; round < 16; ++round) {
    int status = 0;
    pid_t got =
        file_io::RetryOnEintr([&] { return waitpid(tid, &status, __WALL); });
    if (got != tid || !WIFSTOPPED(status)) return false;  // gone
    int sig = WSTOPSIG(status);
    int event = status >> 16;
    if (event == PTRACE_EVENT_STOP) return true;  // our interrupt (or group stop)
    // A signal-delivery stop came first: let the signal through now (a
    // detach from the interrupt's stop would drop it) and wait for that stop.
    int deliver = event == 0 ? sig : 0;
    if (ptrace(PTRACE_CONT, tid, nullptr,
               reinterpret_cast<void*>(static_cast<intptr_t>(deliver))) != 0) {
      return false;
    }
    // The pending PTRACE_INTERRUPT still stops it.
    if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) return false;
  }
  ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  return false;
}

void DetachThread(const Seized& s) {
  ptrace(PTRACE_DETACH, s.tid, nullptr, nullptr);
}

std::string OsVersion() {
  struct utsname u;
  if (uname(&u) != 0) return std::string();
  return std::string(u.sysname) + " " + u.release + " " + u.version + " " +
         u.machine;
}

}  // namespace

bool CaptureProcess(const CaptureRequest& request, const Limits& limits,
                    std::string* dump,
                    std::vector<std::pair<std::string, std::string>>*
                        annotations) {
  std::vector<pid_t> tids;
  if (!ListThreads(request.pid, &tids)) return false;
  if (std::find(tids.begin(), tids.end(), request.tid) == tids.end()) {
    LOG(ERROR) << "thread " << request.tid << " is not in process "
               << request.pid;
    return false;
  }

  std::vector<Seized> seized;
  for (pid_t tid : tids) {
    Seized s;
    if (SeizeThread(tid, &s)) {
      seized.push_back(s);
    } else {
      LOG(WARNING) << "could not suspend thread " << tid << " of "
                   << request.pid;
    }
  }

  ProcessSnapshot snapshot;
  snapshot.pid = static_cast<uint32_t>(request.pid);
  snapshot.exception_tid = static_cast<uint32_t>(request.tid);
  snapshot.os_version = OsVersion();
  ProcessMemoryReader reader(request.pid);

  for (const Seized& s : seized) {
    ThreadSnapshot thread;
    thread.tid = static_cast<uint32_t>(s.tid);
    bool have = false;
    if (s.tid == request.tid && request.ucontext_addr != 0) {
      // The crashing (or requesting) thread: its registers as they were at
      // the signal (or at CaptureContext), not those of the wait it is in.
      have = ContextFromUcontext(&reader, request.ucontext_addr,
                                 &thread.context);
    }
    if (!have) {
      struct user_regs_struct regs;
      struct user_fpregs_struct fpregs;
      memset(&fpregs, 0, sizeof(fpregs));
      if (ptrace(PTRACE_GETREGS, s.tid, nullptr, &regs) != 0) continue;
      ptrace(PTRACE_GETFPREGS, s.tid, nullptr, &fpregs);
      ContextFromPtrace(regs, fpregs, &thread.context);
    }
    snapshot.threads.push_back(thread);
  }

  // The requesting thread waits for our answer, so its context stands even
  // when it could not be suspended.
  bool have_requester = false;
  for (const ThreadSnapshot& t : snapshot.threads) {
    if (t.tid == static_cast<uint32_t>(request.tid)) have_requester = true;
  }
  if (!have_requester && request.ucontext_addr != 0) {
    ThreadSnapshot thread;
    thread.tid = static_cast<uint32_t>(request.tid);
    if (ContextFromUcontext(&reader, request.ucontext_addr, &thread.context)) {
      snapshot.threads.push_back(thread);
    }
  }

  // The crashing or requesting thread first: a debugger opens a dump on its
  // first thread when the dump has no crash to stop at.
  std::stable_partition(
      snapshot.threads.begin(), snapshot.threads.end(),
      [&](const ThreadSnapshot& t) {
        return t.tid == static_cast<uint32_t>(request.tid);
      });

  if (request.crash) {
    snapshot.exception_code = static_cast<uint32_t>(request.signo);
    siginfo_t info;
    if (request.siginfo_addr != 0 &&
        reader.Read(request.siginfo_addr, sizeof(info), &info) ==
            sizeof(info)) {
      snapshot.exception_flags = static_cast<uint32_t>(info.si_code);
      snapshot.exception_address = reinterpret_cast<uint64_t>(info.si_addr);
    }
  } else {
    snapshot.exception_code = minidump::kSimulatedExceptionCode;
  }

  // Maps beyond the limit are cut (a cut copy still serves).
  if (!file_io::ReadWholeFile("/proc/" + std::to_string(request.pid) + "/maps",
                              kMaxMapsBytes, &snapshot.maps_text) &&
      errno != EFBIG) {
    PLOG(WARNING) << "process " << request.pid << ": maps unreadable";
  }
  snapshot.mappings = ParseMaps(snapshot.maps_text);
  if (request.info_addr != 0 &&
      !ReadClientInfo(&reader, request.info_addr, limits, &snapshot)) {
    LOG(WARNING) << "process " << request.pid
                 << ": information block unreadable";
  }

  *dump = WriteMinidump(snapshot, &reader, limits);
  for (const Seized& s : seized) DetachThread(s);
  if (annotations != nullptr) *annotations = snapshot.annotations;
  return !snapshot.threads.empty();
}

}  // namespace handler
}  // namespace crashpad
