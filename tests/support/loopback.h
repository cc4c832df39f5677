#ifndef TESTS_SUPPORT_LOOPBACK_H_
#define TESTS_SUPPORT_LOOPBACK_H_

// Servers that tests start on 127.0.0.1: HTTP(S) servers with certificates
// made for the run, and raw TCP peers that misbehave on purpose.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "httplib.h"

namespace tests_support {

// Removes every proxy variable, so that requests go straight to 127.0.0.1.
void UnsetProxyVariables();

// A fresh folder under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate and its key as PEM files.
struct Certificate {
  std::string cert_path;
  std::string key_path;
};

// Makes `<dir>/<stem>.pem` and `<dir>/<stem>-key.pem` for subject
// alternative names such as "IP:127.0.0.1" or "DNS:localhost"; false when
// openssl fails.
bool MakeCertificate(const std::string& dir, const std::string& stem,
                     const std::vector<std::string>& names, Certificate* certificate);

// An httplib server (TLS when given a certificate) on 127.0.0.1 at a free
// port, listening on its own thread between Start and Stop.
class LoopbackServer {
 public:
  LoopbackServer();
  explicit LoopbackServer(const Certificate& certificate);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Add handlers here before Start.
  httplib::Server& server() { return *server_; }
  bool Start();
  void Stop();
  int port() const { return port_; }
  // "http[s]://127.0.0.1:<port>" followed by `path`.
  std::string Url(const std::string& path) const;

 private:
  bool secure_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

// A TCP peer on 127.0.0.1 that runs `handler` on its own thread for each
// connection it accepts, then closes the connection (unless the handler
// reset it).
class RawPeer {
 public:
  using Handler = std::function<void(RawPeer* peer, int fd)>;

  explicit RawPeer(Handler handler);
  ~RawPeer();
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  int connections() const { return connections_.load(); }

  // Ends the accept loop and wakes handlers in WaitForStop; joins all.
  void Stop();
  // Blocks a handler until Stop (a silent peer).
  void WaitForStop();

  // Reads one request: its head and, by Content-Length, its body.
  static std::string ReadRequest(int fd);
  static bool WriteAll(int fd, const std::string& data);
  // Closes with a reset (RST) instead of an orderly end.
  static void Reset(int fd);

 private:
  void AcceptLoop();

  Handler handler_;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopped_ = false;
  std::vector<std::thread> handlers_;
};

}  // namespace tests_support

#endif  // TESTS_SUPPORT_LOOPBACK_H_
