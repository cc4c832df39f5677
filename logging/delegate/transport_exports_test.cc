// The exports with the event-log transport, against an in-process loopback
// sink: initialisation, the registry fallback with a usable log source,
// initialize_stratalog_transport and the OAuth token.

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/delegate/corvane_recorder_delegate.h"
#include "logging/delegate/exports_test_util.h"
#include "eventlog/proto/log_context.pb.h"
#include "eventlog/store/in_memory_log_store.h"
#include "tools/eventlog_sink/eventlog_sink.h"

namespace corvane {
namespace logging {
namespace delegate {
namespace {

using corvane::eventlog::EventLogSink;
using corvane::eventlog::SinkRequest;
using ::testing::HasSubstr;

constexpr absl::Duration kWait = absl::Seconds(30);

// One sink for the process, named in the environment before any test (and
// so before any thread of the library) runs.
EventLogSink* g_sink = nullptr;

// Starts the sink and points the library at it through environment variables. It is registered
// during static initialisation, so SetUp runs before the first test; googletest takes ownership of
// the object passed to AddGlobalTestEnvironment.
class SinkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Proxy settings inherited from the shell could divert the uploads away from the loopback
    // sink, and no_proxy could change which hosts are affected, so all the spellings are removed.
    for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY",
                              "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                              "no_proxy", "NO_PROXY"}) {
      unsetenv(proxy);
    }
    auto sink = EventLogSink::Start(EventLogSink::Options());
    ASSERT_TRUE(sink.ok()) << sink.status();
    g_sink = sink->release();  // lives until the process ends
    // The last argument makes setenv replace an inherited value. setenv copies its strings, so
    // passing pointers into temporaries is fine.
    setenv("RECORDBRIDGE_EVENTLOG_URL", g_sink->log_url().c_str(), 1);
    setenv("RECORDBRIDGE_CA_BUNDLE", g_sink->ca_bundle_file().c_str(), 1);
  }
};
::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SinkEnvironment);

class TransportExportsTest : public testing::ExportsTest {
 protected:
  // Flushes through a new session and returns the request it uploaded.
  SinkRequest FlushAndReceive() {
    // The count is taken before the session change that triggers the upload. Taken afterwards, it
    // could already include a fast upload, and the wait would then be for one request too many.
    const size_t before = g_sink->request_count();
    start_new_session();
    EXPECT_TRUE(g_sink->WaitForRequests(before + 1, kWait));
    const std::vector<SinkRequest> requests = g_sink->requests();
    // With no request at all, an empty SinkRequest is returned, because back() on an empty vector
    // is undefined; the failed wait above has already marked the test as failed.
    return requests.empty() ? SinkRequest() : requests.back();
  }

  // Whether the request's batches hold `code`.
  static bool Carries(const SinkRequest& request, int64_t code) {
    // Each log event holds a serialized record batch in source_extension. Payloads that do not
    // parse as a batch are passed over, and one matching record in any event is enough.
    for (const auto& event : request.log_request.log_event()) {
      telemetry::records::CorvaneRecordBatch batch;
      if (!batch.ParseFromString(event.source_extension())) continue;
      if (testing::FindRecord(batch, code) != nullptr) return true;
    }
    return false;
  }
};

TEST_F(TransportExportsTest, InitializeRecorderUploadsWithTheClientInformation) {
  eventlog::proto::CorvaneClientInfo info;
  info.set_build_version("5.12.0");
  info.set_corvane_client_type(eventlog::proto::CorvaneClientInfo::EMULATOR);
  std::string bytes;
  info.SerializeToString(&bytes);

  // Log source 5 is refused and must leave the recorder uninitialised; otherwise the call with
  // 1518 below would be turned down as a repeat.
  EXPECT_FALSE(initialize_recorder(5, bytes.data(),
                                   static_cast<int32_t>(bytes.size())));
  EXPECT_TRUE(initialize_recorder(1518, bytes.data(),
                                  static_cast<int32_t>(bytes.size())));
  EXPECT_TRUE(Logged("Successfully initialized recorder using log source "
                     "value: 1518"));
  // The explicit initialisation came before any event, so the fallback must not have run.
  EXPECT_FALSE(Logged("Accessed recorder before initialization"));

  add_instant_event(30095);
  const SinkRequest request = FlushAndReceive();
  ASSERT_TRUE(request.parsed) << request.parse_error;
  EXPECT_EQ(request.log_request.log_source(), eventlog::proto::CORVANE_RECORDER);
  EXPECT_EQ(request.log_request.client_info().client_type(),
            eventlog::proto::ClientInfo::CORVANE);
  EXPECT_EQ(request.log_request.client_info().corvane_client_info().build_version(),
            "5.12.0");
  EXPECT_TRUE(Carries(request, 30095));
  EXPECT_FALSE(request.HasHeader("Authorization"));

  // Clearing first ties the message below to the second call, which is refused although its log
  // source is a usable one.
  logs_.Clear();
  EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
  EXPECT_TRUE(Logged("Recorder was already initialized"));
}

TEST_F(TransportExportsTest, OAuthTokenReachesOnlyTheEventLogTransport) {
  ASSERT_TRUE(initialize_recorder(1649, nullptr, 0));
  set_oauth_token("tok-31f9c");
  add_instant_event(30096);
  SinkRequest request = FlushAndReceive();
  EXPECT_EQ(request.Header("Authorization"), "Bearer tok-31f9c");
  // A null token removes the header from later uploads, while the recorder and its transport stay
  // in place.
  set_oauth_token(nullptr);
  add_instant_event(30096);
  request = FlushAndReceive();
  EXPECT_FALSE(request.HasHeader("Authorization"));
  // The token belongs in the request header alone, so no captured log line may contain it.
  for (const std::string& t : Texts()) EXPECT_THAT(t, ::testing::Not(HasSubstr("tok-31f9c")));
}

