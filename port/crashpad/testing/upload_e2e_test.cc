// A crash reported by a handler started the way the crash reporter starts
// it, uploaded by that handler to an HTTPS server on 127.0.0.1.
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "httplib.h"
#include "port/crashpad/database.h"
#include "port/crashpad/testing/test_util.h"
#include "tests/support/loopback.h"

namespace crashpad {
namespace {

namespace fs = std::filesystem;

constexpr char kHandler[] = CRASHPAD_HANDLER_PATH;
constexpr char kCrasher[] = CRASHPAD_CRASHER_PATH;

TEST(UploadEndToEndTest, CrashIsUploadedWithAnnotationsAndAttachment) {
  // RunChild copies this process's environment into the crasher, so proxy variables left set here
  // would travel with it.
  tests_support::UnsetProxyVariables();
  tests_support::TempDir temp;
  std::string dir = temp.path();
  ASSERT_FALSE(dir.empty());
  tests_support::Certificate certificate;
  // The certificate names the same literal address that the URL uses, and its file is also what
  // the crasher passes on as the CA bundle.
  ASSERT_TRUE(tests_support::MakeCertificate(dir, "cert", {"IP:127.0.0.1"}, &certificate));
  std::string cert = certificate.cert_path;
  std::string attachment = dir + "/attach.txt";
  std::ofstream(attachment) << "attached";

  // The mutex guards fields, which the request callback fills and the end of the test reads.
  std::mutex mutex;
  std::map<std::string, std::string> fields;
  tests_support::LoopbackServer server(certificate);
  server.server().Post("/cr/report", [&](const httplib::Request& request,
                                httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    // Plain form fields and uploaded files both arrive in request.files, so one map holds
    // annotations, dump and attachment. A repeated name keeps its last content.
    for (const auto& f : request.files) fields[f.first] = f.second.content;
    response.set_content("e2e-id\n", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  int port = server.port();

  std::string db_path = dir + "/db";
  {
    // Uploads must be switched on in the stored settings before the crasher starts a handler on
    // this database; the scope drops this object first.
    auto db = CrashReportDatabase::Initialize(base::FilePath(db_path));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->GetSettings()->SetUploadsEnabled(true));
  }
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/cr/report";
  // Eight strings give the crasher argc 8, which selects its form with URL, CA and attachment.
  testing::ChildResult r = testing::RunChild(
      {kCrasher, "start", kHandler, db_path, "nullwrite", url, cert, attachment},
      dir);
  ASSERT_TRUE(WIFSIGNALED(r.status));
  EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);

  // The handler uploads after the report and before it leaves.
  std::vector<CrashReportDatabase::Report> completed;
  auto db = CrashReportDatabase::InitializeWithoutCreating(base::FilePath(db_path));
  ASSERT_TRUE(db);
  // RunChild returns once the crasher is dead, but the upload may still be running. At most 500
  // waits of 10 ms give it about 5 seconds.
  for (int i = 0; i < 500 && completed.empty(); ++i) {
    usleep(10 * 1000);
    ASSERT_EQ(db->GetCompletedReports(&completed), 0);
  }
  server.Stop();

  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  // The server answered with a trailing newline, which must not be part of the stored id.
  EXPECT_EQ(completed[0].id, "e2e-id");
  std::lock_guard<std::mutex> lock(mutex);
  // Indexing a missing name yields an empty string, so a part that never arrived shows up as a
  // plain mismatch.
  EXPECT_EQ(fields["prod"], "Corvane");
  EXPECT_EQ(fields["ver"], "1.0");
  EXPECT_EQ(fields["crash_key"], "crash_value");
  EXPECT_EQ(fields["exception_info"], "first line\nsecond line");
  EXPECT_EQ(fields["guid"].size(), 36u);
  EXPECT_EQ(fields["upload_file_minidump"].substr(0, 4), "MDMP");
  EXPECT_EQ(fields["attach.txt"], "attached");
}

}  // namespace
}  // namespace crashpad
