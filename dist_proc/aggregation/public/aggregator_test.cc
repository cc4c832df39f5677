/*
 * Checks value type names, the value type field helper, the base-class behaviour of the aggregator
 * interfaces and the int64 value operations. A stub whose boolean operations fail drives the
 * interface tests, so the status codes and messages they see come from the base class. The value
 * operation tests use edge values, and several arithmetic steps work on the result of the step
 * before, so their order matters.
 */
#include "dist_proc/aggregation/public/aggregator.h"

#include <cstdint>
#include <limits>
#include <string>

#include "dist_proc/aggregation/public/default_ops.h"
#include "dist_proc/aggregation/public/value_type.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace dist_proc {
namespace aggregation {
namespace {

TEST(ValueTypeNameTest, NamesEveryKindOfId) {
  const struct {
    int32_t id;
    const char* name;
  } kCases[] = {
      {0, "UNKNOWN"},
      {4, "DefaultOpsType::INT64"},
      {12, "DefaultOpsType::UTF16_STRING"},
      {13, "<unnamed custom value type 13>"},
      {-1, "<unnamed custom value type -1>"},
      {188553293, "CustomValueType::FINGERPRINT_64"},
  };
  // Ids 13 and -1 have no name and must get the fallback text with the number in it.
  for (const auto& c : kCases) {
    EXPECT_EQ(ValueTypeName(c.id), c.name) << c.id;
  }
}

TEST(SetValueTypeTest, ZeroClearsTheField) {
  AggregatorStateProto state;
  SetValueType(4, &state);
  EXPECT_TRUE(state.has_value_type());
  EXPECT_EQ(state.value_type(), 4);
  // Starts from a set field, so this shows that zero removes the field and does not just leave it
  // absent.
  SetValueType(0, &state);
  EXPECT_FALSE(state.has_value_type());
  std::string bytes;
  // The partial form skips the check for required fields, so a state with nothing set can still be
  // written.
  ASSERT_TRUE(state.SerializePartialToString(&bytes));
  EXPECT_EQ(bytes, "");
}

// An aggregator whose boolean operations all fail.
class FailingAggregator
    : public Aggregator<int64_t, EmptyResult, FailingAggregator> {
 public:
  // The WithStatus forms are not overridden, because the base-class versions are what the tests
  // below exercise.
  void Reset() override {}
  bool MergeFromProto(const AggregatorStateProto&) override { return false; }
  bool SerializeToProto(AggregatorStateProto*) override { return false; }
  int64_t MemoryUsage() override { return 0; }
  bool Add(const int64_t&) override { return false; }
  bool MergeFromAggregator(const FailingAggregator&) override { return false; }
  AggregatorStatsProto GetStats() override { return {}; }
  std::unique_ptr<WeightedAggregatorResultIterator<int64_t, int32_t>>
  CreateResultIterator() override {
    return std::make_unique<EmptyResultIterator<int64_t, int32_t>>();
  }
  const EmptyResult& Result() override { return EmptyResult::Get(); }
};

TEST(AggregatorTest, DefaultStatusFormsTurnFalseIntoInternal) {
  FailingAggregator a;
  AggregatorStateProto state;
  const absl::Status merge = a.MergeFromProtoWithStatus(state);
  EXPECT_EQ(merge.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(merge.message(), "MergeFromProto returned false; see ERROR log");
  const absl::Status serialize = a.SerializeToProtoWithStatus(&state);
  EXPECT_EQ(serialize.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(serialize.message(),
            "SerializeToProto returned false; see ERROR log");
  const absl::Status merge_agg = a.MergeFromAggregatorWithStatus(a);
  EXPECT_EQ(merge_agg.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(merge_agg.message(),
            "MergeFromAggregator returned false; see ERROR log");
}

TEST(AggregatorTest, EmptyResultIteratorYieldsNothing) {
  FailingAggregator a;
  auto it = a.CreateResultIterator();
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Done());
  EXPECT_EQ(it->GetValue(), 0);
  EXPECT_EQ(it->GetWeight(), 0);
  // Compares addresses, so a copy of the default message would fail even with equal contents.
  EXPECT_EQ(&it->GetStats(), &AggregatorValueStatsProto::default_instance());
  EXPECT_EQ(&a.Result(), &EmptyResult::Get());
}

TEST(DefaultOpsTest, ValueBytesRoundTrip) {
  const DefaultOps<int64_t> ops;
  // A varint holds seven bits per byte, lowest group first, so 128 becomes 0x80 0x01. Negative
  // values use their unsigned 64-bit pattern: -1 takes nine bytes for 63 bits and a tenth for the
  // last one. Zero needs an explicit length, as its only byte would otherwise end the string.
  const struct {
    int64_t value;
    std::string bytes;
  } kCases[] = {
      {0, std::string("\x00", 1)},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {-1, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"},
      {std::numeric_limits<int64_t>::min(),
       "\x80\x80\x80\x80\x80\x80\x80\x80\x80\x01"},
      {std::numeric_limits<int64_t>::max(),
       "\xff\xff\xff\xff\xff\xff\xff\xff\x7f"},
  };
  for (const auto& c : kCases) {
    std::string out;
    ops.AppendToString(c.value, &out);
    EXPECT_EQ(out, c.bytes) << c.value;
    // The starting value is in no row, so a decode that reports success without writing is caught.
    int64_t back = 12345;
    EXPECT_EQ(ops.DecodeFromBytes(out.data(), out.data() + out.size(), &back),
              static_cast<int>(out.size()));
    EXPECT_EQ(back, c.value);
    // Any truncation leaves no complete varint.
    if (out.size() > 1) {
      int64_t untouched = 7;
      EXPECT_EQ(ops.DecodeFromBytes(out.data(), out.data() + out.size() - 1,
                                    &untouched),
                -1);
      EXPECT_EQ(untouched, 7);
    }
  }
  int64_t v = 0;
  // An empty range holds no varint and counts as a failure, not as zero bytes read.
  EXPECT_EQ(ops.DecodeFromBytes(nullptr, nullptr, &v), -1);
}

TEST(DefaultOpsTest, ArithmeticWrapsAndFixedProperties) {
  const DefaultOps<int64_t> ops;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t out = 0;
  ops.Sum(kMax, 1, &out);
  EXPECT_EQ(out, kMin);
  // The first argument is subtracted from the second.
  ops.Difference(1, kMin, &out);  // kMin - 1
  EXPECT_EQ(out, kMax);
  int64_t acc = kMax;
  ops.AddTo(2, &acc);
  EXPECT_EQ(acc, kMin + 1);
  ops.SubtractFrom(2, &acc);
  EXPECT_EQ(acc, kMax);
  int64_t v = kMax;
  // Twice 2^63 - 1 is 2^64 - 2, which reads as -2 in signed 64 bits.
  ops.Scale(2, &v);
  EXPECT_EQ(v, -2);
  acc = 1;
  // 1 + (-2) * (-3) = 7; this holds only if the 32-bit factor is sign-extended before the unsigned
  // multiplication.
  ops.ScaledAdd(-3, -2, &acc);
  EXPECT_EQ(acc, 7);
  EXPECT_TRUE(ops.LessThan(-1, 0));
  EXPECT_EQ(ops.StoredSize(), 8);
  EXPECT_EQ(ops.TypeId(), 4);
  EXPECT_FALSE(ops.IsVariableWidth());
  EXPECT_EQ(ops.Fingerprint(5), ops.Fingerprint(5));
  EXPECT_NE(ops.Fingerprint(5), ops.Fingerprint(6));
}

}  // namespace
}  // namespace aggregation
}  // namespace dist_proc
