/*
 * Drives the uploader against a fake HTTP client, a fake clock and a real in-memory store. A test
 * scripts the answer in the shared http_ state, adds events, calls Upload and then looks at three
 * results: the returned status, the events left in the store and the gate. Log capture covers the
 * error texts and the rule that a token never reaches a log line. Time moves only through clock_,
 * so gate and deadline values can be compared exactly.
 */
#include "eventlog/portable_stratalog_uploader.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "base/log_sink.h"
#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/testing/contexts.h"
#include "eventlog/testing/fake_clock.h"
#include "eventlog/testing/fake_http_client.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace eventlog {
namespace {

using testing::FakeClock;
using testing::FakeHttpClient;
using testing::FakeHttpState;
using testing::UniqueContext;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kUrl[] = "https://eventlog.test/log?hasfast=true";

// Body of an answer that asks for the given wait; negative values are allowed and used.
std::string WaitBody(int64_t millis) {
  proto::LogResponse response;
  response.set_next_request_wait_millis(millis);
  return response.SerializeAsString();
}

class UploaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 1000 caps how many events one GetEvents call returns, and so the size of one request.
    auto store = GetOrCreateLogStore({UniqueContext(), 1000});
    ASSERT_TRUE(store.ok());
    store_ = *store;
  }

  // Each uploader gets its own client, but the clients share http_, so scripted answers and
  // recorded requests carry over from one uploader to the next.
  std::unique_ptr<PortableStratalogUploader> MakeUploader(
      std::string url = kUrl, std::string token = "") {
    return std::make_unique<PortableStratalogUploader>(
        std::make_unique<FakeHttpClient>(http_), [token] { return token; }, url,
        &clock_);
  }

  void AddEvents(int n) {
    for (int i = 0; i < n; ++i) {
      auto event = std::make_unique<proto::LogEvent>();
      // The counter runs on across calls, so event times are 0, 1, 2 and so on in order of
      // insertion, and a test can recognise events by them.
      event->set_event_time_ms(next_time_++);
      ASSERT_TRUE(store_->AddEvent(std::move(event)).ok());
    }
  }
  // Reads without deleting. GetEvents yields a null set for an empty store and at most 1000
  // events, so a larger store would also count as 1000.
  size_t StoredEvents() {
    auto set = store_->GetEvents();
    return *set == nullptr ? 0 : (**set).GetLogEvents().size();
  }
  proto::LogRequest SentRequest(size_t i) {
    proto::LogRequest request;
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(request.ParseFromString(http_->request(i).body));
    return request;
  }

  // Shared, so that a pending request can still be completed after its uploader and client are
  // destroyed.
  std::shared_ptr<FakeHttpState> http_ = std::make_shared<FakeHttpState>();
  FakeClock clock_;
  LogStore* store_ = nullptr;
  int64_t next_time_ = 0;
};

struct AnswerCase {
  const char* name;
  absl::StatusOr<HttpClient::HttpResponse> result;
  absl::StatusCode code;
  // For an HTTP answer that maps to UNKNOWN this is only the status code, the tail after
  // unknown_code; otherwise it is the whole message.
  const char* message;
  bool deleted;
  // The gate's wait after the answer; nullopt: the gate is untouched.
  absl::optional<absl::Duration> wait;
};

