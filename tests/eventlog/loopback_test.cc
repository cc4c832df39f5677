// The event-log client against a real HTTPS server on 127.0.0.1: the network
// manager, the HTTP client, the uploader and the transport together.

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/synchronization/notification.h"
#include "base/log_sink.h"
#include "eventlog/portable_stratalog_uploader.h"
#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/testing/contexts.h"
#include "eventlog/testing/fake_clock.h"
#include "eventlog/vexil_http_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/corvane_recorder.h"
#include "metricsrecorder/stratalog_transport.h"
#include "port/wininet/wininet_testing.h"
#include "tests/support/loopback.h"
#include "tools/eventlog_sink/eventlog_sink.h"

namespace corvane {
namespace eventlog {
namespace {

namespace mr = ::ludra::games::metricsrecorder;
using testing::FakeClock;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A safety net for waits on the server; tests never rely on it passing.
constexpr absl::Duration kSafety = absl::Seconds(30);

// One HTTPS server serves the whole suite, while each test gets its own store, its own clock and a
// mark for where its requests begin. Tests drive an uploader or a transport and then compare what
// the server received with what is left in the store.
class LoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // curl takes proxies from these variables, and a proxy would stand between the client and the
    // loopback server.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    auto sink = EventLogSink::Start({});
    ASSERT_TRUE(sink.ok()) << sink.status();
    // Ownership passes to the static pointer, so the server runs until TearDownTestSuite deletes
    // it.
    sink_ = sink->release();
    // Before the first network manager.
    setenv("RECORDBRIDGE_CA_BUNDLE", sink_->ca_bundle_file().c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete sink_;
    sink_ = nullptr;
  }

  void SetUp() override {
    // Stores are shared by context, so a unique context is what keeps events of one test out of
    // the next.
    auto store = GetOrCreateLogStore({testing::UniqueContext(), 1000});
    ASSERT_TRUE(store.ok());
    store_ = *store;
    // The server's request list grows over the whole suite. If 3 requests came before this test,
    // Received starts at index 3.
    first_request_ = sink_->request_count();
    // Drops replies that an earlier test scripted and did not use up, and the next line puts the
    // default reply back to a plain success.
    sink_->ScriptReplies({});
    sink_->SetDefaultReply(SinkReply::LogResponse());
  }
  // Lets held replies go even when a test stopped early at an assertion, so no exchange stays open
  // into the next test.
  void TearDown() override { sink_->ReleaseHolds(); }

  // Builds an uploader without a transport, for tests that look at its status and gate. The
  // defaults are the suite's server and a provider that returns an empty token. The uploader keeps
  // a pointer to clock_, so it must not outlive the fixture.
  std::unique_ptr<PortableStratalogUploader> MakeUploader(
      std::string url = "", std::function<std::string()> token = nullptr) {
    if (url.empty()) url = sink_->log_url();
    if (!token) token = [] { return std::string(); };
    return std::make_unique<PortableStratalogUploader>(
        std::make_unique<VexilHttpClient>(), std::move(token), url, &clock_);
  }
  // Builds a transport whose logger and uploads share store_, so Stored shows what an upload left
  // behind. The transport passes its own token provider to the lambda, which is how SetOAuthToken
  // reaches the uploader. The lambda holds this, so the transport must not outlive the fixture.
  std::unique_ptr<mr::StratalogTransport> MakeTransport() {
    return std::make_unique<mr::StratalogTransport>(
        store_, std::make_unique<StratalogLogger>(store_, &clock_),
        [this](OAuthTokenProvider provider) {
          return std::make_unique<PortableStratalogUploader>(
              std::make_unique<VexilHttpClient>(), std::move(provider),
              sink_->log_url(), &clock_);
        });
  }

  // Puts an event straight into the store, past the transport, so that a test can call Upload
  // itself and see its status.
  void AddEvent(const std::string& batch) {
    auto event = std::make_unique<proto::LogEvent>();
    event->set_source_extension(batch);
    ASSERT_TRUE(store_->AddEvent(std::move(event)).ok());
  }
  size_t Stored() {
    auto set = store_->GetEvents();
    // The store gives a null set when it holds nothing, which counts as zero events.
    return *set == nullptr ? 0 : (**set).GetLogEvents().size();
  }
  // The requests of this test.
  std::vector<SinkRequest> Received() {
    std::vector<SinkRequest> all = sink_->requests();
    return std::vector<SinkRequest>(all.begin() + first_request_, all.end());
  }

