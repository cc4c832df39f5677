/*
 * Exercises CorvaneRecorder through its public calls, from recording and rate limits to tokens,
 * sessions, the flush thread and shutdown. The fixture gives a recorder a FakeClock for both of
 * its clocks and a CapturingTransport, which parses the bytes it is handed back into batches and
 * stores them in a shared Capture. Tests record events, push the window out with a session start,
 * a token change, clock movement or a shutdown, then compare the captured batches. Tests of the
 * flush thread first wait until it has entered its timed wait, and only then advance the clock.
 */
#include "logging/corvane_recorder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/synchronization/mutex.h"
#include "absl/synchronization/notification.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "base/log_sink.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/statistics_aggregator.h"
#include "metricsrecorder/transport.h"
#include "util/time/steady_clock.h"

namespace corvane {
namespace logging {
namespace {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::Record;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Counted in real time by Abseil, so a hung thread fails the test even though the fake clock
// stands still.
constexpr absl::Duration kWait = absl::Seconds(20);  // a safety net only

// Wall and steady time that move only by Advance; serves both clock
// pointers of a recorder.
class FakeClock : public bruvo::SteadyClock {
 public:
  absl::Time Now() override {
    absl::MutexLock lock(&mu_);
    return now_;
  }
  // The value is taken before the hook runs, so a hook that blocks leaves its caller holding an
  // old reading while other threads go on to read later ones. The hook is copied out and called
  // without mu_, which lets it, or the test meanwhile, use this clock.
  int64_t SteadyNowNanos() override {
    int64_t ns;
    std::function<void()> hook;
    {
      absl::MutexLock lock(&mu_);
      ns = steady_ns_;
      hook = after_steady_read_;
    }
    if (hook) hook();
    return ns;
  }
  // Runs `hook` after every steady reading, outside the clock's lock.
  void SetAfterSteadyRead(std::function<void()> hook) {
    absl::MutexLock lock(&mu_);
    after_steady_read_ = std::move(hook);
  }

  // Wall and steady time move by the same amount in one locked step. mu_ has to be released before
  // the waiter's mutex is touched: Unlock can evaluate the waiter's condition on this very thread,
  // and that condition calls Now(), which takes mu_ again.
  void Advance(absl::Duration d) {
    absl::Mutex* waiter;
    {
      absl::MutexLock lock(&mu_);
      now_ += d;
      steady_ns_ += absl::ToInt64Nanoseconds(d);
      waiter = waiter_;
    }
    // Abseil looks at a waiter's condition again only when its mutex is
    // released. A mutex held by someone else is released later anyway (and
    // a waiter that has not begun waiting tests its condition first), so
    // only a free one is taken: blocking here could wait for a flush that
    // waits for the test.
    if (waiter != nullptr && waiter->TryLock()) waiter->Unlock();
  }

  // Called with `mu` held, and returns with it held. No real timeout is involved: the wait ends
  // when `cond` holds or when Advance has moved fake time to the deadline.
  bool AwaitWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                         absl::Time deadline) override {
    {
      absl::MutexLock lock(&mu_);
      // Mutex, deadline and count are published together, before blocking, so a test that returns
      // from WaitForAwaits finds last_deadline() already belonging to that wait.
      waiter_ = mu;
      last_deadline_ = deadline;
      ++awaits_;
    }
    // absl::Condition keeps pointers rather than a closure here, so the arguments travel in a
    // local struct that outlives the Await call below. The unary plus turns the captureless lambda
    // into the plain function pointer that the constructor takes.
    struct Wait {
      FakeClock* clock;
      const absl::Condition* cond;
      absl::Time deadline;
    } wait{this, &cond, deadline};
    mu->Await(absl::Condition(
        +[](Wait* w) { return w->cond->Eval() || w->clock->Now() >= w->deadline; },
        &wait));
    {
      absl::MutexLock lock(&mu_);
      // From here Advance must not touch the mutex, which its owner may destroy once the wait is
      // over.
      waiter_ = nullptr;
    }
    // Evaluated again under `mu` to tell the two endings apart: true if the condition holds, false
    // if only the deadline was reached.
    return cond.Eval();
  }

  // Blocks until AwaitWithDeadline has been entered `n` times.
  void WaitForAwaits(int n) {
    absl::MutexLock lock(&mu_);
    auto reached = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      return awaits_ >= n;
    };
    // A failed ASSERT leaves only this helper; the calling test carries on with the failure
    // recorded.
    ASSERT_TRUE(mu_.AwaitWithTimeout(absl::Condition(&reached), kWait));
  }
  int awaits() {
    absl::MutexLock lock(&mu_);
    return awaits_;
  }
  absl::Time last_deadline() {
    absl::MutexLock lock(&mu_);
    return last_deadline_;
  }

