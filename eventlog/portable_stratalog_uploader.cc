/*
 * Posts one batch of a log store's events as a single LogRequest and turns the answer into a
 * status, a deletion decision and the moment the next upload may start. Upload takes the events,
 * starts the exchange through SendToStratalogAsync and waits until the client's callback or the
 * deadline settles it. The callback may run on another thread, so an atomic claim picks one
 * winner, which alone fulfils the promise. HandleLogResponse writes the gate before that, which
 * lets the waiting thread read the gate afterwards without a lock.
 */
#include "eventlog/portable_stratalog_uploader.h"

#include <atomic>
#include <map>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "base/logging.h"
#include "eventlog/url.h"

namespace corvane {
namespace eventlog {
namespace {

// Compares the whole name and ignores case: "set-cookie" matches, "X-Set-Cookie" does not.
bool IsSecretHeader(absl::string_view name) {
  return absl::EqualsIgnoreCase(name, "Set-Cookie") ||
         absl::EqualsIgnoreCase(name, "Set-Cookie2") ||
         absl::EqualsIgnoreCase(name, "Authorization") ||
         absl::EqualsIgnoreCase(name, "Proxy-Authorization");
}

}  // namespace

// One exchange's result, shared by the waiting Upload and the completion.
// Whoever claims it first (the completion, or Upload when its deadline has
// passed) fulfils the promise; the other changes nothing.
struct PortableStratalogUploader::Exchange {
  std::promise<absl::Status> promise;
  // Whoever flips this from false to true settles the exchange; a second set_value on the promise
  // would throw.
  std::atomic<bool> claimed{false};
  absl::Mutex mu;
  // Mirrors the promise for the clock, whose wait takes a mutex and a condition rather than a
  // future.
  bool done ABSL_GUARDED_BY(mu) = false;