TEST_F(TransportExportsTest, RegistryLogSourceGivesTheEventLogTransport) {
  // No initialize call follows, so the first event finds no recorder and takes the fallback, which
  // reads 1518 from here.
  registry_.PutValue(u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games",
                     u"LogSource", port::registry::REG_DWORD,
                     port::registry::testing::DwordBytes(1518));
  add_instant_event(30097);
  EXPECT_TRUE(Logged("Successfully created StratalogTransport using log source "
                     "value read from registry: 1518"));
  const SinkRequest request = FlushAndReceive();
  ASSERT_TRUE(request.parsed);
  EXPECT_EQ(request.log_request.log_source(), eventlog::proto::CORVANE_RECORDER);
  EXPECT_FALSE(request.log_request.client_info().has_corvane_client_info());
  EXPECT_TRUE(Carries(request, 30097));
  // The test adds only 30097; the record with code 6 is one the library adds by itself.
  EXPECT_TRUE(Carries(request, 6));
}

TEST_F(TransportExportsTest, StratalogTransportReplacesTheFallbackTransport) {
  // Called with no recorder in place, this first goes through the fallback, hence the message
  // below, and then installs its own transport. Log source 2003 arriving as
  // CORVANE_RECORDER_AUTOMATION shows that the upload used the new one.
  initialize_stratalog_transport(nullptr, 2003);
  EXPECT_TRUE(Logged("Accessed recorder before initialization"));
  add_instant_event(30098);
  const SinkRequest request = FlushAndReceive();
  EXPECT_EQ(request.log_request.log_source(),
            eventlog::proto::CORVANE_RECORDER_AUTOMATION);
  EXPECT_TRUE(Carries(request, 30098));
  // It does not count as initialisation.
  EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
}

// Which store a transport's events land in shows its log context, field
// presence included (the store registry keys contexts by their bytes).
TEST_F(TransportExportsTest, BothLogContextFormsAsBuilt) {
  namespace ev = eventlog::proto;
  // Kept, not deleted: the events stay in their stores for the check.
  g_sink->ScriptReplies({eventlog::SinkReply::Raw(503),
                         eventlog::SinkReply::Raw(503)});
  ev::CorvaneClientInfo info;
  info.set_build_version("context-forms");
  std::unique_ptr<ludra::games::metricsrecorder::TransportInterface> plain =
      CreateTransportForLogSource(1649);
  ASSERT_NE(plain, nullptr);
  auto client = CreateTransportWithClientInfo(1649, info);
  ASSERT_TRUE(client.ok()) << client.status();
  plain->Send("plain-batch", {});
  (*client)->Send("client-batch", {});

  ev::LogContext plain_context;
  // An empty but set account name is written as 0A 00, whereas an unset one writes nothing. The
  // two contexts therefore have different bytes and name different stores, even though both read
  // back as an empty string.
  plain_context.set_account_name("");
  plain_context.set_log_source(ev::CORVANE_RECORDER_TESTING);
  plain_context.mutable_client_info()->set_client_type(ev::ClientInfo::CORVANE);
  ev::LogContext client_context;
  client_context.set_log_source(ev::CORVANE_RECORDER_TESTING);
  client_context.mutable_client_info()->set_client_type(ev::ClientInfo::CORVANE);
  *client_context.mutable_client_info()->mutable_corvane_client_info() = info;
  // Differs from the plain context only in the missing empty account name. Its store must hold
  // nothing, which proves that the plain transport's event went to the form with the field
  // present.
  ev::LogContext without_account = plain_context;
  without_account.clear_account_name();

  struct Case {
    const ev::LogContext* context;
    std::vector<std::string> payloads;
  };
  const Case cases[] = {
      {&plain_context, {"plain-batch"}},
      {&client_context, {"client-batch"}},
      {&without_account, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context->ShortDebugString());
    // Equal context bytes lead to the store the transport has already written to, so the payloads
    // are read from there; a context nobody used gets a store without events.
    auto store = eventlog::GetOrCreateLogStore({*c.context, 1000});
    ASSERT_TRUE(store.ok());
    auto set = (*store)->GetEvents();
    std::vector<std::string> payloads;
    // An error or a null set counts as no payloads, which satisfies the third case and fails the
    // first two at the comparison.
    if (set.ok() && *set != nullptr) {
      for (const auto& event : (*set)->GetLogEvents()) {
        payloads.push_back(event.source_extension());
      }
    }
    EXPECT_EQ(payloads, c.payloads);
  }
}

absl::StatusOr<std::unique_ptr<CorvaneRecorder>> FailingFactory() {
  return absl::InternalError("thread constructor failed");
}

TEST_F(TransportExportsTest, InitializeRecorderWhenNoRecorderCanBeMade) {
  // The failing factory is in place for a single call. Passing nullptr afterwards restores normal
  // creation, without which the last initialisation here could not succeed.
  SetRecorderFactoryForTesting(&FailingFactory);
  EXPECT_FALSE(initialize_recorder(1518, nullptr, 0));
  SetRecorderFactoryForTesting(nullptr);
  EXPECT_TRUE(Logged("Unable to create the recorder: INTERNAL: thread "
                     "constructor failed"));
  // The slot stayed empty.
  EXPECT_TRUE(initialize_recorder(1518, nullptr, 0));
}

}  // namespace
}  // namespace delegate
}  // namespace logging
}  // namespace corvane
