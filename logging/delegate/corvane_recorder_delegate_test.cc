/*
 * Drives the recordbridge exports and checks them by return value, log text and the batches that
 * reach a transport. Tests that skip Install() rely on an empty slot at their start and watch the
 * fallback, a refusal or a failed creation; after Install() the slot holds a recorder whose
 * flushed batches land in capture_. Flush() then returns a batch in which FindRecord looks up a
 * record by event code. Log lines are often compared as a complete list, so an extra line fails a
 * test as surely as a missing one. Slot and factory belong to the whole process, so tests that
 * swap the factory put the default back before they end.
 */
#include "logging/delegate/corvane_recorder_delegate.h"

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/status/status.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/delegate/exports_test_util.h"

namespace corvane {
namespace logging {
namespace delegate {
namespace {

using telemetry::records::CorvaneRecordBatch;
using telemetry::records::GlobalState;
using telemetry::records::RecordDetails;
using telemetry::records::SessionInvariants;
using testing::Codes;
using testing::FindRecord;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Compared as a whole string where its occurrences are counted, so any change to the wording in
// the delegate has to be made here too. Its presence shows that an export found the slot empty;
// its absence shows that no export asked for a recorder.
constexpr char kFallbackLine[] =
    "Accessed recorder before initialization, using registry as fallback";

// Serializes without the check for missing required fields, so a test can build incomplete
// messages on purpose and still get their bytes to pass to an export.
std::string Bytes(const google::protobuf::Message& m) {
  std::string out;
  m.SerializePartialToString(&out);
  return out;
}

// Within this namespace, testing means the project's own helper namespace, which hides the one of
// GoogleTest. That is why matchers are written with a leading ::testing here. The derived class
// lets the tests use the fixture's short name.
class ExportsTest : public testing::ExportsTest {};

// ----- Slot, initialisation and first use.

TEST_F(ExportsTest, FirstUseWithoutRegistryKeyFallsBackToDebugTransport) {
  // With no Install() before it, this is the first export to need a recorder, so it runs the whole
  // fallback: the fallback line, then the attempt to read the registry, then the reason that
  // attempt failed.
  start_new_session();
  const std::vector<std::string> texts = Texts();
  // Stops the test before texts[0] to texts[2] are read from a list that is too short.
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts[0], kFallbackLine);
  EXPECT_EQ(texts[1], "Creating StratalogTransport from registry");
  EXPECT_THAT(texts[2],
              HasSubstr("Unable to read log source value from registry: "
                        "NOT_FOUND: Could not open registry key: 2"));
  EXPECT_THAT(texts[2], HasSubstr("logging/delegate/registry_util.cc:"));

  // start_new_session flushed, so the text describes the batch sent during first use. The newline
  // in each pattern matters: without it, "event_code: 1" would also match a code such as 10 or 16.
  char text[4096];
  get_last_batch_debug_string(text, sizeof text);
  EXPECT_THAT(text, HasSubstr("event_code: 1\n"));
  EXPECT_THAT(text, HasSubstr("event_code: 6\n"));
  EXPECT_LT(std::string(text).find("event_code: 1\n"),
            std::string(text).find("event_code: 6\n"));