  // Sleeping never blocks: it moves the clock, which can also bring a waiter's deadline due.
  void SleepFor(absl::Duration d) override { Advance(d); }
  // A target in the past leaves the clock alone, so time does not run backwards; SleepUntilSteady
  // keeps the same rule.
  void SleepUntil(absl::Time t) override {
    const absl::Time now = Now();
    if (t > now) Advance(t - now);
  }
  void SleepUntilSteady(int64_t steady_ns) override {
    const int64_t now = SteadyNowNanos();
    if (steady_ns > now) Advance(absl::Nanoseconds(steady_ns - now));
  }
  bool AwaitWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                        absl::Duration timeout) override {
    // Every timed wait of this class ends up in AwaitWithDeadline, so each one counts towards
    // awaits() and sets last_deadline().
    return AwaitWithDeadline(mu, cond, Now() + timeout);
  }
  bool AwaitWithSteadyDeadline(absl::Mutex* mu, const absl::Condition& cond,
                               int64_t steady_deadline_ns) override {
    // A steady deadline becomes a remaining span and then a wall deadline. That conversion holds
    // because Advance moves both times by the same amount. The steady reading taken here also runs
    // the hook.
    return AwaitWithTimeout(mu, cond,
                            absl::Nanoseconds(steady_deadline_ns -
                                              SteadyNowNanos()));
  }
  // As with absl::Mutex's own variants, `mu` is held on return whether or not the condition came
  // true, so the caller has to unlock it in both cases.
  bool LockWhenWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                           absl::Duration timeout) override {
    mu->Lock();
    return AwaitWithTimeout(mu, cond, timeout);
  }
  bool LockWhenWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                            absl::Time deadline) override {
    mu->Lock();
    return AwaitWithDeadline(mu, cond, deadline);
  }
  bool LockWhenWithSteadyDeadline(absl::Mutex* mu, const absl::Condition& cond,
                                  int64_t steady_deadline_ns) override {
    mu->Lock();
    return AwaitWithSteadyDeadline(mu, cond, steady_deadline_ns);
  }

 private:
  absl::Mutex mu_;
  absl::Time now_ ABSL_GUARDED_BY(mu_) = absl::FromUnixSeconds(1700000000);
  // Starts from a different value than the wall time, as the two share only their rate.
  int64_t steady_ns_ ABSL_GUARDED_BY(mu_) = 1000000000;
  std::function<void()> after_steady_read_ ABSL_GUARDED_BY(mu_);
  // Mutex of the wait in progress, null between waits. There is a single slot, so only one thread
  // at a time can wait on this clock and be woken by Advance.
  absl::Mutex* waiter_ ABSL_GUARDED_BY(mu_) = nullptr;
  absl::Time last_deadline_ ABSL_GUARDED_BY(mu_);
  // Counts entries into AwaitWithDeadline and is never reset, so tests wait for the first, second
  // or third wait by its absolute number.
  int awaits_ ABSL_GUARDED_BY(mu_) = 0;
};

// One call to the transport: `final` separates SendFinal from Send, and the batch is the parsed
// form of the bytes.
struct Sent {
  bool final = false;
  CorvaneRecordBatch batch;
  mr::TransportMetadata metadata;
};

// What a capturing transport has been handed; outlives the transport.
struct Capture {
  absl::Mutex mu;
  std::vector<Sent> sent ABSL_GUARDED_BY(mu);
  // Called inside every Send/SendFinal, before the batch is kept.
  std::function<void()> on_send;

  size_t size() {
    absl::MutexLock lock(&mu);
    return sent.size();
  }
  // Returns a copy, so the caller can inspect it without the lock while the flush thread appends
  // more.
  Sent at(size_t i) {
    absl::MutexLock lock(&mu);
    return sent.at(i);
  }
  void WaitForSends(size_t n) {
    absl::MutexLock lock(&mu);
    auto cond = [this, n]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
      return sent.size() >= n;
    };
    ASSERT_TRUE(mu.AwaitWithTimeout(absl::Condition(&cond), kWait));
  }
};

// Both send calls go through Keep and differ only in the `final` mark. The Capture is shared with
// the test, so batches stay readable after the recorder has destroyed its transport, including
// those sent from the recorder's destructor.
class CapturingTransport : public mr::TransportInterface {
 public:
  explicit CapturingTransport(std::shared_ptr<Capture> capture)
      : capture_(std::move(capture)) {}
  void Send(absl::string_view bytes, mr::TransportMetadata metadata) override {
    Keep(false, bytes, std::move(metadata));
  }
  void SendFinal(absl::string_view bytes,
                 mr::TransportMetadata metadata) override {
    Keep(true, bytes, std::move(metadata));
  }

 private:
  void Keep(bool final, absl::string_view bytes,
            mr::TransportMetadata metadata) {
    // Runs without the capture's lock, so a hook may block for as long as a test wants while
    // size() and at() keep working. The batch becomes visible only after the hook returns.
    if (capture_->on_send) capture_->on_send();
    Sent sent;
    sent.final = final;
    // The partial parse accepts a message whose required fields are unset, so only malformed bytes
    // fail here.
    EXPECT_TRUE(sent.batch.ParsePartialFromArray(bytes.data(),
                                                 static_cast<int>(bytes.size())));
    sent.metadata = std::move(metadata);
    absl::MutexLock lock(&capture_->mu);
    capture_->sent.push_back(std::move(sent));
  }
  std::shared_ptr<Capture> capture_;
};

// Keeps batch order and repeats, which lets ElementsAre check the order of records as well as
// their number.
std::vector<int64_t> Codes(const CorvaneRecordBatch& batch) {
  std::vector<int64_t> codes;
  for (const Record& r : batch.records()) codes.push_back(r.event_code());
  return codes;
}

// Records of `code`, as (descriptor, high_frequency_count) pairs.
std::vector<std::pair<int64_t, uint64_t>> Counts(const CorvaneRecordBatch& batch,
                                                 int64_t code) {
  // Yields one pair per record without summing, so two records with the same descriptor appear
  // twice. A record without a descriptor or count shows up as 0.
  std::vector<std::pair<int64_t, uint64_t>> out;
  for (const Record& r : batch.records()) {
    if (r.event_code() != code) continue;
    out.emplace_back(r.event_details().event_descriptor(),
                     r.event_details().high_frequency_count());
  }
  return out;
}

// Text that does not parse fails the test but still returns a message, so the caller goes on.
RecordDetails Details(const std::string& text) {
  RecordDetails details;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &details));
  return details;
}

// Each test calls Make itself, because options, capture_ and the send hook have to be in place
// before the recorder starts using them.
class CorvaneRecorderTest : public ::testing::Test {
 protected:
  // Passing clock_ twice makes one Advance move both the recorder's wall time and its steady time.
  // The transport binds to whichever capture_ is current at this moment.
  void Make(mr::RecorderOptions options = CorvaneRecorder::DefaultOptions()) {
    recorder_ = std::make_unique<CorvaneRecorder>(&clock_, &clock_, options);
    recorder_->SetTransport(std::make_unique<CapturingTransport>(capture_));
  }

  // Sends the window through a session start and returns that batch.
  CorvaneRecordBatch FlushBatch() {
    // Expects exactly one new batch, so the window must hold something; tests of an empty window
    // call StartNewSession directly. The returned batch still belongs to the session that is
    // ending.
    const size_t before = capture_->size();
    recorder_->StartNewSession(nullptr, /*flush_first=*/true);
    EXPECT_EQ(capture_->size(), before + 1) << "no batch was sent";
    // Without this return, at() would throw for an index that does not exist.
    if (capture_->size() != before + 1) return CorvaneRecordBatch();
    Sent sent = capture_->at(before);
    EXPECT_FALSE(sent.final);
    return sent.batch;
  }

