// The recorder's window (split by code, certain drops counted) against the
// plain window: one part, one list of every entry, no counting, built into
// batches under the per-code limit. Seeded scripts of
// calls run against both, and every batch must be the same, byte for byte.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "gtest/gtest.h"
#include "logging/corvane_record_manager.h"
#include "logging/corvane_recorder.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/metrics_queue.h"
#include "metricsrecorder/metrics_recorder_base.h"
#include "metricsrecorder/session.h"
#include "metricsrecorder/transport.h"
#include "util/time/steady_clock.h"

namespace corvane {
namespace logging {
namespace {

namespace mr = ::ludra::games::metricsrecorder;
using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;

// Wall and steady time that move only when the script says so.
class ScriptClock : public bruvo::SteadyClock {
 public:
  void Advance(int64_t ns) { ns_.fetch_add(ns); }

  absl::Time Now() override {
    return absl::FromUnixNanos(1700000000000000000 + ns_.load());
  }
  int64_t SteadyNowNanos() override { return ns_.load(); }
  void SleepFor(absl::Duration) override {}
  void SleepUntil(absl::Time) override {}
  void SleepUntilSteady(int64_t) override {}
  bool AwaitWithDeadline(absl::Mutex*, const absl::Condition& cond,
                         absl::Time) override {
    return cond.Eval();
  }
  bool AwaitWithTimeout(absl::Mutex*, const absl::Condition& cond,
                        absl::Duration) override {
    return cond.Eval();
  }
  bool AwaitWithSteadyDeadline(absl::Mutex*, const absl::Condition& cond,
                               int64_t) override {
    return cond.Eval();
  }
  bool LockWhenWithTimeout(absl::Mutex* mu, const absl::Condition& cond,
                           absl::Duration) override {
    mu->Lock();
    return cond.Eval();
  }
  bool LockWhenWithDeadline(absl::Mutex* mu, const absl::Condition& cond,
                            absl::Time) override {
    mu->Lock();
    return cond.Eval();
  }
  bool LockWhenWithSteadyDeadline(absl::Mutex* mu, const absl::Condition& cond,
                                  int64_t) override {
    mu->Lock();
    return cond.Eval();
  }

 private:
  std::atomic<int64_t> ns_{0};
};

class CaptureTransport : public mr::TransportInterface {
 public:
  explicit CaptureTransport(std::vector<std::string>* sent) : sent_(sent) {}
  void Send(absl::string_view bytes, mr::TransportMetadata) override {
    sent_->emplace_back(bytes);
  }
  void SendFinal(absl::string_view bytes, mr::TransportMetadata) override {
    sent_->emplace_back(bytes);
  }

 private:
  std::vector<std::string>* sent_;
};

class CountingIds : public mr::SessionIdGenerator {
 public:
  std::string Generate() override { return absl::StrCat("session-", ++n_); }

