// Runs the demo host's crash stage on its own, with a crash report server on
// 127.0.0.1 (HTTPS, a certificate made for the run) in a child process, and
// prints what the server received.
//
//   crash_demo <path of libcrashwarden.so>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "httplib.h"
#include "tools/demo_crash_stage.h"

namespace {

// Serves "/cr/report" until killed; writes its port to `port_fd`.
[[noreturn]] void Serve(const std::string& dir, int port_fd) {
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  httplib::SSLServer server(cert.c_str(), key.c_str());
  int count = 0;
  server.Post("/cr/report", [&](const httplib::Request& request,
                                httplib::Response& response) {
    ++count;
    printf("report server: report %d, %zu fields, minidump %zu bytes, prod=%s\n",
           count, request.files.size(),
           request.has_file("upload_file_minidump")
               ? request.get_file_value("upload_file_minidump").content.size()
               : 0,
           request.has_file("prod")
               ? request.get_file_value("prod").content.c_str()
               : "");
    // The server process ends by SIGTERM, which does not flush stdio, so lines still buffered for
    // a pipe or file would be lost.
    fflush(stdout);
    response.set_content("demo-report-" + std::to_string(count), "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  // The number is known only after binding, so the parent learns it from here. A failed bind sends
  // -1, which the parent rejects.
  if (write(port_fd, &port, sizeof(port)) != sizeof(port)) _exit(1);
  close(port_fd);
  server.listen_after_bind();
  // Leaves without running the exit handlers copied from the parent.
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: crash_demo <libcrashwarden.so>\n");
    return 2;
  }
  // The crash handler may inherit this environment, and a proxy named there could draw uploads
  // away from 127.0.0.1.
  for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                        "ALL_PROXY"}) {
    unsetenv(v);
  }
  char name[] = "/tmp/crash-demo-XXXXXX";
  if (mkdtemp(name) == nullptr) return 1;
  std::string dir = name;
  std::string command =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
      "-nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
      "-keyout '" + dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
  if (system(command.c_str()) != 0) return 1;

  int fds[2];
  if (pipe(fds) != 0) return 1;
  // Text still buffered at the fork would be copied into the child and could be printed twice.
  fflush(nullptr);
  pid_t server = fork();
  if (server == 0) {
    close(fds[0]);
    Serve(dir, fds[1]);
  }
  // With the parent's write end closed, the read below returns 0 if the server ends before sending
  // its port; otherwise it would block forever.
  close(fds[1]);
  int port = -1;
  if (read(fds[0], &port, sizeof(port)) != sizeof(port) || port <= 0) return 1;
  close(fds[0]);

  demo::CrashStageOptions options;
  options.library = argv[1];
  options.work_dir = dir;
  options.report_url = "https://127.0.0.1:" + std::to_string(port) + "/cr/report";
  // The certificate is self-signed, so it also serves as the bundle that vouches for it.
  options.ca_bundle = dir + "/cert.pem";
  demo::CrashStageCounts counts;
  int rc = demo::RunCrashStage(options, &counts);

  // The server is stopped and the folder removed before rc is looked at, so a failed stage leaves
  // neither behind. Waiting for the server first keeps its files in place while it runs.
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, so cleanup cannot change
  // the result.
  std::filesystem::remove_all(dir, ignored);
  if (rc != 0) {
    printf("crash stage failed at step %d\n", rc);
    return 1;
  }
  printf("counts for CVRS_CRASHPAD_PENDING/UPLOADED/SKIPPED: %d %d %d\n",
         counts.pending, counts.uploaded, counts.skipped);
  return 0;
}
