// A loopback event-log service for tests, benchmarks and manual runs: serves
// POST "/log" on 127.0.0.1 over http or https, records every request (with
// its decoded LogRequest) and answers by a script of replies.

#ifndef TOOLS_EVENTLOG_SINK_EVENTLOG_SINK_H_
#define TOOLS_EVENTLOG_SINK_EVENTLOG_SINK_H_

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "absl/types/optional.h"
#include "eventlog/proto/clientanalytics.pb.h"

namespace tests_support {
class LoopbackServer;
class TempDir;
}  // namespace tests_support

namespace corvane {
namespace eventlog {

// One answer of the sink.
struct SinkReply {
  enum class Kind {
    kLogResponse,  // `status` with a serialized LogResponse body
    kRaw,          // `status` with `body` as given
    kReset,        // the connection is reset instead of answered
  };
  // The longest hold; ReleaseHolds and Stop end holds early.
  static constexpr absl::Duration kMaxHold = absl::Seconds(5);

  Kind kind = Kind::kLogResponse;
  int status = 200;
  // kLogResponse: the wait to ask for; absent leaves the field out (the body
  // then holds an empty experiment list, so that it is not empty and opens
  // the gate at once).
  absl::optional<int64_t> wait_millis;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Time to hold the request before the reply (capped at kMaxHold).
  absl::Duration hold = absl::ZeroDuration();

  static SinkReply LogResponse(absl::optional<int64_t> wait_millis = absl::nullopt,
                               int status = 200);
  static SinkReply Raw(int status, std::string body = "");
  static SinkReply Reset();
  SinkReply& Hold(absl::Duration d) {
    hold = d;
    return *this;
  }
  SinkReply& WithHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// One received request.
struct SinkRequest {
  std::string method;
  std::string path;
  std::string query;  // the raw text after '?'
  // As received; names keep their spelling.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool parsed = false;  // whether body parsed as a LogRequest
  proto::LogRequest log_request;
  std::string parse_error;

  bool HasHeader(const std::string& name) const;  // any case
  std::string Header(const std::string& name) const;
};

class EventLogSink {
 public:
  using Route = std::function<SinkReply(const SinkRequest&)>;

  struct Options {
    bool https = true;
    // A certificate and key to serve; empty: a self-signed certificate for
    // 127.0.0.1, ::1 and localhost is generated into `cert_dir`.
    std::string cert_file;
    std::string key_file;
    // Where generated files go; empty: a temporary folder that the sink
    // removes when it is destroyed.
    std::string cert_dir;
    // Further POST paths with their own answers (the script serves "/log").
    std::map<std::string, Route> routes;
    // Called for every request, after it was recorded.
    std::function<void(const SinkRequest&)> on_request;
  };

  // The crash report service's path, and a route for it: every multipart
  // upload of a crash handler is answered 200 with the report id
  // "crash-report-<n>" (n counting from 1 per route).
  static constexpr char kCrashReportPath[] = "/cr/report";
  static Route CrashReportRoute();

  // Starts serving on a free port of 127.0.0.1.
  static absl::StatusOr<std::unique_ptr<EventLogSink>> Start(Options options);
  ~EventLogSink();

  EventLogSink(const EventLogSink&) = delete;
  EventLogSink& operator=(const EventLogSink&) = delete;

  // Ends holds, stops serving and joins the server thread.
  void Stop();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" (or http).
  std::string base_url() const;
  // base_url() + "/log?hasfast=true".
  std::string log_url() const;
  // base_url() + kCrashReportPath.
  std::string crash_report_url() const;
  // The generated certificate (PEM file) to trust, as the CA bundle; empty
  // with a given certificate or over http.
  const std::string& ca_bundle_file() const { return ca_file_; }

  // Replies for the next requests to "/log", in order; then the default.
  void ScriptReplies(std::vector<SinkReply> replies);
  // The answer once the script is used up (first: 200 with an empty
  // LogResponse).
  void SetDefaultReply(SinkReply reply);
  // Ends every running and later hold at once until SetDefaultReply or
  // ScriptReplies is called again.
  void ReleaseHolds();

  std::vector<SinkRequest> requests() const;
  size_t request_count() const;
  // How many requests are being held now.
  int holding() const;
  // Waits (real time, as a safety net) until `n` requests have arrived.
  bool WaitForRequests(size_t n, absl::Duration timeout) const;
  // Waits until `n` requests are being held.
  bool WaitForHolding(int n, absl::Duration timeout) const;

 private:
  struct State;
  EventLogSink();

  std::unique_ptr<tests_support::TempDir> cert_dir_;
  std::unique_ptr<tests_support::LoopbackServer> server_;
  std::shared_ptr<State> state_;
  int port_ = 0;
  bool https_ = true;
  std::string ca_file_;
};

}  // namespace eventlog
}  // namespace corvane

#endif  // TOOLS_EVENTLOG_SINK_EVENTLOG_SINK_H_