TEST_F(UploaderTest, AnswersMapToStatusDeletionAndGate) {
  // A body that parses but lacks the wait field. The field's default of -1 ms then applies, not
  // the 60 s used for an empty or unparsable body.
  proto::LogResponse experiments_only;
  experiments_only.mutable_experiments()->add_id("x");
  const std::string unknown_code =
      "Error sending LogRequest to stratalog backend, error code: ";
  const std::vector<AnswerCase> cases = {
      {"200 empty", FakeHttpState::Answer(200), absl::StatusCode::kOk, "", true,
       absl::Seconds(60)},
      {"200 wait", FakeHttpState::Answer(200, WaitBody(120000)),
       absl::StatusCode::kOk, "", true, absl::Seconds(120)},
      {"200 no wait field",
       FakeHttpState::Answer(200, experiments_only.SerializeAsString()),
       absl::StatusCode::kOk, "", true, absl::Milliseconds(-1)},
      {"200 negative wait", FakeHttpState::Answer(200, WaitBody(-5000)),
       absl::StatusCode::kOk, "", true, absl::Seconds(-5)},
      {"200 garbage", FakeHttpState::Answer(200, "\x08"), absl::StatusCode::kOk,
       "", true, absl::Seconds(60)},
      {"201 wait", FakeHttpState::Answer(201, WaitBody(5000)),
       absl::StatusCode::kUnknown, "201", false, absl::Seconds(5)},
      {"204", FakeHttpState::Answer(204), absl::StatusCode::kUnknown, "204",
       false, absl::Seconds(60)},
      {"400", FakeHttpState::Answer(400), absl::StatusCode::kInvalidArgument,
       "Request was malformed", true, absl::Seconds(60)},
      {"401", FakeHttpState::Answer(401), absl::StatusCode::kUnauthenticated,
       "Oauth token is invalid", false, absl::Seconds(60)},
      {"403", FakeHttpState::Answer(403), absl::StatusCode::kPermissionDenied,
       "Error sending LogRequest to stratalog backend: Forbidden", false,
       absl::Seconds(60)},
      {"500", FakeHttpState::Answer(500), absl::StatusCode::kUnknown, "500",
       false, absl::Seconds(60)},
      {"cancelled", absl::CancelledError("c"), absl::StatusCode::kCancelled, "c",
       false, absl::nullopt},
      {"failed", absl::InternalError("i"), absl::StatusCode::kInternal, "i",
       false, absl::nullopt},
      {"other", absl::UnknownError("u"), absl::StatusCode::kUnknown, "u", false,
       absl::nullopt},
  };
  // Inline completion settles the exchange before Upload starts to wait; the thread mode makes the
  // result cross threads. Both must give the same outcome.
  for (FakeHttpState::Mode mode :
       {FakeHttpState::Mode::kInline, FakeHttpState::Mode::kThread}) {
    for (const AnswerCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (mode == FakeHttpState::Mode::kInline ? " inline" : " thread"));
      http_->mode = mode;
      http_->result = c.result;
      // A new uploader per case starts with its gate at the epoch, so the wait of the case before
      // cannot block this one.
      auto uploader = MakeUploader();
      AddEvents(2);
      const size_t before = StoredEvents();
      // The clock stands still during Upload, so the gate must be exactly this moment plus the
      // wait.
      const absl::Time now = clock_.Now();
      absl::Status status = uploader->Upload(store_);
      EXPECT_EQ(status.code(), c.code);
      // The "other" case is UNKNOWN as well but has no HTTP answer, so its message "u" comes
      // through without the prefix.
      if (c.code == absl::StatusCode::kUnknown && c.result.ok()) {
        EXPECT_EQ(status.message(), unknown_code + c.message);
      } else if (c.code != absl::StatusCode::kOk) {
        EXPECT_EQ(status.message(), c.message);
      }
      // The batch is deleted or kept as a whole: 2 stored events become 0 or stay 2.
      EXPECT_EQ(StoredEvents(), c.deleted ? before - 2 : before);
      EXPECT_EQ(uploader->next_allowed_upload_time(),
                c.wait ? now + *c.wait : absl::UnixEpoch());
      // Drop what is left so the next case starts empty.
      if (auto set = store_->GetEvents(); *set) store_->DeleteEvents(std::move(*set));
    }
  }
}

TEST_F(UploaderTest, ErrorAnswersAreLoggedWithTheResponseText) {
  auto uploader = MakeUploader();
  AddEvents(1);
  http_->SetAnswer(401);
  base::CaptureLogSink sink;
  EXPECT_TRUE(absl::IsUnauthenticated(uploader->Upload(store_)));
  // The exact list fixes the order: HandleLogResponse logs the answer first, then Upload logs the
  // status made from it. It also shows that an empty token causes no warning.
  EXPECT_THAT(sink.texts(),
              ElementsAre("Failed sending LogRequest to stratalog backend: "
                          "HttpResponse[401]",
                          "Failed to send to stratalog: UNAUTHENTICATED: Oauth "
                          "token is invalid"));
}

