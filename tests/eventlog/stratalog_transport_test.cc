/*
 * Drives StratalogTransport against a log store, a fake clock and a fake HTTP client, and checks
 * the LogRequest bodies it uploads. MakeTransport ties these together through the fixture, so a
 * test sends a batch, then reads the recorded request or counts the events still stored. The HTTP
 * answer in force during a Send also decides when the next upload may start, so a test sets it
 * before the Send it should affect. Time moves only when a test advances the clock. The last test
 * runs token changes on a second thread while the main thread sends.
 */
#include "metricsrecorder/stratalog_transport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "base/log_sink.h"
#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/testing/contexts.h"
#include "eventlog/testing/fake_clock.h"
#include "eventlog/testing/fake_http_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

namespace el = ::corvane::eventlog;
using el::testing::FakeClock;
using el::testing::FakeHttpClient;
using el::testing::FakeHttpState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr char kUrl[] = "https://eventlog.test/log?hasfast=true";

// Builds the answer that closes the upload gate: the client is told to wait `millis` before its
// next request.
std::string WaitBody(int64_t millis) {
  el::proto::LogResponse response;
  response.set_next_request_wait_millis(millis);
  return response.SerializeAsString();
}
// A LogResponse without a wait: the gate opens at once.
std::string NoWaitBody() {
  el::proto::LogResponse response;
  // Touching the submessage marks it as present, so the serialized response has bytes in it even
  // though no wait is set.
  response.mutable_experiments();
  return response.SerializeAsString();
}

class StratalogTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stores are found by context, so a fresh one per test keeps events left behind by one test
    // out of the next.
    context_ = el::testing::UniqueContext();
    http_->SetAnswer(200, NoWaitBody());
  }

  // Can be called more than once in a test: context_ stays the same, so a later transport gets the
  // store that the earlier one filled. The uploader factory captures `this` and the logger points
  // at clock_, so the transport must not outlive the fixture.
  std::unique_ptr<StratalogTransport> MakeTransport() {
    auto store = el::GetOrCreateLogStore({context_, 1000});
    EXPECT_TRUE(store.ok());
    store_ = *store;
    return std::make_unique<StratalogTransport>(
        store_, std::make_unique<el::StratalogLogger>(store_, &clock_),
        [this](el::OAuthTokenProvider provider) {
          // Each client made here shares http_, which is how the fixture sets the answers and sees
          // the requests of an uploader it never holds itself.
          return std::make_unique<el::PortableStratalogUploader>(
              std::make_unique<FakeHttpClient>(http_), std::move(provider), kUrl,
              &clock_);
        });
  }

  el::proto::LogRequest Request(size_t i) {
    el::proto::LogRequest request;
    EXPECT_TRUE(request.ParseFromString(http_->request(i).body));
    return request;
  }
  el::proto::LogRequest LastRequest() {
    // Needs at least one recorded request; with none, the index wraps around to a huge value.
    return Request(http_->request_count() - 1);
  }
  // Call MakeTransport first, since store_ is null until then. A null event set counts as zero
  // events.
  size_t Stored() {
    auto set = store_->GetEvents();
    return *set == nullptr ? 0 : (**set).GetLogEvents().size();
  }
  // Keeps the order of the events in the request, which the oldest-first checks depend on.
  static std::vector<std::string> Batches(const el::proto::LogRequest& request) {
    std::vector<std::string> batches;
    for (const auto& e : request.log_event()) batches.push_back(e.source_extension());
    return batches;
  }

  el::proto::LogContext context_;
  std::shared_ptr<FakeHttpState> http_ = std::make_shared<FakeHttpState>();
  FakeClock clock_;
  el::LogStore* store_ = nullptr;
};

// One row of the metadata table: what goes into Send and what the uploaded event must then hold.
struct MetadataCase {
  const char* name;
  absl::optional<std::string> token;
  std::vector<int64_t> test_codes;
  std::string batch;
  // The event's encrypted_blob list; nullopt: no experiment_ids at all.
  absl::optional<std::vector<std::string>> blobs;
  std::vector<int32_t> expected_codes;
};