 private:
  int n_ = 0;
};

// A recorder of the generic layer with this system's record manager and
// options; `plain` gives it the plain window (one part, nothing counted).
class TestRecorder
    : public mr::MetricsRecorderBase<CorvaneRecordBatch, RecordDetails> {
 public:
  TestRecorder(ScriptClock* clock, bool plain)
      : MetricsRecorderBase(std::make_unique<CorvaneRecordManager>(),
                            mr::MetricsQueue(mr::BuildHistogramConfig()),
                            std::make_unique<CaptureTransport>(&sent_), clock,
                            clock, CorvaneRecorder::DefaultOptions(),
                            std::make_unique<CountingIds>(),
                            std::make_unique<SessionInvariants>(),
                            std::make_unique<GlobalState>(),
                            plain ? 1 : kWindowShards) {
    if (plain) UsePlainWindow();
  }

  void FlushNow() {
    absl::MutexLock flush(&flush_mu_);
    Flush(/*final=*/false);
  }
  const std::vector<std::string>& sent() const { return sent_; }

 private:
  std::vector<std::string> sent_;
};

// One step of a script, applied alike to both recorders.
void Step(std::mt19937_64& gen, TestRecorder& r, std::vector<int64_t>* handles,
          ScriptClock* clock) {
  // Few list codes, so that the limit of 30 is reached; 3 is the drop-report
  // code. Keyed stores admit the entries of a code in the order of a hash
  // table, which differs from table to table: a code with more keys than the
  // limit leaves for them gives different (equally right) records each time,
  // so keyed entries with several keys per code use codes of their own.
  static constexpr int64_t kCodes[] = {3, 700, 701, 702, 703, 10008};
  const int64_t code = kCodes[gen() % 6];
  const int64_t keyed_code = 800 + static_cast<int64_t>(gen() % 3);
  const int64_t value = static_cast<int64_t>(gen() % 5);
  RecordDetails details;
  details.set_metric_value(value);
  switch (gen() % 12) {
    case 0:
      r.AddInstantEvent(code);
      break;
    case 1:
      r.AddInstantEventWithDescriptor(code, gen() % 2 == 0 ? 3 : value);
      break;
    case 2:
      r.AddInstantEventWithMetric(code, value, details);
      break;
    case 3:
      r.AddDurationEvent(code, absl::Milliseconds(value));
      break;
    case 4:
      handles->push_back(r.StartDurationEvent(code));
      break;
    case 5:
      if (!handles->empty()) {
        r.EndDurationEvent(handles->back());
        handles->pop_back();
      }
      break;
    case 6:
      r.IncrementHighFrequencyEvent(code, value + 1);
      break;
    case 7:
      r.IncrementHighFrequencyDescriptorEvent(keyed_code, value, absl::nullopt,
                                              1);
      break;
    case 8:
      r.IncrementHistogramMetric(10008, value * 10);
      break;
    case 9:
      r.IncrementSummarizedMetric(keyed_code, value);
      break;
    case 10:
      r.AddInstantEvent(code, details);
      break;
    default:
      r.AddInstantEventWithDescriptor(3, 3);
      break;
  }
  clock->Advance(1000 + static_cast<int64_t>(gen() % 1000));
}

// Whether a record comes from a keyed store (high-frequency counts,
// histograms, summaries), whose order is that of a hash table.
bool Keyed(const telemetry::records::Record& record) {
  const RecordDetails& d = record.event_details();
  return d.has_high_frequency_count() || d.histogram_buckets_size() > 0 ||
         d.has_statistics();
}

// The same batch: everything but the records byte for byte, the records of
// the lists in their order, those of each keyed kind as a set.
void ExpectSameBatch(const std::string& got_bytes,
                     const std::string& want_bytes) {
  CorvaneRecordBatch got, want;
  ASSERT_TRUE(got.ParsePartialFromString(got_bytes));
  ASSERT_TRUE(want.ParsePartialFromString(want_bytes));
  auto split = [](CorvaneRecordBatch* batch, std::vector<std::string>* listed,
                  std::vector<std::string>* keyed) {
    for (const auto& record : batch->records()) {
      (Keyed(record) ? keyed : listed)
          ->push_back(record.SerializePartialAsString());
    }
    std::sort(keyed->begin(), keyed->end());
    batch->clear_records();
  };
  std::vector<std::string> got_listed, got_keyed, want_listed, want_keyed;
  split(&got, &got_listed, &got_keyed);
  split(&want, &want_listed, &want_keyed);
  EXPECT_EQ(got.SerializePartialAsString(), want.SerializePartialAsString());
  ASSERT_EQ(got_listed.size(), want_listed.size());
  for (size_t r = 0; r < want_listed.size(); ++r) {
    telemetry::records::Record a, b;
    a.ParsePartialFromString(got_listed[r]);
    b.ParsePartialFromString(want_listed[r]);
    ASSERT_EQ(got_listed[r], want_listed[r])
        << "listed record " << r << ":\n" << a.DebugString() << "want:\n"
        << b.DebugString();
  }
  ASSERT_EQ(got_keyed.size(), want_keyed.size());
  for (size_t r = 0; r < want_keyed.size(); ++r) {
    telemetry::records::Record a, b;
    a.ParsePartialFromString(got_keyed[r]);
    b.ParsePartialFromString(want_keyed[r]);
    ASSERT_EQ(got_keyed[r], want_keyed[r])
        << "keyed record " << r << ":\n" << a.DebugString() << "want:\n"
        << b.DebugString();
  }
}

TEST(RecorderWindowTest, BatchesMatchThePlainWindow) {
  for (uint64_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    ScriptClock clock_a, clock_b;
    TestRecorder counted(&clock_a, /*plain=*/false);
    TestRecorder plain(&clock_b, /*plain=*/true);
    std::mt19937_64 gen_a(seed), gen_b(seed);
    std::vector<int64_t> handles_a, handles_b;
    // Windows of very different sizes, floods included.
    for (int window = 0; window < 6; ++window) {
      // The drop-report code always past the limit: whether its keyed
      // records fit would depend on hash-table order.
      for (int i = 0; i < 31; ++i) {
        counted.AddInstantEventWithDescriptor(3, 3);
        plain.AddInstantEventWithDescriptor(3, 3);
      }
      const int steps = static_cast<int>(gen_a() % (window % 2 == 0 ? 4000 : 800));
      gen_b();
      for (int i = 0; i < steps; ++i) {
        Step(gen_a, counted, &handles_a, &clock_a);
        Step(gen_b, plain, &handles_b, &clock_b);
      }
      EXPECT_EQ(counted.IsQueueEmpty(), plain.IsQueueEmpty());
      counted.FlushNow();
      plain.FlushNow();
    }
    counted.Shutdown();
    plain.Shutdown();
    counted.FlushNow();
    plain.FlushNow();
    ASSERT_EQ(counted.sent().size(), plain.sent().size());
    for (size_t i = 0; i < plain.sent().size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSameBatch(counted.sent()[i], plain.sent()[i]);
    }
  }
}

// A thread's part of a phase: calls on the thread's own codes (and the
// keyed codes), so that every code's calls come from one thread.
void ThreadStep(std::mt19937_64& gen, int thread, TestRecorder& r,
                std::vector<int64_t>* handles) {
  const int64_t code = 1000 + 10 * thread + static_cast<int64_t>(gen() % 3);
  const int64_t keyed_code = 2000 + 10 * thread + static_cast<int64_t>(gen() % 2);
  const int64_t value = static_cast<int64_t>(gen() % 4);
  switch (gen() % 9) {
    case 0:
      r.AddInstantEvent(code);
      break;
    case 1:
      r.AddInstantEventWithDescriptor(code, value);
      break;
    case 2:
      r.AddInstantEventWithMetric(code, value);
      break;
    case 3:
      r.AddDurationEvent(code, absl::Microseconds(value));
      break;
    case 4:
      handles->push_back(r.StartDurationEvent(code));
      break;
    case 5:
      if (!handles->empty()) {
        r.EndDurationEvent(handles->back());
        handles->pop_back();
      }
      break;
    case 6:
      r.IncrementHighFrequencyEvent(code, value + 1);
      break;
    case 7:
      r.IncrementHighFrequencyDescriptorEvent(keyed_code, value, absl::nullopt,
                                              1);
      break;
    default:
      r.IncrementSummarizedMetric(keyed_code, value);
      break;
  }
}

// For the threaded comparison: the records of one code, list records in
// their order, keyed ones sorted.
std::map<int64_t, std::vector<std::string>> RecordsByCode(
    const std::string& bytes, bool* times_in_order) {
  CorvaneRecordBatch batch;
  EXPECT_TRUE(batch.ParsePartialFromString(bytes));
  std::map<int64_t, std::vector<std::string>> listed, keyed;
  int64_t last_time = 0;
  for (const auto& record : batch.records()) {
    const std::string b = record.SerializePartialAsString();
    if (Keyed(record)) {
      keyed[record.event_code()].push_back(b);
      continue;
    }
    listed[record.event_code()].push_back(b);
    // An instant's time is that of its call: the phases in order.
    const auto& timing = record.client_timing_info();
    if (timing.has_instant_timing()) {
      const int64_t t = timing.instant_timing().client_time_usec();
      if (t < last_time) *times_in_order = false;
      last_time = t;
    }
  }
  for (auto& entry : keyed) {
    std::sort(entry.second.begin(), entry.second.end());
    auto& all = listed[entry.first + (int64_t{1} << 40)];
    all = entry.second;
  }
  return listed;
}

// Eight threads run their scripts at once, phase by phase (a barrier between
// phases orders them, and the clock moves only there); the plain window gets
// the same scripts one thread after the other. Per code the batches agree,
// and the lists keep the phases in order.
TEST(RecorderWindowTest, ThreadedScriptsMatchThePlainWindow) {
  constexpr int kThreads = 8;
  for (uint64_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    ScriptClock clock_a, clock_b;
    TestRecorder split(&clock_a, /*plain=*/false);
    TestRecorder plain(&clock_b, /*plain=*/true);
    std::vector<std::mt19937_64> gens_a, gens_b;
    for (int t = 0; t < kThreads; ++t) {
      gens_a.emplace_back(seed * 100 + t);
      gens_b.emplace_back(seed * 100 + t);
    }
    std::vector<std::vector<int64_t>> handles_a(kThreads), handles_b(kThreads);
    for (int phase = 0; phase < 8; ++phase) {
      const int steps = 40 + 60 * (phase % 3);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < steps; ++i) {
            ThreadStep(gens_a[t], t, split, &handles_a[t]);
          }
        });
      }
      for (auto& thread : threads) thread.join();
      for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < steps; ++i) {
          ThreadStep(gens_b[t], t, plain, &handles_b[t]);
        }
      }
      clock_a.Advance(1000000);
      clock_b.Advance(1000000);
      if (phase % 3 == 2) {
        split.FlushNow();
        plain.FlushNow();
      }
    }
    split.FlushNow();
    plain.FlushNow();
    ASSERT_EQ(split.sent().size(), plain.sent().size());
    for (size_t i = 0; i < plain.sent().size(); ++i) {
      SCOPED_TRACE(i);
      bool in_order = true;
      EXPECT_EQ(RecordsByCode(split.sent()[i], &in_order),
                RecordsByCode(plain.sent()[i], &in_order));
      EXPECT_TRUE(in_order);
    }
  }
}

