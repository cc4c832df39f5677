/*
 * Tests the sketch by driving it through its public calls and then checking its state from two
 * sides: the serialized proto, and the levels, counters and sampler reached through Peer. Most
 * tests build sketches with MakeSketch, write them with Serialize and merge the result into a
 * second sketch, so writer, reader and merge check one another. Hand-made states from MakeState
 * cover shapes that adds alone would not easily reach. Generators have fixed seeds or a constant
 * word, and each is declared before the sketch that draws from it, because the sketch refers to it
 * rather than owning a copy.
 */
#include "dist_proc/aggregation/public/kll_quantile.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "base/log_sink.h"
#include "dist_proc/aggregation/internal/kll_quantile_encoding.h"
#include "dist_proc/aggregation/internal/kll_quantile_peer.h"
#include "dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dist_proc {
namespace aggregation {
namespace {

using namespace std::string_literals;  // NOLINT

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

using Sketch = KLLQuantile<int64_t, DefaultOps<int64_t>>;
using Peer = KLLQuantilePeer;
using Compactor = KllQuantilesStateProto::Compactor;

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// A generator that always returns the same word: all ones makes every draw
// from [0, n) give n - 1 and every offset 1; zero gives offset 0 (and loops
// forever on ranges that are not powers of two, so only use it for offsets).
struct ConstantGen {
  using result_type = uint64_t;
  static constexpr uint64_t min() { return 0; }
  static constexpr uint64_t max() { return ~uint64_t{0}; }
  uint64_t operator()() { return word; }
  uint64_t word;
};

// The BitGenRef does not own its generator, so the caller's generator must outlive the sketch. A k
// of 0 is derived from inv_eps and the default inv_delta, which gives 4096 for the default inv_eps
// of 1000. Pass only options that Create accepts, since the result is moved out even after the
// expectation has failed.
std::unique_ptr<Sketch> MakeSketch(int32_t k, absl::BitGenRef gen,
                                   int32_t encoding = PACKED_VALUES,
                                   int64_t inv_eps = 1000) {
  KLLQuantileOptions options;
  options.k = k;
  options.inv_eps = inv_eps;
  options.random = gen;
  options.encoding = encoding;
  absl::StatusOr<std::unique_ptr<Sketch>> sketch = Sketch::Create(options);
  EXPECT_TRUE(sketch.ok()) << sketch.status();
  return std::move(*sketch);
}

// Takes a mutable sketch because serializing sorts every level in place. Tests that compare
// Peer::Levels with parsed levels rely on this: after the call the sketch's own levels are in the
// sorted order that was written.
AggregatorStateProto Serialize(Sketch& sketch) {
  AggregatorStateProto state;
  EXPECT_TRUE(sketch.SerializeToProto(&state));
  return state;
}

// The partial form does not insist on required fields. Tests compare these bytes before and after
// a refused merge to show that nothing visible in the state changed.
std::string Bytes(const AggregatorStateProto& state) {
  std::string out;
  EXPECT_TRUE(state.SerializePartialToString(&out));
  return out;
}

std::string Hex(const AggregatorStateProto& state) {
  return absl::BytesToHexString(Bytes(state));
}

const KllQuantilesStateProto& Kll(const AggregatorStateProto& state) {
  return state.GetExtension(kll_quantiles_state);
}

// A hand-made state of a sketch with the given k and inv_eps.
AggregatorStateProto MakeState(int64_t num_values, int32_t k, int64_t inv_eps,
                               int64_t min, int64_t max) {
  // Fills only the header fields and leaves compactors and sampler to the caller. Nothing ties
  // num_values to the content added later, so a test can create a deliberate mismatch. The value
  // type 4 is the one a sketch of int64_t reports, and without it the merge is refused before the
  // rest is read.
  AggregatorStateProto state;
  state.set_type(KLL_QUANTILES);
  state.set_num_values(num_values);
  state.set_value_type(4);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->set_k(k);
  kll->set_inv_eps(inv_eps);
  const DefaultOps<int64_t> ops;
  ops.AppendToString(min, kll->mutable_min());
  ops.AppendToString(max, kll->mutable_max());
  return state;
}

// Recounts the stored values from the levels and compares them with the running counters, at 8
// bytes per int64_t. The sampler's item is not part of either counter, so a sketch with a loaded
// sampler passes as well.
void ExpectCountersConsistent(const Sketch& sketch) {
  int64_t stored = 0;
  for (const auto& level : Peer::Levels(sketch)) stored += level.size();
  EXPECT_EQ(Peer::NumItems(sketch), stored);
  EXPECT_EQ(Peer::ItemBytes(sketch), 8 * stored);
}

TEST(ComputeMaxCompactorSizeTest, DerivesPowersOfTwo) {
  const struct {
    int64_t inv_eps;
    int64_t inv_delta;
    int32_t k;
  } kCases[] = {{1000, 100000, 4096}, {100, 100000, 512}, {1, 100000, 4}};
  for (const auto& c : kCases) {
    absl::StatusOr<int32_t> k = ComputeMaxCompactorSize(c.inv_eps, c.inv_delta);
    ASSERT_TRUE(k.ok()) << k.status();
    EXPECT_EQ(*k, c.k);
  }
}

// The limits on the two arguments are checked before the size is computed. For inv_eps 1 and
// inv_delta 2 the product is 1 and its log2 is 0, so k would be 2^0 = 1, below the minimum of 3.
// An inv_eps of 2^29 gives log2 of about 31.03 and so 2^31, which does not fit int32_t; the
// message then shows the wrapped number.
TEST(ComputeMaxCompactorSizeTest, Errors) {
  const struct {
    int64_t inv_eps;
    int64_t inv_delta;
    std::string message;
  } kCases[] = {
      {0, 100000, "Provided inv_eps:0 but inv_eps needs to be >= 1."},
      {1, 1, "Provided inv_delta:1 but inv_delta needs to be >= 2."},
      {1, 2,
       "Provided inv_eps (=1) and inv_delta (=2) resulted in too small "
       "compactor size (expected at least 3 but obtained 1). Please increase "
       "the size of inv_eps and/or inv_delta."},
      // 2^31 wraps negative, 2^32 and beyond give 0.
      {int64_t{1} << 29, 100000,
       "Provided inv_eps (=536870912) and inv_delta (=100000) resulted in too "
       "small compactor size (expected at least 3 but obtained -2147483648). "
       "Please increase the size of inv_eps and/or inv_delta."},
      {int64_t{1} << 40, 100000,
       "Provided inv_eps (=1099511627776) and inv_delta (=100000) resulted in "
       "too small compactor size (expected at least 3 but obtained 0). Please "
       "increase the size of inv_eps and/or inv_delta."},
  };
  for (const auto& c : kCases) {
    absl::StatusOr<int32_t> k = ComputeMaxCompactorSize(c.inv_eps, c.inv_delta);
    EXPECT_EQ(k.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(k.status().message(), c.message);
  }
}

TEST(KLLQuantileCreateTest, OptionsAndErrors) {
  absl::StatusOr<std::unique_ptr<Sketch>> sketch =
      Sketch::Create(KLLQuantileOptions());
  ASSERT_TRUE(sketch.ok());
  EXPECT_EQ((*sketch)->k(), 4096);
  EXPECT_EQ((*sketch)->inv_eps(), 1000);
  EXPECT_EQ((*sketch)->encoding(), PACKED_VALUES);
  EXPECT_EQ((*sketch)->value_type(), 4);
  EXPECT_EQ((*sketch)->num_values(), 0);

  // An explicit k switches off the derivation, so the zeros in inv_eps and inv_delta, which the
  // derivation would refuse, pass here. 3 is the smallest k that creation accepts.
  KLLQuantileOptions explicit_k;
  explicit_k.k = 3;
  explicit_k.inv_eps = 0;
  explicit_k.inv_delta = 0;
  sketch = Sketch::Create(explicit_k);
  ASSERT_TRUE(sketch.ok());
  EXPECT_EQ((*sketch)->k(), 3);

  // inv_eps keeps its low 32 bits, sign-extended.
  KLLQuantileOptions wide;
  // The sum is 0x1FFFFFFFF. Its low 32 bits are all ones, which read as a signed 32-bit number
  // give -1.
  wide.k = 10;
  wide.inv_eps = (int64_t{1} << 32) + 0xFFFFFFFF;
  sketch = Sketch::Create(wide);
  ASSERT_TRUE(sketch.ok());
  EXPECT_EQ((*sketch)->inv_eps(), -1);

  // A negative k has its own message, while 1 and 2 fail the minimum of 3. The last case has k 0,
  // so it reaches the derivation and fails there because of inv_eps.
  const struct {
    int32_t k;
    int64_t inv_eps;
    std::string message;
  } kCases[] = {
      {-1, 1000, "k must be >= 0"},
      {1, 1000, "Provided k:1 but k needs to be >= 3."},
      {2, 1000, "Provided k:2 but k needs to be >= 3."},
      {0, 0, "Provided inv_eps:0 but inv_eps needs to be >= 1."},
  };
  for (const auto& c : kCases) {
    KLLQuantileOptions options;
    options.k = c.k;
    options.inv_eps = c.inv_eps;
    sketch = Sketch::Create(options);
    EXPECT_EQ(sketch.status().code(), absl::StatusCode::kInvalidArgument);
    EXPECT_EQ(sketch.status().message(), c.message);
  }
}

// Level 0 of a fresh sketch holds up to k values, and compaction starts with the add that reaches
// the capacity, not the one after it. So 4095 values stay in one level, and the 4096th empties
// level 0 into a new level 1.
TEST(KLLQuantileTest, FirstCompactionAtK4096) {
  std::mt19937_64 gen(1);
  auto sketch = MakeSketch(0, gen);
  for (int64_t v = 1; v <= 4095; ++v) sketch->Add(v);
  ASSERT_THAT(Peer::Levels(*sketch), SizeIs(1));
  EXPECT_EQ(Peer::NumItems(*sketch), 4095);
  EXPECT_EQ(Peer::TotalCapacity(*sketch), 4096);

  sketch->Add(4096);
  const auto& levels = Peer::Levels(*sketch);
  ASSERT_THAT(levels, SizeIs(2));
  EXPECT_THAT(levels[0], IsEmpty());
  ASSERT_THAT(levels[1], SizeIs(2048));
  // Compaction sorts 1 to 4096 and keeps every other value, so the survivors are all odd or all
  // even. The random offset decides which, and the test therefore takes the parity from the first
  // survivor instead of fixing it.
  const int64_t parity = levels[1][0] % 2;
  for (int64_t v : levels[1]) EXPECT_EQ(v % 2, parity);
  EXPECT_EQ(Peer::NumItems(*sketch), 2048);
  EXPECT_EQ(Peer::ItemBytes(*sketch), 8 * 2048);
  // A second level makes the lower one smaller: two thirds of 4096 is 2730.67, which becomes 2731
  // as a whole number, while the top level has the full 4096.
  EXPECT_EQ(Peer::TotalCapacity(*sketch), 4096 + 2731);
  EXPECT_EQ(sketch->num_values(), 4096);
  // Minimum and maximum are tracked at each add, apart from the levels. Only one of 1 and 4096 can
  // have survived the compaction, as they differ in parity, yet both are still reported.
  EXPECT_EQ(sketch->min(), 1);
  EXPECT_EQ(sketch->max(), 4096);
}

TEST(KLLQuantileTest, CompactIntoKeepsEveryOtherValue) {
  const struct {
    uint64_t word;
    std::vector<int64_t> kept;
    int64_t items_left;
  } kCases[] = {{0, {1, 5}, 2}, {~uint64_t{0}, {3}, 1}};
  for (const auto& c : kCases) {
    ConstantGen gen{c.word};
    auto sketch = MakeSketch(10, gen);
    // The values go in unsorted to show that compaction sorts first: of 1, 3, 5, offset 0 keeps 1
    // and 5 and offset 1 keeps 3. With an odd number of values the offset also changes how many
    // survive, so the counters must follow the kept values and cannot simply be halved.
    Peer::SetLevel(*sketch, 0, {5, 1, 3});
    Peer::SetLevel(*sketch, 1, {});
    Peer::CompactInto(*sketch, 0, 1);
    EXPECT_EQ(Peer::Levels(*sketch)[1], c.kept);
    EXPECT_EQ(Peer::NumItems(*sketch), c.items_left);
    EXPECT_EQ(Peer::ItemBytes(*sketch), 8 * c.items_left);
  }
}

// A value in level i stands for 2^i adds. The weight 10 is 2 + 8, so one copy goes to level 1 and
// one to level 3, and levels 0 and 2 exist but stay empty. num_values grows by the whole weight of
// 10, not by the two stored copies.
TEST(KLLQuantileTest, WeightedAddsPlaceOneValuePerBit) {
  std::mt19937_64 gen(2);
  auto sketch = MakeSketch(100, gen);
  sketch->AddWithWeight(7, 0);
  sketch->AddWithWeight(7, -3);
  EXPECT_EQ(sketch->num_values(), 0);
  sketch->AddWithWeight(7, 10);  // bits 1 and 3
  const auto& levels = Peer::Levels(*sketch);
  ASSERT_THAT(levels, SizeIs(4));
  EXPECT_THAT(levels[0], IsEmpty());
  EXPECT_THAT(levels[1], ElementsAre(7));
  EXPECT_THAT(levels[2], IsEmpty());
  EXPECT_THAT(levels[3], ElementsAre(7));
  EXPECT_EQ(sketch->num_values(), 10);
}

// Pins the exact wire bytes of an empty and of a three-value sketch. A change in which fields are
// written, or in how values are encoded, fails here even if this code's own reader would still
// accept the result.
TEST(KLLQuantileTest, SerializesTheDesignedBytes) {
  std::mt19937_64 gen(3);
  auto sketch = MakeSketch(0, gen);
  EXPECT_EQ(Hex(Serialize(*sketch)), "0871100020048a0706088020" "10e807");
  for (int64_t v : {1, 2, 3}) sketch->Add(v);
  EXPECT_EQ(Hex(Serialize(*sketch)),
            "0871100320048a0713088020" "10e807" "1a0101" "220103"
            "2a050a03010203");
  // The remaining calls of the aggregator interface give empty answers: no statistics, the shared
  // EmptyResult object (compared by address) and an iterator that ends at once. The serialized
  // state is the real output.
  EXPECT_EQ(sketch->GetStats().ByteSizeLong(), 0u);
  EXPECT_EQ(&sketch->Result(), &EmptyResult::Get());
  EXPECT_FALSE(sketch->CreateResultIterator()->Next());
  EXPECT_GT(sketch->MemoryUsage(), 0);
}

// With a single value there is no difference and no run to write, so all three byte encodings give
// the same bytes as min and max do. What tells them apart is which member of the oneof is set.
TEST(KLLQuantileTest, OneValuePerEncoding) {
  const struct {
    int32_t encoding;
    Compactor::CompactorValuesCase member;
  } kCases[] = {
      {PACKED_VALUES, Compactor::kPackedValues},
      {DIFF_ENCODED_PACKED_VALUES, Compactor::kDiffEncodedPackedValues},
      {DELTA_RUN_LENGTH_ENCODED_VALUES,
       Compactor::kDeltaRunLengthEncodedValues},
  };
  // A negative value is written from all of its 64 bits, so even -1 takes ten bytes at seven bits
  // each.
  const std::string kMinusOne = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";
  for (const auto& c : kCases) {
    std::mt19937_64 gen(4);
    auto sketch = MakeSketch(0, gen, c.encoding);
    sketch->Add(-1);
    const AggregatorStateProto state = Serialize(*sketch);
    EXPECT_EQ(Kll(state).min(), kMinusOne);
    EXPECT_EQ(Kll(state).max(), kMinusOne);
    ASSERT_EQ(Kll(state).compactors_size(), 1);
    const Compactor& compactor = Kll(state).compactors(0);
    EXPECT_EQ(compactor.compactor_values_case(), c.member);
    const std::string& bytes =
        c.member == Compactor::kPackedValues ? compactor.packed_values()
        : c.member == Compactor::kDiffEncodedPackedValues
            ? compactor.diff_encoded_packed_values()
            : compactor.delta_run_length_encoded_values();
    EXPECT_EQ(bytes, kMinusOne);
    EXPECT_FALSE(Kll(state).has_sampler());
  }
  // 7 is not the number of an encoding. It must take the same path as OTHER_VALUES, which stores
  // each value as its own string instead of one packed byte string.
  for (int32_t encoding : {int32_t{OTHER_VALUES}, int32_t{7}}) {
    std::mt19937_64 gen(4);
    auto sketch = MakeSketch(0, gen, encoding);
    sketch->Add(-1);
    const AggregatorStateProto state = Serialize(*sketch);
    EXPECT_THAT(Kll(state).compactors(0).other_values().values(),
                ElementsAre(kMinusOne));
  }
}

// The first compactor's member is also how KLLOptionsFromState learns the encoding. If an empty
// level left the member unset, a sketch in one of the two difference encodings would be recreated
// from its state with PACKED_VALUES.
TEST(KLLQuantileTest, EmptyLevelsStillGetTheirMember) {
  for (int32_t encoding : {OTHER_VALUES, PACKED_VALUES,
                           DIFF_ENCODED_PACKED_VALUES,
                           DELTA_RUN_LENGTH_ENCODED_VALUES}) {
    std::mt19937_64 gen(5);
    auto sketch = MakeSketch(4, gen, encoding);
    for (int64_t v = 0; v < 4; ++v) sketch->Add(v);
    // Four adds at k 4 reach the capacity, so the compaction has just moved everything out of
    // level 0 and left it empty.
    ASSERT_THAT(Peer::Levels(*sketch)[0], IsEmpty());
    const AggregatorStateProto state = Serialize(*sketch);
    EXPECT_NE(Kll(state).compactors(0).compactor_values_case(),
              Compactor::COMPACTOR_VALUES_NOT_SET)
        << encoding;
  }
}

// The distance from kMin to kMax is 2^64 - 1, too wide for a signed 64-bit difference, so the
// writer turns to plain differences. A distance of 2^62 - 1 is still run-length encoded. The
// fallback has a member of its own so that the wish for run-length encoding survives: options read
// from such a state ask for DELTA_RUN_LENGTH_ENCODED_VALUES again.
TEST(KLLQuantileTest, RunLengthEncodingFallsBackForWideRanges) {
  const struct {
    std::vector<int64_t> values;
    Compactor::CompactorValuesCase member;
  } kCases[] = {
      {{kMin, kMax}, Compactor::kDiffEncodedPackedValuesWithRlePreference},
      {{0, (int64_t{1} << 62) - 1}, Compactor::kDeltaRunLengthEncodedValues},
  };
  for (const auto& c : kCases) {
    std::mt19937_64 gen(6);
    auto sketch = MakeSketch(0, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
    for (int64_t v : c.values) sketch->Add(v);
    const AggregatorStateProto state = Serialize(*sketch);
    EXPECT_EQ(Kll(state).compactors(0).compactor_values_case(), c.member);
    auto back = MakeSketch(0, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
    ASSERT_TRUE(back->MergeFromProtoWithStatus(state).ok());
    EXPECT_EQ(Peer::Levels(*back)[0], c.values);
  }
}

// Each input is far smaller than k 4096, so everything stays in level 0, no compaction takes place
// and the bytes do not depend on random choices. The inputs cover no values, one value, runs of
// duplicates, negative and unsorted values, and both ends of the int64_t range. Comparing the
// bytes of the second serialization checks header fields and levels in one step.
TEST(KLLQuantileTest, EveryEncodingRoundTripsThroughTheSketch) {
  const std::vector<std::vector<int64_t>> kInputs = {
      {},
      {42},
      {9, 9, 9, 9, 1, 1},
      {-7, -3, -3, -100},
      {kMin, kMax, 0},
      {0, (int64_t{1} << 62) - 1, 5},
  };
  for (int32_t encoding : {OTHER_VALUES, PACKED_VALUES,
                           DIFF_ENCODED_PACKED_VALUES,
                           DELTA_RUN_LENGTH_ENCODED_VALUES}) {
    for (const std::vector<int64_t>& input : kInputs) {
      std::mt19937_64 gen(7);
      auto sketch = MakeSketch(0, gen, encoding);
      for (int64_t v : input) sketch->Add(v);
      const AggregatorStateProto state = Serialize(*sketch);
      auto back = MakeSketch(0, gen, encoding);
      ASSERT_TRUE(back->MergeFromProtoWithStatus(state).ok());
      EXPECT_EQ(Bytes(Serialize(*back)), Bytes(state)) << encoding;
      EXPECT_EQ(back->num_values(), static_cast<int64_t>(input.size()));
    }
  }
}

// A null fill stands for a state without compactors. Such a state, a compactor with no member and
// one with other_values all yield PACKED_VALUES, so OTHER_VALUES is not restored from a state. The
// fallback member for wide ranges maps back to the run-length encoding that the sketch was created
// with.
TEST(KLLOptionsFromStateTest, ReadsKInvEpsAndEncoding) {
  const struct {
    std::function<void(Compactor*)> fill;
    int32_t encoding;
  } kCases[] = {
      {nullptr, PACKED_VALUES},
      {[](Compactor*) {}, PACKED_VALUES},
      {[](Compactor* c) { c->set_packed_values(""); }, PACKED_VALUES},
      {[](Compactor* c) { c->mutable_other_values(); }, PACKED_VALUES},
      {[](Compactor* c) { c->set_diff_encoded_packed_values(""); },
       DIFF_ENCODED_PACKED_VALUES},
      {[](Compactor* c) { c->set_delta_run_length_encoded_values(""); },
       DELTA_RUN_LENGTH_ENCODED_VALUES},
      {[](Compactor* c) {
         c->set_diff_encoded_packed_values_with_rle_preference("");
       },
       DELTA_RUN_LENGTH_ENCODED_VALUES},
  };
  for (const auto& c : kCases) {
    AggregatorStateProto state = MakeState(0, 50, 7, 0, 0);
    if (c.fill) {
      KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
      c.fill(kll->add_compactors());
      // The second compactor uses a different encoding to prove that only the first one counts. In
      // the cases expecting PACKED_VALUES, reading this one instead would show up as
      // DIFF_ENCODED_PACKED_VALUES.
      kll->add_compactors()->set_diff_encoded_packed_values("");
    }
    absl::StatusOr<KLLQuantileOptions> options = KLLOptionsFromState(state);
    ASSERT_TRUE(options.ok());
    EXPECT_EQ(options->k, 50);
    EXPECT_EQ(options->inv_eps, 7);
    EXPECT_EQ(options->inv_delta, 100000);
    EXPECT_FALSE(options->random.has_value());
    EXPECT_EQ(options->encoding, c.encoding);
  }

  // The kind of the state is checked first, then the presence of the extension. The state below
  // with too large a k has no inv_eps either, yet the error names k, so k is checked before
  // inv_eps.
  AggregatorStateProto variance;
  variance.set_type(VARIANCE);
  EXPECT_EQ(KLLOptionsFromState(variance).status().message(),
            "Aggregator is of type VARIANCE; expected KLL_QUANTILES");
  AggregatorStateProto bare;
  bare.set_type(KLL_QUANTILES);
  EXPECT_EQ(KLLOptionsFromState(bare).status().message(),
            "AggregatorStateProto missing kll_quantiles_state extension");
  EXPECT_EQ(KLLOptionsFromState(bare).status().code(),
            absl::StatusCode::kInvalidArgument);
  // A k whose states our reader refuses makes no sketch, even for an
  // empty state.
  AggregatorStateProto huge = bare;
  huge.MutableExtension(kll_quantiles_state)->set_k(kMaxStateK + 1);
  EXPECT_EQ(KLLOptionsFromState(huge).status().message(),
            "Invalid max compactor size (k) found in proto. k found in proto: "
            "65537 but at most 65536 is supported.");
  // The limit itself is allowed. inv_eps has to be set here as well, because an unset one reads as
  // 0 and would be refused.
  huge.MutableExtension(kll_quantiles_state)->set_k(kMaxStateK);
  huge.MutableExtension(kll_quantiles_state)->set_inv_eps(1000);
  EXPECT_TRUE(KLLOptionsFromState(huge).ok());
}

// Options taken from a host state never make a sketch whose own states the
// reader refuses: inv_eps must be at least 1 in its low 32 bits, and k, given
// or derived, within the reader's limit.
TEST(KLLOptionsFromStateTest, RefusesOptionsWhoseStatesWouldNotReadBack) {
  // The second and third inv_eps are positive as 64-bit numbers, but a sketch keeps only the low
  // 32 bits with their sign: 2^31 becomes -2147483648 and 2^32 - 1 becomes -1. The messages print
  // the 64-bit number from the state. In the last two cases k is derived: 100000 * 4.08 is about
  // 2^18.64, which rounds to 2^19 = 524288, above the limit of 65536, although inv_eps alone is
  // valid.
  const struct {
    int32_t k;
    int64_t inv_eps;  // -1: not set
    std::string message;
  } kCases[] = {
      {200, -1,
       "Invalid approximation precision (epsilon) found in proto. inv_eps "
       "found in proto: 0 but inv_eps needs to be >= 1."},
      {200, int64_t{1} << 31,
       "Invalid approximation precision (epsilon) found in proto. inv_eps "
       "found in proto: 2147483648 but inv_eps needs to be >= 1."},
      {200, (int64_t{1} << 32) - 1,
       "Invalid approximation precision (epsilon) found in proto. inv_eps "
       "found in proto: 4294967295 but inv_eps needs to be >= 1."},
      {0, 100000,
       "Invalid max compactor size (k) found in proto. k found in proto: "
       "524288 but at most 65536 is supported."},
      {0, 263000000,
       "Invalid max compactor size (k) found in proto. k found in proto: "
       "1073741824 but at most 65536 is supported."},
  };
  for (const auto& c : kCases) {
    AggregatorStateProto state;
    state.set_type(KLL_QUANTILES);
    KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
    // A k of 0 leaves the field unset, as a state from elsewhere might, and so leads to the
    // derived k.
    if (c.k != 0) kll->set_k(c.k);
    if (c.inv_eps >= 0) kll->set_inv_eps(c.inv_eps);
    const absl::Status status = KLLOptionsFromState(state).status();
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.message;
    EXPECT_EQ(status.message(), c.message);
  }
}

// For random host options and values, every state that a sketch made from
// accepted options writes reads back.
TEST(KLLOptionsFromStateTest, EveryAcceptedOptionWritesReadableStates) {
  std::mt19937_64 gen(15);
  // The list mixes values refused for their low 32 bits (0, 2^31, 2^32 - 1, -3) with 2^32 + 5,
  // whose low bits are a valid 5. With k derived, 20000 gives about 2^16.31 and so 65536, exactly
  // the limit, while 100000 gives 524288 and is accepted only together with an explicit k.
  const int64_t kInvEps[] = {0, 1, 2, 7, 1000, 20000, 100000, int64_t{1} << 31,
                             (int64_t{1} << 32) - 1, (int64_t{1} << 32) + 5,
                             -3};
  // 0 appears three times so that the derived k comes up often. A k of 1 passes
  // KLLOptionsFromState, which checks only the upper limit, and is refused by Create.
  const int32_t kK[] = {0, 0, 0, 1, 3, 8, 200, 4096, kMaxStateK,
                        kMaxStateK + 1};
  int accepted = 0;
  for (int round = 0; round < 120; ++round) {
    AggregatorStateProto host;
    host.set_type(KLL_QUANTILES);
    KllQuantilesStateProto* kll = host.MutableExtension(kll_quantiles_state);
    kll->set_inv_eps(kInvEps[gen() % (sizeof(kInvEps) / sizeof(kInvEps[0]))]);
    const int32_t k = kK[gen() % (sizeof(kK) / sizeof(kK[0]))];
    if (k != 0) kll->set_k(k);
    absl::StatusOr<KLLQuantileOptions> options = KLLOptionsFromState(host);
    if (!options.ok()) continue;
    options->random = gen;
    options->encoding = static_cast<int32_t>(gen() % 4);
    absl::StatusOr<std::unique_ptr<Sketch>> sketch = Sketch::Create(*options);
    if (!sketch.ok()) continue;  // refused by creation: no key
    ++accepted;
    const int n = static_cast<int>(gen() % 3000);
    for (int i = 0; i < n; ++i) {
      (*sketch)->Add(static_cast<int64_t>(gen() % 50000) - 25000);
    }
    const AggregatorStateProto written = Serialize(**sketch);
    // The reader has the default k of 4096, mostly different from the writer's, so the merge must
    // accept a state because it is valid and not because the two sketches match. When n is 0 the
    // merge must succeed too and leave the reader empty.
    auto reader = MakeSketch(0, gen);
    const absl::Status read = reader->MergeFromProtoWithStatus(written);
    EXPECT_TRUE(read.ok()) << read << " k " << k << " inv_eps "
                           << kll->inv_eps() << " n " << n;
    EXPECT_EQ(reader->num_values(), n);
  }
  // Rounds with refused options are skipped, so without this count the test could pass having
  // checked nothing.
  EXPECT_GT(accepted, 20);
}

TEST(KLLQuantileMergeTest, NothingToMergeChangesNothing) {
  std::mt19937_64 gen(8);
  auto sketch = MakeSketch(0, gen);
  for (int64_t v : {4, 8, 15}) sketch->Add(v);
  const std::string before = Bytes(Serialize(*sketch));

  // An empty sketch with a smaller k must not pull down the k of the target, which would show in
  // the compared bytes.
  auto empty = MakeSketch(200, gen);
  EXPECT_TRUE(sketch->MergeFromAggregator(*empty));
  // A k and inv_eps of 0 and a compactor without a member pass because a state with num_values 0
  // ends the merge early. The value type and the kind of the state are still checked before that
  // point, as the next test shows for a VARIANCE state.
  AggregatorStateProto no_values = MakeState(0, 0, 0, 0, 0);
  no_values.MutableExtension(kll_quantiles_state)->add_compactors();
  EXPECT_TRUE(sketch->MergeFromProtoWithStatus(no_values).ok());
  EXPECT_EQ(Bytes(Serialize(*sketch)), before);
}

// Both merge paths check the value type, each with its own wording. An unset type in a state reads
// as 0 and is printed as UNKNOWN.
TEST(KLLQuantileMergeTest, ValueTypeMustMatch) {
  std::mt19937_64 gen(9);
  auto sketch = MakeSketch(0, gen);
  sketch->Add(1);
  AggregatorStateProto state = Serialize(*sketch);
  state.clear_value_type();
  const std::string before = Bytes(Serialize(*sketch));
  const absl::Status status = sketch->MergeFromProtoWithStatus(state);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "ValueOps in this and the serialized aggregator must be "
            "compatible. Instead, this aggregator has value type "
            "DefaultOpsType::INT64, while the serialized aggregator has value "
            "type UNKNOWN");
  EXPECT_EQ(Bytes(Serialize(*sketch)), before);

  auto other = MakeSketch(0, gen);
  other->Add(2);
  // The sketch's public interface has no setter for the type, so the mismatch has to be forced
  // through Peer.
  Peer::SetValueType(*other, 0);
  EXPECT_FALSE(sketch->MergeFromAggregator(*other));
  EXPECT_EQ(sketch->MergeFromAggregatorWithStatus(*other).message(),
            "ValueOps in this and the other aggregator must be compatible. "
            "Instead, this aggregator has value type DefaultOpsType::INT64, "
            "while the other aggregator has value type UNKNOWN");
  EXPECT_EQ(Bytes(Serialize(*sketch)), before);

  // Even with no values, a state of another kind is refused.
  AggregatorStateProto variance;
  variance.set_type(VARIANCE);
  variance.set_value_type(4);
  EXPECT_EQ(sketch->MergeFromProtoWithStatus(variance).message(),
            "No kll quantiles state in proto.");
}

TEST(KLLQuantileMergeTest, BooleanFormsLogTheError) {
  base::CaptureLogSink sink;
  std::mt19937_64 gen(10);
  auto sketch = MakeSketch(0, gen);
  // This state has no type, no value type and no extension. The logged text names the value types,
  // so that check runs before the one for a missing KLL state.
  AggregatorStateProto state;
  EXPECT_FALSE(sketch->MergeFromProto(state));
  EXPECT_FALSE(sketch->SerializeToProto(nullptr));
  const std::vector<base::CaptureLogSink::Entry> entries = sink.entries();
  ASSERT_THAT(entries, SizeIs(2));
  EXPECT_EQ(entries[0].severity, base::kError);
  EXPECT_THAT(entries[0].text,
              StartsWith("Error merging from proto: INVALID_ARGUMENT: "
                         "ValueOps in this and the serialized aggregator"));
  EXPECT_THAT(entries[1].text,
              StartsWith("Error serializing to proto: INVALID_ARGUMENT: "
                         "aggregator_state is nullptr"));
}

// The sketch keeps its k of 4096 when the other has a single level: those values have weight 1 and
// have not been through a compaction. Once the other has several levels its coarser k of 200 is
// taken over, and inv_eps falls from 1000 to 100 with it. The test runs once with the object and
// once with its serialized state, which must behave alike.
TEST(KLLQuantileMergeTest, KDropsOnlyForMultiLevelOthers) {
  for (bool through_state : {false, true}) {
    std::mt19937_64 gen(11);
    auto big = MakeSketch(0, gen);
    auto one_level = MakeSketch(200, gen, PACKED_VALUES, 100);
    for (int64_t v = 0; v < 10; ++v) one_level->Add(v);
    auto two_levels = MakeSketch(200, gen, PACKED_VALUES, 100);
    // At k 200 the 200th add triggers a compaction, so 300 adds are sure to leave at least two
    // levels.
    for (int64_t v = 0; v < 300; ++v) two_levels->Add(v);
    ASSERT_GE(Peer::Levels(*two_levels).size(), 2u);

    // ASSERT returns from the enclosing function, here the lambda, which therefore has to return
    // void. After a failed merge the test body itself continues with the checks on big.
    auto merge = [&](Sketch& other) {
      if (through_state) {
        ASSERT_TRUE(big->MergeFromProtoWithStatus(Serialize(other)).ok());
      } else {
        ASSERT_TRUE(big->MergeFromAggregatorWithStatus(other).ok());
      }
    };
    merge(*one_level);
    EXPECT_EQ(big->k(), 4096);
    EXPECT_EQ(big->inv_eps(), 1000);
    merge(*two_levels);
    EXPECT_EQ(big->k(), 200);
    EXPECT_EQ(big->inv_eps(), 100);
    EXPECT_EQ(big->num_values(), 310);
    ExpectCountersConsistent(*big);
  }
}

TEST(KLLQuantileMergeTest, MinAndMax) {
  std::mt19937_64 gen(12);
  auto other = MakeSketch(0, gen);
  for (int64_t v : {5, -3, 9}) other->Add(v);

  auto empty = MakeSketch(0, gen);
  // After Reset both min and max still hold 100 while num_values is 0. The merge must treat them
  // as unset: comparing against the old 100 would leave max at 100 instead of 9.
  empty->Add(100);
  empty->Reset();  // min and max stay, but count as unset
  ASSERT_TRUE(empty->MergeFromAggregator(*other));
  EXPECT_EQ(empty->min(), -3);
  EXPECT_EQ(empty->max(), 9);

  auto from_state = MakeSketch(0, gen);
  ASSERT_TRUE(from_state->MergeFromProto(Serialize(*other)));
  EXPECT_EQ(from_state->min(), -3);
  EXPECT_EQ(from_state->max(), 9);

  auto wider = MakeSketch(0, gen);
  wider->Add(100);
  ASSERT_TRUE(wider->MergeFromAggregator(*other));
  EXPECT_EQ(wider->min(), -3);
  EXPECT_EQ(wider->max(), 100);

  // Merging a sketch into itself doubles it.
  ASSERT_TRUE(wider->MergeFromAggregator(*wider));
  // One own value and three merged ones make 4, and merging the sketch into itself makes 8. The
  // merge reads the levels it is appending to, so the counters are checked again.
  EXPECT_EQ(wider->num_values(), 8);
  ExpectCountersConsistent(*wider);
}

TEST(KLLQuantileMergeTest, SamplerStates) {
  std::mt19937_64 gen(13);
  // An empty sampler of capacity 8 is taken on even without weight.
  AggregatorStateProto state = MakeState(1, 200, 100, 3, 3);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->add_compactors()->set_packed_values("\x03");
  kll->mutable_sampler()->set_log_capacity(3);
  auto sketch = MakeSketch(200, gen);
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  ASSERT_NE(Peer::Sampler(*sketch), nullptr);
  EXPECT_EQ(Peer::Sampler(*sketch)->log_capacity(), 3);
  // A sampler without weight is written with its log_capacity alone. The item and weight are left
  // out, since there is no sampled value to report.
  const AggregatorStateProto out = Serialize(*sketch);
  EXPECT_EQ(Kll(out).sampler().log_capacity(), 3);
  EXPECT_FALSE(Kll(out).sampler().has_sampled_item());
  EXPECT_FALSE(Kll(out).sampler().has_sampled_weight());

  // With weight the item is written and read back.
  sketch->Add(11);
  const AggregatorStateProto with_item = Serialize(*sketch);
  EXPECT_EQ(Kll(with_item).sampler().sampled_weight(), 1);
  EXPECT_EQ(Kll(with_item).sampler().sampled_item(), "\x0b");
  auto back = MakeSketch(200, gen);
  ASSERT_TRUE(back->MergeFromProtoWithStatus(with_item).ok());
  EXPECT_EQ(Peer::Sampler(*back)->sampled_weight(), 1);
  EXPECT_EQ(Peer::Sampler(*back)->sampled_item(), 11);
}

// Hostile or extreme states and sketches: each is refused unchanged or
// handled promptly.
TEST(KLLQuantileFaultTest, LargeKCapacitiesDoNotOverflow) {
  std::mt19937_64 gen(14);
  // The weight 8 puts one value in level 3 and so creates four levels. With each lower level two
  // thirds the size of the next, the total capacity is about 2.41 * 2^30, or 2.59 billion, above
  // the int32_t maximum of 2147483647. The sum therefore has to be kept in 64 bits.
  auto sketch = MakeSketch(1 << 30, gen, PACKED_VALUES, 1);
  sketch->AddWithWeight(1, 8);
  EXPECT_THAT(Peer::Levels(*sketch), SizeIs(4));
  EXPECT_GT(Peer::TotalCapacity(*sketch), std::numeric_limits<int32_t>::max());

  // The largest k a state may carry.
  AggregatorStateProto state = MakeState(3, kMaxStateK, 1, 2, 2);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  // The state has no compactors: its 3 adds are all held as sampler weight, below the capacity of
  // 2^5 = 32. Together with the weight of 8 added earlier this makes the 11 expected below. The
  // merge leaves the sketch's k at 2^30, which is why its own state is refused further down.
  kll->mutable_sampler()->set_log_capacity(5);
  kll->mutable_sampler()->set_sampled_item("\x02");
  kll->mutable_sampler()->set_sampled_weight(3);
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  EXPECT_EQ(Peer::Sampler(*sketch)->log_capacity(), 5);
  EXPECT_EQ(sketch->num_values(), 11);
  ExpectCountersConsistent(*sketch);

  // A state of a k above it is refused, even the sketch's own; with the k
  // lowered the same levels read back.
  AggregatorStateProto out = Serialize(*sketch);
  auto back = MakeSketch(1 << 30, gen, PACKED_VALUES, 1);
  const absl::Status status = back->MergeFromProtoWithStatus(out);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(status.message(),
            "Invalid max compactor size (k) found in proto. k found in proto: "
            "1073741824 but at most 65536 is supported.");
  EXPECT_EQ(back->num_values(), 0);
  out.MutableExtension(kll_quantiles_state)->set_k(kMaxStateK);
  ASSERT_TRUE(back->MergeFromProtoWithStatus(out).ok());
  EXPECT_EQ(back->num_values(), 11);
  ExpectCountersConsistent(*back);
}

TEST(KLLQuantileFaultTest, SamplerStopsAtLogCapacity62) {
  std::mt19937_64 gen(15);
  AggregatorStateProto state = MakeState(1, 3, 1, 7, 7);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  kll->add_compactors()->set_packed_values("\x07");
  // Together with the compactor above this makes 64, the most a state may carry. All of these are
  // empty; at k 3 the many low levels have almost no capacity, and the sampler takes their place.
  for (int i = 1; i < 64; ++i) kll->add_compactors()->set_packed_values("");
  auto sketch = MakeSketch(3, gen, PACKED_VALUES, 1);
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  ASSERT_NE(Peer::Sampler(*sketch), nullptr);
  // 2^62 is the largest power of two that int64_t can hold, so a sampler of log capacity 63 could
  // not express its capacity.
  EXPECT_EQ(Peer::Sampler(*sketch)->log_capacity(), 62);
  ExpectCountersConsistent(*sketch);
  const AggregatorStateProto out = Serialize(*sketch);
  EXPECT_LE(Kll(out).compactors_size(), 64);
  auto back = MakeSketch(3, gen, PACKED_VALUES, 1);
  EXPECT_TRUE(back->MergeFromProtoWithStatus(out).ok());

  // One compactor more is refused before anything changes.
  kll->add_compactors()->set_packed_values("");
  const std::string before = Bytes(Serialize(*back));
  const absl::Status status = back->MergeFromProtoWithStatus(state);
  EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument);
  EXPECT_THAT(std::string(status.message()), HasSubstr("Too many compactors"));
  EXPECT_EQ(Bytes(Serialize(*back)), before);
}

// A state of the most compactors whose top level is full: the merged sketch
// keeps to that many levels, so its own state reads back.
TEST(KLLQuantileFaultTest, FullTopLevelAddsNoLevelPastTheLimit) {
  std::mt19937_64 gen(20);
  // num_values is set to 2^40 so that 5000 stored values do not exceed it, as the reader refuses a
  // state holding more values than it claims. The value is not the true weight of a full level 63,
  // and the merge does not require that it is.
  AggregatorStateProto state = MakeState(int64_t{1} << 40, 3, 1, 1, 1);
  KllQuantilesStateProto* kll = state.MutableExtension(kll_quantiles_state);
  for (int i = 1; i < 64; ++i) kll->add_compactors()->set_packed_values("");
  kll->add_compactors()->set_packed_values(std::string(5000, '\x01'));
  auto sketch = MakeSketch(0, gen);
  // Each merge puts another 5000 values into the top level. Compacting it the usual way would open
  // a 65th level, which the reader would refuse. The sketch must still get below its total
  // capacity every time, so the check is repeated on a sketch that has already been through it.
  for (int merge = 0; merge < 3; ++merge) {
    ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
    EXPECT_THAT(Peer::Levels(*sketch), SizeIs(64));
    EXPECT_LT(Peer::NumItems(*sketch), Peer::TotalCapacity(*sketch));
    ExpectCountersConsistent(*sketch);
  }
  const AggregatorStateProto out = Serialize(*sketch);
  auto back = MakeSketch(0, gen);
  ASSERT_TRUE(back->MergeFromProtoWithStatus(out).ok());
  EXPECT_EQ(Peer::Levels(*back), Peer::Levels(*sketch));
}

TEST(KLLQuantileFaultTest, FullSamplerHandsOnItsWholeWeight) {
  std::mt19937_64 gen(16);
  const int64_t capacity = int64_t{1} << 40;
  AggregatorStateProto state = MakeState(capacity - 1, 200, 100, 7, 7);
  KllQuantilesStateProto::Sampler* sampler =
      state.MutableExtension(kll_quantiles_state)->mutable_sampler();
  sampler->set_log_capacity(40);
  sampler->set_sampled_item("\x07");
  sampler->set_sampled_weight(capacity - 1);
  auto sketch = MakeSketch(200, gen);
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(state).ok());
  EXPECT_EQ(Peer::Sampler(*sketch)->sampled_weight(), capacity - 1);
  // The sampler holds weight 2^40 - 1, so one more add fills it exactly. It then hands a single
  // item to level 40, whose values stand for 2^40 adds, and starts again at weight 0. Whether that
  // item is 7 or 9 is a random choice, so the test checks only its level and number.
  sketch->Add(9);
  EXPECT_EQ(Peer::Sampler(*sketch)->sampled_weight(), 0);
  const auto& levels = Peer::Levels(*sketch);
  ASSERT_GT(levels.size(), 40u);
  EXPECT_THAT(levels[40], SizeIs(1));
  EXPECT_EQ(Peer::NumItems(*sketch), 1);
  EXPECT_EQ(sketch->num_values(), capacity);
}

TEST(KLLQuantileFaultTest, BadCountsAreRefusedUnchanged) {
  std::mt19937_64 gen(17);
  auto sketch = MakeSketch(200, gen);
  // A count of kMax - 1 leaves room for just one more value. That makes the small state of 2
  // values below overflow, and every later case also has a non-trivial sketch whose bytes must
  // stay as they were.
  AggregatorStateProto big = MakeState(kMax - 1, 200, 100, 1, 1);
  big.MutableExtension(kll_quantiles_state)
      ->add_compactors()
      ->set_packed_values("\x01");
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(big).ok());
  const std::string before = Bytes(Serialize(*sketch));