  logs_.Clear();
  // The fallback counts as initialization: the slot is taken, so even a valid log source is
  // refused. The refusal is also recorded as an event, which the next flush shows as code 7 with a
  // count of 1.
  EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
  EXPECT_TRUE(Logged("Recorder was already initialized"));
  start_new_session();
  get_last_batch_debug_string(text, sizeof text);
  EXPECT_THAT(text, HasSubstr("event_code: 7\n"));
  EXPECT_THAT(text, HasSubstr("high_frequency_count: 1\n"));
}

TEST_F(ExportsTest, InitializeRecorderFailuresLeaveTheSlotEmpty) {
  // The single expected line proves two things: the log source was rejected, and the export did
  // not go on to the fallback to get a recorder.
  EXPECT_FALSE(initialize_recorder(5, nullptr, 0));
  EXPECT_THAT(Texts(), ElementsAre(HasSubstr(
                           "Unable to create transport to initialize recorder: "
                           "INVALID_ARGUMENT: Invalid log source value: 5")));
  EXPECT_TRUE(Logged("logging/corvane_recorder.cc:"));

  logs_.Clear();
  // In protobuf's wire format a byte with its top bit set announces another byte, so these three
  // bytes are a field tag that never ends and cannot parse.
  const std::string garbage = "\xff\xff\xff";
  EXPECT_FALSE(initialize_recorder(1518, garbage.data(),
                                   static_cast<int32_t>(garbage.size())));
  // A null pointer with a positive length and a real pointer with a negative length are reported
  // just like bytes that do not parse.
  EXPECT_FALSE(initialize_recorder(1518, nullptr, 4));
  EXPECT_FALSE(initialize_recorder(1518, garbage.data(), -1));
  EXPECT_THAT(Texts(),
              ElementsAre("Unable to parse serialized CorvaneClientInfo message",
                          "Unable to parse serialized CorvaneClientInfo message",
                          "Unable to parse serialized CorvaneClientInfo message"));
  EXPECT_FALSE(Logged(kFallbackLine));
}

TEST_F(ExportsTest, StratalogTransportForARefusedLogSourceCreatesNoRecorder) {
  // The list holds one line and no fallback line, so the log source is judged before the slot is
  // touched, and a refusal leaves the slot as it was.
  initialize_stratalog_transport(nullptr, 9999);
  EXPECT_THAT(Texts(), ElementsAre("Unable to initialize StratalogTransport for "
                                   "log source value: 9999"));
}

TEST_F(ExportsTest, ParseFirstExportsAndLogSourceGettersCreateNoRecorder) {
  // A truncated message: 0x0a opens field 1 as length-delimited, 0x05 promises five bytes, and
  // just the two bytes "zz" follow.
  const std::string garbage = "\x0a\x05zz";
  const auto len = static_cast<int32_t>(garbage.size());
  // These exports parse their input before they ask for the recorder. The five parse errors
  // expected below, with no fallback line among them, show that bad input never fills the slot.
  // The two log source getters add no line either, as they need no recorder.
  EXPECT_FALSE(merge_session_invariants(garbage.data(), len));
  EXPECT_FALSE(merge_global_state(garbage.data(), len));
  EXPECT_FALSE(merge_summarized_metric(30000, garbage.data(), len));
  // Outside the contract: taken as bytes that do not parse.
  EXPECT_FALSE(merge_session_invariants(garbage.data(), -3));
  EXPECT_FALSE(merge_global_state(nullptr, 2));
  EXPECT_EQ(corvane_recorder_log_source(), 1518);
  EXPECT_EQ(corvane_emulator_windows_log_source(), 1518);
  EXPECT_THAT(Texts(),
              ElementsAre("Unable to parse serialized SessionInvariants message",
                          "Unable to parse serialized GlobalState message",
                          "Unable to parse serialized RecordDetails message",
                          "Unable to parse serialized SessionInvariants message",
                          "Unable to parse serialized GlobalState message"));
}

TEST_F(ExportsTest, OverwriteWithNullMakesTheNextExportCreateAnother) {
  CorvaneRecorder* first = Install();
  // Null is accepted and empties the slot, so the next export goes through the fallback. The
  // replaced recorder is not destroyed, which is why first may still be used below.
  EXPECT_TRUE(overwrite_recorder(nullptr));
  add_instant_event(500);
  EXPECT_TRUE(Logged(kFallbackLine));
  CorvaneRecorder* second = GetRecorder();
  EXPECT_NE(second, first);
  // The first one still works and flushes to its own transport.
  first->AddInstantEvent(501);
  // Flushes the first recorder directly, not through the slot. Event 500 was added while the slot
  // was empty, so it went to the second recorder and must be missing from this batch.
  first->StartNewSession(nullptr, true);
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_THAT(Codes(capture_->last().batch), ::testing::Contains(501));
  EXPECT_EQ(FindRecord(capture_->last().batch, 500), nullptr);
}

// Stands in for a creation that fails with an error status. The status text reappears in the log
// line, where the test below counts it.
absl::StatusOr<std::unique_ptr<CorvaneRecorder>> FailingFactory() {
  return absl::InternalError("thread constructor failed");
}

TEST_F(ExportsTest, WithoutARecorderExportsDoNothing) {
  SetRecorderFactoryForTesting(&FailingFactory);
  // With no recorder to ask, each export returns its neutral value: -1 for a duration handle,
  // false for a success flag, 0 for a size.
  EXPECT_EQ(start_duration_event(40), -1);
  EXPECT_FALSE(end_duration_event(0));
  EXPECT_FALSE(cancel_duration_event(0));
  EXPECT_EQ(get_session_invariants(nullptr, 0), 0);
  EXPECT_EQ(get_global_state(nullptr, 0), 0);
  // Null with length 0 is an empty message that parses, so this call and the next get as far as
  // asking for a recorder and count among the attempts. Bytes that do not parse would have
  // returned earlier.
  EXPECT_FALSE(merge_session_invariants(nullptr, 0));
  EXPECT_FALSE(merge_summarized_metric(1, nullptr, 0));
  // Seven x characters and a NUL: a buffer left untouched would read "xxxxxxx", so the comparison
  // with "" passes only if the export wrote the terminator itself.
  char text[8] = "xxxxxxx";
  get_last_batch_debug_string(text, sizeof text);
  EXPECT_STREQ(text, "");
  add_instant_event(1);
  set_os_invariants("a", "b");
  set_oauth_token("t");
  shutdown_recorder();
  // Null brings back the default factory. No reset of the slot is needed: failed attempts are not
  // remembered, so GetRecorder() at the end tries again and succeeds.
  SetRecorderFactoryForTesting(nullptr);

  const std::vector<std::string> texts = Texts();
  int creation_failures = 0;
  for (const std::string& t : texts) {
    // Compares the start of the line, so whatever follows the status text does not matter, and
    // other lines logged during an attempt are not counted.
    if (absl::StartsWith(t, "Unable to create the recorder: INTERNAL: thread "
                            "constructor failed")) {
      ++creation_failures;
    }
  }
  // Every export tried (the slot stayed empty), each with one line.
  EXPECT_EQ(creation_failures, 12);
  // The next export succeeds.
  EXPECT_NE(GetRecorder(), nullptr);
}

// Global because a RecorderFactory is a plain function pointer and cannot carry captured state;
// atomic because the factory runs on whichever thread gets to the empty slot first.
std::atomic<int> g_made{0};
absl::StatusOr<std::unique_ptr<CorvaneRecorder>> CountingFactory() {
  ++g_made;
  return CorvaneRecorder::Create();
}

TEST_F(ExportsTest, ConcurrentFirstUseCreatesOneRecorder) {
  g_made = 0;
  SetRecorderFactoryForTesting(&CountingFactory);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, since the loop changes i while earlier threads are still
    // running. Each thread then increments a code of its own, 600 to 607.
    threads.emplace_back([i] {
      for (int j = 0; j < 50; ++j) increment_high_frequency_event(600 + i);
    });
  }
  // The threads must be finished before the factory is restored and the counts are read; otherwise
  // a late increment could be missed.
  for (auto& t : threads) t.join();
  SetRecorderFactoryForTesting(nullptr);
  EXPECT_EQ(g_made.load(), 1);
  int fallback_lines = 0;
  for (const std::string& t : Texts()) fallback_lines += (t == kFallbackLine);
  EXPECT_EQ(fallback_lines, 1);

