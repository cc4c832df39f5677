// Cost of the recording operations on the calling thread, of a full-window
// batch, and the memory each aggregated key keeps. One recorder for the
// whole program, with a transport that drops every batch; windows are
// flushed outside the timed loops.

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "google/protobuf/text_format.h"
#include "logging/corvane_recorder.h"
#include "logging/event_codes.pb.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/transport.h"

// ------------------------------------------------ counting operator new
// Every allocation of the program is counted in live bytes; the pairs below
// own malloc and free, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<int64_t> g_live_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

using corvane::logging::CorvaneRecorder;
using telemetry::records::RecordDetails;

class DropTransport : public ludra::games::metricsrecorder::TransportInterface {
 public:
  void Send(absl::string_view bytes,
            ludra::games::metricsrecorder::TransportMetadata) override {
    benchmark::DoNotOptimize(bytes.data());
  }
  void SendFinal(absl::string_view bytes,
                 ludra::games::metricsrecorder::TransportMetadata) override {
    benchmark::DoNotOptimize(bytes.data());
  }
};

CorvaneRecorder& Recorder() {
  static CorvaneRecorder* const recorder = [] {
    auto created = CorvaneRecorder::Create();
    if (!created.ok()) std::abort();
    (*created)->SetTransport(std::make_unique<DropTransport>());
    return created->release();  // lives until the process ends
  }();
  return *recorder;
}

// Sends and drops whatever the window holds.
void FlushWindow() { Recorder().StartNewSession(nullptr, true); }

RecordDetails SmallDetails() {
  RecordDetails details;
  details.mutable_emulator_child_process_details()->set_process_tag("adb");
  details.mutable_emulator_child_process_details()->set_process_index(2);
  return details;
}

constexpr int64_t kIterations = 100000;
constexpr int64_t kBaseCode = 700000;  // no buckets, no other meaning

// Range(0): 0 = every thread on one code, 1 = a code per thread.
int64_t CodeFor(const benchmark::State& state, int64_t same) {
  return state.range(0) == 0 ? same : kBaseCode + state.thread_index();
}

void Prepare(benchmark::State& state) {
  if (state.thread_index() == 0) FlushWindow();
}

void BM_InstantEvent(benchmark::State& state) {
  Prepare(state);
  const int64_t code = CodeFor(state, kBaseCode);
  for (auto _ : state) Recorder().AddInstantEvent(code);
  state.SetItemsProcessed(state.iterations());
}

