/*
 * Checks key equality, the chunked byte streams and the window's bookkeeping through their public
 * methods. The key and stream tests feed in data longer than one stream buffer, so that results
 * must hold across chunk borders. The fixture tests add entries to a fresh queue without an entry
 * limit, then compare the stores with PendingCount and IsEmpty. The last test sets a limit and
 * floods three codes, to show that stored and counted entries together still account for each
 * call.
 */
#include "metricsrecorder/metrics_queue.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "absl/hash/hash.h"
#include "gtest/gtest.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/histogram.h"
#include "metricsrecorder/message_bytes.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

RecordDetails WithPackageName(const std::string& name) {
  RecordDetails details;
  details.mutable_package_details()->set_package_name(name);
  return details;
}

// Calling the setter marks the field as present even for 0, which the default-versus-absent case
// relies on.
RecordDetails WithDescriptor(int64_t descriptor) {
  RecordDetails details;
  details.set_event_descriptor(descriptor);
  return details;
}

// Keys are equal exactly when their details' bytes are; equal keys hash
// equally.
TEST(MetricKeyTest, DetailsCompareByTheirBytes) {
  // At 3000 bytes the name is longer than kBufferSize (1024). Changing index 10 puts the
  // difference near the front of the serialization, and changing the last byte puts it well past
  // the first 1024 bytes.
  const std::string big(3000, 'x');
  std::string big_last = big;
  big_last.back() = 'y';
  std::string big_first = big;
  big_first[10] = 'y';
  struct Case {
    const char* name;
    DetailsPtr a;
    DetailsPtr b;
    bool equal;
  } cases[] = {
      {"none vs none", nullptr, nullptr, true},
      {"empty details vs none", MakeDetails(RecordDetails()), nullptr, false},
      {"default value vs absent", MakeDetails(WithDescriptor(0)),
       MakeDetails(RecordDetails()), false},
      {"same small details", MakeDetails(WithDescriptor(7)),
       MakeDetails(WithDescriptor(7)), true},
      {"different small details", MakeDetails(WithDescriptor(7)),
       MakeDetails(WithDescriptor(8)), false},
      {"same large details", MakeDetails(WithPackageName(big)),
       MakeDetails(WithPackageName(big)), true},
      {"large, last byte differs", MakeDetails(WithPackageName(big)),
       MakeDetails(WithPackageName(big_last)), false},
      {"large, first chunk differs", MakeDetails(WithPackageName(big)),
       MakeDetails(WithPackageName(big_first)), false},
      {"large vs small", MakeDetails(WithPackageName(big)),
       MakeDetails(WithPackageName("x")), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MetricKey a(5, 0, c.a);
    const MetricKey b(5, 0, c.b);
    // Compared in both directions, since one side may have no details while the other has some.
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(b == a, c.equal);
    // Hashes are compared only for equal keys; unequal keys are allowed to collide.
    if (c.equal) {
      EXPECT_EQ(absl::Hash<MetricKey>()(a), absl::Hash<MetricKey>()(b));
    }
  }
  EXPECT_NE(MetricKey(5, 1, nullptr), MetricKey(5, 2, nullptr));
  EXPECT_NE(MetricKey(5, 1, nullptr), MetricKey(6, 1, nullptr));
}

TEST(MessageBytesTest, LargeMessagesHashAndCompareLikeSmallOnes) {
  // Unknown fields are part of the bytes.
  RecordDetails a = WithPackageName(std::string(5000, 'q'));
  RecordDetails b = a;
  EXPECT_TRUE(kitl::MessageBytesEqual(a, b));
  EXPECT_EQ(kitl::HashMessageBytes(a), kitl::HashMessageBytes(b));
  // The two messages still agree in their known fields; only the unknown varint field 1000 sets
  // them apart.
  b.GetReflection()->MutableUnknownFields(&b)->AddVarint(1000, 1);
  EXPECT_FALSE(kitl::MessageBytesEqual(a, b));
  EXPECT_NE(kitl::HashMessageBytes(a), kitl::HashMessageBytes(b));
}

// However the bytes arrive (pieces, back-ups, aliased writes), the chunks
// and so the hash are the same; a stray byte ends the comparison.
TEST(MessageBytesTest, StreamsDependOnlyOnTheBytes) {
  std::string bytes(3000, '\0');
  // The values step by 7 modulo 256, so neighbouring bytes differ and a byte lost or shifted by
  // one place changes the content.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  // Writes the pieces through one stream and returns its hash. In the unaliased form a piece must
  // fit in what is left of the buffer: 1 + 700 + 323 and 1000 + 24 both end exactly at 1024, and
  // 952 bytes remain for the last chunk.
  auto hash_of = [&](std::initializer_list<size_t> pieces, bool aliased) {
    kitl::HashingOutputStream stream;
    size_t at = 0;
    for (size_t n : pieces) {
      if (aliased) {
        EXPECT_TRUE(
            stream.WriteAliasedRaw(bytes.data() + at, static_cast<int>(n)));
      } else {
        void* data;
        int size;
        EXPECT_TRUE(stream.Next(&data, &size));
        const size_t take = std::min(n, static_cast<size_t>(size));
        std::memcpy(data, bytes.data() + at, take);
        // Next hands out more room than the piece needs, so the unused part is given back;
        // otherwise it would count as written.
        stream.BackUp(size - static_cast<int>(take));
        n = take;
      }
      at += n;
    }
    // A piece cut short by the end of a buffer would leave this sum below 3000, so a badly chosen
    // split fails here and not as a puzzling hash.
    EXPECT_EQ(at, bytes.size());
    EXPECT_EQ(stream.ByteCount(), static_cast<int64_t>(at));
    // Finish has to come before hash(): the final 952 bytes do not fill a buffer and are still
    // waiting in it.
    EXPECT_TRUE(stream.Finish());
    return stream.hash();
  };
  const size_t whole = hash_of({1024, 1024, 952}, false);
  EXPECT_EQ(hash_of({1, 700, 323, 1000, 24, 952}, false), whole);
  // A single write of 3000 bytes has to be split by the stream itself into 1024, 1024 and 952.
  EXPECT_EQ(hash_of({3000}, true), whole);

  const auto* expected = reinterpret_cast<const uint8_t*>(bytes.data());
  kitl::ComparingOutputStream same(expected, bytes.size());
  EXPECT_TRUE(same.WriteAliasedRaw(bytes.data(), 3000));
  EXPECT_TRUE(same.Finish());
  EXPECT_TRUE(same.matched());
  kitl::ComparingOutputStream shorter(expected, 2999);
  // The surplus byte lies in the last, partial chunk, which may not be consumed until Finish. The
  // condition therefore accepts a failure from either call.
  EXPECT_FALSE(shorter.WriteAliasedRaw(bytes.data(), 3000) && shorter.Finish());
  EXPECT_FALSE(shorter.matched());
  std::string other = bytes;
  // Flips the lowest bit of one byte in the first chunk: 5 * 7 = 35 becomes 34.
  other[5] ^= 1;
  kitl::ComparingOutputStream differs(expected, bytes.size());
  // The first full chunk differs: the stream fails at its next buffer.
  EXPECT_FALSE(differs.WriteAliasedRaw(other.data(), 3000));
  EXPECT_FALSE(differs.matched());
}

class MetricsQueueTest : public ::testing::Test {
 protected:
  // Built anew for each test, with the histogram configuration but neither sketch options nor an
  // entry limit.
  MetricsQueue queue_{BuildHistogramConfig()};
};

TEST_F(MetricsQueueTest, HistogramsAreKeyedByDetails) {
  const RecordDetails a = WithDescriptor(1);
  // Each MakeDetails call makes a separate message, so the two values recorded with details can
  // only meet in one histogram if keys compare by content, not by pointer.
  EXPECT_TRUE(queue_.IncrementHistogram(10001, 3, MakeDetails(a)));
  EXPECT_TRUE(queue_.IncrementHistogram(10001, 3, nullptr));
  EXPECT_TRUE(queue_.IncrementHistogram(10001, 5, MakeDetails(a)));
  ASSERT_EQ(queue_.histograms().size(), 2u);
  const Histogram& with_a =
      queue_.histograms().at(MetricKey(10001, 0, MakeDetails(a)));
  EXPECT_EQ(with_a.buckets[1].count, 1);  // [2, 4)
  EXPECT_EQ(with_a.buckets[2].count, 1);  // [4, 6)
  // Three values were counted, but the pending count is per histogram: one with details and one
  // without.
  EXPECT_EQ(queue_.PendingCount(), 2);
}

TEST_F(MetricsQueueTest, UncountedHistogramsAreNotPending) {
  // A valid value is refused because this code has no buckets; further down, code 10001 has
  // buckets but refuses the negative value.
  EXPECT_FALSE(queue_.IncrementHistogram(10002, 5, nullptr));
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.PendingCount(), 0);

  EXPECT_FALSE(queue_.IncrementHistogram(10001, -1, nullptr));
  EXPECT_EQ(queue_.histograms().size(), 2u);  // both left an entry
  EXPECT_TRUE(queue_.IsEmpty());
  EXPECT_EQ(queue_.PendingCount(), 0);

  // Reuses the entry left by the refused -1. Its first counted value makes it pending, while the
  // store stays at two entries.
  EXPECT_TRUE(queue_.IncrementHistogram(10001, 3, nullptr));
  EXPECT_FALSE(queue_.IsEmpty());
  EXPECT_EQ(queue_.PendingCount(), 1);
  EXPECT_EQ(queue_.histograms().size(), 2u);
}