  static EventLogSink* sink_;
  FakeClock clock_;
  LogStore* store_ = nullptr;
  size_t first_request_ = 0;
};

EventLogSink* LoopbackTest::sink_ = nullptr;

TEST_F(LoopbackTest, ServerSeesTheRequestAsBuilt) {
  auto transport = MakeTransport();
  transport->SetOAuthToken("tok-1");
  mr::TransportMetadata metadata;
  metadata.kestrin_cookie = "cookie-1";
  metadata.experiment_token = "exp";
  transport->Send("batch-bytes", metadata);

  // Nothing waits for the server here: Send returns after the exchange has ended, so the request
  // is already recorded.
  std::vector<SinkRequest> received = Received();
  ASSERT_EQ(received.size(), 1u);
  const SinkRequest& request = received[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/log");
  EXPECT_EQ(request.query, "hasfast=true");
  EXPECT_EQ(request.Header("Authorization"), "Bearer tok-1");
  // curl adds Content-Type to a POST by itself and Expect to larger ones, so their absence has to
  // be checked. The cookie travels inside the request message, so there is no Cookie header
  // either.
  for (const char* absent : {"Content-Type", "Expect", "Cookie", "Transfer-Encoding",
                             "Proxy-Authorization"}) {
    EXPECT_FALSE(request.HasHeader(absent)) << absent;
  }
  ASSERT_TRUE(request.parsed) << request.parse_error;
  const proto::LogRequest& log = request.log_request;
  EXPECT_EQ(log.log_source(), proto::CORVANE_RECORDER);
  EXPECT_EQ(log.kestrin_cookie(), "cookie-1");
  EXPECT_EQ(log.request_time_ms(), absl::ToUnixMillis(clock_.Now()));
  EXPECT_EQ(log.client_info().client_type(), proto::ClientInfo::CORVANE);
  ASSERT_EQ(log.log_event_size(), 1);
  EXPECT_EQ(log.log_event(0).source_extension(), "batch-bytes");
  EXPECT_THAT(log.log_event(0).experiment_ids().encrypted_blob(), ElementsAre("exp"));
  // A successful answer deletes the uploaded events from the store.
  EXPECT_EQ(Stored(), 0u);
}

TEST_F(LoopbackTest, CreatedTransportUploadsToItsUrl) {
  // The factory gets the context of this test's store, so its transport works on the same store
  // that Stored reads.
  const proto::LogContext context = store_->GetLogContext();
  auto transport = mr::CreateStratalogTransport(context, sink_->log_url());
  ASSERT_TRUE(transport.ok()) << transport.status();
  (*transport)->SetOAuthToken("made");
  (*transport)->Send("from-factory", {});
  std::vector<SinkRequest> received = Received();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].Header("Authorization"), "Bearer made");
  ASSERT_EQ(received[0].log_request.log_event_size(), 1);
  EXPECT_EQ(received[0].log_request.log_event(0).source_extension(), "from-factory");
  EXPECT_EQ(received[0].log_request.log_source(), context.log_source());
  // The factory's store is the registry's store for the context.
  EXPECT_EQ(Stored(), 0u);
}

// One scripted answer and its effects: the status Upload returns, whether the event leaves the
// store, and how far the gate moves from the clock's current time.
struct AnswerCase {
  const char* name;
  SinkReply reply;
  absl::StatusCode code;
  bool deleted;
  absl::optional<absl::Duration> wait;  // nullopt: the gate is untouched
};

TEST_F(LoopbackTest, AnswersDecideGateAndDeletion) {
  // A success with a wait of 120000 ms moves the gate to 120 s from now; one without a wait gives
  // now - 1 ms, which leaves it open. An unreadable success still deletes, with the 60 s default.
  // Of the errors only 400 deletes. The 500 reply carries a wait of 1 ms, yet the gate goes to 60
  // s, so a wait counts only on success.
  const std::vector<AnswerCase> cases = {
      {"200 wait", SinkReply::LogResponse(120000), absl::StatusCode::kOk, true,
       absl::Seconds(120)},
      {"200 no wait", SinkReply::LogResponse(), absl::StatusCode::kOk, true,
       absl::Milliseconds(-1)},
      {"200 garbage", SinkReply::Raw(200, "\x08"), absl::StatusCode::kOk, true,
       absl::Seconds(60)},
      {"400", SinkReply::Raw(400, "ignored"), absl::StatusCode::kInvalidArgument,
       true, absl::Seconds(60)},
      {"401", SinkReply::Raw(401), absl::StatusCode::kUnauthenticated, false,
       absl::Seconds(60)},
      {"500", SinkReply::LogResponse(1, 500), absl::StatusCode::kUnknown, false,
       absl::Seconds(60)},
      {"503", SinkReply::Raw(503), absl::StatusCode::kUnknown, false,
       absl::Seconds(60)},
      {"reset", SinkReply::Reset(), absl::StatusCode::kInternal, false,
       absl::nullopt},
  };
  // One uploader serves all the cases, so the gate set by one case has to be reset before the
  // next.
  auto uploader = MakeUploader();
  for (const AnswerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // curl retries a request once when a kept-alive connection dies under
    // it: a reset answers both.
    if (c.reply.kind == SinkReply::Kind::kReset) {
      sink_->ScriptReplies({c.reply, c.reply});
    } else {
      sink_->ScriptReplies({c.reply});
    }
    uploader->ResetUploadGate();
    // Read after the reset, because the connection reset case expects exactly this value again.
    const absl::Time before = uploader->next_allowed_upload_time();
    AddEvent(c.name);
    absl::Status status = uploader->Upload(store_);
    EXPECT_EQ(status.code(), c.code) << status;
    EXPECT_EQ(Stored(), c.deleted ? 0u : 1u);
    // The comparison is exact, which works because the fake clock stands still during the upload.
    EXPECT_EQ(uploader->next_allowed_upload_time(),
              c.wait ? clock_.Now() + *c.wait : before);
    // A kept event would be counted in the next case. After 401 one event remains, and the 500
    // case would then find 2 where it expects 1.
    if (auto set = store_->GetEvents(); *set) store_->DeleteEvents(std::move(*set));
    // Clears a reply that was not used. If curl made no second attempt, the spare reset would
    // otherwise answer a later request.
    sink_->ScriptReplies({});
  }
}

TEST_F(LoopbackTest, TimedOutExchangeKeepsEventsAndGate) {
  // A peer that accepts and never answers the TLS handshake, against the
  // network layer's connect limit shortened for the test.
  tests_support::RawPeer silent(
      [](tests_support::RawPeer* peer, int) { peer->WaitForStop(); });
  // The override is not tied to this uploader, so it is taken back right after the upload, before
  // any check, and does not shorten the limits of later tests.
  port::wininet::SetTimeoutOverrideForTesting(200, 0);
  auto uploader = MakeUploader("https://127.0.0.1:" + std::to_string(silent.port()) +
                               "/log?hasfast=true");
  AddEvent("kept");
  absl::Status status = uploader->Upload(store_);
  port::wininet::SetTimeoutOverrideForTesting(0, 0);
  // The peer's handler is blocked in WaitForStop, and Stop is what ends it.
  silent.Stop();
  EXPECT_TRUE(absl::IsInternal(status)) << status;
  // 12002 is the WinINet code for a timeout, so this tells the expiry of the limit from other
  // failures, such as a refused connection.
  EXPECT_THAT(status.message(), ::testing::HasSubstr("12002"));
  EXPECT_EQ(Stored(), 1u);
  // A new uploader's gate starts at the epoch, so this value means that the failed exchange did
  // not move it.
  EXPECT_EQ(uploader->next_allowed_upload_time(), absl::UnixEpoch());
}

TEST_F(LoopbackTest, UntrustedCertificateIsAFailure) {
  // A second server with a CA of its own, which the bundle does not hold.
  auto other = EventLogSink::Start({});
  ASSERT_TRUE(other.ok()) << other.status();
  auto uploader = MakeUploader((*other)->log_url());
  AddEvent("kept");
  absl::Status status = uploader->Upload(store_);
  EXPECT_TRUE(absl::IsInternal(status)) << status;
  EXPECT_EQ(Stored(), 1u);
  EXPECT_EQ(uploader->next_allowed_upload_time(), absl::UnixEpoch());
  // The exchange ended in the TLS handshake, before an HTTP request could reach the server, so the
  // event's content was never sent.
  EXPECT_EQ((*other)->request_count(), 0u);
}

TEST_F(LoopbackTest, TokenAndCookieHeadersFollowChanges) {
  auto transport = MakeTransport();
  // An absent value and an empty one differ. An absent token means no call to SetOAuthToken and an
  // absent cookie means none in the metadata, and the last value then stays in use; an empty
  // string clears it.
  struct Step {
    absl::optional<std::string> token;   // set before the send when present
    absl::optional<std::string> cookie;  // metadata cookie
    const char* authorization;           // null: no header
    const char* sent_cookie;
  };
  // The third step sets nothing and still sends "Bearer t1" and c1, carried over from the second.
  // The fourth clears the cookie alone and the fifth the token alone, so the two are shown to be
  // independent.
  const std::vector<Step> steps = {
      {absl::nullopt, absl::nullopt, nullptr, ""},
      {std::string("t1"), std::string("c1"), "Bearer t1", "c1"},
      {absl::nullopt, absl::nullopt, "Bearer t1", "c1"},
      {std::string("t2"), std::string(""), "Bearer t2", ""},
      {std::string(""), std::string("c3"), nullptr, "c3"},
  };
  for (const Step& step : steps) {
    if (step.token) transport->SetOAuthToken(*step.token);
    // The metadata is new in each step, so a cookie that carries over must have been remembered
    // behind Send.
    mr::TransportMetadata metadata;
    metadata.kestrin_cookie = step.cookie;
    transport->Send("b", metadata);
  }
  std::vector<SinkRequest> received = Received();
  // A missing request stops the test here, since the loop below indexes received by step.
  ASSERT_EQ(received.size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].authorization == nullptr) {
      EXPECT_FALSE(received[i].HasHeader("Authorization"));
    } else {
      EXPECT_EQ(received[i].Header("Authorization"), steps[i].authorization);
    }
    EXPECT_FALSE(received[i].HasHeader("Cookie"));
    EXPECT_EQ(received[i].log_request.kestrin_cookie(), steps[i].sent_cookie);
  }
}

