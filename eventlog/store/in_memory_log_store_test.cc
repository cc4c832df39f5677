/*
 * Checks the in-memory store through the LogStore interface and the registry that shares stores
 * between equal contexts. Most checks stamp events with consecutive times and compare the times
 * that come back, which shows both which events were handed out and in what order. The remaining
 * tests cover the key's hash, a refused config update, the fatal length check and concurrent use.
 */
#include "eventlog/store/in_memory_log_store.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "eventlog/store/in_memory_log_event_set.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace eventlog {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Stores are never freed, so every test uses a context of its own.
proto::LogContext UniqueContext() {
  static std::atomic<int> counter{0};
  proto::LogContext context;
  context.set_log_source(proto::CORVANE_RECORDER_TESTING);
  context.mutable_client_info()->set_client_type(proto::ClientInfo::CORVANE);
  // The test's name alone would not be enough: the counter also separates several contexts made in
  // one test, and repeated runs of a test in one process.
  context.set_kestrin_cookie(
      ::testing::UnitTest::GetInstance()->current_test_info()->name() +
      std::to_string(counter++));
  return context;
}

LogStore* StoreFor(const proto::LogContext& context, int32_t max) {
  absl::StatusOr<LogStore*> store = GetOrCreateLogStore({context, max});
  EXPECT_TRUE(store.ok());
  return *store;
}

// Event i gets the time first_time + i, so a test can tell events apart by time. The function
// returns void because ASSERT_TRUE needs that; a failure leaves only this helper, not the calling
// test.
void AddEvents(LogStore* store, int n, int first_time = 0) {
  for (int i = 0; i < n; ++i) {
    auto event = std::make_unique<proto::LogEvent>();
    event->set_event_time_ms(first_time + i);
    ASSERT_TRUE(store->AddEvent(std::move(event)).ok());
  }
}

std::vector<int64_t> Times(const LogEventSet& set) {
  std::vector<int64_t> times;
  for (const proto::LogEvent& e : set.GetLogEvents()) {
    times.push_back(e.event_time_ms());
  }
  return times;
}

std::vector<int64_t> Range(int64_t first, int64_t n) {
  std::vector<int64_t> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(first + i);
  return v;
}

TEST(InMemoryLogStoreTest, HandsOutTheOldestEventsUpToTheMaximum) {
  LogStore* store = StoreFor(UniqueContext(), 1000);
  AddEvents(store, 2500);
  // Pairs of first event and count: 2500 events at 1000 a round give two full rounds and a last
  // one of 500.
  const std::vector<std::pair<int64_t, int64_t>> expected = {
      {0, 1000}, {1000, 1000}, {2000, 500}};
  for (const auto& [first, n] : expected) {
    auto set = store->GetEvents();
    ASSERT_TRUE(set.ok());
    ASSERT_NE(*set, nullptr);
    EXPECT_THAT(Times(**set), ElementsAreArray(Range(first, n)));
    auto* in_memory = dynamic_cast<InMemoryLogEventSet*>(set->get());
    ASSERT_NE(in_memory, nullptr);
    // The first event of a new store has id 0; ids follow the order of adding.
    std::vector<int64_t> ids(in_memory->GetIds().begin(), in_memory->GetIds().end());
    EXPECT_THAT(ids, ElementsAreArray(Range(first, n)));
    EXPECT_THAT((*set)->GetSerializedLogEvents(), IsEmpty());
    // Deleting is what moves the next round forward; without it GetEvents would return the same
    // 1000 events again.
    store->DeleteEvents(std::move(*set));
  }
  auto empty = store->GetEvents();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, nullptr);
}

TEST(InMemoryLogStoreTest, GetTwiceDeleteTwiceAndAddsInBetween) {
  LogStore* store = StoreFor(UniqueContext(), 1000);
  AddEvents(store, 3);
  auto first = store->GetEvents();
  auto second = store->GetEvents();
  ASSERT_TRUE(first.ok() && second.ok());
  // Taking a set does not reserve its events, so a second set taken before any delete holds the
  // same three.
  EXPECT_EQ(Times(**first), Times(**second));
  // Added after the sets were taken: never deleted by them.
  AddEvents(store, 2, 100);
  store->DeleteEvents(std::move(*first));
  store->DeleteEvents(std::move(*second));  // its ids are gone: no change
  auto rest = store->GetEvents();
  ASSERT_TRUE(rest.ok());
  ASSERT_NE(*rest, nullptr);
  EXPECT_THAT(Times(**rest), ElementsAreArray({100, 101}));
}

TEST(InMemoryLogStoreTest, MaximumComparesUnsigned) {
  // -1 as unsigned is the largest maximum: everything is handed out.
  LogStore* store = StoreFor(UniqueContext(), -1);
  AddEvents(store, 5);
  auto set = store->GetEvents();
  ASSERT_TRUE(set.ok());
  EXPECT_EQ((**set).GetLogEvents().size(), 5u);
}