  // The fallback gave this recorder a transport the test cannot read. Swapping in the capturing
  // one before the first flush makes the batch visible, and the 8 x 50 increments made before the
  // swap must still be in it.
  GetRecorder()->SetTransport(
      std::make_unique<testing::CapturingTransport>(capture_));
  const CorvaneRecordBatch batch = Flush();
  // Code 6 marks an access before initialization. One such event for eight racing threads means
  // that the loser threads used the recorder already made and did not report a fallback of their
  // own.
  int access_events = 0;
  for (int64_t code : Codes(batch)) access_events += (code == 6);
  EXPECT_EQ(access_events, 1);
  for (int i = 0; i < 8; ++i) {
    const auto* r = FindRecord(batch, 600 + i);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->event_details().high_frequency_count(), 50u);
  }
}

TEST_F(ExportsTest, FirstUseRacingOverwriteAndInitialize) {
  auto made = CorvaneRecorder::Create();
  ASSERT_TRUE(made.ok());
  // Gives up ownership, because the slot keeps the raw pointer until the process ends. If the
  // unique_ptr still owned the recorder, it would destroy it at the end of this test while the
  // slot could still point to it.
  CorvaneRecorder* mine = made->release();
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&go] {
      // Spins until go is set, so that all six threads start at nearly the same moment and the
      // race for the empty slot is a real one.
      while (!go) {
      }
      for (int j = 0; j < 100; ++j) add_instant_event_with_metric(700, j);
    });
  }
  threads.emplace_back([&] {
    while (!go) {
    }
    overwrite_recorder(mine);
  });
  threads.emplace_back([&] {
    while (!go) {
    }
    // False in any order of the threads: if the slot is already filled the call is refused, and if
    // it is still empty the log source 5 is invalid.
    EXPECT_FALSE(initialize_recorder(5, nullptr, 0));
  });
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_NE(GetRecorder(), nullptr);
}

