// The in-memory log store and the process-wide registry that hands out one
// store per distinct log context. Stores are never freed: events that were
// not uploaded survive a replaced transport, and the next transport for an
// equal context uploads them. Nothing is written to disk.

#ifndef EVENTLOG_STORE_IN_MEMORY_LOG_STORE_H_
#define EVENTLOG_STORE_IN_MEMORY_LOG_STORE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "eventlog/store/log_store.h"

namespace corvane {
namespace eventlog {

struct LogStoreConfig {
  proto::LogContext context;
  // The most events one GetEvents hands out; compared as an unsigned value.
  int32_t max_events_per_request = 0;
};

class InMemoryLogStore : public LogStore {
 public:
  InMemoryLogStore(proto::LogContext context, int32_t max_events_per_request);
  ~InMemoryLogStore() override;

  absl::Status AddEvent(std::unique_ptr<proto::LogEvent> event) override;
  absl::StatusOr<std::unique_ptr<LogEventSet>> GetEvents() override;
  proto::LogContext GetLogContext() override;
  void DeleteEvents(std::unique_ptr<LogEventSet> set) override;

  // Takes the config's maximum when its context serializes to the same bytes
  // as the store's; otherwise logs an ERROR line and changes nothing.
  void UpdateConfig(const LogStoreConfig& config);

 private:
  absl::Mutex mu_;
  proto::LogContext context_ ABSL_GUARDED_BY(mu_);
  int32_t max_events_per_request_ ABSL_GUARDED_BY(mu_);
  int32_t next_event_id_ ABSL_GUARDED_BY(mu_) = 0;
  std::map<int32_t, std::unique_ptr<proto::LogEvent>> events_
      ABSL_GUARDED_BY(mu_);
};

// The registry key of a context: the unsigned decimal text of the FNV-1a
// 64-bit hash of its deterministic serialization.
std::string LogStoreKey(const proto::LogContext& context);

// The one store of the config's context, created on first use and never
// freed; a later call with an equal context updates its maximum. Always
// succeeds; the pointer may be kept for as long as the caller likes.
absl::StatusOr<LogStore*> GetOrCreateLogStore(const LogStoreConfig& config);

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_STORE_IN_MEMORY_LOG_STORE_H_