TEST_F(StratalogTransportTest, MetadataBecomesEventFields) {
  // The token "t\0k" is built with an explicit length of 3 so that the zero byte stays in it. Test
  // codes are 64-bit going in and keep their low 32 bits in the event: 4294967297 is 2^32 + 1 and
  // becomes 1, 2147483648 is 2^31 and becomes INT32_MIN, 4294967296 becomes 0, and -1 stays -1.
  const std::vector<MetadataCase> cases = {
      {"nothing", absl::nullopt, {}, "batch", absl::nullopt, {}},
      {"empty token", std::string(), {}, "batch",
       std::vector<std::string>{""}, {}},
      {"token", std::string("t\0k", 3), {}, "batch",
       std::vector<std::string>{std::string("t\0k", 3)}, {}},
      {"test codes", absl::nullopt,
       {4294967297LL, 2147483648LL, 4294967296LL, -1}, "batch", absl::nullopt,
       {1, INT32_MIN, 0, -1}},
      {"empty batch", absl::nullopt, {}, "", absl::nullopt, {}},
  };
  auto transport = MakeTransport();
  // All rows share one transport, so metadata that leaked from one Send into the next would show:
  // the row after "token" expects no experiment_ids at all.
  for (const MetadataCase& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMetadata metadata;
    metadata.experiment_token = c.token;
    metadata.test_codes.insert(c.test_codes.begin(), c.test_codes.end());
    // Moving the clock gives each row its own event time, so a stale timestamp fails the
    // comparison below.
    clock_.Advance(absl::Milliseconds(1500));
    transport->Send(c.batch, metadata);
    const el::proto::LogRequest request = LastRequest();
    ASSERT_EQ(request.log_event_size(), 1);
    const el::proto::LogEvent& event = request.log_event(0);
    EXPECT_EQ(event.event_time_ms(), absl::ToUnixMillis(clock_.Now()));
    EXPECT_TRUE(event.has_source_extension());
    EXPECT_EQ(event.source_extension(), c.batch);
    EXPECT_EQ(event.has_experiment_ids(), c.blobs.has_value());
    if (c.blobs) {
      EXPECT_THAT(event.experiment_ids().encrypted_blob(),
                  ::testing::ElementsAreArray(*c.blobs));
    }
    // The set has no order: compare as multisets.
    EXPECT_THAT(event.test_code(), UnorderedElementsAreArray(c.expected_codes));
    // A successful upload must also remove the event from the store; otherwise the next row would
    // find two events in its request.
    EXPECT_EQ(Stored(), 0u);
  }
}

TEST_F(StratalogTransportTest, CookiePersistsUntilReplacedOrCleared) {
  auto transport = MakeTransport();
  // Each pair is the cookie given to Send and the cookie expected in the request. A Send without a
  // cookie repeats the last one: after "c1", the third step still sends "c1".
  const std::vector<std::pair<absl::optional<std::string>, std::string>> steps = {
      {absl::nullopt, ""}, {std::string("c1"), "c1"}, {absl::nullopt, "c1"},
      {std::string("c2"), "c2"}, {std::string(""), ""}, {absl::nullopt, ""}};
  for (const auto& [cookie, sent] : steps) {
    TransportMetadata metadata;
    metadata.kestrin_cookie = cookie;
    transport->Send("b", metadata);
    const el::proto::LogRequest request = LastRequest();
    // The field is present in every request, even in the first step, where no cookie has been
    // given yet.
    EXPECT_TRUE(request.has_kestrin_cookie());
    EXPECT_EQ(request.kestrin_cookie(), sent);
  }
}

