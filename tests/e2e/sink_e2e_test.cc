// End-to-end tests against the loopback event-log sink: a host process
// (e2e_host, librecordbridge.so through dlopen) uploads to the sink, which
// runs as another child; the sink's printout is decoded here through the
// schema pool.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/test_process.h"
#include "gmock/gmock.h"
#include "google/protobuf/text_format.h"
#include "gtest/gtest.h"
#include "tests/support/schema_pool.h"
#include "tests/support/sink_process.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Text form of a CorvaneClientInfo, which the host turns into bytes for init. The version is
// looked for again in the uploaded request.
constexpr char kClientInfo[] =
    "build_version: \"5.12.0\" corvane_client_type: EMULATOR";

// Gives each test a directory and a sink process of its own. StartSink has to come before Host,
// which takes the URL and the CA bundle from the running sink, and Requests is read after Host has
// returned.
class SinkE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/recordbridge_sink_e2e_XXXXXX";
    // A failure here returns before dir_ is set. TearDown still runs, and its rm -rf '' then
    // removes nothing.
    ASSERT_NE(mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override {
    // The sink was started with this directory, so it is stopped before the directory goes.
    sink_.Stop();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::perror("rm");
  }

  void StartSink(const std::vector<std::string>& args) {
    std::string error;
    ASSERT_TRUE(sink_.Start(E2E_SINK, args, dir_, &error)) << error;
  }

  // Runs the host with its event-log URL and CA bundle pointing at this test's sink. The exit code
  // is checked here, so tests that need nothing else may ignore the result.
  base::testing::ProcessResult Host(const std::vector<std::string>& commands,
                                    std::map<std::string, std::string> env = {}) {
    std::map<std::string, std::string> all = {
        {"http_proxy", ""}, {"https_proxy", ""}, {"HTTP_PROXY", ""},
        {"HTTPS_PROXY", ""}, {"all_proxy", ""}, {"ALL_PROXY", ""},
        {"no_proxy", ""}, {"NO_PROXY", ""},
        {"RECORDBRIDGE_REGISTRY_FILE", dir_ + "/none.reg"},
        {"RECORDBRIDGE_EVENTLOG_URL", sink_.url()},
        {"RECORDBRIDGE_CA_BUNDLE", sink_.ca_bundle()}};
    // Applied last so that a test can replace a default, as the registry test does with its own
    // file.
    for (auto& [k, v] : env) all[k] = v;
    std::vector<std::string> args = {E2E_LIBRARY};
    args.insert(args.end(), commands.begin(), commands.end());
    auto result = base::testing::RunProgram(E2E_HOST, args, all);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    return result;
  }

  // The sink's requests once the host has ended (its uploads are answered
  // before its calls return).
  std::vector<sink_process::Request> Requests() { return sink_.Requests(); }

  std::string dir_;
  sink_process::SinkProcess sink_;
};

// Lists the event codes of one batch in record order. It goes through reflection because the
// message comes from the schema pool and has no generated class here. GetInt64 requires event_code
// to be an int64 field; another type would abort.
std::vector<int64_t> Codes(const google::protobuf::Message& batch) {
  std::vector<int64_t> codes;
  const auto* records = batch.GetDescriptor()->FindFieldByName("records");
  for (int i = 0; i < batch.GetReflection()->FieldSize(batch, records); ++i) {
    const auto& r = batch.GetReflection()->GetRepeatedMessage(batch, records, i);
    // The field is looked up in the record's own descriptor, since a field belongs to one message
    // type and cannot be used with the batch.
    codes.push_back(r.GetReflection()->GetInt64(
        r, r.GetDescriptor()->FindFieldByName("event_code")));
  }
  return codes;
}

