/*
 * Feeds hand-made entries to the manager and reads the resulting batch back field by field. The
 * manager tests share no state, since each builds its own manager and batch, and the elapsed test
 * does so for each row of its table. Refused entries are checked twice, by the empty batch and by
 * the captured log lines. The last test leaves the manager aside and covers session ids and the
 * handing over of a session's invariants.
 */
#include "logging/corvane_record_manager.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "absl/time/time.h"
#include "base/log_sink.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/session.h"

namespace corvane {
namespace logging {
namespace {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Text that does not parse fails the test but does not stop it, because EXPECT_TRUE carries on
// with whatever was read.
mr::DetailsPtr Details(const std::string& text) {
  RecordDetails details;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &details));
  return mr::MakeDetails(std::move(details));
}

TEST(CorvaneRecordManagerTest, CreateBatchCopiesInvariantsOnlyWhenNotEmpty) {
  CorvaneRecordManager manager;
  // The last three digits, 789 ns, are less than a microsecond and must be dropped: rounding to
  // nearest would give ...457 instead of ...456.
  const absl::Time start = absl::FromUnixNanos(1700000000123456789);
  // The invariants are present but have no field set, so their byte size is 0 and the batch must
  // go without them.
  mr::Session empty("abc", start, std::make_unique<SessionInvariants>());
  CorvaneRecordBatch batch = manager.CreateBatch(empty);
  EXPECT_EQ(batch.session_info().session_id(), "abc");
  EXPECT_EQ(batch.session_info().client_start_time_usec(), 1700000000123456);
  EXPECT_FALSE(batch.has_session_invariants());
  EXPECT_FALSE(batch.has_global_state());

  auto invariants = std::make_unique<SessionInvariants>();
  // One set field is enough to make the byte size non-zero.
  invariants->mutable_os()->set_os_version("10");
  mr::Session full("abc", start, std::move(invariants));
  // The assignment replaces the whole batch, so nothing from the empty session can satisfy the
  // check below.
  batch = manager.CreateBatch(full);
  EXPECT_EQ(batch.session_invariants().os().os_version(), "10");

  GlobalState state;
  state.set_emulator_refresh_rate(60);
  manager.SetGlobalState(state, &batch);
  EXPECT_EQ(batch.global_state().emulator_refresh_rate(), 60);
}

TEST(CorvaneRecordManagerTest, InstantRecord) {
  CorvaneRecordManager manager;
  CorvaneRecordBatch batch;
  mr::InstantEvent plain;
  plain.event_code = 42;
  // 5999 ns is 5.999 microseconds, which must come out as 5.
  plain.time = absl::FromUnixNanos(5999);
  manager.AddInstantRecord(plain, &batch);

  // Details overwrite the descriptor and append repeated fields.
  mr::InstantEvent full;
  full.event_code = 43;
  full.descriptor = 7;
  full.metric_value = 11;
  // The 9 competes with the descriptor 7 set above, while the text has no metric value, so the 11
  // must survive the merge.
  full.details = Details("event_descriptor: 9 histogram_buckets { count: 1 }");
  manager.AddInstantRecord(full, &batch);

  ASSERT_EQ(batch.records_size(), 2);
  EXPECT_EQ(batch.records(0).event_code(), 42);
  // Reading event_details() would give a default message either way; only the has_ call tells an
  // absent one from an empty one.
  EXPECT_FALSE(batch.records(0).has_event_details());
  EXPECT_EQ(
      batch.records(0).client_timing_info().instant_timing().client_time_usec(),
      5);
  const RecordDetails& details = batch.records(1).event_details();
  EXPECT_EQ(details.event_descriptor(), 9);
  EXPECT_EQ(details.metric_value(), 11);
  EXPECT_EQ(details.histogram_buckets_size(), 1);
}

TEST(CorvaneRecordManagerTest, HistogramRecordKeepsCountedBucketsInOrder) {
  CorvaneRecordManager manager;
  CorvaneRecordBatch batch;
  mr::HistogramSnapshot snapshot;
  snapshot.instant.event_code = 10001;
  snapshot.histogram = mr::BuildHistogramConfig().at(10001);
  // The values are out of order on purpose: 3, 2 and 3 share the bucket from 2 to 4, and 100 falls
  // in the last one. The output must follow the buckets, not the order of adding.
  for (int64_t v : {3, 100, 2, 3}) ASSERT_TRUE(snapshot.histogram.Add(v));
  manager.AddHistogramRecord(snapshot, &batch);

  ASSERT_EQ(batch.records_size(), 1);
  const auto& buckets = batch.records(0).event_details().histogram_buckets();
  // An ASSERT, because the indexing below needs both buckets to exist.
  ASSERT_EQ(buckets.size(), 2);
  EXPECT_EQ(buckets[0].range_start(), 2);
  EXPECT_EQ(buckets[0].range_end(), 4);
  EXPECT_EQ(buckets[0].count(), 3);
  EXPECT_EQ(buckets[1].range_start(), 100);
  // The last bucket has no finite upper limit, so its end is the largest int64.
  EXPECT_EQ(buckets[1].range_end(), kMax);
  EXPECT_EQ(buckets[1].count(), 1);
}

TEST(CorvaneRecordManagerTest, ElapsedEndsAreFlooredSeparately) {
  struct Case {
    int64_t start_ns;  // Unix nanoseconds of the start time
    int64_t span_ns;
    int64_t start_usec;
    int64_t end_usec;
  };
  // Each end is start plus span, then floored. Row two ends at 1001999 ns, so 1001. Row three ends
  // at 1002499 ns, so 1002, and its 1999 ns span shows as 2 microseconds. Row four crosses a
  // boundary with a single nanosecond: 1001000 ns gives 1001.
  const Case cases[] = {
      {1000000, 0, 1000, 1000},
      {1000000, 1999, 1000, 1001},
      {1000500, 1999, 1000, 1002},
      {1000999, 1, 1000, 1001},
  };
  for (const Case& c : cases) {
    // The two traces name the failing row, since all rows share the same checks.
    SCOPED_TRACE(c.start_ns);
    SCOPED_TRACE(c.span_ns);
    CorvaneRecordManager manager;
    CorvaneRecordBatch batch;
    mr::ElapsedEvent entry;
    entry.event_code = 7;
    entry.count = 1;
    entry.start_time = absl::FromUnixNanos(c.start_ns);
    // The steady clock starts at a value unrelated to the wall-clock start, as only the difference
    // between its two readings may count.
    entry.steady_start_ns = 5000;
    entry.steady_end_ns = 5000 + c.span_ns;
    entry.details = Details("metric_value: 3");
    manager.AddElapsedRecord(entry, &batch);
    ASSERT_EQ(batch.records_size(), 1);
    const auto& timing = batch.records(0).client_timing_info().elapsed_timing();
    EXPECT_EQ(timing.start_client_time_usec(), c.start_usec);
    EXPECT_EQ(timing.end_client_time_usec(), c.end_usec);
    // Elapsed records never carry the entry's details.
    EXPECT_FALSE(batch.records(0).has_event_details());
  }
}

TEST(CorvaneRecordManagerTest, HighFrequencyRecord) {
  CorvaneRecordManager manager;
  CorvaneRecordBatch batch;
  mr::ElapsedEvent entry;
  entry.event_code = 3;
  entry.descriptor = 77;
  // The lowest int64 has the same bits as 2^63 unsigned, so the check below shows that the count
  // is converted without clamping.
  entry.count = std::numeric_limits<int64_t>::min();  // a wrapped sum
  entry.steady_start_ns = 10;
  entry.steady_end_ns = 2010;
  manager.AddHighFrequencyRecord(entry, &batch);
  ASSERT_EQ(batch.records_size(), 1);
  EXPECT_EQ(batch.records(0).event_details().event_descriptor(), 77);
  EXPECT_EQ(batch.records(0).event_details().high_frequency_count(),
            uint64_t{9223372036854775808u});
}

TEST(CorvaneRecordManagerTest, NegativeSpanGivesNoRecordAndAnError) {
  base::CaptureLogSink sink;
  CorvaneRecordManager manager;
  CorvaneRecordBatch batch;
  mr::ElapsedEvent entry;
  entry.event_code = 9;
  entry.count = 1;
  // The steady start keeps its default, and an end of -1 makes the span negative.
  entry.steady_end_ns = -1;
  manager.AddElapsedRecord(entry, &batch);
  manager.AddHighFrequencyRecord(entry, &batch);
  EXPECT_THAT(batch.records(), IsEmpty());
  // One line from each of the two calls, since both go through the same refusal.
  EXPECT_THAT(sink.texts(), ElementsAre("Elapsed record with negative duration",
                                        "Elapsed record with negative duration"));
}

TEST(CorvaneRecordManagerTest, SummarizedRecordHasAllFourFields) {
  CorvaneRecordManager manager;
  CorvaneRecordBatch batch;
  mr::StatisticsSnapshot snapshot;
  snapshot.instant.event_code = 20001;
  snapshot.instant.details = Details("metric_value: 4");
  // Zero is the telling value here: the field must still be reported as present. The mean,
  // variance and sketch are not set at all, yet must be present too.
  snapshot.statistics.set_num_values(0);
  manager.AddSummarizedRecord(snapshot, &batch);
  ASSERT_EQ(batch.records_size(), 1);
  const RecordDetails& details = batch.records(0).event_details();
  // The instant part's details must survive next to the statistics added later.
  EXPECT_EQ(details.metric_value(), 4);
  ASSERT_TRUE(details.has_statistics());
  EXPECT_TRUE(details.statistics().has_num_values());
  EXPECT_TRUE(details.statistics().has_mean());
  EXPECT_TRUE(details.statistics().has_scaled_variance());
  EXPECT_TRUE(details.statistics().has_kll_sketch());
}

TEST(SessionTest, IdsAreThirtySixLowerCaseLettersAndDiffer) {
  mr::BaseSessionIdGenerator generator;
  const std::string a = generator.Generate();
  const std::string b = generator.Generate();
  EXPECT_THAT(a, ::testing::MatchesRegex("[a-z]{36}"));
  EXPECT_THAT(b, ::testing::MatchesRegex("[a-z]{36}"));
  // Both ids come from the same generator, so this fails if it repeats itself.
  EXPECT_NE(a, b);
  // An alphabet of one letter makes the random result predictable. With an empty alphabet there is
  // nothing to draw from, and the result is empty whatever the length asked for.
  EXPECT_EQ(mr::GenerateRandomString(5, "x"), "xxxxx");
  EXPECT_EQ(mr::GenerateRandomString(3, ""), "");

  mr::Session session("id", absl::UnixEpoch(),
                      std::make_unique<SessionInvariants>());
  // Taking the invariants moves them out, so the order of these checks matters. The null left
  // behind is the case that CreateBatch tests for.
  EXPECT_NE(session.TakeInvariants(), nullptr);
  EXPECT_EQ(session.invariants(), nullptr);
}

}  // namespace
}  // namespace logging
}  // namespace corvane