  // For the claimant only.
  void Fulfil(absl::Status status) {
    // The promise is set before done, so a waiter that sees done finds the result ready.
    promise.set_value(std::move(status));
    absl::MutexLock lock(&mu);
    done = true;
  }
};

PortableStratalogUploader::PortableStratalogUploader(
    std::unique_ptr<HttpClient> client, OAuthTokenProvider token_provider,
    absl::string_view endpoint_url, util::Clock* clock,
    absl::Duration upload_deadline)
    : token_provider_(std::move(token_provider)),
      endpoint_url_(endpoint_url),
      client_(std::move(client)),
      clock_(clock),
      upload_deadline_(upload_deadline) {
  // The URL is judged once, here. One that does not parse leaves token_allowed_ false, and &&
  // keeps the failed result from being dereferenced.
  auto url = ParseUploadUrl(endpoint_url_);
  token_allowed_ = url.ok() && (url->scheme_id() == boost::urls::scheme::https ||
                                IsLoopbackHost(*url));
}

PortableStratalogUploader::~PortableStratalogUploader() = default;

absl::Status PortableStratalogUploader::CheckUploadAllowed() {
  const absl::Time now = clock_->Now();
  // The boundary itself is open: a check at exactly next_allowed_time_ passes.
  if (now >= next_allowed_time_) return absl::OkStatus();
  return absl::FailedPreconditionError(absl::StrCat(
      "Not valid for uploading until: ",
      absl::FormatTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", next_allowed_time_,
                       absl::LocalTimeZone())));
}

void PortableStratalogUploader::ResetUploadGate() {
  next_allowed_time_ = absl::InfinitePast();
}

void PortableStratalogUploader::SetKestrinCookie(std::string cookie) {
  kestrin_cookie_override_ = std::move(cookie);
}

absl::Status PortableStratalogUploader::Upload(LogStore* store) {
  absl::StatusOr<std::unique_ptr<LogEventSet>> events = store->GetEvents();
  if (!events.ok()) return events.status();
  std::unique_ptr<LogEventSet> set = std::move(*events);
  // An empty store returns OK before the gate is looked at, so this succeeds even while the gate
  // is closed.
  if (set == nullptr) return absl::OkStatus();
  const proto::LogContext context = store->GetLogContext();

  std::shared_ptr<Exchange> exchange;
  HttpClient::CancelFunction cancel;
  std::future<absl::Status> result =
      SendToStratalogAsync(context, *set, &exchange, &cancel);

  const absl::Time deadline = clock_->Now() + upload_deadline_;
  bool done;
  {
    exchange->mu.Lock();
    // The mutex is held on entry and on return, but has to be free during the wait, or Fulfil
    // could not set done. An exchange settled inside the send call ends the wait at once.
    done = clock_->AwaitWithDeadline(&exchange->mu,
                                     absl::Condition(&exchange->done), deadline);
    exchange->mu.Unlock();
  }
  if (!done) {
    // A cancelled request normally completes here, on this thread, as
    // CANCELLED; a client that does not answer the cancel is given up.
    if (cancel) cancel();
    // Tried only after the cancel, so a client that answers the cancel takes the claim and its
    // status is the one returned.
    if (!exchange->claimed.exchange(true)) {
      exchange->Fulfil(absl::CancelledError(
          absl::StrCat("The upload did not finish within ",
                       absl::FormatDuration(upload_deadline_))));
    }
  }
  // If the completion took the claim just as the deadline passed, this blocks until the promise is
  // fulfilled, so Upload does not return while the callback still uses the uploader.
  absl::Status status = result.get();
  if (!status.ok()) {
    LOG(ERROR) << "Failed to send to stratalog: " << status;
  }
  // A batch refused as malformed is deleted too; if kept, it would be sent again as the oldest
  // events. Other failures keep the events for a later upload.
  if (status.ok() || absl::IsInvalidArgument(status)) {
    store->DeleteEvents(std::move(set));
  }
  return status;
}

std::future<absl::Status> PortableStratalogUploader::SendToStratalogAsync(
    const proto::LogContext& context, const LogEventSet& set,
    std::shared_ptr<Exchange>* exchange_out,
    HttpClient::CancelFunction* cancel) {
  auto exchange = std::make_shared<Exchange>();
  *exchange_out = exchange;
  std::future<absl::Status> result = exchange->promise.get_future();

  // A closed gate settles the exchange before the token is asked for or a request is built, and
  // leaves *cancel empty.
  absl::Status allowed = CheckUploadAllowed();
  if (!allowed.ok()) {
    // No other thread has the exchange yet, so a plain store is enough to take the claim.
    exchange->claimed.store(true);
    exchange->Fulfil(std::move(allowed));
    return result;
  }

  proto::LogRequest request;
  BuildLogRequest(context, set, &request);
  std::map<std::string, std::string> headers;
  // A missing provider counts as an empty token, since calling an empty std::function throws.
  AddAuthorization(token_provider_ ? token_provider_() : std::string(),
                   &headers);
  std::string body;
  request.SerializePartialToString(&body);

  // Runs where the client completes the request: a worker thread, or this
  // thread inside the call. It writes the gate before fulfilling the
  // promise and touches nothing of the uploader once it lost the claim.
  auto done = [this, exchange](absl::StatusOr<HttpClient::HttpResponse> response) {
    // exchange returns the old value, so true means Upload has given up. The uploader may be
    // destroyed by then, while the captured pointer keeps the exchange alive.
    if (exchange->claimed.exchange(true)) return;
    absl::Status status;
    {
      // No copy of the answer outlives the fulfilment: the waiting thread
      // then owns the only reference to the status.
      absl::StatusOr<HttpClient::HttpResponse> answer = std::move(response);
      // Without an HTTP answer the gate stays where it was.
      status = answer.ok() ? HandleLogResponse(*answer) : answer.status();
    }
    exchange->Fulfil(std::move(status));
  };
  *cancel = client_->SendPostHttpRequestAsync(endpoint_url_, std::move(body),
                                              std::move(headers), std::move(done));
  return result;
}

void PortableStratalogUploader::AddAuthorization(
    const std::string& token, std::map<std::string, std::string>* headers) {
  if (token.empty()) return;
  // The explicit length 3 puts the NUL into the searched set; a plain literal would end before it.
  if (token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    LOG(WARNING) << "The OAuth token holds a line break or NUL and is not "
                    "sent; the request goes without authorization.";
    return;
  }
  if (!token_allowed_) {
    LOG(WARNING) << "The OAuth token is sent only over https or to a loopback "
                    "address; the request goes without authorization.";
    return;
  }
  (*headers)["Authorization"] = absl::StrCat("Bearer ", token);
}

void PortableStratalogUploader::BuildLogRequest(const proto::LogContext& context,
                                                const LogEventSet& set,
                                                proto::LogRequest* request) {
  request->set_request_time_ms(absl::ToUnixMillis(clock_->Now()));
  request->set_log_source(context.log_source());
  // The field is set even when both cookies are empty, so it is present in the request either way.
  request->set_kestrin_cookie(kestrin_cookie_override_.empty()
                                  ? context.kestrin_cookie()
                                  : kestrin_cookie_override_);
  if (context.has_client_info()) {
    *request->mutable_client_info() = context.client_info();
  } else {
    request->mutable_client_info();
  }
  // Events are appended, so a request that is used twice has to be cleared in between.
  for (const proto::LogEvent& event : set.GetLogEvents()) {
    *request->add_log_event() = event;
  }
  for (const std::string& bytes : set.GetSerializedLogEvents()) {
    request->add_serialized_log_events(bytes);
  }
}

absl::Status PortableStratalogUploader::HandleLogResponse(
    const HttpClient::HttpResponse& response) {
  // Stands for an empty or unparsable body, whatever the status code.
  absl::Duration wait = absl::Seconds(60);
  if (!response.body.empty()) {
    proto::LogResponse parsed;
    if (parsed.ParseFromString(response.body)) {
      // The server's wait is taken as it is: 120000 closes the gate for 120 s, while -5000 puts it
      // 5 s in the past and so leaves it open.
      wait = absl::Milliseconds(parsed.next_request_wait_millis());
    }
  }
  next_allowed_time_ = clock_->Now() + wait;
  // Only 200 is success; 201 and 204 fall to the default case as UNKNOWN, and their events are
  // kept.
  if (response.status_code == 200) return absl::OkStatus();

  LOG(ERROR) << "Failed sending LogRequest to stratalog backend: "
             << HttpResponseToString(response);
  switch (response.status_code) {
    case 400:
      return absl::InvalidArgumentError("Request was malformed");
    case 401:
      return absl::UnauthenticatedError("Oauth token is invalid");
    case 403:
      return absl::PermissionDeniedError(
          "Error sending LogRequest to stratalog backend: Forbidden");
    default:
      return absl::UnknownError(absl::StrCat(
          "Error sending LogRequest to stratalog backend, error code: ",
          response.status_code));
  }
}

std::string PortableStratalogUploader::HttpResponseToString(
    const HttpClient::HttpResponse& response) {
  std::string text = absl::StrFormat("HttpResponse[%d]", response.status_code);
  if (!response.headers.empty()) {
    absl::StrAppend(&text, "\n\tHeaders:");
    for (const auto& [name, value] : response.headers) {
      absl::StrAppend(&text, "\n\t\t", name, ": ",
                      IsSecretHeader(name) ? "<redacted>" : value);
    }
  }
  if (!response.unparsed_headers.empty()) {
    absl::StrAppend(&text, "\n\tUnparsed headers:");
    for (const std::string& line : response.unparsed_headers) {
      absl::StrAppend(&text, "\n\t\t", line);
    }
  }
  return text;
}

std::unique_ptr<PortableStratalogUploader> CreatePortableStratalogUploader(
    std::unique_ptr<HttpClient> client, OAuthTokenProvider token_provider,
    absl::string_view endpoint_url) {
  return std::make_unique<PortableStratalogUploader>(
      std::move(client), std::move(token_provider), endpoint_url,
      util::GetRealTimeClock());
}

}  // namespace eventlog
}  // namespace corvane