// Batch codes of every log event of every request, in order.
std::vector<std::vector<std::vector<int64_t>>> Uploads(
    const std::vector<sink_process::Request>& requests) {
  // The levels are request, log event and event code, so uploads[1][0] holds the codes of the
  // first log event in the second request.
  std::vector<std::vector<std::vector<int64_t>>> out;
  for (const auto& r : requests) {
    EXPECT_NE(r.log_request, nullptr) << r.request_line;
    std::vector<std::vector<int64_t>> batches;
    for (const auto& b : r.batches) {
      EXPECT_NE(b, nullptr) << "a log event that is not a record batch";
      // EXPECT_NE records the failure but carries on, so the null check is still needed before the
      // dereference.
      if (b != nullptr) batches.push_back(Codes(*b));
    }
    // A request without batches still adds an entry, which keeps the outer index equal to the
    // request's index.
    out.push_back(batches);
  }
  return out;
}

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::SizeIs;

TEST_F(SinkE2eTest, GateIsHonouredAndTheFinalFlushUploadsAnyway) {
  // The sink asks for a minute between uploads, far longer than the host should run, so the second
  // session's flush finds the gate closed.
  StartSink({"--wait-millis", "60000"});
  const auto host = Host({"init", "1518", kClientInfo, "instant", "30095",
                          "session", "instant", "30096", "session", "instant",
                          "30097", "shutdown"});
  const auto requests = Requests();
  const auto uploads = Uploads(requests);
  // The first flush uploads; the second waits behind the gate; the final
  // one takes both stored events.
  ASSERT_THAT(uploads, SizeIs(2)) << sink_.Output();
  ASSERT_THAT(uploads[0], SizeIs(1));
  EXPECT_THAT(uploads[0][0], Contains(30095));
  // Stored events go out oldest first, so the batch that was held back comes before the final one.
  ASSERT_THAT(uploads[1], SizeIs(2));
  EXPECT_THAT(uploads[1][0], Contains(30096));
  EXPECT_THAT(uploads[1][1], Contains(30097));
  EXPECT_THAT(uploads[1][1], Contains(2));  // the shutdown record
  EXPECT_EQ(requests[0].request_line, "POST /log?hasfast=true");
  // The client information of initialize_recorder travels with each request.
  std::string text;
  // The text form prints enum values by name, which lets the checks below use names without
  // generated headers.
  google::protobuf::TextFormat::PrintToString(*requests[0].log_request, &text);
  EXPECT_THAT(text, HasSubstr("build_version: \"5.12.0\""));
  EXPECT_THAT(text, HasSubstr("client_type: CORVANE"));
  EXPECT_THAT(text, HasSubstr("log_source: CORVANE_RECORDER"));
}

// Each run makes two uploads, one at session and one at shutdown, and the number of log events in
// the second shows what became of the first.
TEST_F(SinkE2eTest, AnswerOf400DeletesAServerErrorKeeps) {
  struct Case {
    const char* status;
    size_t final_events;  // log events in the final request
  };
  // After 400 the batch with 30095 is gone, so the final request has one log event. After 503 it
  // is still stored, so the final request has two, with 30095 in front.
  for (const Case& c : {Case{"400", 1}, Case{"503", 2}}) {
    SCOPED_TRACE(c.status);
    // The status is a start option of the sink, so each case needs a new process.
    sink_.Stop();
    StartSink({"--status", c.status});
    Host({"init", "1518", kClientInfo, "instant", "30095", "session",
          "instant", "30096", "shutdown"});
    const auto uploads = Uploads(Requests());
    ASSERT_THAT(uploads, SizeIs(2)) << sink_.Output();
    ASSERT_THAT(uploads[1], SizeIs(c.final_events));
    // The newest batch is last in both cases: index 0 when it is alone and index 1 when the kept
    // batch precedes it.
    EXPECT_THAT(uploads[1].back(), Contains(30096));
    if (c.final_events == 2) EXPECT_THAT(uploads[1][0], Contains(30095));
  }
}

