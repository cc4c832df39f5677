// crashpad_handler.exe: the out-of-process crash handler.
//
//   crashpad_handler.exe --database=<dir> --pipe-name=<socket path>
//       [--url=<https url>] [--annotation=k=v]... [--attachment=<path>]...
//       [--no-rate-limit] [--ca-bundle=<file>] [--handshake-fd=<n>]
//
// Single-valued flags: the last one wins. It listens on the socket, writes
// "ready <pid>\n" to the handshake descriptor, and serves its clients until
// the last one has gone; reports go into the database's pending folder and,
// with a URL, are uploaded by a thread of their own.
#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "port/crashpad/base/file_io.h"
#include "port/crashpad/database.h"
#include "port/crashpad/handler/capture.h"
#include "port/crashpad/handler/uploader.h"
#include "port/crashpad/logging.h"
#include "port/crashpad/socket_util.h"
#include "port/crashpad/wire.h"

namespace crashpad {
namespace handler {
namespace {

constexpr int kFirstClientTimeoutMs = 60 * 1000;
// Peers that connect without registering: at most this many at a time, each
// for at most this long.
constexpr size_t kMaxUnregistered = 64;
constexpr int64_t kUnregisteredIdleMs = 5000;
// A pause of the listening socket when accepting fails for another reason
// than a connection that went away.
constexpr int64_t kAcceptPauseMs = 100;
// Descriptors kept for one capture and the report it writes.
constexpr size_t kCaptureReserveFds = 16;
constexpr size_t kMaxAttachmentBytes = 16u << 20;

struct Options {
  std::string database;
  std::string url;
  std::string pipe_name;
  std::string ca_bundle;
  int handshake_fd = -1;
  bool no_rate_limit = false;
  std::map<std::string, std::string> annotations;
  std::vector<std::string> attachments;
};

bool TakeValue(const std::string& arg, const char* flag, std::string* value) {
  size_t n = strlen(flag);
  if (arg.compare(0, n, flag) != 0) return false;
  *value = arg.substr(n);
  return true;
}

bool ParseArguments(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    if (TakeValue(arg, "--database=", &options->database) ||
        TakeValue(arg, "--url=", &options->url) ||
        TakeValue(arg, "--pipe-name=", &options->pipe_name) ||
        TakeValue(arg, "--ca-bundle=", &options->ca_bundle)) {
      continue;
    }
    if (TakeValue(arg, "--annotation=", &value)) {
      size_t eq = value.find('=');
      if (eq == std::string::npos || eq == 0) {
        LOG(WARNING) << "ignoring annotation without a key: " << value;
        continue;
      }
      options->annotations[value.substr(0, eq)] = value.substr(eq + 1);
      continue;
    }
    if (TakeValue(arg, "--attachment=", &value)) {
      if (!value.empty()) options->attachments.push_back(value);
      continue;
    }
    if (TakeValue(arg, "--handshake-fd=", &value)) {
      char* end = nullptr;
      long fd = strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || fd < 0 || fd > 65535) {
        LOG(ERROR) << "bad " << arg;
        return false;
      }
      options->handshake_fd = static_cast<int>(fd);
      continue;
    }
    if (arg == "--no-rate-limit") {
      options->no_rate_limit = true;
      continue;
    }
    LOG(WARNING) << "ignoring unknown argument " << arg;
  }
  if (options->database.empty() || options->pipe_name.empty()) {
    LOG(ERROR) << "--database= and --pipe-name= are required";
    return false;
  }
  return true;
}

struct Connection {
  int fd = -1;
  pid_t pid = 0;
  uint64_t info_addr = 0;
  bool registered = false;
  int64_t accepted_ms = 0;  // monotonic
};

// Descriptors of /dev/null held so that they can be given back when the
// process runs out of descriptors.
class DescriptorReserve {
 public:
  explicit DescriptorReserve(size_t count) : count_(count) {}
  ~DescriptorReserve() { Release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  void Fill() {
    while (fds_.size() < count_) {
      int fd = file_io::Open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fds_.push_back(fd);
    }
  }
  void Release() {
    for (int fd : fds_) close(fd);
    fds_.clear();
  }
  bool empty() const { return fds_.empty(); }

 private:
  size_t count_;
  std::vector<int> fds_;
};

class Server {
 public:
  Server(const Options& options, CrashReportDatabase* database,
         UploadThread* uploader)
      : options_(options), database_(database), uploader_(uploader) {}