TEST_F(UploaderTest, SendsTheLowestIdsAsOneRequest) {
  auto uploader = MakeUploader();
  AddEvents(1500);
  ASSERT_TRUE(uploader->Upload(store_).ok());
  ASSERT_EQ(http_->request_count(), 1u);
  proto::LogRequest request = SentRequest(0);
  ASSERT_EQ(request.log_event_size(), 1000);
  // Event times follow the order of insertion, so this proves that the oldest 1000 of the 1500
  // were sent, in order.
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(request.log_event(i).event_time_ms(), i);
  EXPECT_EQ(StoredEvents(), 500u);
  EXPECT_EQ(http_->request(0).url, kUrl);
  // An empty store sends nothing.
  clock_.Advance(absl::Minutes(2));
  // The remaining 500 events are removed by hand, so the store is empty for the next Upload.
  auto set = store_->GetEvents();
  store_->DeleteEvents(std::move(*set));
  EXPECT_TRUE(uploader->Upload(store_).ok());
  EXPECT_EQ(http_->request_count(), 1u);
}

TEST_F(UploaderTest, BuildsTheRequestFromContextCookieAndEvents) {
  auto uploader = MakeUploader();
  proto::LogContext context;
  context.set_log_source(proto::CORVANE_RECORDER);
  context.set_kestrin_cookie("context-cookie");
  proto::LogEvent event;
  event.set_event_time_ms(7);
  // A hand-made set can carry a parsed event and raw serialized bytes at once, so both loops of
  // BuildLogRequest run.
  struct OneEvent : LogEventSet {
    std::vector<proto::LogEvent> events;
    std::vector<std::string> serialized{"raw"};
    const std::vector<proto::LogEvent>& GetLogEvents() const override { return events; }
    const std::vector<std::string>& GetSerializedLogEvents() const override {
      return serialized;
    }
  } set;
  set.events.push_back(event);

  proto::LogRequest request;
  uploader->BuildLogRequest(context, set, &request);
  EXPECT_EQ(request.request_time_ms(), absl::ToUnixMillis(clock_.Now()));
  // The number 1518 is 11 * 128 + 110, so as a varint it is EE (110 with the continuation bit)
  // followed by 0B (11).
  EXPECT_EQ(request.log_source(), proto::CORVANE_RECORDER);
  EXPECT_EQ(request.kestrin_cookie(), "context-cookie");
  EXPECT_TRUE(request.has_client_info());  // empty but present
  EXPECT_EQ(request.client_info().ByteSizeLong(), 0u);
  ASSERT_EQ(request.log_event_size(), 1);
  EXPECT_EQ(request.log_event(0).event_time_ms(), 7);
  EXPECT_THAT(request.serialized_log_events(), ElementsAre("raw"));
  // Log source 1518 is 10 EE 0B on the wire.
  EXPECT_THAT(request.SerializeAsString(), HasSubstr("\x10\xEE\x0B"));

  uploader->SetKestrinCookie("override");
  // BuildLogRequest appends events, so without the Clear the earlier ones would still be in the
  // request.
  request.Clear();
  uploader->BuildLogRequest(context, set, &request);
  EXPECT_EQ(request.kestrin_cookie(), "override");
  // An empty override hands the choice back to the context, whose cookie is cleared below, so the
  // field ends up present but empty.
  uploader->SetKestrinCookie("");
  request.Clear();
  context.clear_kestrin_cookie();
  uploader->BuildLogRequest(context, set, &request);
  EXPECT_TRUE(request.has_kestrin_cookie());
  // 3A is the tag of field 7 with a length-delimited value and 00 its length. The explicit size 2
  // keeps the NUL in the string.
  EXPECT_THAT(request.SerializeAsString(), HasSubstr(std::string("\x3A\x00", 2)));
}