TEST_F(SinkE2eTest, BearerFollowsSetOAuthToken) {
  struct Case {
    const char* name;
    std::vector<std::string> commands;
    // The sink reports the length of the Authorization header and not its text, so no token has to
    // be printed.
    int authorization_bytes;  // -1: no header
  };
  // For "abc" the header is "Bearer abc", 10 bytes. In the last case the transport is created
  // after the token was set, and it starts without one.
  const Case cases[] = {
      {"token set on the transport",
       {"init", "1518", kClientInfo, "oauth", "abc", "instant", "1", "shutdown"},
       static_cast<int>(std::string("Bearer abc").size())},
      {"empty token",
       {"init", "1518", kClientInfo, "oauth", "abc", "oauth-null", "instant",
        "1", "shutdown"},
       -1},
      {"token set before the transport",
       {"oauth", "abc", "transport", "1518", "instant", "1", "shutdown"}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new sink for each case makes the single expected request the one from this case.
    sink_.Stop();
    StartSink({});
    Host(c.commands);
    const auto requests = Requests();
    ASSERT_THAT(requests, SizeIs(1)) << sink_.Output();
    EXPECT_EQ(requests[0].authorization_bytes, c.authorization_bytes);
  }
}

TEST_F(SinkE2eTest, RegistryFileNaming1518Uploads) {
  StartSink({});
  const std::string reg = dir_ + "/registry.reg";
  // The value is hexadecimal: 0x5ee is 5*256 + 14*16 + 14 = 1518. The stream is a temporary, so
  // the file is closed at the end of the statement, before the host starts.
  std::ofstream(reg) << "Windows Registry Editor Version 5.00\r\n\r\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games]\r\n"
                        "\"LogSource\"=dword:000005ee\r\n";
  const auto host = Host({"instant", "30095", "shutdown"},
                         {{"RECORDBRIDGE_REGISTRY_FILE", reg}});
  EXPECT_THAT(host.err, HasSubstr("Successfully created StratalogTransport "
                                  "using log source value read from registry: "
                                  "1518"));
  // The fallback transport prints this line for each batch, so its absence shows that the registry
  // value selected the uploading one.
  EXPECT_THAT(host.out, Not(HasSubstr("Exporting:")));
  const auto uploads = Uploads(Requests());
  ASSERT_THAT(uploads, SizeIs(1)) << sink_.Output();
  ASSERT_THAT(uploads[0], SizeIs(1));
  EXPECT_THAT(uploads[0][0], Contains(6));  // used before initialisation
  EXPECT_THAT(uploads[0][0], Contains(30095));
}

TEST_F(SinkE2eTest, DistinctiveTokenAppearsInNoOutput) {
  StartSink({});
  const std::string token = "tok-7c41e2b9-distinctive";
  // The session command makes an upload while the token is set, and last prints the batch, so both
  // places where the token could leak are exercised.
  const auto host = Host({"init", "1518", kClientInfo, "oauth", token,
                          "instant", "1", "session", "last", "shutdown"});
  const std::string sink_out = sink_.Output();
  EXPECT_THAT(host.out, Not(HasSubstr(token)));
  EXPECT_THAT(host.err, Not(HasSubstr(token)));
  EXPECT_THAT(sink_out, Not(HasSubstr(token)));
  const auto requests = Requests();
  ASSERT_FALSE(requests.empty());
  // "Bearer " adds 7 bytes to the 24 of the token, 31 in all. This proves that the token was sent,
  // without which the checks above would pass for nothing.
  EXPECT_EQ(requests[0].authorization_bytes,
            static_cast<int>(token.size() + 7));
}

TEST_F(SinkE2eTest, ExitWithoutShutdownIsClean) {
  StartSink({});
  // Network worker threads and the flush thread still run at exit.
  const auto host = Host({"init", "1518", kClientInfo, "instant", "30095",
                          "session", "instant", "30096"});
  EXPECT_EQ(host.signal, 0);
  // Only the session command flushes. 30096 is recorded after it and no shutdown follows, so it is
  // never uploaded.
  EXPECT_THAT(Requests(), SizeIs(1));
}

}  // namespace
