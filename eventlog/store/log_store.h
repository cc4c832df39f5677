// Where log events wait between the flush that makes them and the upload
// that sends them: a store per log context, and the snapshot of its oldest
// events that one upload takes.

#ifndef EVENTLOG_STORE_LOG_STORE_H_
#define EVENTLOG_STORE_LOG_STORE_H_

#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "eventlog/proto/log_context.pb.h"

namespace corvane {
namespace eventlog {

// The events taken for one upload, oldest first. Owned by the one caller
// that took them.
class LogEventSet {
 public:
  virtual ~LogEventSet() = default;

  // Copies of the events, in ascending event id.
  virtual const std::vector<proto::LogEvent>& GetLogEvents() const = 0;
  // Events that a store keeps already serialized; empty for in-memory stores.
  virtual const std::vector<std::string>& GetSerializedLogEvents() const = 0;
};

// A store of events for one log context. Thread-safe.
class LogStore {
 public:
  virtual ~LogStore() = default;

  // Stores `event` under the next event id; always OK.
  virtual absl::Status AddEvent(std::unique_ptr<proto::LogEvent> event) = 0;
  // Copies of up to the store's maximum of the oldest events; the events stay
  // stored. An empty store gives OK holding a null set.
  virtual absl::StatusOr<std::unique_ptr<LogEventSet>> GetEvents() = 0;
  // A copy of the store's context.
  virtual proto::LogContext GetLogContext() = 0;
  // Removes exactly the events of `set` (ids already gone are skipped) and
  // frees the set. Events added after the set was taken stay.
  virtual void DeleteEvents(std::unique_ptr<LogEventSet> set) = 0;
};

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_STORE_LOG_STORE_H_