TEST(LogStoreRegistryTest, EqualContextsShareAStoreAndTheLastMaximumWins) {
  const proto::LogContext context = UniqueContext();
  LogStore* first = StoreFor(context, 1000);
  // The second call finds the existing store and lowers its maximum from 1000 to 2, so 2 of the 5
  // events come back whichever pointer is used.
  LogStore* second = StoreFor(context, 2);
  EXPECT_EQ(first, second);
  AddEvents(first, 5);
  auto set = second->GetEvents();
  ASSERT_TRUE(set.ok());
  EXPECT_EQ((**set).GetLogEvents().size(), 2u);
}

TEST(LogStoreRegistryTest, ContextsDifferingInAnyFieldGetTheirOwnStores) {
  const proto::LogContext base = UniqueContext();
  std::vector<proto::LogContext> variants(4, base);
  variants[0].set_account_name("");  // present but empty vs absent
  variants[1].mutable_client_info()->mutable_corvane_client_info()->set_build_version("1");
  variants[2].set_log_source(proto::CORVANE_RECORDER);
  variants[3].set_kestrin_cookie(base.kestrin_cookie() + "x");
  LogStore* base_store = StoreFor(base, 1000);
  // Gives the base store one event, so that a variant wrongly sharing this store would get a set
  // that is not null.
  AddEvents(base_store, 1);
  for (const proto::LogContext& variant : variants) {
    SCOPED_TRACE(variant.ShortDebugString());
    EXPECT_NE(LogStoreKey(variant), LogStoreKey(base));
    LogStore* store = StoreFor(variant, 1000);
    EXPECT_NE(store, base_store);
    auto set = store->GetEvents();
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(*set, nullptr);  // the base store's event is not here
  }
}

TEST(LogStoreRegistryTest, KeyIsTheDecimalFnv1aOfTheSerializedContext) {
  // The empty context serializes to no bytes: the FNV-1a offset basis.
  EXPECT_EQ(LogStoreKey(proto::LogContext()), "14695981039346656037");
  proto::LogContext context;
  context.set_account_name("");  // bytes 0A 00
  uint64_t h = 14695981039346656037ULL;
  // The explicit length 2 keeps the trailing zero byte, which a plain C string would lose. The
  // zero still changes the hash, because the multiplication runs for it too.
  for (unsigned char c : std::string("\x0a\x00", 2)) {
    h = (h ^ c) * 1099511628211ULL;
  }
  EXPECT_EQ(LogStoreKey(context), std::to_string(h));
}

TEST(InMemoryLogStoreTest, UpdateConfigWithAnotherContextChangesNothing) {
  const proto::LogContext context = UniqueContext();
  // Built directly instead of through the registry, which would look up `other` under its own key
  // and never pass it to this store's UpdateConfig.
  InMemoryLogStore store(context, 1);
  proto::LogContext other = context;
  other.set_account_name("other");
  base::CaptureLogSink sink;
  store.UpdateConfig({other, 1000});
  EXPECT_THAT(sink.texts(), ElementsAreArray(
      {"Updating a log store config with different log context."}));
  EXPECT_EQ(store.GetLogContext().SerializeAsString(), context.SerializeAsString());
  AddEvents(&store, 3);
  auto set = store.GetEvents();
  ASSERT_TRUE(set.ok());
  // One event out of three shows that the maximum is still 1 and did not become 1000.
  EXPECT_EQ((**set).GetLogEvents().size(), 1u);
}

TEST(InMemoryLogEventSetDeathTest, ListsOfDifferentLengthsAreFatal) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, so threads in the parent do not matter.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(InMemoryLogEventSet(std::vector<proto::LogEvent>(2), {1}),
               "Check failed: log_events.size\\(\\) == ids.size\\(\\) The size "
               "of log_event does not march the size of ids");
}

TEST(InMemoryLogStoreTest, WritersAndReadersRunTogether) {
  LogStore* store = StoreFor(UniqueContext(), 50);
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 400;
  std::atomic<bool> writing{true};
  std::atomic<int> deleted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // The writers use separate time ranges: 0 to 399, 400 to 799 and 800 to 1199. `w` is captured
    // by value because the loop goes on changing it while the threads run.
    writers.emplace_back([&, w] { AddEvents(store, kPerWriter, w * kPerWriter); });
  }
  std::thread reader([&] {
    while (true) {
      // Must be read before GetEvents. If writing had already ended here, an empty store
      // afterwards is final; read after GetEvents, the flag could turn false just after a writer
      // added an event, and the loop would stop with that event still stored.
      const bool last_round = !writing.load();
      auto set = store->GetEvents();
      ASSERT_TRUE(set.ok());
      if (*set != nullptr) {
        // Counted before the set is moved away below. This thread alone takes and deletes, so no
        // event is counted twice.
        deleted += static_cast<int>((**set).GetLogEvents().size());
        store->GetLogContext();
        store->DeleteEvents(std::move(*set));
      } else if (last_round) {
        break;
      }
    }
  });
  for (std::thread& t : writers) t.join();
  // Cleared only after all writers are joined, since the reader takes it to mean that no more
  // events will come.
  writing = false;
  reader.join();
  // 3 writers times 400 events is 1200, which takes at least 24 rounds at 50 events each.
  EXPECT_EQ(deleted.load(), kWriters * kPerWriter);
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
