// Sends the oldest events of a log store to the event-log service in one
// LogRequest and keeps the upload gate: the moment the server allows the next
// upload. Used by one flushing thread at a time (the recorder never overlaps
// flushes), so the gate and the cookie override take no lock.

#ifndef EVENTLOG_PORTABLE_STRATALOG_UPLOADER_H_
#define EVENTLOG_PORTABLE_STRATALOG_UPLOADER_H_

#include <functional>
#include <future>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "eventlog/http_client.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "eventlog/proto/log_context.pb.h"
#include "eventlog/store/log_store.h"
#include "util/time/clock.h"

namespace corvane {
namespace eventlog {

// Returns the current OAuth token; called once per request. An empty token
// means no "Authorization" header.
using OAuthTokenProvider = std::function<std::string()>;

class PortableStratalogUploader {
 public:
  // The longest Upload waits for its exchange: the network layer's connect,
  // send and receive limits (30 + 300 + 300 s) plus 30 s.
  static constexpr absl::Duration kDefaultUploadDeadline = absl::Seconds(660);

  PortableStratalogUploader(std::unique_ptr<HttpClient> client,
                            OAuthTokenProvider token_provider,
                            absl::string_view endpoint_url, util::Clock* clock,
                            absl::Duration upload_deadline =
                                kDefaultUploadDeadline);
  virtual ~PortableStratalogUploader();

  PortableStratalogUploader(const PortableStratalogUploader&) = delete;
  PortableStratalogUploader& operator=(const PortableStratalogUploader&) =
      delete;

  // Takes up to the store's maximum of its oldest events, posts them and
  // waits for the answer (at most the upload deadline; then the request is
  // cancelled). The events are deleted after OK or INVALID_ARGUMENT (an
  // answer of 400) and kept otherwise. An empty store sends nothing.
  virtual absl::Status Upload(LogStore* store);
  // The cookie sent in place of the context's; empty clears it.
  virtual void SetKestrinCookie(std::string cookie);

  // OK when the gate is open now, else FAILED_PRECONDITION naming the next
  // allowed time.
  absl::Status CheckUploadAllowed();
  // Opens the gate whatever the server asked.
  void ResetUploadGate();

  void BuildLogRequest(const proto::LogContext& context,
                       const LogEventSet& set, proto::LogRequest* request);
  // Closes the gate for the answer's wait and maps its status code.
  absl::Status HandleLogResponse(const HttpClient::HttpResponse& response);
  // Status code and headers for log lines (never the body); the values of
  // cookie and authorization headers are redacted.
  static std::string HttpResponseToString(
      const HttpClient::HttpResponse& response);

  absl::Time next_allowed_upload_time() const { return next_allowed_time_; }

 private:
  struct Exchange;

  std::future<absl::Status> SendToStratalogAsync(
      const proto::LogContext& context, const LogEventSet& set,
      std::shared_ptr<Exchange>* exchange,
      HttpClient::CancelFunction* cancel);
  // The "Authorization" header for `token`, or nothing (with a WARNING) when
  // it must not be sent.
  void AddAuthorization(const std::string& token,
                        std::map<std::string, std::string>* headers);

  OAuthTokenProvider token_provider_;
  std::string endpoint_url_;
  std::unique_ptr<HttpClient> client_;
  util::Clock* const clock_;
  absl::Time next_allowed_time_ = absl::UnixEpoch();
  std::string kestrin_cookie_override_;
  const absl::Duration upload_deadline_;
  // Whether a bearer token may go to the endpoint (https or loopback).
  bool token_allowed_ = false;
};

// An uploader on the process-wide wall clock.
std::unique_ptr<PortableStratalogUploader> CreatePortableStratalogUploader(
    std::unique_ptr<HttpClient> client, OAuthTokenProvider token_provider,
    absl::string_view endpoint_url);

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_PORTABLE_STRATALOG_UPLOADER_H_