// The same with the window sent every 4096 events (outside the timing):
// what an instant costs when the instant list stays small, as it does in
// a window of a real host.
void BM_InstantEventSmallWindow(benchmark::State& state) {
  FlushWindow();
  int64_t n = 0;
  for (auto _ : state) {
    Recorder().AddInstantEvent(kBaseCode);
    if ((++n & 4095) == 0) {
      state.PauseTiming();
      FlushWindow();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InstantEventSmallWindow)->Iterations(kIterations)->UseRealTime();

void BM_InstantEventWithDetails(benchmark::State& state) {
  Prepare(state);
  const int64_t code = CodeFor(state, kBaseCode);
  const RecordDetails details = SmallDetails();
  for (auto _ : state) Recorder().AddInstantEvent(code, details);
  state.SetItemsProcessed(state.iterations());
}

void BM_HighFrequencyIncrement(benchmark::State& state) {
  Prepare(state);
  const int64_t code = CodeFor(state, kBaseCode);
  for (auto _ : state) Recorder().IncrementHighFrequencyEvent(code, 1);
  state.SetItemsProcessed(state.iterations());
}

void BM_HistogramIncrement(benchmark::State& state) {
  Prepare(state);
  // Only four codes have buckets: "different codes" cycles through them.
  static constexpr int64_t kBucketCodes[] = {10001, 10005, 10006, 10008};
  const int64_t code = state.range(0) == 0
                           ? 10008
                           : kBucketCodes[state.thread_index() % 4];
  int64_t value = 0;
  for (auto _ : state) {
    Recorder().IncrementHistogramMetric(code, value);
    value = (value + 7) % 3000;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SummarizedIncrement(benchmark::State& state) {
  Prepare(state);
  const int64_t code = CodeFor(state, kBaseCode);
  int64_t value = 0;
  for (auto _ : state) {
    Recorder().IncrementSummarizedMetric(code, value);
    value = (value * 31 + 17) % 100003;
  }
  state.SetItemsProcessed(state.iterations());
}

#define RB_RECORDING_BENCHMARK(fn)                                       \
  BENCHMARK(fn)->ArgName("per_thread_code")->Arg(0)->Iterations(         \
      kIterations)->UseRealTime();                                      \
  BENCHMARK(fn)->ArgName("per_thread_code")->Arg(0)->Arg(1)->Threads(8)  \
      ->Iterations(kIterations)->UseRealTime()

RB_RECORDING_BENCHMARK(BM_InstantEvent);
RB_RECORDING_BENCHMARK(BM_InstantEventWithDetails);
RB_RECORDING_BENCHMARK(BM_HighFrequencyIncrement);
RB_RECORDING_BENCHMARK(BM_HistogramIncrement);
RB_RECORDING_BENCHMARK(BM_SummarizedIncrement);

// A full window: 30 instant records of every event code and 1000
// summarized keys of 10 values each; timed: building, rendering the last
// batch text, serializing and handing the batch to the transport.
void BM_FullWindowBatch(benchmark::State& state) {
  const google::protobuf::EnumDescriptor* codes =
      corvane::logging::CorvaneEventCode_descriptor();
  for (auto _ : state) {
    state.PauseTiming();
    FlushWindow();
    for (int i = 0; i < codes->value_count(); ++i) {
      for (int r = 0; r < 30; ++r) {
        Recorder().AddInstantEvent(codes->value(i)->number());
      }
    }
    for (int key = 0; key < 1000; ++key) {
      for (int v = 0; v < 10; ++v) {
        Recorder().IncrementSummarizedMetric(kBaseCode + key, v * key);
      }
    }
    state.ResumeTiming();
    FlushWindow();
  }
  state.counters["codes"] = codes->value_count();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FullWindowBatch)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// Live heap bytes per new key of a kind, window and table growth included.
template <typename AddKey>
void MeasureBytesPerKey(benchmark::State& state, AddKey add_key) {
  constexpr int kKeys = 1000;
  int64_t grown = 0;
  for (auto _ : state) {
    FlushWindow();
    const int64_t before = g_live_bytes.load();
    for (int key = 0; key < kKeys; ++key) add_key(key);
    grown = g_live_bytes.load() - before;
  }
  state.counters["bytes_per_key"] = static_cast<double>(grown) / kKeys;
  FlushWindow();
}

void BM_BytesPerSummarizedKey(benchmark::State& state) {
  MeasureBytesPerKey(state, [](int key) {
    Recorder().IncrementSummarizedMetric(kBaseCode + key, key);
  });
}
void BM_BytesPerHistogramKey(benchmark::State& state) {
  MeasureBytesPerKey(state, [](int key) {
    RecordDetails details;
    details.set_metric_value(key);
    Recorder().IncrementHistogramMetric(10008, key % 2000, details);
  });
}
void BM_BytesPerHighFrequencyDescriptorKey(benchmark::State& state) {
  MeasureBytesPerKey(state, [](int key) {
    Recorder().IncrementHighFrequencyDescriptorEvent(kBaseCode, key,
                                                     absl::nullopt, 1);
  });
}
BENCHMARK(BM_BytesPerSummarizedKey)->Iterations(1);
BENCHMARK(BM_BytesPerHistogramKey)->Iterations(1);
BENCHMARK(BM_BytesPerHighFrequencyDescriptorKey)->Iterations(1);

// ----- The cases of bench/exports_bench.cc on the recorder itself, loop for
// loop (thread 0 flushes every 4096 of its iterations, timer paused), and
// the parse that the merge export adds. scripts/bench_exports.sh runs both
// programs alternately.

constexpr int64_t kCoreFlushEvery = 4096;
constexpr int64_t kCoreIterations = 200000;
constexpr int64_t kCoreMergeValues = 400;
constexpr int64_t kCoreMergeIterations = 20000;

void CoreMaybeFlush(benchmark::State& state, int64_t* n) {
  if (state.thread_index() == 0 && (++*n % kCoreFlushEvery) == 0) {
    state.PauseTiming();
    FlushWindow();
    state.ResumeTiming();
  }
}

void BM_CoreInstantEvent(benchmark::State& state) {
  if (state.thread_index() == 0) FlushWindow();
  int64_t n = 0;
  for (auto _ : state) {
    Recorder().AddInstantEvent(kBaseCode);
    CoreMaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CoreHighFrequencyIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) FlushWindow();
  int64_t n = 0;
  for (auto _ : state) {
    Recorder().IncrementHighFrequencyEvent(kBaseCode, 1);
    CoreMaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_CoreHistogramIncrement(benchmark::State& state) {
  if (state.thread_index() == 0) FlushWindow();
  int64_t n = 0;
  int64_t value = 0;
  for (auto _ : state) {
    Recorder().IncrementHistogramMetric(10008, value);
    value = (value + 7) % 3000;
    CoreMaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

// The serialized details of a summary as a batch carries it (about 1 KB),
// made the way exports_bench makes its own.
const std::string& CoreMergeBytes() {
  static const std::string* const bytes = [] {
    const int64_t code = kBaseCode + 999;
    FlushWindow();
    for (int64_t v = 0; v < kCoreMergeValues; ++v) {
      Recorder().IncrementSummarizedMetric(code, (v * 7919) % 100003);
    }
    FlushWindow();
    telemetry::records::CorvaneRecordBatch batch;
    if (!google::protobuf::TextFormat::ParseFromString(
            Recorder().GetLastBatchDebugString(), &batch)) {
      std::abort();
    }
    for (const auto& record : batch.records()) {
      if (record.event_code() != code) continue;
      auto* out = new std::string;
      record.event_details().SerializePartialToString(out);
      return out;
    }
    std::abort();
  }();
  return *bytes;
}

void BM_CoreParseMergeDetails(benchmark::State& state) {
  const std::string& bytes = CoreMergeBytes();
  for (auto _ : state) {
    RecordDetails details;
    benchmark::DoNotOptimize(
        details.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())));
  }
  state.counters["state_bytes"] = static_cast<double>(bytes.size());
}

// The merge as the export calls it, from parsed details: the statistics
// taken over, the rest passed as details.
void BM_CoreMergeSummarized(benchmark::State& state) {
  RecordDetails parsed;
  if (!parsed.ParseFromString(CoreMergeBytes())) std::abort();
  ludra::games::metricsrecorder::StatisticsProto statistics;
  statistics.set_num_values(parsed.statistics().num_values());
  statistics.set_mean(parsed.statistics().mean());
  statistics.set_scaled_variance(parsed.statistics().scaled_variance());
  *statistics.mutable_kll_sketch() = parsed.statistics().kll_sketch();
  parsed.clear_statistics();
  if (state.thread_index() == 0) FlushWindow();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = statistics;
    RecordDetails details = parsed;
    state.ResumeTiming();
    benchmark::DoNotOptimize(Recorder().MergeSummarizedMetric(
        kBaseCode + 999, std::move(copy), std::move(details)));
    CoreMaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

#define RB_CORE_BENCHMARK(fn, iterations)                          \
  BENCHMARK(fn)->Iterations(iterations)->UseRealTime();            \
  BENCHMARK(fn)->Threads(8)->Iterations(iterations)->UseRealTime()

RB_CORE_BENCHMARK(BM_CoreInstantEvent, kCoreIterations);
RB_CORE_BENCHMARK(BM_CoreHighFrequencyIncrement, kCoreIterations);
RB_CORE_BENCHMARK(BM_CoreHistogramIncrement, kCoreIterations);
RB_CORE_BENCHMARK(BM_CoreMergeSummarized, kCoreMergeIterations);
BENCHMARK(BM_CoreParseMergeDetails)->Iterations(kCoreMergeIterations);

}  // namespace

BENCHMARK_MAIN();
