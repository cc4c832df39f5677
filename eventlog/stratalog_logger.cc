/*
 * Fills a builder, converts it to a LogEvent and passes that to the store. NewEvent stamps the
 * time when the builder is made, not when it is logged, so time spent filling it does not shift
 * the event. LogEventBytes runs the whole path in one call, through the virtual NewEvent and
 * LogEvent, so an override of either also affects it.
 */
#include "eventlog/stratalog_logger.h"

#include <utility>

#include "absl/time/time.h"

namespace corvane {
namespace eventlog {

void LogEventBuilder::SetSourceExtension(absl::string_view bytes) {
  source_extension.assign(bytes.data(), bytes.size());
}

void LogEventBuilder::SetExperimentToken(absl::string_view token) {
  // Even an empty token leaves a list of one element, so the event then carries an experiment_ids
  // message with one empty blob.
  experiment_tokens.assign(1, std::string(token));
}

void LogEventBuilder::SetTestCodes(std::vector<int64_t> codes) {
  test_codes = std::move(codes);
}

std::unique_ptr<proto::LogEvent> LogEventBuilder::ToLogEvent() const {
  auto event = std::make_unique<proto::LogEvent>();
  event->set_event_time_ms(event_time_ms);
  // Set without a check for empty, unlike the optional fields below, so the field is present even
  // when it has no bytes.
  event->set_source_extension(source_extension);
  for (const std::string& token : experiment_tokens) {
    event->mutable_experiment_ids()->add_encrypted_blob(token);
  }
  if (!kestrin_cookie_override.empty()) {
    event->set_kestrin_cookie_override(kestrin_cookie_override);
  }
  if (!component_id.empty()) event->set_component_id(component_id);
  if (event_code != 0) event->set_event_code(event_code);
  if (event_flow_id != 0) event->set_event_flow_id(event_flow_id);
  if (is_user_initiated) event->set_is_user_initiated(true);
  // For example, 4294967297 (2^32 + 1) becomes 1 and 2147483648 (2^31) becomes -2147483648. A code
  // that is cut to 0 is still added.
  for (int64_t code : test_codes) {
    // The low 32 bits, read as a signed value.
    event->add_test_code(
        static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(code))));
  }
  return event;
}

StratalogLogger::StratalogLogger(LogStore* store)
    : StratalogLogger(store, util::GetRealTimeClock()) {}

// Neither pointer is owned or freed here, so the store and the clock must outlive the logger.
StratalogLogger::StratalogLogger(LogStore* store, util::Clock* clock)
    : store_(store), clock_(clock) {}

StratalogLogger::~StratalogLogger() = default;

std::unique_ptr<LogEventBuilder> StratalogLogger::NewEvent() {
  auto builder = std::make_unique<LogEventBuilder>();
  builder->event_time_ms = absl::ToUnixMillis(clock_->Now());
  return builder;
}

absl::Status StratalogLogger::LogEvent(std::unique_ptr<LogEventBuilder> builder) {
  if (builder == nullptr) {
    return absl::InvalidArgumentError("Log event is null");
  }
  std::unique_ptr<proto::LogEvent> event = builder->ToLogEvent();
  builder.reset();
  return store_->AddEvent(std::move(event));
}

absl::Status StratalogLogger::LogEventBytes(absl::string_view bytes) {
  std::unique_ptr<LogEventBuilder> builder = NewEvent();
  builder->SetSourceExtension(bytes);
  return LogEvent(std::move(builder));
}

}  // namespace eventlog
}  // namespace corvane