// Destroys the client while the server is holding its reply, and checks that the callback runs
// once, with a cancelled status.
TEST_F(LoopbackTest, DestroyingAClientMidHoldCancelsOnce) {
  sink_->SetDefaultReply(SinkReply::LogResponse().Hold(SinkReply::kMaxHold));
  auto client = std::make_unique<VexilHttpClient>();
  std::atomic<int> calls{0};
  absl::Status status;
  absl::Notification cancelled;
  client->SendPostHttpRequestAsync(
      sink_->log_url(), "body", {},
      [&](absl::StatusOr<HttpClient::HttpResponse> r) {
        status = r.status();
        // A Notification may be notified only once. The guard lets a second callback show up as a
        // count of 2 instead of a crash.
        if (calls.fetch_add(1) == 0) cancelled.Notify();
      });
  // Waits until the server holds the request, so that the cancellation meets an exchange that is
  // really under way.
  ASSERT_TRUE(sink_->WaitForHolding(1, kSafety));
  // The destructor cancels (the callback runs at once), then waits for the
  // exchange on the worker thread, which ends when the hold is released.
  std::thread release([&] {
    cancelled.WaitForNotificationWithTimeout(kSafety);
    sink_->ReleaseHolds();
  });
  client.reset();
  release.join();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(absl::IsCancelled(status)) << status;
}