TEST_F(MetricsQueueTest, HighFrequencyEntriesAggregate) {
  // One number serves as both the steady reading and the wall-clock seconds, so start_time shows
  // which call an entry was created by.
  auto entry = [](int64_t code, absl::optional<int64_t> descriptor,
                  int64_t count, int64_t steady) {
    ElapsedEvent e;
    e.event_code = code;
    e.count = count;
    e.start_time = absl::FromUnixSeconds(steady);
    e.steady_start_ns = e.steady_end_ns = steady;
    e.descriptor = descriptor;
    return e;
  };
  queue_.AddHighFrequencyDescriptorEvent(entry(7, 1, 2, 100));
  queue_.AddHighFrequencyDescriptorEvent(entry(7, 2, 1, 150));
  queue_.AddHighFrequencyDescriptorEvent(entry(7, 1, 3, 200));
  // Has no descriptor, so it is logged and not stored, which leaves the keys (7, 1) and (7, 2).
  queue_.AddHighFrequencyDescriptorEvent(entry(7, absl::nullopt, 1, 250));
  ASSERT_EQ(queue_.descriptor_high_frequency().size(), 2u);
  const ElapsedEvent& one =
      queue_.descriptor_high_frequency().at(MetricKey(7, 1, nullptr));
  // The counts 2 and 3 are summed; the start stays at the first call's 100 and the end moves to
  // 200.
  EXPECT_EQ(one.count, 5);
  EXPECT_EQ(one.start_time, absl::FromUnixSeconds(100));
  EXPECT_EQ(one.steady_start_ns, 100);
  EXPECT_EQ(one.steady_end_ns, 200);

  queue_.AddHighFrequencyEvent(entry(8, absl::nullopt, INT64_MAX, 10));
  queue_.AddHighFrequencyEvent(entry(8, absl::nullopt, 2, 20));
  const ElapsedEvent& plain = queue_.high_frequency().at(8);
  // Two's complement: read back as uint64 this is 2^63 + 1.
  EXPECT_EQ(static_cast<uint64_t>(plain.count), 9223372036854775809ull);
  EXPECT_EQ(plain.steady_start_ns, 10);
  EXPECT_EQ(plain.steady_end_ns, 20);
  // Two descriptor entries and the one plain entry of code 8.
  EXPECT_EQ(queue_.PendingCount(), 3);
}