// Recording threads of every kind against flushes, sessions and token
// changes: nothing is lost (high-frequency steps all arrive) and the
// sanitizers see no race.
TEST(RecorderWindowTest, ConcurrentRecordingFlushesAndSessions) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 3000;
  ScriptClock clock;
  TestRecorder recorder(&clock, /*plain=*/false);
  std::atomic<bool> done{false};
  std::thread flusher([&] {
    int n = 0;
    while (!done.load()) {
      switch (n++ % 4) {
        case 0:
          recorder.FlushNow();
          break;
        case 1:
          recorder.StartNewSession(nullptr, true);
          break;
        case 2:
          recorder.SetExperimentToken(absl::StrCat("token", n));
          break;
        default:
          recorder.ClearExperimentToken();
          break;
      }
      clock.Advance(1000);
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937_64 gen(t);
      std::vector<int64_t> handles;
      for (int i = 0; i < kCalls; ++i) {
        ThreadStep(gen, t, recorder, &handles);
        recorder.IncrementHighFrequencyEvent(3000 + t % 2, 1);
        if (i % 100 == 0) recorder.IncrementHistogramMetric(10008, i % 100);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  flusher.join();
  recorder.FlushNow();
  uint64_t steps = 0;
  for (const std::string& bytes : recorder.sent()) {
    CorvaneRecordBatch batch;
    ASSERT_TRUE(batch.ParsePartialFromString(bytes));
    for (const auto& record : batch.records()) {
      if (record.event_code() == 3000 || record.event_code() == 3001) {
        steps += record.event_details().high_frequency_count();
      }
    }
  }
  EXPECT_EQ(steps, uint64_t{kThreads} * kCalls);
}

}  // namespace
}  // namespace logging
}  // namespace corvane