  // Members are destroyed in reverse order. recorder_ has to stay last, since its destructor shuts
  // down and may still send, using the clock and the capture.
  FakeClock clock_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
  std::unique_ptr<CorvaneRecorder> recorder_;
};

// ---------------------------------------------------------------- recording

TEST_F(CorvaneRecorderTest, FirstBatchCarriesInstanceCreated) {
  Make();
  recorder_->AddInstantEventWithMetric(100, 7, Details("event_descriptor: 2"));
  CorvaneRecordBatch batch = FlushBatch();
  // Code 1 was queued by the recorder itself before the test added anything, which is why most
  // tests flush once before they start counting.
  EXPECT_THAT(Codes(batch), ElementsAre(1, 100));
  // The metric came as an argument and the descriptor through the details; both end up in the same
  // record.
  EXPECT_EQ(batch.records(1).event_details().metric_value(), 7);
  EXPECT_EQ(batch.records(1).event_details().event_descriptor(), 2);
  EXPECT_EQ(batch.session_info().session_id().size(), 36u);
  EXPECT_FALSE(batch.has_session_invariants());
  EXPECT_FALSE(batch.has_global_state());
}

// Handles count up from 0, and each can be ended or cancelled once; a used or unknown handle gives
// false. In the final flush, handle 0 supplies the single code 100 record, since handle 1 was
// cancelled and handle 2 is still open.
TEST_F(CorvaneRecorderTest, DurationHandlesAndResults) {
  Make();
  EXPECT_EQ(recorder_->StartDurationEvent(100), 0);
  EXPECT_EQ(recorder_->StartDurationEvent(100), 1);
  EXPECT_TRUE(recorder_->EndDurationEvent(0));
  EXPECT_FALSE(recorder_->EndDurationEvent(0));
  EXPECT_FALSE(recorder_->CancelDurationEvent(0));
  EXPECT_TRUE(recorder_->CancelDurationEvent(1));
  EXPECT_FALSE(recorder_->EndDurationEvent(1));
  EXPECT_FALSE(recorder_->CancelDurationEvent(99));
  EXPECT_EQ(recorder_->StartDurationEvent(100), 2);  // never reused
  EXPECT_THAT(Codes(FlushBatch()), ElementsAre(1, 100));
}

// The event code decides where a duration goes. `tx` ends after 1500 microseconds and lands in the
// histogram bucket from 1000 to 2000, while `plain` spans both advances and becomes an elapsed
// record of 3000 microseconds.
TEST_F(CorvaneRecorderTest, DurationsEndInHistogramOrElapsedRecord) {
  Make();
  FlushBatch();
  const int64_t tx = recorder_->StartDurationEvent(10005);
  const int64_t plain = recorder_->StartDurationEvent(100);
  clock_.Advance(absl::Microseconds(1500));
  EXPECT_TRUE(recorder_->EndDurationEvent(tx));
  clock_.Advance(absl::Microseconds(1500));
  EXPECT_TRUE(recorder_->EndDurationEvent(plain));
  // A zero span is still a record, with equal start and end; only a negative one makes none.
  recorder_->AddDurationEvent(101, absl::ZeroDuration());

  CorvaneRecordBatch batch = FlushBatch();
  // Elapsed records first, histograms last.
  ASSERT_THAT(Codes(batch), ElementsAre(100, 101, 10005));
  const auto& elapsed = batch.records(0).client_timing_info().elapsed_timing();
  EXPECT_EQ(elapsed.end_client_time_usec() - elapsed.start_client_time_usec(),
            3000);
  const auto& zero = batch.records(1).client_timing_info().elapsed_timing();
  EXPECT_EQ(zero.end_client_time_usec(), zero.start_client_time_usec());
  const auto& buckets = batch.records(2).event_details().histogram_buckets();
  ASSERT_EQ(buckets.size(), 1);
  EXPECT_EQ(buckets[0].range_start(), 1000);
  EXPECT_EQ(buckets[0].range_end(), 2000);
  EXPECT_EQ(buckets[0].count(), 1);
}

TEST_F(CorvaneRecorderTest, HighFrequencyCountsSumAndWrap) {
  Make();
  FlushBatch();
  recorder_->IncrementHighFrequencyEvent(200, 5);
  clock_.Advance(absl::Seconds(1));
  recorder_->IncrementHighFrequencyEvent(200, 3);
  // The largest int64 plus 2 is 9223372036854775809, which no longer fits a signed value but does
  // fit the unsigned count expected below.
  recorder_->IncrementHighFrequencyEvent(201,
                                         std::numeric_limits<int64_t>::max());
  recorder_->IncrementHighFrequencyEvent(201, 2);
  // Code, descriptor and details together form the key. Descriptor 1 sums 2 + 3 to 5, while
  // descriptor 2 stays two entries of 1 because only one of its calls carries details.
  recorder_->IncrementHighFrequencyDescriptorEvent(202, 1, absl::nullopt, 2);
  recorder_->IncrementHighFrequencyDescriptorEvent(202, 1, absl::nullopt, 3);
  recorder_->IncrementHighFrequencyDescriptorEvent(202, 2, absl::nullopt, 1);
  recorder_->IncrementHighFrequencyDescriptorEvent(
      202, 2, Details("metric_value: 1"), 1);

  CorvaneRecordBatch batch = FlushBatch();
  EXPECT_THAT(Counts(batch, 200), ElementsAre(std::make_pair(0, 8u)));
  EXPECT_THAT(Counts(batch, 201),
              ElementsAre(std::make_pair(0, 9223372036854775809u)));
  EXPECT_THAT(Counts(batch, 202),
              UnorderedElementsAre(std::make_pair(1, 5u), std::make_pair(2, 1u),
                                   std::make_pair(2, 1u)));
  // The entry's span runs from its first call to its last, here the one second between the two
  // increments of code 200.
  for (const Record& r : batch.records()) {
    if (r.event_code() != 200) continue;
    const auto& t = r.client_timing_info().elapsed_timing();
    EXPECT_EQ(t.end_client_time_usec() - t.start_client_time_usec(), 1000000);
  }
  // The flush emptied the window, so the count starts again from zero instead of continuing at 8.
  recorder_->IncrementHighFrequencyEvent(200, 1);
  EXPECT_THAT(Counts(FlushBatch(), 200), ElementsAre(std::make_pair(0, 1u)));
}