  AggregatorStateProto negative = MakeState(-1, 200, 100, 1, 1);
  AggregatorStateProto overflowing = MakeState(2, 200, 100, 1, 1);
  // A run of 4097 values for a state of 3.
  AggregatorStateProto too_many = MakeState(3, 4096, 100, 4, 4);
  // The s suffix builds a std::string from the whole literal. Without it the bytes would be taken
  // as a C string and end at the embedded zero, and the run would be lost.
  too_many.MutableExtension(kll_quantiles_state)
      ->add_compactors()
      ->set_delta_run_length_encoded_values("\x04\x00\x80\x40"s);
  // A few bytes asking for 2^31 - 1 values: one run whose length change is
  // 2^31 - 2, within 4k, with num_values to match.
  const int64_t huge = int64_t{1} << 40;
  // With num_values 2^40 the claimed count is no obstacle, so the refusal comes from k. Merging it
  // would overflow the sketch's count as well, but the expected message is about k, which shows
  // that the state is parsed and checked before the counts are added.
  AggregatorStateProto huge_k =
      MakeState(huge, std::numeric_limits<int32_t>::max(), 100, 4, 4);
  huge_k.MutableExtension(kll_quantiles_state)
      ->add_compactors()
      ->set_delta_run_length_encoded_values("\x04\x00\xfc\xff\xff\xff\x0f"s);
  // The same with the largest k: a run of 4k values, more than one level
  // can hold.
  AggregatorStateProto long_run = MakeState(huge, kMaxStateK, 100, 4, 4);
  // The first value takes one of the 65536 places of a single compactor, leaving 65535, and the
  // run of 4 * 65536 = 262144 does not fit. The length has to be checked before the run is
  // expanded, or a few bytes could demand a large allocation.
  long_run.MutableExtension(kll_quantiles_state)
      ->add_compactors()
      ->set_delta_run_length_encoded_values("\x04\x00\xfe\xff\x1f"s);
  // The bound is kMaxStateK values for one compactor and not the state's own k of 200. It cannot
  // be tightened to k, because sketches whose k was lowered by a merge hold more than that, as the
  // next test shows.
  AggregatorStateProto over_capacity = MakeState(huge, 200, 100, 1, 1);
  over_capacity.MutableExtension(kll_quantiles_state)
      ->add_compactors()
      ->set_packed_values(std::string(kMaxStateK + 1, '\x01'));
  const struct {
    const char* name;
    const AggregatorStateProto& state;
    const char* message;
  } kCases[] = {
      {"negative", negative, "Invalid number of values found in proto."},
      {"overflowing", overflowing, "Merging would overflow num_values"},
      {"too many", too_many, "too many values: run of length=4097"},
      {"huge k", huge_k,
       "Invalid max compactor size (k) found in proto. k found in proto: "
       "2147483647 but at most 65536 is supported."},
      {"run past the capacity", long_run,
       "too many values: run of length=262144 at position=1 exceeds the "
       "65535 values left by the capacity of 1 compactor"},
      {"values past the capacity", over_capacity,
       "Compactors hold more values than 1 compactor can retain: 65537 but "
       "at most 65536 are supported."},
  };
  // Each refusal must leave the sketch's bytes equal to those taken before the first case, so the
  // cases do not depend on their order.
  for (const auto& c : kCases) {
    const absl::Status status = sketch->MergeFromProtoWithStatus(c.state);
    EXPECT_EQ(status.code(), absl::StatusCode::kInvalidArgument) << c.name;
    EXPECT_THAT(std::string(status.message()), StartsWith(c.message)) << c.name;
    EXPECT_EQ(Bytes(Serialize(*sketch)), before) << c.name;
  }
}

// The sketch first collects 3000 equal values under k 4096, where one level has room for them. The
// merge then lowers k to 200 while many of those values are still stored. The reader must not take
// such a state for a corrupt one.
TEST(KLLQuantileFaultTest, LongRunsAfterLoweringKStayReadable) {
  std::mt19937_64 gen(18);
  auto sketch = MakeSketch(0, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
  for (int i = 0; i < 3000; ++i) sketch->Add(5);
  auto small = MakeSketch(200, gen, PACKED_VALUES, 100);
  for (int64_t v = 0; v < 300; ++v) small->Add(v);
  ASSERT_TRUE(sketch->MergeFromAggregator(*small));
  ASSERT_EQ(sketch->k(), 200);

  // Far more values than a fresh sketch of k 200 would keep.
  EXPECT_GT(Peer::NumItems(*sketch),
            3 * 200 + static_cast<int64_t>(Peer::Levels(*sketch).size()));

  // All values here lie between 0 and 299, so the fallback is not due to a wide range as in the
  // earlier test. The state also has to read back to the same bytes, including the preference for
  // run-length encoding.
  const AggregatorStateProto state = Serialize(*sketch);
  EXPECT_EQ(Kll(state).compactors(0).compactor_values_case(),
            Compactor::kDiffEncodedPackedValuesWithRlePreference);
  auto back = MakeSketch(0, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
  ASSERT_TRUE(back->MergeFromProtoWithStatus(state).ok());
  EXPECT_EQ(Bytes(Serialize(*back)), Bytes(state));
}

// A sampler grown by a merge adds k to the total capacity per level without
// lowering k, so the sketch may keep more values than a fresh one of its k
// and level count; its state still reads back unchanged.
TEST(KLLQuantileFaultTest, GrownSamplerStatesStayReadable) {
  std::mt19937_64 gen(19);
  auto sketch = MakeSketch(200, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
  AggregatorStateProto sampler_state = MakeState(1, 200, 100, 3, 3);
  KllQuantilesStateProto* kll =
      sampler_state.MutableExtension(kll_quantiles_state);
  kll->add_compactors()->set_packed_values("\x03");
  // A log capacity of 10 makes the sampler stand in for the levels of weight below 2^10 = 1024.
  kll->mutable_sampler()->set_log_capacity(10);
  ASSERT_TRUE(sketch->MergeFromProtoWithStatus(sampler_state).ok());
  auto part = MakeSketch(200, gen);
  // 199 values are one short of the compaction at k 200, so part keeps a single level and merging
  // it ten times cannot lower the sketch's k. The remainder by 7 yields many duplicates, which
  // suits the run-length encoding under test.
  for (int64_t v = 0; v < 199; ++v) part->Add(v % 7);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(sketch->MergeFromAggregator(*part));
  ASSERT_EQ(sketch->k(), 200);
  EXPECT_GT(Peer::NumItems(*sketch),
            3 * 200 + static_cast<int64_t>(Peer::Levels(*sketch).size()));

  const AggregatorStateProto state = Serialize(*sketch);
  auto back = MakeSketch(200, gen, DELTA_RUN_LENGTH_ENCODED_VALUES);
  ASSERT_TRUE(back->MergeFromProtoWithStatus(state).ok());
  EXPECT_EQ(Bytes(Serialize(*back)), Bytes(state));
}

// Random adds, weighted adds and merges keep the counters right, keep an
// adds-only sketch small and serialize identically in every encoding.
TEST(KLLQuantilePropertyTest, RandomOperations) {
  for (uint64_t seed : {21u, 22u, 23u}) {
    std::vector<std::unique_ptr<Sketch>> sketches;
    // All four generators start from the same seed, so the four sketches make identical random
    // choices as long as they get identical operations. Any difference between their levels would
    // then come from the encoding, which may affect serialization alone. The vector must not be
    // resized, since the sketches refer to its elements.
    std::vector<std::mt19937_64> gens(4, std::mt19937_64(seed));
    for (int32_t encoding = 0; encoding < 4; ++encoding) {
      sketches.push_back(MakeSketch(50, gens[encoding], encoding, 10));
    }
    std::mt19937_64 ops(seed);
    std::mt19937_64 other_gen(seed + 100);
    // 3000 adds at k 30 fill several levels, so the first merge with it lowers the sketches from k
    // 50 to 30. That is the k expected in the parsed states below.
    auto other = MakeSketch(30, other_gen, PACKED_VALUES, 10);
    for (int i = 0; i < 3000; ++i) other->Add(static_cast<int64_t>(ops() % 50));
    const AggregatorStateProto other_state = Serialize(*other);

    for (int step = 0; step < 20000; ++step) {
      // One draw decides the whole step, and all four sketches repeat it. The value comes from the
      // bits above the lowest eight and lies in -500 to 499. The remainder by 100 gives plain adds
      // for 90 of 100 cases, weighted adds for 9 and a merge for 1, with the parity of the step
      // choosing between the object and its state.
      const uint64_t r = ops();
      const int64_t value = static_cast<int64_t>(r >> 8) % 1000 - 500;
      const int kind = static_cast<int>(r % 100);
      for (auto& sketch : sketches) {
        if (kind < 90) {
          sketch->Add(value);
        } else if (kind < 99) {
          // As 100 divides 5000, the weight ends in the same two digits as kind, 90 to 98. Weights
          // thus run from 90 to 4998 and are never 0.
          sketch->AddWithWeight(value, static_cast<int32_t>(r % 5000));
        } else if (step % 2 == 0) {
          ASSERT_TRUE(sketch->MergeFromAggregator(*other));
        } else {
          ASSERT_TRUE(sketch->MergeFromProtoWithStatus(other_state).ok());
        }
      }
    }
    const DefaultOps<int64_t> int_ops;
    for (auto& sketch : sketches) {
      ExpectCountersConsistent(*sketch);
      // Serializing comes before the level comparisons because it sorts the levels in place. The
      // sketch at index 0 is handled first, so its levels are already sorted when the others are
      // compared with it.
      const AggregatorStateProto state = Serialize(*sketch);
      ParsedKllQuantilesState parsed;
      ASSERT_TRUE(ParseKllQuantilesState(state, int_ops, &parsed).ok());
      EXPECT_EQ(parsed.levels, Peer::Levels(*sketch));
      EXPECT_EQ(parsed.levels, Peer::Levels(*sketches[0]));
      EXPECT_EQ(parsed.k, 30);
      ASSERT_NE(Peer::Sampler(*sketch), nullptr);
      EXPECT_EQ(parsed.sampled_weight, Peer::Sampler(*sketch)->sampled_weight());
      EXPECT_EQ(parsed.log_capacity, Peer::Sampler(*sketch)->log_capacity());
      EXPECT_EQ(sketch->num_values(), sketches[0]->num_values());
    }
  }

  // Adds only: fewer than 3k values plus one per level.
  std::mt19937_64 gen(24);
  auto sketch = MakeSketch(200, gen);
  std::mt19937_64 values(25);
  // Levels shrinking by two thirds sum to less than k * (1 + 2/3 + 4/9 + ...) = 3k, and rounding
  // each capacity up adds at most one per level. At k 200 that is 600 plus the number of levels.
  // The bound is tested during the adds, every 997 of them, and not just at the end.
  for (int i = 0; i < 200000; ++i) {
    sketch->Add(static_cast<int64_t>(values()));
    if (i % 997 == 0) {
      EXPECT_LT(Peer::NumItems(*sketch),
                3 * 200 + static_cast<int64_t>(Peer::Levels(*sketch).size()));
    }
  }
  ExpectCountersConsistent(*sketch);
}

// The worst normalized rank error over the percentiles stays within 2/k.
TEST(KLLQuantileAccuracyTest, UniformInput) {
#if defined(__SANITIZE_THREAD__)
  constexpr int64_t kN = 200000;  // the thread sanitizer slows adds down most
#else
  constexpr int64_t kN = 1000000;
#endif
  // Holding every number from 0 to kN - 1 once makes the true rank of x known without sorting:
  // exactly x values are smaller, a fraction of x / kN.
  std::vector<int64_t> input(kN);
  std::iota(input.begin(), input.end(), 0);
  for (int32_t k : {200, 4096}) {
    for (uint64_t seed : {31u, 32u}) {
      std::mt19937_64 shuffle(seed);
      // The input is not reset between rounds, so each shuffle starts from the order the previous
      // one left. The order in a given round therefore depends on the rounds before it, and adding
      // or moving a round changes the later ones.
      std::shuffle(input.begin(), input.end(), shuffle);
      std::mt19937_64 gen(seed + 1000);
      auto sketch = MakeSketch(k, gen);
      for (int64_t v : input) sketch->Add(v);
      double worst = 0;
      for (int p = 1; p < 100; ++p) {
        const int64_t x = kN * p / 100;
        const double error = std::abs(Peer::Rank(*sketch, x) -
                                      static_cast<double>(x) / kN);
        worst = std::max(worst, error);
      }
      // Scaling by k lets one bound serve both sizes: the worst error may be 0.01 at k 200 and
      // about 0.0005 at k 4096.
      EXPECT_LE(worst * k, 2.0) << "k " << k << " seed " << seed;
      ExpectCountersConsistent(*sketch);
    }
  }
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