TEST_F(UploaderTest, GateTextResetAndSecondCheck) {
  // The gate's message is written in local time, so the zone has to be fixed for the text to be
  // predictable.
  setenv("TZ", "America/Los_Angeles", 1);
  clock_.SetNow(absl::FromUnixMillis(1714557600000));  // 2024-05-01 10:00 UTC
  auto uploader = MakeUploader();
  AddEvents(1);
  // 59500 ms after 10:00:00 UTC is 10:00:59.5 UTC, which is 03:00:59.5 at the offset -07:00.
  http_->SetAnswer(200, WaitBody(59500));
  ASSERT_TRUE(uploader->Upload(store_).ok());
  absl::Status gate = uploader->CheckUploadAllowed();
  EXPECT_TRUE(absl::IsFailedPrecondition(gate));
  EXPECT_EQ(gate.message(),
            "Not valid for uploading until: 2024-05-01T03:00:59.5-07:00");
  // Upload checks the gate again: nothing is sent, the event stays.
  AddEvents(1);
  // Upload passes the gate's status on unchanged, so the two compare equal while the clock stands
  // still.
  EXPECT_EQ(uploader->Upload(store_), gate);
  EXPECT_EQ(http_->request_count(), 1u);
  // The first event went with the 200 answer; the one left is the event added after it.
  EXPECT_EQ(StoredEvents(), 1u);

  uploader->ResetUploadGate();
  EXPECT_TRUE(uploader->CheckUploadAllowed().ok());
  EXPECT_EQ(uploader->next_allowed_upload_time(), absl::InfinitePast());
  // 59 s is still short of the 59.5 s the server asked for, so the upload below succeeds only
  // because of the reset.
  clock_.Advance(absl::Seconds(59));
  EXPECT_TRUE(uploader->Upload(store_).ok());
  EXPECT_EQ(http_->request_count(), 2u);
}

struct TokenCase {
  const char* url;
  std::string token;
  const char* header;  // null: no Authorization
  int warnings;
};

TEST_F(UploaderTest, BearerTokenOnlyWhenSafe) {
  // One warning goes with each token that is held back: plain http to a host that is not loopback,
  // or a line break or NUL in the token. The NUL case gives the length 10 (6 + 1 + 3) so that the
  // string does not end at the NUL.
  const std::vector<TokenCase> cases = {
      {kUrl, "", nullptr, 0},
      {kUrl, "tok", "Bearer tok", 0},
      {"http://127.0.0.9:8080/log", "tok", "Bearer tok", 0},
      {"http://localhost/log", "tok", "Bearer tok", 0},
      {"http://[::1]/log", "tok", "Bearer tok", 0},
      {"http://eventlog.test/log", "secret-tok", nullptr, 1},
      {"http://127.0.0.1.eventlog.test/log", "secret-tok", nullptr, 1},
      {kUrl, "secret\r\nX-Injected: 1", nullptr, 1},
      {kUrl, "secret\nline", nullptr, 1},
      {kUrl, std::string("secret\0nul", 10), nullptr, 1},
  };
  for (const TokenCase& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.token);
    auto uploader = MakeUploader(c.url, c.token);
    AddEvents(1);
    base::CaptureLogSink sink;
    uploader->Upload(store_).IgnoreError();
    // http_ gathers the requests of all cases, so the last one belongs to this case. A token that
    // is held back does not stop the request itself.
    auto request = http_->request(http_->request_count() - 1);
    if (c.header == nullptr) {
      // Authorization is the only header the uploader adds, so without it the map is empty.
      EXPECT_THAT(request.headers, IsEmpty());
    } else {
      EXPECT_THAT(request.headers,
                  ElementsAre(std::make_pair(std::string("Authorization"),
                                             std::string(c.header))));
    }
    int warnings = 0;
    for (const auto& entry : sink.entries()) {
      if (entry.severity == base::kWarning) ++warnings;
      if (!c.token.empty()) {
        // Every refused token contains "secret", so a warning that quoted even its first part
        // would fail here.
        EXPECT_THAT(entry.text, Not(HasSubstr("secret")));
      }
    }
    EXPECT_EQ(warnings, c.warnings);
    clock_.Advance(absl::Minutes(1));
  }
}