  ~Server() {
    for (auto& c : connections_) close(c.fd);
    if (listen_fd_ >= 0) {
      close(listen_fd_);
      unlink(options_.pipe_name.c_str());
    }
  }

  bool Listen() {
    accept_reserve_.Fill();
    capture_reserve_.Fill();
    if (!socket_util::SocketPathIsAcceptable(options_.pipe_name)) return false;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof(addr));
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, options_.pipe_name.data(), options_.pipe_name.size());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      PLOG(ERROR) << "socket";
      return false;
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) !=
        0) {
      PLOG(ERROR) << "bind " << options_.pipe_name;
      close(fd);
      return false;
    }
    listen_fd_ = fd;  // from here on the destructor removes the socket file
    chmod(options_.pipe_name.c_str(), 0600);
    if (listen(fd, 16) != 0) {
      PLOG(ERROR) << "listen";
      return false;
    }
    return true;
  }

  void Run() {
    const int64_t start = NowMs();
    bool had_client = false;
    for (;;) {
      const int64_t now = NowMs();
      DropIdleConnections(now);
      // The poll wakes for the first client's deadline, the next idle
      // connection's deadline and the end of an accept pause.
      int64_t wake = INT64_MAX;
      if (!had_client) {
        if (now - start >= kFirstClientTimeoutMs) {
          LOG(WARNING) << "no client came; exiting";
          return;
        }
        wake = start + kFirstClientTimeoutMs;
      }
      for (const auto& c : connections_) {
        if (!c.registered) {
          wake = std::min(wake, c.accepted_ms + kUnregisteredIdleMs);
        }
      }
      const bool listening = now >= accept_paused_until_;
      if (!listening) wake = std::min(wake, accept_paused_until_);
      int timeout = wake == INT64_MAX
                        ? -1
                        : static_cast<int>(std::max<int64_t>(wake - now, 0));

      std::vector<struct pollfd> fds;
      fds.push_back({listening ? listen_fd_ : -1, POLLIN, 0});
      for (auto& c : connections_) fds.push_back({c.fd, POLLIN, 0});
      int rc = poll(fds.data(), fds.size(), timeout);
      if (rc < 0) {
        if (errno == EINTR) continue;
        PLOG(ERROR) << "poll";
        return;
      }
      // Connections first (indices shift when one closes).
      std::vector<int> closing;
      for (size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        if (!Serve(&connections_[i - 1])) closing.push_back(fds[i].fd);
      }
      for (int fd : closing) Drop(fd);
      if (fds[0].revents & POLLIN) Accept();
      // Only a registered client counts: a stray peer neither starts nor
      // ends the handler's service.
      size_t registered = 0;
      for (const auto& c : connections_) registered += c.registered ? 1 : 0;
      if (registered > 0) had_client = true;
      if (had_client && registered == 0) return;  // the last client left
    }
  }

 private:
  static int64_t NowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }

  void Drop(int fd) {
    for (size_t i = 0; i < connections_.size(); ++i) {
      if (connections_[i].fd == fd) {
        close(fd);
        connections_.erase(connections_.begin() + i);
        return;
      }
    }
  }

  // A peer that has not registered within kUnregisteredIdleMs is dropped.
  void DropIdleConnections(int64_t now) {
    for (size_t i = 0; i < connections_.size();) {
      const Connection& c = connections_[i];
      if (!c.registered && now - c.accepted_ms >= kUnregisteredIdleMs) {
        if (dropped_idle_++ % 100 == 0) {
          LOG(WARNING) << "process " << c.pid << " did not register in time ("
                       << dropped_idle_ << " such connections dropped so far)";
        }
        close(c.fd);
        connections_.erase(connections_.begin() + i);
      } else {
        ++i;
      }
    }
  }

  void Accept() {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE) {
        RefuseOneConnection();
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR &&
                 errno != ECONNABORTED) {
        PLOG(ERROR) << "accept";
        accept_paused_until_ = NowMs() + kAcceptPauseMs;
      }
      return;
    }
    pid_t pid = socket_util::CheckedPeerPid(fd);
    if (pid <= 0) {
      close(fd);
      return;
    }
    // Unregistered peers are bounded: the oldest one makes room.
    size_t unregistered = 0;
    for (const auto& c : connections_) unregistered += c.registered ? 0 : 1;
    if (unregistered >= kMaxUnregistered) {
      for (const auto& c : connections_) {
        if (c.registered) continue;
        if (dropped_unregistered_++ % 100 == 0) {
          LOG(WARNING) << "too many unregistered connections; dropped "
                       << dropped_unregistered_ << " so far";
        }
        Drop(c.fd);
        break;
      }
    }
    Connection c;
    c.fd = fd;
    c.pid = pid;
    c.accepted_ms = NowMs();
    connections_.push_back(c);
  }

  // Out of descriptors: the reserve descriptor takes the waiting connection
  // so that it can be closed (else poll reports it again at once). When even
  // that fails, the listening socket rests for a moment.
  void RefuseOneConnection() {
    if (refused_++ % 100 == 0) {
      LOG(WARNING) << "out of file descriptors: refusing connections ("
                   << refused_ << " so far)";
    }
    accept_reserve_.Release();
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) close(fd);
    if (fd < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      accept_paused_until_ = NowMs() + kAcceptPauseMs;
    }
    accept_reserve_.Fill();
    if (accept_reserve_.empty()) {
      accept_paused_until_ = NowMs() + kAcceptPauseMs;
    }
  }

  template <typename T>
  static void Reply(int fd, const T& message) {
    file_io::RetryOnEintr(
        [&] { return send(fd, &message, sizeof(T), MSG_NOSIGNAL); });
  }

  // False: close the connection.
  bool Serve(Connection* c) {
    union {
      wire::MessageHeader header;
      wire::RegisterRequest reg;
      wire::CrashRequest crash;
      wire::DumpRequest dump;
      char bytes[64];
    } m;
    ssize_t got = file_io::RetryOnEintr(
        [&] { return recv(c->fd, &m, sizeof(m), MSG_DONTWAIT); });
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got < static_cast<ssize_t>(sizeof(wire::MessageHeader))) return false;
    size_t size = static_cast<size_t>(got);
    if (wire::HeaderIs(m.header, wire::MessageType::kRegister) &&
        size == sizeof(wire::RegisterRequest)) {
      c->info_addr = m.reg.info_addr;
      c->registered = true;
      wire::RegisterReply reply{};
      reply.header = wire::MakeHeader(wire::MessageType::kRegisterReply);
      reply.ok = 1;
      reply.handler_pid = getpid();
      Reply(c->fd, reply);
      return true;
    }
    if (!c->registered) {
      LOG(ERROR) << "message from unregistered client " << c->pid;
      return false;
    }
    CaptureRequest request;
    request.pid = c->pid;
    request.info_addr = c->info_addr;
    if (wire::HeaderIs(m.header, wire::MessageType::kCrash) &&
        size == sizeof(wire::CrashRequest)) {
      request.crash = true;
      request.tid = m.crash.tid;
      request.signo = m.crash.signo;
      request.siginfo_addr = m.crash.siginfo_addr;
      request.ucontext_addr = m.crash.ucontext_addr;
    } else if (wire::HeaderIs(m.header, wire::MessageType::kDump) &&
               size == sizeof(wire::DumpRequest)) {
      request.tid = m.dump.tid;
      request.ucontext_addr = m.dump.ucontext_addr;
    } else {
      LOG(ERROR) << "bad message from client " << c->pid;
      return false;
    }
    wire::DoneReply reply{};
    reply.header = wire::MakeHeader(wire::MessageType::kDone);
    // The reserve makes room for the capture when the table is full.
    capture_reserve_.Release();
    reply.ok = WriteReport(request) ? 1 : 0;
    capture_reserve_.Fill();
    Reply(c->fd, reply);
    return true;
  }

  void CopyAttachment(CrashReportDatabase::NewReport* report,
                      const std::string& path) {
    // Larger files are cut at the limit.
    std::string data;
    if (!file_io::ReadWholeFile(path, kMaxAttachmentBytes, &data) &&
        errno != EFBIG) {
      PLOG(WARNING) << "attachment " << path;
      return;
    }
    std::string name = base::FilePath(path).BaseName().value();
    int out = report->AddAttachment(name);
    if (out < 0) return;
    if (!file_io::WriteAll(out, data)) PLOG(WARNING) << "attachment " << name;
    close(out);
  }

  bool WriteReport(const CaptureRequest& request) {
    std::string dump;
    std::vector<std::pair<std::string, std::string>> annotations;
    if (!CaptureProcess(request, limits_, &dump, &annotations)) return false;
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    if (database_->PrepareNewCrashReport(&report) !=
        CrashReportDatabase::kNoError) {
      LOG(ERROR) << "cannot make a new report";
      return false;
    }
    if (!file_io::WriteAll(report->fd(), dump)) {
      PLOG(ERROR) << "writing the dump";
      return false;  // the unfinished report removes its files
    }
    // Command-line annotations, then the client's (dictionary, then the
    // annotation list such as "exception_info"): later ones win.
    for (const auto& kv : options_.annotations) {
      report->SetAnnotation(kv.first, kv.second);
    }
    for (const auto& kv : annotations) {
      report->SetAnnotation(kv.first, kv.second);
    }
    for (const auto& path : options_.attachments) {
      CopyAttachment(report.get(), path);
    }
    UUID uuid;
    if (database_->FinishedWritingCrashReport(std::move(report), &uuid) !=
        CrashReportDatabase::kNoError) {
      LOG(ERROR) << "cannot publish the report";
      return false;
    }
    LOG(INFO) << "report " << uuid.ToString() << " for process " << request.pid
              << " written";
    if (uploader_ != nullptr) uploader_->ReportAdded(uuid);
    return true;
  }

  const Options& options_;
  CrashReportDatabase* database_;
  UploadThread* uploader_;
  Limits limits_;
  int listen_fd_ = -1;
  std::vector<Connection> connections_;
  // Descriptors held back for the moments the table is full: one to take
  // and close a connection, and enough for one capture and its report.
  DescriptorReserve accept_reserve_{1};
  DescriptorReserve capture_reserve_{kCaptureReserveFds};
  int64_t accept_paused_until_ = 0;
  uint64_t refused_ = 0;
  uint64_t dropped_unregistered_ = 0;
  uint64_t dropped_idle_ = 0;
};

