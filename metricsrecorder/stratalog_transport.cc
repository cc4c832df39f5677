/*
 * Writes each batch as one event to a log store, then asks the uploader to send from that same
 * store if its gate allows. The two steps fail separately: an error is logged and dropped, and a
 * failed write does not stop the upload. The OAuth token is the state shared between threads; the
 * uploader gets it through a callback that copies it under token_mu_.
 */
#include "metricsrecorder/stratalog_transport.h"

#include <utility>
#include <vector>

#include "base/logging.h"
#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/vexil_http_client.h"
#include "util/task/status.h"
#include "util/task/status_builder.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

namespace el = ::corvane::eventlog;

constexpr int32_t kMaxEventsPerRequest = 1000;
constexpr char kSendError[] = "Failed to send request to Stratalog: ";

// Logs at ERROR, through the status builder, with the prefix put before the
// status message.
void LogSendError(absl::Status status,
                  util::SourceLocation location = util::SourceLocation::current()) {
  (util::StatusBuilder(std::move(status), location)
           .WithPrependedMessage()
           .WithLogging(base::kError)
       << kSendError)
      .ToStatus()
      .IgnoreError();
}

}  // namespace

StratalogTransport::StratalogTransport(el::LogStore* store,
                                       std::unique_ptr<el::StratalogLogger> logger,
                                       UploaderFactory make_uploader)
    : store_(store), logger_(std::move(logger)) {
  // Made in the body because the callback locks token_mu_, which is declared after uploader_ and
  // so is not yet constructed while uploader_ is initialized. The callback captures this, so the
  // transport must stay at one address.
  uploader_ = make_uploader([this]() { return CopyOAuthToken(); });
}

StratalogTransport::~StratalogTransport() = default;

std::string StratalogTransport::CopyOAuthToken() {
  absl::MutexLock lock(&token_mu_);
  return oauth_token_;
}

void StratalogTransport::SetOAuthToken(absl::string_view token) {
  absl::MutexLock lock(&token_mu_);
  oauth_token_.assign(token.data(), token.size());
}

void StratalogTransport::Send(absl::string_view serialized_batch,
                              TransportMetadata metadata) {
  std::unique_ptr<el::LogEventBuilder> builder = logger_->NewEvent();
  builder->SetSourceExtension(serialized_batch);
  if (metadata.experiment_token.has_value()) {
    builder->SetExperimentToken(*metadata.experiment_token);
  }
  if (!metadata.test_codes.empty()) {
    builder->SetTestCodes(std::vector<int64_t>(metadata.test_codes.begin(),
                                               metadata.test_codes.end()));
  }
  // A cookie set to the empty string is still passed on; an absent one makes no call.
  if (metadata.kestrin_cookie.has_value()) {
    uploader_->SetKestrinCookie(*metadata.kestrin_cookie);
  }
  // Logging comes before the upload so that this batch is already in the store when Upload reads
  // it.
  absl::Status logged = logger_->LogEvent(std::move(builder));
  if (!logged.ok()) LogSendError(std::move(logged));

  absl::Status allowed = uploader_->CheckUploadAllowed();
  if (allowed.ok()) {
    absl::Status uploaded = uploader_->Upload(store_);
    if (!uploaded.ok()) LogSendError(std::move(uploaded));
  } else {
    LOG(ERROR) << kSendError << util::StatusToString(allowed);
  }
}

void StratalogTransport::SendFinal(absl::string_view serialized_batch,
                                   TransportMetadata metadata) {
  // Must come first, since Send consults the gate before uploading.
  uploader_->ResetUploadGate();
  Send(serialized_batch, metadata);
}

absl::StatusOr<std::unique_ptr<StratalogTransport>> CreateStratalogTransport(
    const el::proto::LogContext& context, absl::string_view endpoint_url) {
  el::LogStoreConfig config;
  config.context = context;
  config.max_events_per_request = kMaxEventsPerRequest;
  absl::StatusOr<el::LogStore*> store = el::GetOrCreateLogStore(config);
  if (!store.ok()) {
    return util::StatusBuilder(store.status(), UTIL_LOC)
        .ToStatusOr<std::unique_ptr<StratalogTransport>>();
  }
  const std::string url(endpoint_url);
  // Capturing url by reference is enough: the constructor calls this factory before it returns,
  // while url is still alive.
  auto make_uploader = [&url](el::OAuthTokenProvider provider) {
    return el::CreatePortableStratalogUploader(
        std::make_unique<el::VexilHttpClient>(), std::move(provider), url);
  };
  // The logger and the transport get the same store, so what one writes the other uploads.
  return absl::StatusOr<std::unique_ptr<StratalogTransport>>(
      std::make_unique<StratalogTransport>(
          *store, std::make_unique<el::StratalogLogger>(*store), make_uploader));
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
