// Cost of the exports as a host calls them: librecordbridge.so loaded with
// dlopen, its batches on the debug transport's standard output (the script
// that runs this program takes the figures from --benchmark_out). Windows are flushed
// outside the timing. bench/recorder_bench.cc times the same cases on the
// recorder itself (this process cannot link it); scripts/bench_exports.sh
// runs the two alternately.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "benchmark/benchmark.h"
#include "google/protobuf/message.h"
#include "google/protobuf/text_format.h"
#include "tests/support/recordbridge_api.h"
#include "tests/support/schema_pool.h"

namespace {

constexpr int64_t kIterations = 200000;
constexpr int64_t kBaseCode = 700000;  // no buckets, no other meaning
constexpr int64_t kFlushEvery = 4096;
// Values behind the merged summary: its serialized details come to about 1 KB.
constexpr int64_t kMergeValues = 400;
constexpr int64_t kMergeIterations = 20000;

const recordbridge_api::Api& Rb() {
  static const recordbridge_api::Api* const api = [] {
    auto* loaded = new recordbridge_api::Api;
    std::string error;
    if (!recordbridge_api::Load(EXPORTS_BENCH_LIBRARY, loaded, &error)) {
      std::fprintf(stderr, "exports_bench: %s\n", error.c_str());
      std::abort();
    }
    // The first call makes the recorder by the fallback (no registry file:
    // the debug transport stays), so that no creation runs inside a timing.
    loaded->add_instant_event(kBaseCode);
    return loaded;
  }();
  return *api;
}

// Thread 0 flushes the window every kFlushEvery of its iterations, with its
// timer paused.
void MaybeFlush(benchmark::State& state, int64_t* n) {
  if (state.thread_index() == 0 && (++*n % kFlushEvery) == 0) {
    state.PauseTiming();
    Rb().start_new_session();
    state.ResumeTiming();
  }
}

void BM_ExportInstantEvent(benchmark::State& state) {
  const auto& rb = Rb();
  if (state.thread_index() == 0) rb.start_new_session();
  int64_t n = 0;
  for (auto _ : state) {
    rb.add_instant_event(kBaseCode);
    MaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExportHighFrequencyIncrement(benchmark::State& state) {
  const auto& rb = Rb();
  if (state.thread_index() == 0) rb.start_new_session();
  int64_t n = 0;
  for (auto _ : state) {
    rb.increment_high_frequency_event(kBaseCode);
    MaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ExportHistogramIncrement(benchmark::State& state) {
  const auto& rb = Rb();
  if (state.thread_index() == 0) rb.start_new_session();
  int64_t n = 0;
  int64_t value = 0;
  for (auto _ : state) {
    rb.increment_histogram_metric(10008, value);
    value = (value + 7) % 3000;
    MaybeFlush(state, &n);
  }
  state.SetItemsProcessed(state.iterations());
}

// Serialized RecordDetails holding the summary of a summarized metric as a
// batch carries it, about 1 KB: built through the exports, read back from
// the last batch's text.
const std::string& MergeBytes() {
  static const std::string* const bytes = [] {
    const auto& rb = Rb();
    const int64_t code = kBaseCode + 999;
    rb.start_new_session();
    for (int64_t v = 0; v < kMergeValues; ++v) {
      rb.increment_summarized_metric(code, (v * 7919) % 100003);
    }
    rb.start_new_session();
    std::string text(1 << 20, '\0');
    rb.get_last_batch_debug_string(&text[0], static_cast<int32_t>(text.size()));
    text.resize(std::char_traits<char>::length(text.c_str()));
    const auto& pool = schema_pool::SchemaPool::Get();
    std::string batch_bytes;
    if (!pool.TextToBytes("telemetry.records.CorvaneRecordBatch", text,
                          &batch_bytes)) {
      std::abort();
    }
    auto batch = pool.Parse("telemetry.records.CorvaneRecordBatch", batch_bytes);
    const auto* records = batch->GetDescriptor()->FindFieldByName("records");
    const auto* refl = batch->GetReflection();
    for (int i = 0; i < refl->FieldSize(*batch, records); ++i) {
      const auto& record = refl->GetRepeatedMessage(*batch, records, i);
      const auto* rd = record.GetDescriptor();
      if (record.GetReflection()->GetInt64(record, rd->FindFieldByName(
                                                      "event_code")) != code) {
        continue;
      }
      const auto& details = record.GetReflection()->GetMessage(
          record, rd->FindFieldByName("event_details"));
      auto* out = new std::string;
      details.SerializePartialToString(out);
      return out;
    }
    std::abort();
  }();
  return *bytes;
}

void BM_ExportMergeSummarized(benchmark::State& state) {
  const auto& rb = Rb();
  const std::string& bytes = MergeBytes();
  if (state.thread_index() == 0) rb.start_new_session();
  int64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rb.merge_summarized_metric(
        kBaseCode + 999, bytes.data(), static_cast<int32_t>(bytes.size())));
    MaybeFlush(state, &n);
  }
  state.counters["state_bytes"] = benchmark::Counter(
      static_cast<double>(bytes.size()), benchmark::Counter::kAvgThreads);
  state.SetItemsProcessed(state.iterations());
}

#define RB_EXPORT_BENCHMARK(fn)                                   \
  BENCHMARK(fn)->Iterations(kIterations)->UseRealTime();          \
  BENCHMARK(fn)->Threads(8)->Iterations(kIterations)->UseRealTime()

RB_EXPORT_BENCHMARK(BM_ExportInstantEvent);
RB_EXPORT_BENCHMARK(BM_ExportHighFrequencyIncrement);
RB_EXPORT_BENCHMARK(BM_ExportHistogramIncrement);
BENCHMARK(BM_ExportMergeSummarized)->Iterations(kMergeIterations)->UseRealTime();
BENCHMARK(BM_ExportMergeSummarized)
    ->Threads(8)
    ->Iterations(kMergeIterations)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: the library reads these where it uses them.
  setenv("RECORDBRIDGE_REGISTRY_FILE", "/nonexistent/registry.reg", 1);
  Rb();
  MergeBytes();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