// Set on the thread whose next steady reading is to be held up.
thread_local bool t_hold_after_read = false;

// Two calls of one key whose clock readings reach the window lock in the
// opposite order: the entry keeps both counts and a span that is not negative.
TEST_F(CorvaneRecorderTest, HighFrequencyCallsLockedOutOfOrderKeepTheirCount) {
  Make();
  FlushBatch();
  for (bool with_descriptor : {false, true}) {
    SCOPED_TRACE(with_descriptor);
    // A Notification can fire only once, so each pass needs its own pair.
    absl::Notification read, go;
    // The hook runs for steady readings on both threads. The thread-local flag limits the hold to
    // `early`, and clearing it first means that thread is held for one reading only.
    clock_.SetAfterSteadyRead([&] {
      if (!t_hold_after_read) return;
      t_hold_after_read = false;
      read.Notify();
      go.WaitForNotification();
    });
    auto add = [&] {
      if (with_descriptor) {
        recorder_->IncrementHighFrequencyDescriptorEvent(700, 9, absl::nullopt,
                                                         1);
      } else {
        recorder_->IncrementHighFrequencyEvent(700, 1);
      }
    };
    std::thread early([&] {
      t_hold_after_read = true;  // reads first, takes the lock last
      add();
    });
    // The clock may move only after `early` has its reading; otherwise both calls could see the
    // same time and nothing would be out of order.
    ASSERT_TRUE(read.WaitForNotificationWithTimeout(kWait));
    clock_.Advance(absl::Microseconds(10));
    add();  // reads later, takes the lock first
    go.Notify();
    early.join();
    // The hook refers to locals of this pass and has to be gone before they are, and before the
    // flush below reads the clock.
    clock_.SetAfterSteadyRead(nullptr);
    // A negative span would make no record at all and take the count with it, so finding one entry
    // with 2 shows that the span was kept in order.
    EXPECT_THAT(Counts(FlushBatch(), 700),
                ElementsAre(std::make_pair(with_descriptor ? 9 : 0, 2u)));
  }
}

TEST_F(CorvaneRecorderTest, HistogramsAndSummaries) {
  Make();
  FlushBatch();
  // Uncounted histograms alone build no batch.
  recorder_->IncrementHistogramMetric(10002, 5);
  // Neither 5 under code 10002 nor -1 under code 10001 is counted, whereas the 3 added to 10001
  // further down is.
  recorder_->IncrementHistogramMetric(10001, -1);
  EXPECT_TRUE(recorder_->IsQueueEmpty());
  // FlushBatch would fail here because it insists on a new batch; the size of 1 is the batch
  // flushed at the start.
  recorder_->StartNewSession(nullptr, true);
  EXPECT_EQ(capture_->size(), 1u);

  recorder_->IncrementHistogramMetric(10001, 3);
  for (int64_t v : {1, 2, 3}) recorder_->IncrementSummarizedMetric(20001, v);
  // Details separate this value from the plain entry, so code 20001 gives two records and the 9
  // does not disturb the mean of 1, 2 and 3.
  recorder_->IncrementSummarizedMetric(20001, 9, Details("metric_value: 1"));
  CorvaneRecordBatch batch = FlushBatch();
  EXPECT_THAT(Codes(batch), ElementsAre(10001, 20001, 20001));
  // Guards against a loop that passes because it matched nothing. The plain record is picked by
  // its missing metric value, not by its position.
  bool saw_plain = false;
  for (const Record& r : batch.records()) {
    if (r.event_code() != 20001 || r.event_details().has_metric_value()) {
      continue;
    }
    saw_plain = true;
    EXPECT_EQ(r.event_details().statistics().num_values(), 3);
    EXPECT_EQ(r.event_details().statistics().mean(), 2);
    // This is the sum of squared distances from the mean, not divided by the count: 1 + 0 + 1 = 2.
    EXPECT_EQ(r.event_details().statistics().scaled_variance(), 2);
  }
  EXPECT_TRUE(saw_plain);

  // A merged summary of 0 values yields a batch with the header only.
  auto empty = mr::StatisticsAggregator::Create({});
  ASSERT_TRUE(empty.ok());
  auto proto = (*empty)->ToStatisticsProto();
  ASSERT_TRUE(proto.ok());
  EXPECT_TRUE(recorder_->MergeSummarizedMetric(20002, *proto).ok());
  // The entry makes the window non-empty even though it holds no values, so a flush builds a batch
  // without records.
  EXPECT_FALSE(recorder_->IsQueueEmpty());
  batch = FlushBatch();
  EXPECT_THAT(batch.records(), IsEmpty());
  EXPECT_TRUE(batch.has_session_info());

  // A broken sketch is an error status, never a stop.
  mr::StatisticsProto broken = *proto;
  // Only the sketch's type is altered, to one that the merge rejects; the rest is the valid empty
  // summary.
  broken.mutable_kll_sketch()->set_type(
      dist_proc::aggregation::VARIANCE);
  EXPECT_EQ(recorder_->MergeSummarizedMetric(20002, broken).code(),
            absl::StatusCode::kInvalidArgument);
}

