#include "tests/support/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// Debian's cpp-httplib is not built with ThreadSanitizer: what it does
// between its own threads is invisible to the sanitizer and shows as races.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
#endif

extern char** environ;

namespace tests_support {
namespace {

// Runs a program with these arguments (no shell, so no argument is ever
// read as shell syntax), its output discarded; true when it exits with 0.
bool RunQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  // The pointers borrow the strings in `argv`, which stay alive until the child has been spawned
  // and waited for.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The order matters: stdout is opened on /dev/null first, then stderr is made a copy of it.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  // posix_spawnp looks the program up in PATH and returns its error code directly instead of
  // setting errno.
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would be left unreaped and its
  // result lost.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

// Changes the environment of the whole process, so call it before other threads start reading
// variables.
void UnsetProxyVariables() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(name);
  }
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so this has to be a writable array.
  char name[] = "/tmp/rbt-XXXXXX";
  if (mkdtemp(name) != nullptr) path_ = name;
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  // The overload with an error code reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

bool MakeCertificate(const std::string& dir, const std::string& stem,
                     const std::vector<std::string>& names, Certificate* certificate) {
  if (names.empty()) return false;
  certificate->cert_path = dir + "/" + stem + ".pem";
  certificate->key_path = dir + "/" + stem + "-key.pem";
  std::string common_name = names[0].substr(names[0].find(':') + 1);
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ",";
    alt_names += name;
  }
  // -nodes leaves the key unencrypted, so that the server can load it without a passphrase.
  return RunQuietly({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-days", "1", "-subj",
                     "/CN=" + common_name, "-addext", "subjectAltName=" + alt_names, "-keyout",
                     certificate->key_path, "-out", certificate->cert_path});
}

LoopbackServer::LoopbackServer() : secure_(false), server_(new httplib::Server()) {}

// The certificate files are loaded right here, so they must already exist; a failure to load them
// shows up when Start checks is_valid.
LoopbackServer::LoopbackServer(const Certificate& certificate)
    : secure_(true),
      server_(new httplib::SSLServer(certificate.cert_path.c_str(),
                                     certificate.key_path.c_str())) {}

LoopbackServer::~LoopbackServer() { Stop(); }

bool LoopbackServer::Start() {
  if (!server_->is_valid()) return false;
  // A kept-alive connection holds on to a pool thread, so the pool must be larger than the number
  // of connections a test keeps open at once.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  server_->set_keep_alive_max_count(100);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  // The port is bound before the thread starts, so port_ is never written while another thread
  // runs. The wait that follows makes sure that clients and Stop find a running server.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) usleep(1000);
  return true;
}

void LoopbackServer::Stop() {
  // Not joinable means never started or already stopped, which makes a second Stop, such as the
  // destructor's, do nothing.
  if (!thread_.joinable()) return;
  server_->stop();
  thread_.join();
}

std::string LoopbackServer::Url(const std::string& path) const {
  return std::string(secure_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

RawPeer::RawPeer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  // The calls run from left to right and the first failure ends the setup. port_ then stays 0 and
  // no thread is started. getsockname fetches the port the kernel picked for port 0.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listen_fd_, 64) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      pipe2(wake_pipe_, O_CLOEXEC) != 0) {
    return;
  }
  port_ = ntohs(address.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

RawPeer::~RawPeer() {
  // The accept thread must be gone before its descriptors are closed, or it could poll a number
  // that has since been reused.
  Stop();
  if (listen_fd_ >= 0) close(listen_fd_);
  for (int fd : wake_pipe_) {
    if (fd >= 0) close(fd);
  }
}

std::string RawPeer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void RawPeer::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listening socket, so a stop wins over a connection that is still waiting.
    if (fds[1].revents != 0) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor is closed once the handler returns, so a handler must not close it itself.
    handlers_.emplace_back([this, fd] {
      handler_(this, fd);
      close(fd);
    });
  }
}

// Only the first call does the work. A handler must not be the one to make it, since its own
// thread is among those joined.
void RawPeer::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  if (wake_pipe_[1] >= 0) {
    char byte = 1;
    ssize_t ignored = write(wake_pipe_[1], &byte, 1);
    (void)ignored;
  }
  // Once the accept thread has ended, no new handler can be added, so the swap below takes them
  // all.
  if (accept_thread_.joinable()) accept_thread_.join();
  std::vector<std::thread> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.swap(handlers_);
  }
  // Joined without holding the mutex, because a handler waking up in WaitForStop needs it to
  // return.
  for (std::thread& thread : handlers) thread.join();
}

void RawPeer::WaitForStop() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate also covers a handler that gets here after Stop has already sent its
  // notification.
  stopped_cv_.wait(lock, [this] { return stopped_; });
}

std::string RawPeer::ReadRequest(int fd) {
  std::string data;
  char buffer[4096];
  size_t head_end = std::string::npos;
  size_t wanted = 0;
  for (;;) {
    if (head_end != std::string::npos && data.size() >= head_end + wanted) return data;
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // When the peer closes early or an error occurs, the caller gets whatever has arrived,
    // possibly a partial request.
    if (n <= 0) return data;
    data.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos) {
      size_t end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      head_end = end + 4;
      std::string head = data.substr(0, head_end);
      // Header names ignore case, so the search runs on a lowercase copy while `data` keeps its
      // original bytes.
      for (char& c : head) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      size_t field = head.find("\r\ncontent-length:");
      // 17 is the length of "\r\ncontent-length:", so parsing starts right after the colon, and
      // strtoull skips the space. Without this header `wanted` stays 0 and the head alone
      // completes the request.
      if (field != std::string::npos) wanted = strtoull(head.c_str() + field + 17, nullptr, 10);
    }
  }
}

bool RawPeer::WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void RawPeer::Reset(int fd) {
  // Lingering switched on with a timeout of 0 makes close drop unsent data and reset the
  // connection.
  linger option{1, 0};
  // The close that follows the handler then sends the reset.
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &option, sizeof(option));
}

}  // namespace tests_support
