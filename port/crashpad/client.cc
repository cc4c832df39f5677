#include "port/crashpad/client.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/crashpad_info.h"
#include "port/crashpad/logging.h"
#include "port/crashpad/socket_util.h"
#include "port/crashpad/wire.h"
#include "port/utf16/utf16.h"

extern char** environ;

namespace crashpad {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS,  SIGILL, SIGFPE,
                            SIGABRT, SIGTRAP, SIGSYS};
constexpr size_t kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);
constexpr size_t kAltStackSize = 64 * 1024;

// Process-wide connection state. The crash path reads only the atomics and
// the saved actions (written once, before the handlers are installed).
std::atomic<int> g_fd{-1};           // registered connection
std::atomic<pid_t> g_pid{0};         // the process that registered
// One crash report per process: idle, then in flight on g_reporting_tid,
// then done.
constexpr int kReportIdle = 0;
constexpr int kReportInFlight = 1;
constexpr int kReportDone = 2;
std::atomic<int> g_report_state{kReportIdle};
std::atomic<pid_t> g_reporting_tid{0};
std::atomic<int> g_crash_wait_ms{60000};
std::atomic<int> g_handshake_ms{30000};
struct sigaction g_previous[kSignalCount];
bool g_installed = false;  // under g_mutex

std::mutex g_mutex;       // start, attach, and the path below
// Under g_mutex. Never destroyed: host threads may still start, attach or
// ask for a dump while the process runs its exit handlers.
std::string& g_pipe_path = *new std::string;

thread_local bool t_altstack_set = false;

int64_t NowMs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits until fd is readable (or hung up) or `timeout_ms` passed; retries
// EINTR against a fixed deadline. Async-signal-safe.
bool WaitReadable(int fd, int timeout_ms) {
  int64_t deadline = NowMs() + timeout_ms;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left < 0) left = 0;
    struct pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, static_cast<int>(left));
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// One message of exactly sizeof(T); false on a short or missing message.
template <typename T>
bool ReceiveExactly(int fd, T* message, int timeout_ms) {
  if (!WaitReadable(fd, timeout_ms)) return false;
  ssize_t got = file_io::RetryOnEintr(
      [&] { return recv(fd, message, sizeof(T), MSG_DONTWAIT); });
  return got == static_cast<ssize_t>(sizeof(T));
}

template <typename T>
bool SendMessage(int fd, const T& message) {
  ssize_t sent = file_io::RetryOnEintr(
      [&] { return send(fd, &message, sizeof(T), MSG_NOSIGNAL); });
  return sent == static_cast<ssize_t>(sizeof(T));
}

// Connects to the handler at `path`, checks the peer (our user, and
// `expected_pid` when that is > 0), lets it trace us, and registers. The
// connected fd, or -1.
int ConnectAndRegister(const std::string& path, pid_t expected_pid,
                       int timeout_ms) {
  int fd = socket_util::ConnectSeqpacket(path);
  if (fd < 0) return -1;
  pid_t peer = socket_util::CheckedPeerPid(fd);
  if (peer <= 0 || (expected_pid > 0 && peer != expected_pid)) {
    LOG(ERROR) << "crash handler at " << path << " is not the expected peer";
    close(fd);
    return -1;
  }
  // Let exactly that process trace us (no Yama: EINVAL, nothing to do).
  if (prctl(PR_SET_PTRACER, static_cast<unsigned long>(peer), 0, 0, 0) != 0 &&
      errno != EINVAL) {
    PLOG(WARNING) << "PR_SET_PTRACER";
  }
  wire::RegisterRequest request{};
  request.header = wire::MakeHeader(wire::MessageType::kRegister);
  request.info_addr =
      reinterpret_cast<uint64_t>(CrashpadInfo::GetCrashpadInfo());
  wire::RegisterReply reply{};
  if (!SendMessage(fd, request) || !ReceiveExactly(fd, &reply, timeout_ms) ||
      !wire::HeaderIs(reply.header, wire::MessageType::kRegisterReply) ||
      reply.ok != 1 || reply.handler_pid != peer) {
    LOG(ERROR) << "crash handler at " << path << " refused the registration";
    close(fd);
    return -1;
  }
  return fd;
}

