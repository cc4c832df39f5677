/*
 * Checks the conversion from builder to event on its own, then the logger's path into a real
 * in-memory store under a fake clock. The first part compares exact bytes to prove which fields
 * are absent, because getters return the same default for an absent field and one set to it.
 */
#include "eventlog/stratalog_logger.h"

#include <memory>
#include <string>

#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/testing/contexts.h"
#include "eventlog/testing/fake_clock.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace eventlog {
namespace {

using ::testing::ElementsAre;

TEST(LogEventBuilderTest, FillsOnlyWhatIsSet) {
  LogEventBuilder builder;
  builder.event_time_ms = 5;
  std::unique_ptr<proto::LogEvent> plain = builder.ToLogEvent();
  // Time and an empty but present source extension: fields 1 and 6 only.
  EXPECT_EQ(plain->SerializeAsString(), std::string("\x08\x05\x32\x00", 4));

  builder.SetSourceExtension(std::string("a\0b", 3));
  builder.SetExperimentToken("old");
  // Replaces "old" instead of adding to it, so the event below has exactly one blob, and that blob
  // is empty.
  builder.SetExperimentToken("");
  // In order: 2^32 + 1 keeps 1, 2^31 sets only the sign bit, 2^32 keeps nothing and gives 0, and
  // -1 stays -1.
  builder.SetTestCodes({4294967297LL, 2147483648LL, 4294967296LL, -1});
  builder.kestrin_cookie_override = "k";
  builder.component_id = "c";
  builder.event_code = 3;
  builder.event_flow_id = 4;
  builder.is_user_initiated = true;
  std::unique_ptr<proto::LogEvent> full = builder.ToLogEvent();
  EXPECT_EQ(full->source_extension(), std::string("a\0b", 3));
  ASSERT_TRUE(full->has_experiment_ids());
  EXPECT_THAT(full->experiment_ids().encrypted_blob(), ElementsAre(""));
  EXPECT_THAT(full->test_code(), ElementsAre(1, -2147483648, 0, -1));
  EXPECT_EQ(full->kestrin_cookie_override(), "k");
  EXPECT_EQ(full->component_id(), "c");
  EXPECT_EQ(full->event_code(), 3);
  EXPECT_EQ(full->event_flow_id(), 4);
  EXPECT_TRUE(full->is_user_initiated());
}

TEST(StratalogLoggerTest, StampsAndStoresEvents) {
  auto store = GetOrCreateLogStore({testing::UniqueContext(), 1000});
  ASSERT_TRUE(store.ok());
  // 1.9999 s after the epoch: the floor in milliseconds.
  testing::FakeClock clock(absl::UnixEpoch() + absl::Microseconds(1999900));
  StratalogLogger logger(*store, &clock);
  // 1999900 microseconds are 1999.9 milliseconds; rounding to nearest would give 2000.
  EXPECT_EQ(logger.NewEvent()->event_time_ms, 1999);

  absl::Status null = logger.LogEvent(nullptr);
  EXPECT_TRUE(absl::IsInvalidArgument(null));
  EXPECT_EQ(null.message(), "Log event is null");

  ASSERT_TRUE(logger.LogEventBytes("batch").ok());
  auto set = (*store)->GetEvents();
  ASSERT_TRUE(set.ok() && *set != nullptr);
  ASSERT_EQ((**set).GetLogEvents().size(), 1u);
  // A reference into the set, so `set` must stay alive for the checks below.
  const proto::LogEvent& event = (**set).GetLogEvents()[0];
  EXPECT_EQ(event.event_time_ms(), 1999);
  EXPECT_EQ(event.source_extension(), "batch");
  EXPECT_FALSE(event.has_experiment_ids());
  EXPECT_EQ(event.test_code_size(), 0);
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