TEST_F(MetricsQueueTest, PendingCountsEveryStore) {
  queue_.AddInstantEvent(InstantEvent{1, absl::Now(), {}, {}, nullptr});
  queue_.AddInstantEvent(InstantEvent{1, absl::Now(), {}, {}, nullptr});
  queue_.AddElapsedEvent(ElapsedEvent());
  queue_.AddSummarizedValue(20, 1, nullptr);
  queue_.AddSummarizedValue(20, 2, nullptr);
  queue_.IncrementHistogram(10008, 12, nullptr);
  // Two instants, one elapsed entry, one summary holding both values of code 20, and one
  // histogram.
  EXPECT_EQ(queue_.PendingCount(), 5);
  EXPECT_FALSE(queue_.IsEmpty());
}

TEST_F(MetricsQueueTest, SummaryOfNoValuesIsNotEmpty) {
  StatisticsProto statistics;
  statistics.set_num_values(0);
  statistics.set_mean(0);
  statistics.set_scaled_variance(0);
  // MergeSummarized reads the options from the sketch before anything else, so an empty summary
  // still needs a real sketch state, taken here from an aggregator that received no values.
  auto sketch = StatisticsAggregator::Create({});
  ASSERT_TRUE(sketch.ok());
  *statistics.mutable_kll_sketch() =
      (*sketch)->ToStatisticsProto()->kll_sketch();
  ASSERT_TRUE(queue_.MergeSummarized(30, statistics, nullptr).ok());
  EXPECT_FALSE(queue_.IsEmpty());
  EXPECT_EQ(queue_.PendingCount(), 1);
  EXPECT_EQ(queue_.statistics().at(MetricKey(30, 0, nullptr))->num_values(), 0);
}