// Registered by this process, and the handler still holds the connection:
// it never writes unasked, so any event on it means it is gone.
bool Connected() {
  int fd = g_fd.load();
  if (fd < 0 || g_pid.load() != getpid()) return false;
  struct pollfd p = {fd, POLLIN, 0};
  return file_io::RetryOnEintr([&] { return poll(&p, 1, 0); }) == 0;
}

void RestorePrevious(int signo) {
  for (size_t i = 0; i < kSignalCount; ++i) {
    if (kSignals[i] == signo) sigaction(signo, &g_previous[i], nullptr);
  }
}

void RestoreDefault(int signo) {
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signo, &action, nullptr);
}

// Sends the crash to the handler and waits for its answer (the report is
// then written, or the handler failed or is gone).
void ReportCrash(int fd, int signo, siginfo_t* info, void* ucontext) {
  wire::CrashRequest request{};
  request.header = wire::MakeHeader(wire::MessageType::kCrash);
  request.tid = static_cast<int32_t>(syscall(SYS_gettid));
  request.signo = signo;
  request.siginfo_addr = reinterpret_cast<uint64_t>(info);
  request.ucontext_addr = reinterpret_cast<uint64_t>(ucontext);
  if (SendMessage(fd, request)) {
    wire::DoneReply reply;
    ReceiveExactly(fd, &reply, g_crash_wait_ms.load());
  }
}

// Waits until the report in flight is done, within the crash wait limit.
void WaitForReport() {
  int64_t deadline = NowMs() + g_crash_wait_ms.load();
  while (g_report_state.load() == kReportInFlight && NowMs() < deadline) {
    struct timespec ts = {0, 5 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
}

// The crash path. Async-signal-safe: no lock, no allocation, no stdio.
//
// The first crash signal of the process is reported, then passed on to the
// action that was there before ours (the host's own handler, or the
// default). Any later signal takes the default action: at once when the
// report is done (a host handler that ends in abort() must not wait), or,
// on another thread while the report is in flight, once that report is done.
void HandleCrashSignal(int signo, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  int fd = g_fd.load();
  bool first = false;
  if (fd >= 0 && g_pid.load() == getpid()) {
    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
    int state = kReportIdle;
    if (g_report_state.compare_exchange_strong(state, kReportInFlight)) {
      g_reporting_tid.store(tid);
      ReportCrash(fd, signo, info, ucontext);
      g_report_state.store(kReportDone);
      first = true;
    } else if (state == kReportInFlight && g_reporting_tid.load() != tid) {
      // Another thread's crash is being written: let that one end the
      // process.
      WaitForReport();
    }
  } else {
    first = true;  // not ours to report: the previous action, as before
  }
  if (first) {
    RestorePrevious(signo);
  } else {
    RestoreDefault(signo);
  }
  // A fault raised by an instruction comes again when we return; anything
  // else (abort, kill, int3, which would just go on) is sent again.
  bool recurs = (signo == SIGSEGV || signo == SIGBUS || signo == SIGILL ||
                 signo == SIGFPE) &&
                info != nullptr && info->si_code > 0;
  if (!recurs) {
    syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), signo);
  }
  errno = saved_errno;
}

// Under g_mutex.
void InstallSignalHandlersOnce() {
  if (g_installed) return;
  g_installed = true;
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_sigaction = HandleCrashSignal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], nullptr, &g_previous[i]);
  }
  for (size_t i = 0; i < kSignalCount; ++i) {
    sigaction(kSignals[i], &action, nullptr);
  }
}

