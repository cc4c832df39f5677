#ifndef EVENTLOG_STORE_IN_MEMORY_LOG_EVENT_SET_H_
#define EVENTLOG_STORE_IN_MEMORY_LOG_EVENT_SET_H_

#include <cstdint>
#include <string>
#include <vector>

#include "eventlog/store/log_store.h"

namespace corvane {
namespace eventlog {

// The events an InMemoryLogStore hands out for one upload, with their ids so
// that exactly these can be deleted afterwards.
class InMemoryLogEventSet : public LogEventSet {
 public:
  // Both lists are moved in and must have the same length (a fatal check).
  InMemoryLogEventSet(std::vector<proto::LogEvent> log_events,
                      std::vector<int32_t> ids);
  ~InMemoryLogEventSet() override;

  const std::vector<proto::LogEvent>& GetLogEvents() const override;
  const std::vector<std::string>& GetSerializedLogEvents() const override;

  const std::vector<int32_t>& GetIds() const { return ids_; }

 private:
  std::vector<proto::LogEvent> log_events_;
  std::vector<int32_t> ids_;
  std::vector<std::string> serialized_log_events_;  // always empty
};

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_STORE_IN_MEMORY_LOG_EVENT_SET_H_
