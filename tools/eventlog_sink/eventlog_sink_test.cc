/*
 * Uploads two crash reports over verified https and checks the ids returned and the requests
 * recorded.
 */
#include "tools/eventlog_sink/eventlog_sink.h"

#include <string>

#include "gtest/gtest.h"
#include "httplib.h"
#include "tests/support/loopback.h"

namespace corvane {
namespace eventlog {
namespace {

TEST(EventLogSinkTest, CrashReportRouteAnswersEachUploadWithAnId) {
  tests_support::UnsetProxyVariables();
  EventLogSink::Options options;
  options.routes[EventLogSink::kCrashReportPath] = EventLogSink::CrashReportRoute();
  auto sink = EventLogSink::Start(options);
  ASSERT_TRUE(sink.ok()) << sink.status();
  EXPECT_EQ((*sink)->crash_report_url(),
            "https://127.0.0.1:" + std::to_string((*sink)->port()) + "/cr/report");

  httplib::SSLClient client("127.0.0.1", (*sink)->port());
  // The generated certificate is self-signed, so verification needs it as the CA.
  client.set_ca_cert_path((*sink)->ca_bundle_file().c_str());
  client.enable_server_certificate_verification(true);
  httplib::MultipartFormDataItems items = {
      {"guid", "0123", "", ""},
      {"upload_file_minidump", "MDMP", "r.dmp", "application/octet-stream"}};
  // Two uploads show that the count carries over between requests.
  for (const char* id : {"crash-report-1", "crash-report-2"}) {
    auto res = client.Post("/cr/report", items);
    // A transport or TLS failure gives an empty result, which must not be dereferenced.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, id);
  }
  ASSERT_EQ((*sink)->request_count(), 2u);
  EXPECT_EQ((*sink)->requests()[0].path, "/cr/report");
  // Serve decodes bodies for "/log" only.
  EXPECT_FALSE((*sink)->requests()[0].parsed);
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