// An alternate signal stack for the calling thread, unless it has one.
void EnsureAltStack() {
  if (t_altstack_set) return;
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) {
    t_altstack_set = true;
    return;
  }
  void* memory = mmap(nullptr, kAltStackSize, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) {
    PLOG(WARNING) << "mmap signal stack";
    return;
  }
  stack_t stack;
  stack.ss_sp = memory;
  stack.ss_size = kAltStackSize;
  stack.ss_flags = 0;
  if (sigaltstack(&stack, nullptr) != 0) {
    PLOG(WARNING) << "sigaltstack";
    munmap(memory, kAltStackSize);
    return;
  }
  t_altstack_set = true;
}

// Under g_mutex: makes `fd` the process's registered connection.
void Adopt(int fd, const std::string& path) {
  g_pipe_path = path;
  g_pid.store(getpid());
  int old = g_fd.exchange(fd);
  if (old >= 0 && old != fd) close(old);
  EnsureAltStack();
  InstallSignalHandlersOnce();
}

std::string RandomSuffix() {
  unsigned char bytes[8] = {0};
  if (getrandom(bytes, sizeof(bytes), 0) != sizeof(bytes)) {
    uint64_t fallback = static_cast<uint64_t>(NowMs()) ^
                        (static_cast<uint64_t>(getpid()) << 32);
    memcpy(bytes, &fallback, sizeof(bytes));
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Reads "ready <pid>\n" from the handshake pipe within `timeout_ms`. The
// handler's pid, or -1 (EOF: the handler is gone).
pid_t ReadHandshake(int fd, int timeout_ms) {
  std::string line;
  int64_t deadline = NowMs() + timeout_ms;
  while (line.size() < 64 && line.find('\n') == std::string::npos) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(fd, static_cast<int>(left))) {
      LOG(ERROR) << "crash handler did not get ready in time";
      return -1;
    }
    char buffer[64];
    ssize_t got =
        file_io::RetryOnEintr([&] { return read(fd, buffer, sizeof(buffer)); });
    if (got <= 0) {
      LOG(ERROR) << "crash handler exited before it was ready";
      return -1;
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  const size_t prefix = sizeof(wire::kReadyPrefix) - 1;
  size_t eol = line.find('\n');
  if (eol == std::string::npos || line.compare(0, prefix, wire::kReadyPrefix) != 0) {
    LOG(ERROR) << "crash handler sent a bad handshake";
    return -1;
  }
  std::string digits = line.substr(prefix, eol - prefix);
  if (digits.empty() || digits.size() > 10 ||
      digits.find_first_not_of("0123456789") != std::string::npos) {
    LOG(ERROR) << "crash handler sent a bad handshake";
    return -1;
  }
  long pid = strtol(digits.c_str(), nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

}  // namespace

CrashpadClient::CrashpadClient() = default;
CrashpadClient::~CrashpadClient() = default;

void CrashpadClient::SetTimeoutsForTesting(int handshake_ms,
                                           int crash_wait_ms) {
  g_handshake_ms.store(handshake_ms);
  g_crash_wait_ms.store(crash_wait_ms);
}

bool CrashpadClient::StartHandler(
    const base::FilePath& handler, const base::FilePath& database,
    const base::FilePath& metrics_dir, const std::string& url,
    const std::map<std::string, std::string>& annotations,
    const std::vector<std::string>& arguments, bool restartable,
    bool asynchronous_start, const std::vector<base::FilePath>& attachments) {
  (void)metrics_dir;
  (void)restartable;
  (void)asynchronous_start;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (Connected()) {
    pipe_name_ = port::utf16::Utf8ToUtf16(g_pipe_path);
    return true;
  }
  if (handler.empty()) {
    LOG(ERROR) << "no crash handler executable given";
    return false;
  }
  std::string folder = socket_util::DefaultSocketFolder();
  if (!socket_util::EnsureSafeFolder(folder)) return false;
  std::string socket_path = folder + "/handler-" + RandomSuffix();
  if (socket_path.size() > wire::kMaxSocketPath) {
    LOG(ERROR) << "socket path too long: " << socket_path;
    return false;
  }

  // Everything the child needs is built before fork.
  std::vector<std::string> args;
  args.push_back(handler.value());
  args.push_back("--database=" + database.value());
  args.push_back("--url=" + url);
  for (const auto& kv : annotations) {
    args.push_back("--annotation=" + kv.first + "=" + kv.second);
  }
  for (const auto& path : attachments) {
    args.push_back("--attachment=" + path.value());
  }
  for (const auto& arg : arguments) args.push_back(arg);
  args.push_back("--pipe-name=" + socket_path);
  args.push_back("--handshake-fd=3");
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    envp.push_back(*e);
  }
  envp.push_back(nullptr);

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PLOG(ERROR) << "pipe2";
    return false;
  }
  // dup2 onto itself would keep close-on-exec: the write end must not be 3.
  if (fds[1] == 3) {
    int moved = fcntl(fds[1], F_DUPFD_CLOEXEC, 4);
    close(fds[1]);
    if (moved < 0) {
      PLOG(ERROR) << "fcntl";
      close(fds[0]);
      return false;
    }
    fds[1] = moved;
  }
  pid_t intermediate = fork();
  if (intermediate == 0) {
    // Only async-signal-safe calls from here to execve (_Fork: no atfork
    // handlers of the host run in this copy of a threaded process).
    pid_t grandchild = _Fork();
    if (grandchild == 0) {
      if (dup2(fds[1], 3) != 3) _exit(127);
      close_range(4, ~0U, 0);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(fds[1]);  // a dying handler now gives EOF
  if (intermediate < 0) {
    PLOG(ERROR) << "fork";
    close(fds[0]);
    return false;
  }
  int status = 0;
  file_io::RetryOnEintr([&] { return waitpid(intermediate, &status, 0); });
  pid_t handler_pid = ReadHandshake(fds[0], g_handshake_ms.load());
  close(fds[0]);
  if (handler_pid <= 0) return false;

  int fd = ConnectAndRegister(socket_path, handler_pid, g_handshake_ms.load());
  if (fd < 0) return false;
  Adopt(fd, socket_path);
  pipe_name_ = port::utf16::Utf8ToUtf16(socket_path);
  return true;
}

bool CrashpadClient::SetHandlerIPCPipe(const std::u16string& ipc_pipe) {
  std::string path;
  if (!port::utf16::Utf16ToUtf8(ipc_pipe, &path)) {
    LOG(ERROR) << "crash handler pipe name is not well-formed UTF-16";
    return false;
  }
  if (!socket_util::SocketPathIsAcceptable(path)) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  int fd = ConnectAndRegister(path, -1, g_handshake_ms.load());
  if (fd < 0) return false;
  Adopt(fd, path);
  pipe_name_ = ipc_pipe;
  return true;
}

std::u16string CrashpadClient::GetHandlerIPCPipe() const { return pipe_name_; }

bool CrashpadClient::RegisterWerModule(const std::u16string& path) {
  wer_module_ = path;
  std::lock_guard<std::mutex> lock(g_mutex);
  return Connected();
}

bool CrashpadClient::DumpWithoutCrash(NativeCPUContext& context) {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!Connected()) {
      LOG(ERROR) << "DumpWithoutCrash: no crash handler connected";
      return false;
    }
    path = g_pipe_path;
  }
  int fd = ConnectAndRegister(path, -1, g_handshake_ms.load());
  if (fd < 0) return false;
  wire::DumpRequest request{};
  request.header = wire::MakeHeader(wire::MessageType::kDump);
  request.tid = static_cast<int32_t>(syscall(SYS_gettid));
  request.ucontext_addr = reinterpret_cast<uint64_t>(&context);
  wire::DoneReply reply{};
  bool ok = SendMessage(fd, request) &&
            ReceiveExactly(fd, &reply, g_crash_wait_ms.load()) &&
            wire::HeaderIs(reply.header, wire::MessageType::kDone) &&
            reply.ok == 1;
  close(fd);
  if (!ok) LOG(ERROR) << "DumpWithoutCrash: the crash handler wrote no report";
  return ok;
}

}  // namespace crashpad