TEST_F(StratalogTransportTest, ClosedGateStoresThenUploadsOldestFirst) {
  setenv("TZ", "America/Los_Angeles", 1);
  auto transport = MakeTransport();
  // The gate is still open for the first Send; it is the answer to that request that closes it for
  // 120 seconds.
  http_->SetAnswer(200, WaitBody(120000));
  transport->Send("first", {});
  ASSERT_EQ(http_->request_count(), 1u);

  // One second short of the 120-second wait, so the gate must still be closed.
  clock_.Advance(absl::Seconds(119));
  // Created only now, so that the sink holds nothing but what the gated Send logs.
  base::CaptureLogSink sink;
  transport->Send("second", {});
  EXPECT_EQ(http_->request_count(), 1u);
  ASSERT_EQ(sink.texts().size(), 1u);
  EXPECT_EQ(sink.entries()[0].severity, base::kError);
  // Only the start of the message is compared, because the point in time that follows it is not
  // fixed here.
  EXPECT_THAT(sink.texts()[0],
              ::testing::StartsWith("Failed to send request to Stratalog: "
                                    "FAILED_PRECONDITION: Not valid for "
                                    "uploading until: "));
  EXPECT_EQ(Stored(), 1u);

  // 119 + 1 = 120 seconds: the gate must open exactly when the wait ends, not one tick later.
  clock_.Advance(absl::Seconds(1));
  http_->SetAnswer(200, NoWaitBody());
  transport->Send("third", {});
  ASSERT_EQ(http_->request_count(), 2u);
  // The event held back by the gate travels with the new one and comes first.
  EXPECT_THAT(Batches(LastRequest()), ElementsAre("second", "third"));
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(StratalogTransportTest, SendFinalUploadsThroughAClosedGate) {
  auto transport = MakeTransport();
  // The clock never moves in this test, so the one-hour wait cannot run out and only SendFinal can
  // cause the second request.
  http_->SetAnswer(200, WaitBody(3600 * 1000));
  transport->Send("first", {});
  transport->Send("second", {});  // gated
  transport->SendFinal("final", {});
  ASSERT_EQ(http_->request_count(), 2u);
  EXPECT_THAT(Batches(LastRequest()), ElementsAre("second", "final"));
}

TEST_F(StratalogTransportTest, FailuresAreLoggedAndEventsWaitForTheNextTransport) {
  {
    // The inner scope destroys this transport before the next one is made, so "kept" can survive
    // only in the store.
    auto transport = MakeTransport();
    http_->SetAnswer(500);
    base::CaptureLogSink sink;
    transport->Send("kept", {});
    std::vector<std::string> texts = sink.texts();
    // One failed Send leaves three messages, and their order is part of the check: the HTTP status
    // first, the full status text last.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Failed sending LogRequest to stratalog backend: HttpResponse[500]");
    EXPECT_THAT(texts[1], HasSubstr("Failed to send to stratalog: UNKNOWN: "));
    EXPECT_THAT(texts[2], ::testing::StartsWith(
                              "UNKNOWN: Failed to send request to Stratalog: "
                              "Error sending LogRequest to stratalog backend, "
                              "error code: 500"));
    EXPECT_EQ(Stored(), 1u);
  }
  // A new transport for an equal context starts with an open gate and finds
  // the stored event.
  auto second = MakeTransport();
  http_->SetAnswer(200, NoWaitBody());
  second->Send("next", {});
  EXPECT_THAT(Batches(LastRequest()), ElementsAre("kept", "next"));
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(StratalogTransportTest, TokenChangesApplyToTheNextRequest) {
  auto transport = MakeTransport();
  // Sent before any token is set, to show that the request then has no headers at all rather than
  // an Authorization header without a value.
  transport->Send("a", {});
  EXPECT_THAT(http_->request(0).headers, IsEmpty());
  transport->SetOAuthToken("t1");
  transport->Send("b", {});
  // The transport was built before the token was set, so the token must be looked up for each
  // request and not fixed at construction.
  EXPECT_EQ(http_->request(1).headers.at("Authorization"), "Bearer t1");
  transport->SetOAuthToken("");
  transport->Send("c", {});
  EXPECT_THAT(http_->request(2).headers, IsEmpty());
}

TEST_F(StratalogTransportTest, SetOAuthTokenRacesSend) {
  http_->mode = FakeHttpState::Mode::kThread;
  auto transport = MakeTransport();
  std::atomic<bool> stop{false};
  // Replaces the token in a tight loop while the main thread sends, so that reads and writes of it
  // overlap.
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      transport->SetOAuthToken("token" + std::to_string(i % 10));
    }
  });
  for (int i = 0; i < 200; ++i) transport->Send("b", {});
  // Must come before the join, because the setter loops until it sees this flag.
  stop = true;
  setter.join();
  ASSERT_EQ(http_->request_count(), 200u);
  for (size_t i = 0; i < 200; ++i) {
    const auto headers = http_->request(i).headers;
    // A request may go out before the setter has stored its first token, and then it has no
    // header.
    if (headers.empty()) continue;
    // i % 10 keeps every token to one digit, so a value mixed from two tokens would be likely to
    // break this pattern.
    EXPECT_THAT(headers.at("Authorization"), ::testing::MatchesRegex("Bearer token[0-9]"));
  }
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