TEST_F(CorvaneRecorderTest, TransportSeams) {
  Make();
  base::CaptureLogSink sink;
  mr::TransportInterface* current = nullptr;
  recorder_->WithTransport([&](mr::TransportInterface* t) { current = t; });
  // WithTransport lends the pointer to the callback, and the cast confirms that it is the
  // transport installed by Make.
  EXPECT_NE(dynamic_cast<CapturingTransport*>(current), nullptr);

  // No transport is no replacement.
  recorder_->SetTransport(nullptr);
  recorder_->WithTransport([&](mr::TransportInterface* t) {
    EXPECT_EQ(t, current);
  });
  EXPECT_THAT(sink.texts(),
              ElementsAre("Refusing to replace the transport with none"));

  // A replacement takes the next batch.
  auto second = std::make_shared<Capture>();
  recorder_->SetTransport(std::make_unique<CapturingTransport>(second));
  // FlushBatch watches capture_, so it cannot be used once batches go to `second`. The code 1
  // record was still pending and leaves through the new transport.
  recorder_->StartNewSession(nullptr, true);
  EXPECT_EQ(capture_->size(), 0u);
  EXPECT_EQ(second->size(), 1u);
}

// ---------------------------------------------------------------- rate limit

TEST_F(CorvaneRecorderTest, RateLimitDropsAndReportsNextBatch) {
  // `report` lists the expected code 3 records as (dropped code, number dropped). With a limit of
  // 3, four instants leave three records and the report {300, 1}; three instants fit exactly; a
  // limit of 0 means no limit, so all 40 pass.
  struct Case {
    int64_t limit;
    int instants;
    size_t records;
    std::vector<std::pair<int64_t, uint64_t>> report;
  };
  const Case cases[] = {
      {3, 4, 3, {{300, 1}}},
      {3, 3, 3, {}},
      {0, 40, 40, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    SCOPED_TRACE(c.instants);
    mr::RecorderOptions options = CorvaneRecorder::DefaultOptions();
    options.max_records_per_event_code = c.limit;
    // Replaced before Make, since the transport takes its share of capture_ there.
    capture_ = std::make_shared<Capture>();
    Make(options);
    FlushBatch();
    for (int i = 0; i < c.instants; ++i) recorder_->AddInstantEvent(300);
    EXPECT_EQ(FlushBatch().records_size(), static_cast<int>(c.records));
    if (c.report.empty()) {
      // With nothing dropped there is no report and so no batch to flush, which FlushBatch would
      // count as a failure.
      EXPECT_TRUE(recorder_->IsQueueEmpty());
    } else {
      // The report travels in the batch after the one that dropped the record.
      EXPECT_EQ(Counts(FlushBatch(), 3), c.report);
    }
    // Make builds the new recorder before it releases the old one. Resetting first keeps two flush
    // threads from sharing the clock's single waiter slot.
    recorder_.reset();
  }
}

TEST_F(CorvaneRecorderTest, RateLimitCountsEveryKindInOrder) {
  mr::RecorderOptions options = CorvaneRecorder::DefaultOptions();
  options.max_records_per_event_code = 3;
  Make(options);
  FlushBatch();
  base::CaptureLogSink sink;
  // 10001: the fourth instant and the histogram (offered last) are dropped.
  for (int i = 0; i < 4; ++i) recorder_->AddInstantEvent(10001);
  // Code 10001 is offered five times, four instants and one histogram. Three fit, so the later
  // report says 2.
  recorder_->IncrementHistogramMetric(10001, 50);
  // 55: a negative span makes no record yet takes a place under the limit,
  // so the high-frequency entry after it is dropped.
  recorder_->AddInstantEvent(55);
  recorder_->AddInstantEvent(55);
  // Code 55 is offered four times: two instants, this span and the high-frequency entry. Only two
  // records result, yet the limit of 3 is used up and one drop is reported.
  recorder_->AddDurationEvent(55, absl::Milliseconds(-1));
  recorder_->IncrementHighFrequencyEvent(55, 1);

  CorvaneRecordBatch batch = FlushBatch();
  EXPECT_THAT(Codes(batch), ElementsAre(10001, 10001, 10001, 55, 55));
  EXPECT_THAT(sink.texts(), Contains("Elapsed record with negative duration"));
  EXPECT_THAT(Counts(FlushBatch(), 3),
              UnorderedElementsAre(std::make_pair(10001, 2u),
                                   std::make_pair(55, 1u)));
}

TEST_F(CorvaneRecorderTest, DroppedReportsOfReportsAreNotReportedAgain) {
  mr::RecorderOptions options = CorvaneRecorder::DefaultOptions();
  options.max_records_per_event_code = 3;
  Make(options);
  FlushBatch();
  // Descriptor 9 tells these records apart from the report about them, whose descriptor is the
  // dropped code 3.
  for (int i = 0; i < 4; ++i) recorder_->AddInstantEventWithDescriptor(3, 9);
  EXPECT_EQ(FlushBatch().records_size(), 3);
  // The drop of a code-3 record is reported as {3, descriptor 3}; when that
  // report is itself dropped, nothing follows.
  for (int i = 0; i < 3; ++i) recorder_->AddInstantEvent(3);
  CorvaneRecordBatch batch = FlushBatch();
  // All three are the plain instants, with neither descriptor nor count. The pending report was
  // offered after them, as the fourth of its code, and was dropped.
  EXPECT_THAT(Counts(batch, 3), ElementsAre(std::make_pair(0, 0u),
                                            std::make_pair(0, 0u),
                                            std::make_pair(0, 0u)));
  // A report of that drop would be waiting here, and could repeat without end while code 3 stays
  // at its limit.
  EXPECT_TRUE(recorder_->IsQueueEmpty());

  // The same drop again, but this time the following window holds nothing else, so the report fits
  // and arrives.
  for (int i = 0; i < 4; ++i) recorder_->AddInstantEventWithDescriptor(3, 9);
  FlushBatch();
  EXPECT_THAT(Counts(FlushBatch(), 3), ElementsAre(std::make_pair(3, 1u)));
}

TEST_F(CorvaneRecorderTest, LastBatchText) {
  Make();
  EXPECT_EQ(recorder_->GetLastBatchDebugString(), "");
  CorvaneRecordBatch batch = FlushBatch();
  std::string text;
  google::protobuf::TextFormat::PrintToString(batch, &text);
  EXPECT_EQ(recorder_->GetLastBatchDebugString(), text);
  // The text describes the last batch that was built, so a flush that builds none leaves it as it
  // was.
  recorder_->StartNewSession(nullptr, true);  // empty window: no batch
  EXPECT_EQ(recorder_->GetLastBatchDebugString(), text);
}

// ------------------------------------------------- state, tokens, sessions

TEST_F(CorvaneRecorderTest, TokenCookieAndTestCodes) {
  Make();
  // The explicit length keeps the zero byte and the `b` after it; a token cut at the zero byte
  // would fail the comparison with the sent metadata.
  const std::string token_a("a\0b", 3);
  recorder_->SetKestrinCookie("");
  // Test codes act as a set: 8 is added twice but expected once.
  recorder_->AddTestCode(8);
  recorder_->AddTestCode(8);
  recorder_->AddTestCode(9);

  // `sent_token` is compared only for steps that send; elsewhere its value is ignored.
  struct Step {
    std::function<void()> action;
    bool sends;
    absl::optional<std::string> sent_token;
  };
  // The steps share one recorder, so their order matters. A batch carries the token that was in
  // force while its records were made: setting "b" flushes the pending instant under token_a, and
  // clearing "c" flushes the next one under "c". Setting the same token again does not flush.
  const Step steps[] = {
      // The first token always flushes; the batch leaves without a token.
      {[&] { recorder_->SetExperimentToken(token_a); }, true, absl::nullopt},
      {[&] { recorder_->AddInstantEvent(100); }, false, absl::nullopt},
      {[&] { recorder_->SetExperimentToken(token_a); }, false, absl::nullopt},
      {[&] { recorder_->SetExperimentToken("b"); }, true, token_a},
      // An empty window builds nothing, yet the token changes.
      {[&] { recorder_->SetExperimentToken("c"); }, false, absl::nullopt},
      {[&] { recorder_->AddInstantEvent(100); }, false, absl::nullopt},
      {[&] { recorder_->ClearExperimentToken(); }, true, std::string("c")},
      {[&] { recorder_->ClearExperimentToken(); }, false, absl::nullopt},
      {[&] { recorder_->AddInstantEvent(100); }, false, absl::nullopt},
      {[&] { recorder_->StartNewSession(nullptr, true); }, true,
       absl::nullopt},
  };
  size_t sends = 0;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE(i);
    steps[i].action();
    if (!steps[i].sends) {
      EXPECT_EQ(capture_->size(), sends);
      continue;
    }
    // Exactly one batch per sending step; ASSERT stops before at() would be asked for a missing
    // one.
    ASSERT_EQ(capture_->size(), ++sends);
    const Sent sent = capture_->at(sends - 1);
    EXPECT_EQ(sent.metadata.experiment_token, steps[i].sent_token);
    EXPECT_EQ(sent.metadata.kestrin_cookie, absl::optional<std::string>(""));
    EXPECT_THAT(sent.metadata.test_codes, UnorderedElementsAre(8, 9));
  }
}

