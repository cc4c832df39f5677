// The recorder's production transport: every batch becomes one log event in
// the store of the transport's log context, and the store's oldest events are
// uploaded at once when the server's upload gate is open. The upload runs on
// the flushing thread, which waits for the answer.

#ifndef METRICSRECORDER_STRATALOG_TRANSPORT_H_
#define METRICSRECORDER_STRATALOG_TRANSPORT_H_

#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/functional/function_ref.h"
#include "absl/status/statusor.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"
#include "eventlog/portable_stratalog_uploader.h"
#include "eventlog/proto/log_context.pb.h"
#include "eventlog/store/log_store.h"
#include "eventlog/stratalog_logger.h"
#include "metricsrecorder/transport.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

class StratalogTransport : public TransportInterface {
 public:
  using UploaderFactory =
      absl::FunctionRef<std::unique_ptr<corvane::eventlog::PortableStratalogUploader>(
          corvane::eventlog::OAuthTokenProvider)>;

  // Keeps `store` (borrowed; stores are never freed) and `logger`, and the
  // uploader that `make_uploader` returns for this transport's token
  // provider. The factory is not kept.
  StratalogTransport(corvane::eventlog::LogStore* store,
                     std::unique_ptr<corvane::eventlog::StratalogLogger> logger,
                     UploaderFactory make_uploader);
  ~StratalogTransport() override;

  void Send(absl::string_view serialized_batch,
            TransportMetadata metadata) override;
  // Opens the upload gate, then sends: the final flush always tries once.
  void SendFinal(absl::string_view serialized_batch,
                 TransportMetadata metadata) override;
  // The bearer token of the next requests; empty means none. Any thread.
  virtual void SetOAuthToken(absl::string_view token);

 private:
  std::string CopyOAuthToken();

  corvane::eventlog::LogStore* const store_;
  std::unique_ptr<corvane::eventlog::StratalogLogger> logger_;
  std::unique_ptr<corvane::eventlog::PortableStratalogUploader> uploader_;
  absl::Mutex token_mu_;
  std::string oauth_token_ ABSL_GUARDED_BY(token_mu_);
};

// A transport for `context` that uploads to `endpoint_url` through its own
// network manager (20 worker threads) on the process-wide wall clock.
absl::StatusOr<std::unique_ptr<StratalogTransport>> CreateStratalogTransport(
    const corvane::eventlog::proto::LogContext& context,
    absl::string_view endpoint_url);

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_STRATALOG_TRANSPORT_H_