// ----- Buffers and the copy rule.

TEST_F(ExportsTest, BufferProtocolOfBothGetters) {
  Install();
  SessionInvariants invariants;
  invariants.mutable_os()->set_os_version("10.0.22631");
  invariants.mutable_locale()->set_country_code("NZ");
  const std::string inv = Bytes(invariants);
  // The recorder starts with empty invariants, so merging one message into them must give back the
  // same bytes. That lets inv serve both as input and as the expected output; st does the same for
  // the global state.
  ASSERT_TRUE(merge_session_invariants(inv.data(), static_cast<int32_t>(inv.size())));
  GlobalState state;
  state.set_emulator_refresh_rate(144);
  state.mutable_live_games_state()->set_is_multi_window_enabled(true);
  const std::string st = Bytes(state);
  ASSERT_TRUE(merge_global_state(st.data(), static_cast<int32_t>(st.size())));

  // Both getters follow one protocol and differ only in their texts, so the table holds the
  // function pointer, the expected bytes and the wording of each.
  struct Getter {
    const char* name;
    int64_t (*get)(void*, int64_t);
    std::string expected;
    std::string copying;
    std::string null_text;  // with %d as the required size
  };
  const Getter getters[] = {
      {"invariants", &get_session_invariants, inv, "Copying invariant buffer",
       "Buffer cannot be null, required buffer of size %d"},
      {"global state", &get_global_state, st, "Copying global state buffer",
       "Global state buffer has a size of %d, but the buffer itself is null"},
  };
  for (const Getter& g : getters) {
    SCOPED_TRACE(g.name);
    const int64_t n = static_cast<int64_t>(g.expected.size());
    ASSERT_GT(n, 0);
    struct Case {
      bool null;
      int64_t size;
      bool copies;
      std::string line;
    };
    const std::string null_line =
        absl::StrReplaceAll(g.null_text, {{"%d", absl::StrCat(n)}});
    // Every case returns the required size n, whether or not it copies. Null is checked before the
    // size, so n + 10 does not help it. A size of n - 1 is one byte short, and -1 counts as too
    // small rather than wrapping to a huge value. Exactly n is enough.
    const Case cases[] = {
        {true, 0, false, null_line},
        {true, n + 10, false, null_line},
        {false, n - 1, false,
         absl::StrCat("Insufficient buffer size of ", n - 1,
                      ", required buffer of size ", n)},
        {false, -1, false,
         absl::StrCat("Insufficient buffer size of -1, required buffer of size ",
                      n)},
        {false, n, true, g.copying},
        {false, n + 10, true, g.copying},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.size);
      // The buffer is longer than any size passed in (n + 16 against at most n + 10) and filled
      // with a marker byte. A refused call must leave all of it alone, and a copy must stop after
      // n bytes even when it was offered more.
      std::string buffer(static_cast<size_t>(n + 16), '\xAB');
      logs_.Clear();
      EXPECT_EQ(g.get(c.null ? nullptr : &buffer[0], c.size), n);
      EXPECT_THAT(Texts(), ElementsAre(c.line));
      if (c.copies) {
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(n)), g.expected);
        EXPECT_EQ(buffer.substr(static_cast<size_t>(n)),
                  std::string(16, '\xAB'));
      } else {
        EXPECT_EQ(buffer, std::string(static_cast<size_t>(n + 16), '\xAB'));
      }
    }
  }
}

// The required size is 0 here, so a real buffer of size 0 is large enough: the export takes the
// copying path, logs it and writes nothing. For a null buffer the result 0 is still the size, not
// an error.
TEST_F(ExportsTest, EmptyInvariantsNeedNoBytes) {
  Install();
  EXPECT_EQ(get_session_invariants(nullptr, 0), 0);
  char byte = 'x';
  logs_.Clear();
  EXPECT_EQ(get_session_invariants(&byte, 0), 0);
  EXPECT_THAT(Texts(), ElementsAre("Copying invariant buffer"));
  EXPECT_EQ(byte, 'x');
}