TEST_F(UploaderTest, DeadlineCancelsAnUnansweredUpload) {
  // With this set, a wait nobody ends moves the fake clock to its deadline, which the check of
  // clock_.Now() below relies on.
  clock_.set_expire_waits(true);
  http_->mode = FakeHttpState::Mode::kNever;
  // With false the client ignores the cancel and Upload claims the exchange itself; with true the
  // completion inside the cancel claims it. Both must end as CANCELLED.
  for (bool complete_on_cancel : {false, true}) {
    SCOPED_TRACE(complete_on_cancel);
    http_->complete_on_cancel = complete_on_cancel;
    auto uploader = std::make_unique<PortableStratalogUploader>(
        std::make_unique<FakeHttpClient>(http_), [] { return ""; }, kUrl,
        &clock_, absl::Seconds(30));
    AddEvents(1);
    const absl::Time start = clock_.Now();
    // The counter is shared by both passes, so only its increase counts.
    const int cancels = http_->cancels;
    absl::Status status = uploader->Upload(store_);
    EXPECT_TRUE(absl::IsCancelled(status)) << status;
    EXPECT_EQ(clock_.Now(), start + absl::Seconds(30));
    EXPECT_EQ(http_->cancels, cancels + 1);
    EXPECT_EQ(StoredEvents(), 1u);
    // CANCELLED comes without an HTTP answer, so the gate is not touched and the kept event can be
    // sent at once.
    EXPECT_EQ(uploader->next_allowed_upload_time(), absl::UnixEpoch());
    // A late answer changes nothing: no gate, no second result.
    http_->CompletePending(FakeHttpState::Answer(200, WaitBody(999999)));
    // Had the late answer been handled, its wait of 999999 ms would have moved the gate.
    EXPECT_EQ(uploader->next_allowed_upload_time(), absl::UnixEpoch());
    EXPECT_EQ(StoredEvents(), 1u);
    // The callback holds a bare pointer to the uploader; the claim already taken makes it return
    // before using that pointer.
    uploader.reset();
    // Completed after the uploader is gone: still nothing.
    http_->CompletePending(FakeHttpState::Answer(200));
    if (auto set = store_->GetEvents(); *set) store_->DeleteEvents(std::move(*set));
  }
}

TEST(HttpResponseToStringTest, StatusHeadersAndRedaction) {
  HttpClient::HttpResponse response;
  response.status_code = 201;
  response.body = "never shown";
  // The value keeps the blank after the colon and the text adds its own, so two blanks are
  // expected.
  response.headers = {{"Content-Length", " 0"}};
  response.unparsed_headers = {"junk"};
  EXPECT_EQ(PortableStratalogUploader::HttpResponseToString(response),
            "HttpResponse[201]\n\tHeaders:\n\t\tContent-Length:  0\n\tUnparsed "
            "headers:\n\t\tjunk");
  // Names match in any case but only as a whole, so X-Set-Cookie keeps its value. The map sorts by
  // byte, which puts the lowercase set-cookie last in the text.
  response.headers = {{"set-cookie", " s=1"},
                      {"Set-Cookie2", " s=2"},
                      {"AUTHORIZATION", " Bearer x"},
                      {"Proxy-Authorization", " Basic y"},
                      {"X-Set-Cookie", " kept"}};
  response.unparsed_headers.clear();
  EXPECT_EQ(PortableStratalogUploader::HttpResponseToString(response),
            "HttpResponse[201]\n\tHeaders:"
            "\n\t\tAUTHORIZATION: <redacted>"
            "\n\t\tProxy-Authorization: <redacted>"
            "\n\t\tSet-Cookie2: <redacted>"
            "\n\t\tX-Set-Cookie:  kept"
            "\n\t\tset-cookie: <redacted>");
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