TEST_F(CorvaneRecorderTest, MergesReplaceFlagAndLiveGameLists) {
  Make();
  base::CaptureLogSink sink;
  // The helpers use text form, so expectations can be compared as strings. The getters return a
  // base message pointer, hence the casts further down.
  auto merge_invariants = [&](const std::string& text) {
    SessionInvariants m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m));
    recorder_->MergeSessionInvariants(m);
  };
  auto merge_state = [&](const std::string& text) {
    GlobalState m;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &m));
    recorder_->MergeGlobalState(m);
  };
  auto invariants = [&] {
    auto m = recorder_->GetSessionInvariants();
    return static_cast<SessionInvariants&>(*m).ShortDebugString();
  };
  auto state = [&] {
    auto m = recorder_->GetGlobalState();
    return static_cast<GlobalState&>(*m).ShortDebugString();
  };
  merge_invariants(
      "static_flags { enabled_static_flag_names: 'A' "
      "enabled_static_flag_names: 'B' }");
  // An ordinary protobuf merge appends to repeated fields and would give A, B, C. Here a new flag
  // list replaces the old one, leaving C.
  merge_invariants("static_flags { enabled_static_flag_names: 'C' }");
  EXPECT_EQ(invariants(), "static_flags { enabled_static_flag_names: \"C\" }");
  // A merge without flags must leave the list alone, so replacement applies only when the incoming
  // message brings a list.
  merge_invariants("os { os_version: '10' }");
  EXPECT_EQ(invariants(),
            "os { os_version: \"10\" } "
            "static_flags { enabled_static_flag_names: \"C\" }");

  merge_state(
      "live_games_state { live_games { package_name: 'x' } "
      "live_games { package_name: 'y' } } emulator_refresh_rate: 30");
  // The live games x and y give way to z, the scalar goes from 30 to 60, and the empty
  // vm_snapshot_state is kept because it is present.
  merge_state(
      "live_games_state { live_games { package_name: 'z' } } "
      "vm_snapshot_state { } emulator_refresh_rate: 60");
  EXPECT_EQ(state(),
            "live_games_state { live_games { package_name: \"z\" } } "
            "vm_snapshot_state { } emulator_refresh_rate: 60");

  // Messages of the wrong type change nothing.
  const std::string before_invariants = invariants();
  const std::string before_state = state();
  // The types are swapped on purpose: each merge must log its message and leave the stored state
  // untouched.
  recorder_->MergeSessionInvariants(GlobalState());
  recorder_->MergeGlobalState(SessionInvariants());
  EXPECT_EQ(invariants(), before_invariants);
  EXPECT_EQ(state(), before_state);
  EXPECT_THAT(sink.texts(),
              ElementsAre("Session invariants to merge not of expected type",
                          "Global state to merge not of expected type"));

  CorvaneRecordBatch batch = FlushBatch();
  EXPECT_EQ(batch.session_invariants().ShortDebugString(), before_invariants);
  EXPECT_EQ(batch.global_state().ShortDebugString(), before_state);
}

