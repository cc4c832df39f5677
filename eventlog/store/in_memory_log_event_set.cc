/*
 * Holds a batch of log events and their ids as two parallel vectors, and hands the events out by
 * reference, valid while the set lives.
 */
#include "eventlog/store/in_memory_log_event_set.h"

#include <utility>

#include "base/logging.h"

namespace corvane {
namespace eventlog {

InMemoryLogEventSet::InMemoryLogEventSet(std::vector<proto::LogEvent> log_events,
                                         std::vector<int32_t> ids) {
  // Checked before the moves, while both sizes still count: log_events[i] and ids[i] belong
  // together.
  CHECK(log_events.size() == ids.size())
      << "The size of log_event does not march the size of ids";
  log_events_ = std::move(log_events);
  ids_ = std::move(ids);
}

InMemoryLogEventSet::~InMemoryLogEventSet() = default;

const std::vector<proto::LogEvent>& InMemoryLogEventSet::GetLogEvents() const {
  return log_events_;
}

const std::vector<std::string>& InMemoryLogEventSet::GetSerializedLogEvents()
    const {
  return serialized_log_events_;
}

}  // namespace eventlog
}  // namespace corvane