// The soft descriptor limit a host passes on (often 1024) is raised to the
// hard limit: every client holds a connection.
void RaiseDescriptorLimit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur >= limit.rlim_max) {
    return;
  }
  limit.rlim_cur = limit.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) PLOG(WARNING) << "setrlimit";
}

int HandlerMain(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  Options options;
  if (!ParseArguments(argc, argv, &options)) return 1;
  // Before any thread exists.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto database =
      CrashReportDatabase::Initialize(base::FilePath(options.database));
  if (!database) {
    LOG(ERROR) << "cannot open the database at " << options.database;
    return 1;
  }
  std::unique_ptr<UploadThread> uploader;
  if (!options.url.empty()) {
    UploadOptions upload;
    upload.url = options.url;
    upload.ca_bundle = options.ca_bundle;
    upload.rate_limit = !options.no_rate_limit;
    upload.annotations = options.annotations;
    uploader.reset(new UploadThread(database->path(), upload));
  }
  {
    Server server(options, database.get(), uploader.get());
    if (!server.Listen()) return 1;
    if (options.handshake_fd >= 0) {
      std::string ready = wire::kReadyPrefix + std::to_string(getpid()) + "\n";
      if (!file_io::WriteAll(options.handshake_fd, ready)) {
        PLOG(ERROR) << "handshake";
      }
      close(options.handshake_fd);
    }
    if (uploader) uploader->Start();
    server.Run();
  }
  if (uploader) uploader->Stop();
  curl_global_cleanup();
  return 0;
}

}  // namespace
}  // namespace handler
}  // namespace crashpad

int main(int argc, char** argv) {
  return crashpad::handler::HandlerMain(argc, argv);
}