TEST_F(CorvaneRecorderTest, NewSessionKeepsOrReplacesInvariants) {
  Make();
  SessionInvariants os;
  os.mutable_os()->set_os_version("10");
  recorder_->MergeSessionInvariants(os);
  // Moves the clock so that session 2 starts five seconds after session 1; without it both start
  // times would be equal and the comparison below would fail.
  clock_.Advance(absl::Seconds(5));
  const CorvaneRecordBatch first = FlushBatch();  // also starts session 2
  recorder_->AddInstantEvent(100);
  const CorvaneRecordBatch second = FlushBatch();  // session 2, starts 3
  EXPECT_NE(first.session_info().session_id(),
            second.session_info().session_id());
  EXPECT_LT(first.session_info().client_start_time_usec(),
            second.session_info().client_start_time_usec());
  // Passing null to StartNewSession keeps the invariants, so the version merged during session 1
  // is still sent in session 2.
  EXPECT_EQ(second.session_invariants().os().os_version(), "10");

  // A replacement takes the place of the invariants as a whole; it is not merged, so the os part
  // set earlier disappears.
  auto replacement = std::make_unique<SessionInvariants>();
  replacement->mutable_cpu()->set_num_cores(4);
  recorder_->StartNewSession(std::move(replacement), /*flush_first=*/false);
  recorder_->AddInstantEvent(100);
  const CorvaneRecordBatch third = FlushBatch();
  EXPECT_FALSE(third.session_invariants().has_os());
  EXPECT_EQ(third.session_invariants().cpu().num_cores(), 4);
}

TEST_F(CorvaneRecorderTest, NewSessionsNeverLoseConcurrentMerges) {
  Make();
  constexpr int kMerges = 2000;
  std::atomic<bool> done{false};
  // Starts sessions without pause, flushing on every sixteenth. A start that read the invariants,
  // let a merge through and then wrote its old copy back would lose that merge.
  std::thread sessions([&] {
    int i = 0;
    while (!done.load()) recorder_->StartNewSession(nullptr, (++i % 16) == 0);
  });
  for (int i = 1; i <= kMerges; ++i) {
    SessionInvariants m;
    m.mutable_cpu()->set_num_cores(i);
    recorder_->MergeSessionInvariants(m);
    auto now = recorder_->GetSessionInvariants();
    // Only this thread merges, so reading back anything other than `i` means that a session start
    // overwrote the value.
    ASSERT_EQ(static_cast<SessionInvariants&>(*now).cpu().num_cores(), i);
  }
  done = true;
  sessions.join();
}

TEST_F(CorvaneRecorderTest, ConcurrentRecordingLosesNothingAcrossFlushes) {
  mr::RecorderOptions options = CorvaneRecorder::DefaultOptions();
  options.max_records_per_event_code = 0;  // every instant becomes a record
  Make(options);
  // Sends the code 1 record as batch 0, which the tally below leaves out by starting at 1.
  FlushBatch();
  constexpr int kThreads = 4;
  constexpr int kPerThread = 1500;
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    while (!done.load()) recorder_->StartNewSession(nullptr, true);
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    // Each writer has its own instant and duration codes, so a loss can be traced to its thread;
    // all of them share code 200 to contend for one entry.
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        recorder_->AddInstantEvent(100 + t);
        recorder_->IncrementHighFrequencyEvent(200, 2);
        recorder_->EndDurationEvent(recorder_->StartDurationEvent(300 + t));
      }
    });
  }
  for (std::thread& w : writers) w.join();
  done = true;
  flusher.join();
  // Collects whatever was recorded after the flusher's last pass. It may find nothing, so it does
  // not go through FlushBatch.
  recorder_->StartNewSession(nullptr, true);

  absl::flat_hash_map<int64_t, int64_t> records;
  uint64_t high_frequency = 0;
  for (size_t i = 1; i < capture_->size(); ++i) {
    const Sent sent = capture_->at(i);
    for (const Record& r : sent.batch.records()) {
      ++records[r.event_code()];
      if (r.event_code() == 200) {
        // The number of code 200 records depends on how the flushes fell, so only the sum is
        // fixed: 2 x 4 x 1500 = 12000.
        high_frequency += r.event_details().high_frequency_count();
      }
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(records[100 + t], kPerThread) << "instants of thread " << t;
    EXPECT_EQ(records[300 + t], kPerThread) << "durations of thread " << t;
  }
  EXPECT_EQ(high_frequency, 2u * kThreads * kPerThread);
}

// ------------------------------------------------- flush thread, shutdown

TEST_F(CorvaneRecorderTest, PeriodicFlushEverySixtySecondsAndNoneWhenIdle) {
  Make();
  // The flush thread has to be in its wait before time moves; otherwise it would work out its
  // deadline from the later time and the flush would not come due.
  clock_.WaitForAwaits(1);
  // Leaves the deadline one second away; the next step reaches it exactly.
  clock_.Advance(absl::Seconds(59));
  clock_.Advance(absl::Seconds(1));
  capture_->WaitForSends(1);
  const Sent sent = capture_->at(0);
  EXPECT_FALSE(sent.final);
  EXPECT_THAT(Codes(sent.batch), ElementsAre(1));

  clock_.WaitForAwaits(2);
  clock_.Advance(absl::Seconds(60));
  // Entry into the third wait proves that the thread has passed the second deadline, so an
  // unchanged size means the idle flush sent nothing, not that it is still to come.
  clock_.WaitForAwaits(3);
  EXPECT_EQ(capture_->size(), 1u);

  // Destroying the recorder runs the shutdown with its final flush.
  recorder_.reset();
  ASSERT_EQ(capture_->size(), 2u);
  EXPECT_TRUE(capture_->at(1).final);
  // Code 2 is added by the shutdown itself, and nothing else was pending.
  EXPECT_THAT(Codes(capture_->at(1).batch), ElementsAre(2));
}

TEST_F(CorvaneRecorderTest, NextDeadlineCountsFromTheEndOfASlowSend) {
  const absl::Time start = clock_.Now();
  // Each send takes ten seconds of fake time. It is set before Make so that the flush thread finds
  // it in place.
  capture_->on_send = [this] { clock_.Advance(absl::Seconds(10)); };
  Make();
  clock_.WaitForAwaits(1);
  EXPECT_EQ(clock_.last_deadline(), start + absl::Seconds(60));
  clock_.Advance(absl::Seconds(60));
  clock_.WaitForAwaits(2);
  EXPECT_EQ(capture_->size(), 1u);
  // The flush starts at 60 and its send ends at 70, so the next deadline is 70 + 60 = 130 and not
  // 120.
  EXPECT_EQ(clock_.last_deadline(), start + absl::Seconds(130));
  // The second wait has begun, so no send is running. The shutdown at teardown then leaves the
  // clock alone.
  capture_->on_send = nullptr;
}