TEST_F(MetricsQueueTest, NewWindowCopiesOnlyTheConfiguration) {
  SketchOptionsConfig options;
  options[40].k = 64;
  MetricsQueue first(BuildHistogramConfig(), options);
  first.IncrementHistogram(10001, 3, nullptr);
  MetricsQueue next(first.bucket_config(), first.sketch_options());
  // Room made up front holds no entries.
  next.ReserveLists(8, 4);
  EXPECT_TRUE(next.IsEmpty());
  EXPECT_EQ(next.PendingCount(), 0);
  EXPECT_EQ(next.bucket_config().size(), 4u);
  // The first window counted a 3, which falls in this bucket. A zero here shows that the count
  // went to the store's copy and not to the configuration.
  EXPECT_EQ(next.bucket_config().at(10001).buckets[1].count, 0);
  next.AddSummarizedValue(40, 1, nullptr);
  // The option for code 40 reached the second window through the copied table and was applied when
  // its first value created the aggregator.
  EXPECT_EQ(next.statistics().at(MetricKey(40, 0, nullptr))->quantiles().k(),
            64);
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

// With the builder's limit, a flooded code keeps the limit's entries and the
// first certain drop of each kind; the rest are only counted, yet pending.
TEST(MetricsQueueLimitTest, FloodsAreCountedNotStored) {
  MetricsQueue queue(BuildHistogramConfig());
  queue.SetEntryLimit(30, 3);
  for (int i = 0; i < 100000; ++i) {
    InstantEvent e;
    e.event_code = 700;
    queue.AddInstantEvent(e);
    e.event_code = 3;  // the report code: its own reports are not reported
    // Even rounds carry the report code as descriptor and are of the unreported kind; odd rounds
    // have none and are of the reported kind. Both kinds share one tally of calls, so rounds 30
    // and 31 store the first certain drop of each.
    e.descriptor = i % 2 == 0 ? absl::optional<int64_t>(3) : absl::nullopt;
    queue.AddInstantEvent(e);
    ElapsedEvent elapsed;
    elapsed.event_code = 701;
    queue.AddElapsedEvent(elapsed);
  }
  // Code 700 is long past its limit, so this call is counted without an entry. Code 702 has no
  // tally yet and is refused.
  EXPECT_TRUE(queue.TryCountInstant(700, absl::nullopt));
  EXPECT_FALSE(queue.TryCountInstant(702, absl::nullopt));
  // 700: 30 + 1; 3: 30 + one of each kind; 701: 30 + 1.
  EXPECT_EQ(queue.instant_events().size(), 31u + 32u);
  EXPECT_EQ(queue.elapsed_events().size(), 31u);
  // The loop adds three entries in each of 100000 rounds, and the successful TryCountInstant adds
  // one more: 94 stored and 299907 counted.
  EXPECT_EQ(queue.PendingCount(), 300001);
  const auto& counted = queue.counted_entries();
  EXPECT_EQ(counted.at(700).counted[0][1], 100000 - 31 + 1);
  // Summed over both kinds, because the 32 stored entries are split between them.
  EXPECT_EQ(counted.at(3).counted[0][0] + counted.at(3).counted[0][1],
            100000 - 32);
  EXPECT_EQ(counted.at(701).counted[1][1], 100000 - 31);
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
