// The loopback event-log sink (tools/eventlog_sink) run as a child process,
// and what it printed, decoded through the schema pool: for processes that
// load librecordbridge.so (the demo host, the end-to-end tests).

#ifndef TESTS_SUPPORT_SINK_PROCESS_H_
#define TESTS_SUPPORT_SINK_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "google/protobuf/message.h"

namespace sink_process {

// One request as the sink printed it.
struct Request {
  std::string request_line;  // "POST /log?hasfast=true"
  std::vector<std::pair<std::string, std::string>> headers;
  // The length the sink printed for the Authorization header (it never
  // prints the value); -1 without the header.
  int authorization_bytes = -1;
  // The decoded LogRequest, or null when the body did not parse.
  std::unique_ptr<google::protobuf::Message> log_request;
  // The CorvaneRecordBatch of every log event, oldest first (null for an
  // event whose payload does not parse).
  std::vector<std::unique_ptr<google::protobuf::Message>> batches;
};

class SinkProcess {
 public:
  // Starts `program` with `args` (e.g. {"--cert", c, "--key", k,
  // "--wait-millis", "60000"}); its output goes to files in `dir`. Waits
  // for the URL it prints (false on failure, with `*error`).
  bool Start(const std::string& program, const std::vector<std::string>& args,
             const std::string& dir, std::string* error);
  // Ends the sink (SIGTERM) and waits for it. Also done by the destructor.
  void Stop();
  ~SinkProcess();

  const std::string& url() const { return url_; }
  // Empty when the sink was given its certificate.
  const std::string& ca_bundle() const { return ca_bundle_; }
  // Everything it printed so far.
  std::string Output() const;
  // Its requests so far.
  std::vector<Request> Requests() const;

 private:
  pid_t pid_ = -1;
  std::string out_file_;
  std::string url_;
  std::string ca_bundle_;
};

// Parses the sink's printout.
std::vector<Request> ParseRequests(const std::string& output);

// Makes a self-signed certificate for IP 127.0.0.1 with openssl in `dir`
// (cert.pem, key.pem).
bool MakeLoopbackCertificate(const std::string& dir, std::string* cert,
                             std::string* key, std::string* error);

}  // namespace sink_process

#endif  // TESTS_SUPPORT_SINK_PROCESS_H_