TEST_F(CorvaneRecorderTest, ShutdownReportsPendingAndOpenDurations) {
  Make();
  FlushBatch();
  recorder_->AddInstantEvent(100);
  recorder_->AddInstantEvent(101);
  recorder_->AddInstantEvent(102);
  recorder_->IncrementHistogramMetric(10001, 4);
  // With the three instants, the two histograms make five pending entries, the number that the
  // code 5 record reports below.
  recorder_->IncrementHistogramMetric(10005, 4);
  const int64_t a1 = recorder_->StartDurationEvent(400);
  recorder_->StartDurationEvent(400);
  recorder_->StartDurationEvent(401);
  recorder_->Shutdown();

  ASSERT_EQ(capture_->size(), 2u);
  const Sent final = capture_->at(1);
  EXPECT_TRUE(final.final);
  EXPECT_THAT(Codes(final.batch),
              UnorderedElementsAre(100, 101, 102, 2, 5, 4, 4, 10001, 10005));
  EXPECT_THAT(Counts(final.batch, 5), ElementsAre(std::make_pair(0, 5u)));
  // Open durations are grouped by event code, with the code as descriptor: two under 400 and one
  // under 401.
  EXPECT_THAT(Counts(final.batch, 4),
              UnorderedElementsAre(std::make_pair(400, 2u),
                                   std::make_pair(401, 1u)));
  // Open durations stay open.
  EXPECT_TRUE(recorder_->EndDurationEvent(a1));
}

TEST_F(CorvaneRecorderTest, SecondShutdownSendsNothing) {
  Make();
  FlushBatch();
  recorder_->Shutdown();
  ASSERT_EQ(capture_->size(), 2u);
  EXPECT_TRUE(capture_->at(1).final);
  // Nothing was pending at this shutdown, so code 2 comes without a code 5 record.
  EXPECT_THAT(Codes(capture_->at(1).batch), ElementsAre(2));

  recorder_->StartDurationEvent(400);
  // The second shutdown still records its codes 2 and 4, but they stay in the window until
  // something else flushes it.
  recorder_->Shutdown();
  EXPECT_EQ(capture_->size(), 2u);
  // Those entries leave with a later flush; code 5 only when something was
  // pending.
  const CorvaneRecordBatch later = FlushBatch();
  EXPECT_THAT(Codes(later), UnorderedElementsAre(2, 4));
  recorder_->AddInstantEvent(100);
  recorder_.reset();  // the destructor's shutdown sends nothing either
  // The three batches are the opening flush, the final one and `later`; the instant added last is
  // never sent.
  EXPECT_EQ(capture_->size(), 3u);
}

TEST_F(CorvaneRecorderTest, ShutdownWaitsForARunningSend) {
  absl::Notification in_send, release;
  capture_->on_send = [&] {
    // Holds up only the first send. The shutdown's own send has to pass, and notifying a second
    // time would be an error.
    if (in_send.HasBeenNotified()) return;
    in_send.Notify();
    release.WaitForNotification();
  };
  Make();
  clock_.WaitForAwaits(1);
  clock_.Advance(absl::Seconds(60));
  // Makes sure that the flush thread is inside the send before the shutdown begins.
  ASSERT_TRUE(in_send.WaitForNotificationWithTimeout(kWait));

  std::atomic<bool> shut_down{false};
  std::thread shutdown([&] {
    recorder_->Shutdown();
    shut_down = true;
  });
  // Real time, to give the shutdown thread a chance to return too early. A slow machine cannot
  // cause a false failure here, since returning before the release is wrong at any moment.
  absl::SleepFor(absl::Milliseconds(50));
  EXPECT_FALSE(shut_down.load());
  release.Notify();
  shutdown.join();
  ASSERT_EQ(capture_->size(), 2u);
  // The held batch is kept first and the final one after it, which shows that the two sends did
  // not overlap.
  EXPECT_FALSE(capture_->at(0).final);
  EXPECT_TRUE(capture_->at(1).final);
  // The hook refers to locals of this test, while the capture lives on until the fixture is torn
  // down.
  capture_->on_send = nullptr;
}

// Uses the clocks that Create picks for itself, so it checks only the start and the shutdown and
// leaves out periodic flushes.
TEST(CorvaneRecorderCreateTest, CreateOnRealClocks) {
  auto recorder = CorvaneRecorder::Create();
  ASSERT_TRUE(recorder.ok());
  auto capture = std::make_shared<Capture>();
  (*recorder)->SetTransport(std::make_unique<CapturingTransport>(capture));
  (*recorder)->Shutdown();
  ASSERT_EQ(capture->size(), 1u);
  // The instance record was still pending: code 5 counts it.
  EXPECT_THAT(Codes(capture->at(0).batch), ElementsAre(1, 2, 5));
}

// Address-space limits do not mix with the sanitizers' shadow memory.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(CorvaneRecorderCreateDeathTest, ThreadThatCannotStartFailsCreate) {
  // The statement runs in a child process, so the lowered limit does not reach the other tests.
  // The limit is the current size, read in pages from statm, plus 1 MiB.
  EXPECT_EXIT(
      {
        // Leave far less address space than a thread stack needs.
        long pages = 0;
        FILE* statm = std::fopen("/proc/self/statm", "r");
        if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) {
          // Exit codes 2 and 3 mark a failed setup, and 1 a wrong result from Create; only 0
          // passes, so a setup that did not work is not taken for success.
          std::_Exit(2);
        }
        std::fclose(statm);
        rlimit limit;
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) +
                         (1 << 20);
        if (setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
        auto recorder = CorvaneRecorder::Create();
        std::_Exit(!recorder.ok() && recorder.status().message() ==
                                         "thread constructor failed"
                       ? 0
                       : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace logging
}  // namespace corvane
