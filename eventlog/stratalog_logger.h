// Turns a batch's bytes and metadata into one LogEvent and stores it.

#ifndef EVENTLOG_STRATALOG_LOGGER_H_
#define EVENTLOG_STRATALOG_LOGGER_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "eventlog/store/log_store.h"
#include "util/time/clock.h"

namespace corvane {
namespace eventlog {

// The fields of one LogEvent, filled one by one.
struct LogEventBuilder {
  int64_t event_time_ms = 0;
  std::string source_extension;
  std::vector<std::string> experiment_tokens;
  std::vector<int64_t> test_codes;
  std::string kestrin_cookie_override;
  std::string component_id;
  int32_t event_code = 0;
  int64_t event_flow_id = 0;
  bool is_user_initiated = false;

  void SetSourceExtension(absl::string_view bytes);
  // The token list becomes this one token.
  void SetExperimentToken(absl::string_view token);
  void SetTestCodes(std::vector<int64_t> test_codes);
  // Test codes are cut to their low 32 bits; empty strings, zeros and false
  // leave their fields absent.
  std::unique_ptr<proto::LogEvent> ToLogEvent() const;
};

class StratalogLogger {
 public:
  // On the process-wide wall clock.
  explicit StratalogLogger(LogStore* store);
  StratalogLogger(LogStore* store, util::Clock* clock);
  virtual ~StratalogLogger();

  // A builder stamped with the clock's time in Unix milliseconds (floor).
  virtual std::unique_ptr<LogEventBuilder> NewEvent();
  // Stores the builder's event; a null builder is INVALID_ARGUMENT.
  virtual absl::Status LogEvent(std::unique_ptr<LogEventBuilder> builder);
  // NewEvent with `bytes` as the source extension, then LogEvent.
  virtual absl::Status LogEventBytes(absl::string_view bytes);

 private:
  LogStore* const store_;
  util::Clock* const clock_;
};

}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_STRATALOG_LOGGER_H_