// Capacity includes the terminating NUL: the export writes at most capacity - 1 characters of the
// text and then the NUL. Text that does not fit is cut without failing, and the unused rest of the
// destination is left as it was.
TEST_F(ExportsTest, LastBatchTextCopyRule) {
  Install();
  char out[16];
  // Filled with a non-zero byte so that the empty string read afterwards must come from a NUL the
  // export wrote.
  std::memset(out, 'x', sizeof out);
  get_last_batch_debug_string(out, 5);  // before any batch
  EXPECT_STREQ(out, "");

  add_instant_event(42);
  Flush();
  std::string text(1 << 16, '\0');
  get_last_batch_debug_string(&text[0], static_cast<int32_t>(text.size()));
  // Cuts the string at the NUL the export wrote, so that size() is the real text length on which
  // the capacities below are built.
  text.resize(std::strlen(text.c_str()));
  ASSERT_THAT(text, HasSubstr("event_code: 42"));
  const int32_t len = static_cast<int32_t>(text.size());

  struct Case {
    int32_t capacity;
    std::string expected;  // the written bytes, NUL included
  };
  // Capacity 2 yields one character and the NUL; len loses the last character to the NUL; len + 1
  // is the smallest capacity that holds the whole text. Capacity 0 leaves no room even for the
  // NUL, so nothing is written.
  const Case cases[] = {
      {0, ""},
      {1, std::string(1, '\0')},
      {2, text.substr(0, 1) + '\0'},
      {len, text.substr(0, static_cast<size_t>(len - 1)) + '\0'},
      {len + 1, text + '\0'},
      {len + 8, text + '\0'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    // Sixteen bytes more than the text, so the largest capacity, len + 8, stays inside. In that
    // case len + 1 bytes are written and the other 15 must keep their marker, which rules out
    // padding with zeros.
    std::string dest(static_cast<size_t>(len + 16), '\x7f');
    get_last_batch_debug_string(&dest[0], c.capacity);
    EXPECT_EQ(dest.substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(dest.substr(c.expected.size()),
              std::string(dest.size() - c.expected.size(), '\x7f'));
  }

  // Outside the contract: nothing written, one line each.
  logs_.Clear();
  std::string dest(8, '\x7f');
  get_last_batch_debug_string(&dest[0], -1);
  get_last_batch_debug_string(nullptr, 8);
  get_last_batch_debug_string(nullptr, 0);
  EXPECT_EQ(dest, std::string(8, '\x7f'));
  EXPECT_THAT(Texts(),
              ElementsAre("Invalid debug string destination or capacity: -1",
                          "Invalid debug string destination or capacity: 8",
                          "Invalid debug string destination or capacity: 0"));
}

// ----- Merges, details and sessions.

RecordDetails StatisticsDetails(const std::string& fields) {
  // Each letter in fields sets one statistics field: "nvk", for example, leaves out the mean. The
  // values are zero on purpose, because setting a field makes it present whatever its value, and
  // the export's checks are about presence.
  RecordDetails details;
  details.set_event_descriptor(3);
  auto* s = details.mutable_statistics();
  if (absl::StrContains(fields, "n")) s->set_num_values(0);
  if (absl::StrContains(fields, "m")) s->set_mean(0);
  if (absl::StrContains(fields, "v")) s->set_scaled_variance(0);
  if (absl::StrContains(fields, "k")) {
    s->mutable_kll_sketch()->set_type(
        static_cast<dist_proc::aggregation::AggregatorType>(0));
    s->mutable_kll_sketch()->set_num_values(0);
  }
  return details;
}

TEST_F(ExportsTest, MergeSummarizedMetricChecks) {
  Install();
  RecordDetails no_statistics;
  no_statistics.set_event_descriptor(3);
  struct Case {
    const char* name;
    std::string bytes;
    std::string line;  // empty: no line
  };
  // Each of the first five cases lacks exactly one thing, so the expected line shows which check
  // refused it.
  const Case cases[] = {
      {"no statistics", Bytes(no_statistics),
       "RecordDetails for merging missing required statistics field"},
      {"no num_values", Bytes(StatisticsDetails("mvk")),
       "Statistics for merging missing required num_values field"},
      {"no mean", Bytes(StatisticsDetails("nvk")),
       "Statistics for merging missing required mean field"},
      {"no scaled_variance", Bytes(StatisticsDetails("nmk")),
       "Statistics for merging missing required scaled_variance field"},
      {"no kll_sketch", Bytes(StatisticsDetails("nmv")),
       "Statistics for merging missing required kll_sketch field"},
      // Every field present and zero passes the checks; the merge itself
      // refuses a state of aggregator type 0, without a line of the export.
      {"all zero", Bytes(StatisticsDetails("nmvk")), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    EXPECT_FALSE(merge_summarized_metric(31000, c.bytes.data(),
                                         static_cast<int32_t>(c.bytes.size())));
    // In the all-zero case other code may log its own reason, so the test does not demand silence;
    // it just rules out the wording shared by the five missing-field lines.
    for (const std::string& t : Texts()) {
      if (c.line.empty()) {
        EXPECT_THAT(t, ::testing::Not(HasSubstr("for merging missing")));
      }
    }
    if (!c.line.empty()) EXPECT_THAT(Texts(), ElementsAre(c.line));
  }
}

TEST_F(ExportsTest, MergeSummarizedMetricOfABatchSummary) {
  Install();
  // Four values are condensed into one statistics record. The flush below yields that record,
  // which is then fed back through the merge export as another process's summary might be.
  for (int64_t v : {5, 9, 12, 40}) {
    increment_summarized_metric_with_serialized_details(31001, v, nullptr, 0);
  }
  const CorvaneRecordBatch first = Flush();
  const auto* summary = FindRecord(first, 31001);
  ASSERT_NE(summary, nullptr);
  ASSERT_TRUE(summary->event_details().has_statistics());
  EXPECT_EQ(summary->event_details().statistics().kll_sketch().type(), 113);

  RecordDetails merge = summary->event_details();
  // A descriptor the original record did not have, so finding 77 in the second batch shows that it
  // came from the merged details.
  merge.set_event_descriptor(77);
  const std::string bytes = Bytes(merge);
  EXPECT_TRUE(merge_summarized_metric(31001, bytes.data(),
                                      static_cast<int32_t>(bytes.size())));
  const CorvaneRecordBatch second = Flush();
  const auto* merged = FindRecord(second, 31001);
  ASSERT_NE(merged, nullptr);
  // The first flush emptied the metric, so the count is the 4 merged values alone and not 8.
  EXPECT_EQ(merged->event_details().statistics().num_values(), 4);
  EXPECT_EQ(merged->event_details().event_descriptor(), 77);
}

TEST_F(ExportsTest, SerializedDetailsThatDoNotParseRecordThePlainEvent) {
  Install();
  RecordDetails details;
  details.mutable_package_details()->set_package_name("com.example");
  const std::string good = Bytes(details);
  // Field 1 with a length whose first byte announces another byte that never comes, so parsing
  // fails.
  const std::string bad = "\x0a\xff";
  add_instant_event_with_serialized_details(801, good.data(),
                                            static_cast<int32_t>(good.size()));
  add_instant_event_with_serialized_details(802, bad.data(), 2);
  add_instant_event_with_serialized_details(803, nullptr, 0);
  // Only the details are dropped when they do not parse: the descriptor 9 here and the metric
  // value 11 in the next call must still reach their records. The length -2 is handled like bad
  // bytes.
  add_instant_event_with_descriptor_and_serialized_details(804, 9, bad.data(), 2);
  add_instant_event_with_metric_and_serialized_details(805, 11, bad.data(), -2);
  increment_histogram_metric_with_serialized_details(10001, 3, bad.data(), 2);
  // Unlike the merge exports, which log a parse error and return false, these exports return
  // nothing and stay silent about bad details.
  EXPECT_TRUE(Texts().empty());
  const CorvaneRecordBatch batch = Flush();
  ASSERT_NE(FindRecord(batch, 801), nullptr);
  EXPECT_EQ(FindRecord(batch, 801)->event_details().package_details().package_name(),
            "com.example");
  ASSERT_NE(FindRecord(batch, 802), nullptr);
  EXPECT_FALSE(FindRecord(batch, 802)->event_details().has_package_details());
  ASSERT_NE(FindRecord(batch, 803), nullptr);
  // Present but empty details, unlike the plain event.
  EXPECT_TRUE(FindRecord(batch, 803)->has_event_details());
  EXPECT_FALSE(FindRecord(batch, 802)->has_event_details());
  ASSERT_NE(FindRecord(batch, 804), nullptr);
  EXPECT_EQ(FindRecord(batch, 804)->event_details().event_descriptor(), 9);
  ASSERT_NE(FindRecord(batch, 805), nullptr);
  EXPECT_EQ(FindRecord(batch, 805)->event_details().metric_value(), 11);
}

TEST_F(ExportsTest, PackageExportsCarryPresentFields) {
  Install();
  // A null version string is recorded as present and empty, and version code 0 as present too.
  // Architecture stays absent because this export is not given one.
  add_instant_event_with_package_details(811, "pkg", nullptr, 0);
  add_instant_event_with_descriptor_and_package_name(812, 4, "pkg");
  add_instant_event_with_metric_and_package_details(813, 8, "pkg", "1.2", 7);
  // A null package name still produces a package name field, present but empty of any caller text.
  increment_histogram_metric_with_package_name(10001, 5, nullptr);
  const CorvaneRecordBatch batch = Flush();
  const auto* r = FindRecord(batch, 811);
  ASSERT_NE(r, nullptr);
  const auto& p = r->event_details().package_details();
  EXPECT_TRUE(p.has_version_string());
  EXPECT_EQ(p.version_string(), "");
  EXPECT_TRUE(p.has_version_code());
  EXPECT_FALSE(p.has_architecture());
  ASSERT_NE(FindRecord(batch, 812), nullptr);
  EXPECT_EQ(FindRecord(batch, 812)->event_details().event_descriptor(), 4);
  EXPECT_FALSE(FindRecord(batch, 812)->event_details().package_details().has_version_code());
  ASSERT_NE(FindRecord(batch, 813), nullptr);
  EXPECT_EQ(FindRecord(batch, 813)->event_details().metric_value(), 8);
  EXPECT_EQ(FindRecord(batch, 813)->event_details().package_details().version_code(), 7);
  const auto* h = FindRecord(batch, 10001);
  ASSERT_NE(h, nullptr);
  EXPECT_TRUE(h->event_details().package_details().has_package_name());
}

TEST_F(ExportsTest, NewSessionWithInvariantsThatDoNotParseStillFlushes) {
  Install();
  add_instant_event(820);
  const std::string bad = "\xff";
  // The false result reports the parse error alone; the session change still happens, so event 820
  // must already be in a captured batch.
  EXPECT_FALSE(start_new_session_overwrite_invariants(bad.data(), 1));
  EXPECT_THAT(Texts(),
              ElementsAre("Unable to parse serialized SessionInvariants message"));
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_NE(FindRecord(capture_->last().batch, 820), nullptr);

  SessionInvariants invariants;
  invariants.mutable_release()->set_app_version("9.9");
  const std::string good = Bytes(invariants);
  // The new invariants belong to the session that starts here, so they are looked for in the batch
  // flushed after event 821.
  EXPECT_TRUE(start_new_session_overwrite_invariants(
      good.data(), static_cast<int32_t>(good.size())));
  add_instant_event(821);
  EXPECT_EQ(Flush().session_invariants().release().app_version(), "9.9");
}

TEST_F(ExportsTest, SettersMergeOnlyWhatTheyReceive) {
  Install();
  SessionInvariants given;
  given.mutable_os()->set_os_version("10");
  given.mutable_cpu()->set_initial_clock_speed_mhz(3600);
  const std::string bytes = Bytes(given);
  ASSERT_TRUE(merge_session_invariants(bytes.data(),
                                       static_cast<int32_t>(bytes.size())));
  // Null is not "leave unchanged": it replaces the earlier "10" with a present, empty string. What
  // a setter has no argument for survives, such as the clock speed of 3600 across
  // set_cpu_invariants.
  set_os_invariants(nullptr, "22631");
  set_cpu_invariants("GenuineIntel", nullptr, 8, 16, 0);
  set_graphics_invariants(nullptr);
  set_hypervisor_invariants("KVARD", "");

  // The first call, with no buffer, asks for the size; the second fills a string of exactly that
  // size. Nothing may change the invariants in between, or the sizes could differ.
  std::string out(static_cast<size_t>(get_session_invariants(nullptr, 0)), '\0');
  ASSERT_EQ(get_session_invariants(&out[0], static_cast<int64_t>(out.size())),
            static_cast<int64_t>(out.size()));
  SessionInvariants now;
  ASSERT_TRUE(now.ParseFromString(out));
  EXPECT_TRUE(now.os().has_os_version());
  EXPECT_EQ(now.os().os_version(), "");
  EXPECT_EQ(now.os().os_build(), "22631");
  EXPECT_EQ(now.cpu().initial_clock_speed_mhz(), 3600);
  EXPECT_TRUE(now.cpu().has_thread_count());
  EXPECT_TRUE(now.cpu().has_cpu_version());
  EXPECT_TRUE(now.graphics().has_backend_api_type());
  EXPECT_EQ(now.graphics().backend_api_type(), 0);
  EXPECT_EQ(now.hypervisor().hypervisor_type(), 2);
  EXPECT_TRUE(now.hypervisor().has_version());
}

// ----- Upload metadata.

TEST_F(ExportsTest, ExperimentTokenSetEmptyAndCleared) {
  Install();
  clear_experiment_token();  // none set: no flush
  EXPECT_EQ(capture_->size(), 0u);

  // The NUL in the middle shows that the token is taken by its length: read as a C string it would
  // end after "a".
  const char token[] = {'a', '\0', 'b'};
  set_experiment_token(token, 3);  // flushes what came before, with no token
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_FALSE(capture_->last().metadata.experiment_token.has_value());
  add_instant_event(830);
  clear_experiment_token();  // flushes with the old token, then removes it
  ASSERT_EQ(capture_->size(), 2u);
  EXPECT_EQ(*capture_->last().metadata.experiment_token, std::string(token, 3));
  add_instant_event(8301);
  Flush();
  EXPECT_FALSE(capture_->last().metadata.experiment_token.has_value());

  set_experiment_token(nullptr, 0);  // the empty token is a token
  add_instant_event(831);
  Flush();
  ASSERT_TRUE(capture_->last().metadata.experiment_token.has_value());
  EXPECT_EQ(*capture_->last().metadata.experiment_token, "");

  logs_.Clear();
  const size_t before = capture_->size();
  // An invalid length is refused before anything else happens: there is no flush, and the empty
  // token set above stays in force for event 832.
  set_experiment_token("zz", -1);
  set_experiment_token(nullptr, 4);
  EXPECT_THAT(Texts(), ElementsAre("Invalid experiment token length: -1",
                                   "Invalid experiment token length: 4"));
  EXPECT_EQ(capture_->size(), before);
  add_instant_event(832);
  Flush();
  EXPECT_EQ(*capture_->last().metadata.experiment_token, "");
}

TEST_F(ExportsTest, CookieTestCodesAndTokenOnTheDebugTransport) {
  Install();
  // A null cookie is stored as a present, empty one, so the metadata does carry a value.
  set_kestrin_cookie(nullptr);
  add_test_code(12);
  add_test_code(-4);
  set_oauth_token("secret-token-value");  // not an event-log transport: ignored
  add_instant_event(840);
  Flush();
  const auto metadata = capture_->last().metadata;
  ASSERT_TRUE(metadata.kestrin_cookie.has_value());
  EXPECT_EQ(*metadata.kestrin_cookie, "");
  EXPECT_EQ(metadata.test_codes.size(), 2u);
  EXPECT_TRUE(metadata.test_codes.contains(-4));
  // The token is a credential, so its text must not appear in any log line, even when the call is
  // ignored.
  for (const std::string& t : Texts()) {
    EXPECT_THAT(t, ::testing::Not(HasSubstr("secret-token-value")));
  }
}

TEST_F(ExportsTest, DurationsThroughTheExports) {
  Install();
  const int64_t a = start_duration_event(40);
  const int64_t b = start_duration_event(41);
  // Handles are handed out in sequence. Ending or cancelling one uses it up, so a second end on
  // the same handle returns false, as does a handle that was never given out.
  EXPECT_EQ(b, a + 1);
  EXPECT_TRUE(end_duration_event(a));
  EXPECT_FALSE(end_duration_event(a));
  EXPECT_TRUE(cancel_duration_event(b));
  EXPECT_FALSE(cancel_duration_event(12345));
  add_duration_event(42, 1500);
  // Both calls share code 850 and descriptor 3, so they add up in one record: a step of 5 plus the
  // single increment gives 6.
  increment_high_frequency_descriptor_event_step(850, 3, 5);
  increment_high_frequency_descriptor_event(850, 3);
  const CorvaneRecordBatch batch = Flush();
  EXPECT_EQ(FindRecord(batch, 41), nullptr);
  const auto* hf = FindRecord(batch, 850);
  ASSERT_NE(hf, nullptr);
  EXPECT_EQ(hf->event_details().high_frequency_count(), 6u);
  EXPECT_EQ(hf->event_details().event_descriptor(), 3);
}

TEST_F(ExportsTest, ShutdownSendsTheFinalBatch) {
  Install();
  add_instant_event(860);
  // Shutdown flushes by itself, with no Flush() call, and marks the batch as final. Code 2, which
  // the test never adds, must be in that same batch beside event 860.
  shutdown_recorder();
  ASSERT_EQ(capture_->size(), 1u);
  EXPECT_TRUE(capture_->last().final);
  EXPECT_NE(FindRecord(capture_->last().batch, 860), nullptr);
  EXPECT_NE(FindRecord(capture_->last().batch, 2), nullptr);
}

}  // namespace
}  // namespace delegate
}  // namespace logging
}  // namespace corvane