// The server never answers in time, so Shutdown can return only because the upload's deadline
// passes. That deadline is measured on the fake clock, which keeps the test from waiting for it in
// real time.
TEST_F(LoopbackTest, ShutdownWithAHungServerReturnsAfterTheDeadline) {
  sink_->SetDefaultReply(SinkReply::LogResponse().Hold(SinkReply::kMaxHold));
  auto recorder = logging::CorvaneRecorder::Create();
  ASSERT_TRUE(recorder.ok());
  (*recorder)->SetTransport(MakeTransport());
  (*recorder)->AddInstantEvent(12345);
  const absl::Time start = clock_.Now();
  // Shutdown blocks the main thread inside the upload, so the clock has to be advanced from here.
  // Waiting for the hold first makes sure that the request has reached the server before the
  // deadline passes.
  std::thread expire([&] {
    ASSERT_TRUE(sink_->WaitForHolding(1, kSafety));
    // The upload's deadline passes on the uploader's clock.
    clock_.Advance(PortableStratalogUploader::kDefaultUploadDeadline);
  });
  // Created before Shutdown so that it captures the failure message logged during that call.
  base::CaptureLogSink sink;
  (*recorder)->Shutdown();
  // Joined before the clock is read, so that the advance has certainly taken place.
  expire.join();
  EXPECT_EQ(clock_.Now(), start + PortableStratalogUploader::kDefaultUploadDeadline);
  // The final batch stays stored for a later transport.
  EXPECT_EQ(Stored(), 1u);
  bool logged_cancel = false;
  for (const std::string& text : sink.texts()) {
    // Cancelled through the network manager, on the waiting thread.
    if (absl::StrContains(text, "Failed to send to stratalog: CANCELLED: "
                                "ResponseInfo[")) {
      logged_cancel = true;
    }
  }
  EXPECT_TRUE(logged_cancel);
  // Destroying the recorder destroys its transport and HTTP client, and the client's destructor
  // waits for the exchange to end. The hold therefore has to be released first.
  sink_->ReleaseHolds();
  recorder->reset();
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
