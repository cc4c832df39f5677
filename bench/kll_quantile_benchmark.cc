// Speed and size of the KLL quantile sketch: adds, merges of serialized
// states, and serialization and parsing in each compactor encoding.
//
// Counters: ns_per_value (time per added, merged or stored value),
// bytes_per_value (serialized bytes per stored value) and retained (values
// stored in the levels). Inputs and sketches are made outside the timed part;
// sketches own their generator, seeded from the operating system.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "absl/random/random.h"
#include "absl/strings/str_cat.h"
#include "benchmark/benchmark.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "dist_proc/aggregation/internal/kll_quantile_peer.h"
#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/public/kll_quantile.h"

namespace dist_proc {
namespace aggregation {
namespace {

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;

// Unscoped, because the values travel as integer benchmark arguments and are compared with plain
// ints.
enum Distribution { kUniform = 0, kSorted = 1, kDuplicates = 2 };

const char* DistributionName(int d) {
  switch (d) {
    case kUniform:
      return "uniform";
    case kSorted:
      return "sorted";
    default:
      return "duplicates";
  }
}

// Uniform values lie in [0, 2^40), so repeats are rare; sorted input is 0 to n - 1; the remaining
// case draws from just 16 values, 0 to 15, because the upper bound is exclusive.
std::vector<int64_t> MakeInput(int distribution, int64_t n, uint64_t seed) {
  std::vector<int64_t> values(static_cast<size_t>(n));
  absl::BitGen gen(std::seed_seq{seed});
  for (int64_t i = 0; i < n; ++i) {
    switch (distribution) {
      case kUniform:
        values[i] = absl::Uniform<int64_t>(gen, 0, int64_t{1} << 40);
        break;
      case kSorted:
        values[i] = i;
        break;
      default:
        values[i] = absl::Uniform<int64_t>(gen, 0, 16);
        break;
    }
  }
  return values;
}

// The input of the running benchmark; only one is kept at a time, because the
// largest take 80 MB.
const std::vector<int64_t>& Input(int distribution, int64_t n) {
  static auto* cache = new std::vector<int64_t>();
  static int cached_distribution = -1;
  static int64_t cached_n = -1;
  // Both arguments form the key, and the initial -1 matches no request. A miss overwrites the
  // vector in place, so a reference from an earlier call then shows the new input.
  if (distribution != cached_distribution || n != cached_n) {
    *cache = MakeInput(distribution, n, 42);
    cached_distribution = distribution;
    cached_n = n;
  }
  return *cache;
}

// The result of Create is dereferenced without a check, so k and encoding must be values it
// accepts.
std::unique_ptr<Sketch> NewSketch(int32_t k, int32_t encoding) {
  KLLQuantileOptions options;
  options.k = k;
  options.encoding = encoding;
  return std::move(*Sketch::Create(options));
}

// The rate flag multiplies values by the iteration count and divides by the elapsed time; the
// invert flag turns that into time per value. With 1000 values, 10 iterations and 50 microseconds
// in total, the result is 5 ns.
void SetPerValue(benchmark::State& state, double values) {
  state.counters["ns_per_value"] = benchmark::Counter(
      values, benchmark::Counter::kIsIterationInvariantRate |
                  benchmark::Counter::kInvert);
}

// Args: k, distribution, n.
void BM_Update(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  const int distribution = static_cast<int>(state.range(1));
  const int64_t n = state.range(2);
  const std::vector<int64_t>& input = Input(distribution, n);
  int64_t retained = 0;
  for (auto _ : state) {
    // Every iteration needs an empty sketch, since adding to a filled one would measure a
    // different state. Creating and destroying it happens with the timer stopped.
    state.PauseTiming();
    std::unique_ptr<Sketch> sketch = NewSketch(k, PACKED_VALUES);
    state.ResumeTiming();
    for (int64_t v : input) sketch->Add(v);
    benchmark::DoNotOptimize(sketch->num_values());
    state.PauseTiming();
    // Has to be read before the reset below destroys the sketch.
    retained = KLLQuantilePeer::NumItems(*sketch);
    sketch.reset();
    state.ResumeTiming();
  }
  state.SetLabel(DistributionName(distribution));
  SetPerValue(state, static_cast<double>(n));
  state.counters["retained"] = static_cast<double>(retained);
}

// Gives 3 x 3 x 2 = 18 cases. k varies fastest, so both of its values use the input that is
// already cached and the 80 MB vectors are not rebuilt between them.
void UpdateArgs(benchmark::internal::Benchmark* b) {
  for (int distribution : {kUniform, kSorted, kDuplicates}) {
    for (int64_t n : {1000, 100000, 10000000}) {
      for (int64_t k : {200, 4096}) b->Args({k, distribution, n});
    }
  }
}
BENCHMARK(BM_Update)->Apply(UpdateArgs)->ArgNames({"k", "dist", "n"});

// Merges 100 serialized states of 100000 uniform values each into a new
// sketch. Args: k.
void BM_MergeStates(benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  constexpr int kStates = 100;
  constexpr int64_t kValuesPerState = 100000;
  std::vector<AggregatorStateProto> states(kStates);
  for (int i = 0; i < kStates; ++i) {
    std::unique_ptr<Sketch> sketch = NewSketch(k, PACKED_VALUES);
    // Each state gets its own seed, 1000 to 1099. MakeInput is called directly, so the cached
    // input of the other benchmarks is left alone.
    for (int64_t v : MakeInput(kUniform, kValuesPerState, 1000 + i)) {
      sketch->Add(v);
    }
    sketch->SerializeToProto(&states[i]);
  }
  int64_t retained = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<Sketch> sketch = NewSketch(k, PACKED_VALUES);
    state.ResumeTiming();
    // One iteration merges all 100 states, which stand for 10 million added values, into a sketch
    // that starts empty.
    for (const AggregatorStateProto& s : states) {
      if (!sketch->MergeFromProtoWithStatus(s).ok()) {
        state.SkipWithError("merge failed");
        return;
      }
    }
    state.PauseTiming();
    retained = KLLQuantilePeer::NumItems(*sketch);
    sketch.reset();
    state.ResumeTiming();
  }
  // Per merged state.
  state.counters["ns_per_state"] = benchmark::Counter(
      kStates, benchmark::Counter::kIsIterationInvariantRate |
                   benchmark::Counter::kInvert);
  state.counters["retained"] = static_cast<double>(retained);
}
BENCHMARK(BM_MergeStates)->Arg(200)->Arg(4096)->ArgName("k");

// A sketch of 10^6 values, serialized as the bytes that leave the process.
// Args: k, encoding, distribution.
struct SerializedSketch {
  std::unique_ptr<Sketch> sketch;
  // Values still held in the levels after the adds, not the million that were added. The per-value
  // counters divide by this number.
  int64_t retained = 0;
};

// Reads the arguments in the order that CodingArgs passes them: k, encoding, distribution. Callers
// run it before their timed loop.
SerializedSketch BuildSketch(const benchmark::State& state) {
  const int32_t k = static_cast<int32_t>(state.range(0));
  const int32_t encoding = static_cast<int32_t>(state.range(1));
  const int distribution = static_cast<int>(state.range(2));
  SerializedSketch out;
  out.sketch = NewSketch(k, encoding);
  for (int64_t v : Input(distribution, 1000000)) out.sketch->Add(v);
  out.retained = KLLQuantilePeer::NumItems(*out.sketch);
  return out;
}

// The default branch names whatever the three cases above do not match, so a new encoding needs a
// case here to get its own label.
const char* EncodingName(int encoding) {
  switch (encoding) {
    case OTHER_VALUES:
      return "other_values";
    case PACKED_VALUES:
      return "packed";
    case DIFF_ENCODED_PACKED_VALUES:
      return "diff";
    default:
      return "run_length";
  }
}

void BM_Serialize(benchmark::State& state) {
  SerializedSketch s = BuildSketch(state);
  std::string bytes;
  for (auto _ : state) {
    // A new message per iteration makes the timing cover filling it as well as writing the bytes.
    // The string is only cleared, so its buffer can be reused.
    AggregatorStateProto proto;
    s.sketch->SerializeToProto(&proto);
    bytes.clear();
    proto.SerializePartialToString(&bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetLabel(absl::StrCat(EncodingName(static_cast<int>(state.range(1))),
                              "/", DistributionName(static_cast<int>(state.range(2)))));
  SetPerValue(state, static_cast<double>(s.retained));
  // Uses the bytes of the last iteration: 6000 bytes for 1000 retained values give 6.
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes.size()) / static_cast<double>(s.retained);
  state.counters["retained"] = static_cast<double>(s.retained);
}

void BM_Parse(benchmark::State& state) {
  SerializedSketch s = BuildSketch(state);
  AggregatorStateProto proto;
  // Serialized once before the loop; the iterations all parse the same bytes.
  s.sketch->SerializeToProto(&proto);
  std::string bytes;
  proto.SerializePartialToString(&bytes);
  const DefaultOps<int64_t> ops;
  for (auto _ : state) {
    AggregatorStateProto parsed_proto;
    // The timing covers both stages, from bytes to message and from message to levels. Both
    // targets are new each time, so nothing is left over from the previous parse.
    parsed_proto.ParsePartialFromString(bytes);
    ParsedKllQuantilesState parsed;
    if (!ParseKllQuantilesState(parsed_proto, ops, &parsed).ok()) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(parsed.levels.data());
  }
  state.SetLabel(absl::StrCat(EncodingName(static_cast<int>(state.range(1))),
                              "/", DistributionName(static_cast<int>(state.range(2)))));
  SetPerValue(state, static_cast<double>(s.retained));
  state.counters["bytes_per_value"] =
      static_cast<double>(bytes.size()) / static_cast<double>(s.retained);
  state.counters["retained"] = static_cast<double>(s.retained);
}

// Encodings 0 to 3 with two sizes and two distributions give 16 cases for each benchmark. The
// distribution is the outermost loop, so eight cases in a row share one cached input.
void CodingArgs(benchmark::internal::Benchmark* b) {
  for (int distribution : {kUniform, kDuplicates}) {
    for (int64_t k : {200, 4096}) {
      for (int64_t encoding = 0; encoding < 4; ++encoding) {
        b->Args({k, encoding, distribution});
      }
    }
  }
}
BENCHMARK(BM_Serialize)->Apply(CodingArgs)->ArgNames({"k", "enc", "dist"});
BENCHMARK(BM_Parse)->Apply(CodingArgs)->ArgNames({"k", "enc", "dist"});

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc

BENCHMARK_MAIN();
