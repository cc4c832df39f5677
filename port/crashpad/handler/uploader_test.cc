// Uploads against a real HTTPS server on 127.0.0.1 with a certificate made
// for the test run.
#include "port/crashpad/handler/uploader.h"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "httplib.h"
#include "tests/support/loopback.h"

namespace crashpad {
namespace handler {
namespace {

namespace fs = std::filesystem;

// Written and compared with sizeof, so the NUL in the middle and the terminating one are both part
// of the dump. A transfer that treated it as a C string would fail the comparison.
const char kDump[] = "MDMP fake dump bytes\0with a NUL";

// What the server saw of one request, copied out because the request object belongs to the
// server's handler call. Both maps are keyed by part name.
struct Received {
  std::map<std::string, std::string> fields;
  std::map<std::string, std::string> file_names;
  std::string content_type;
  bool had_expect = false;
};

// Runs a loopback HTTPS server and a fresh database for each test. The tests call ProcessPending
// on their own thread, so the transfer is over when it returns; the server's handler runs on
// another thread and shares received_ under mutex_.
class UploaderTest : public ::testing::Test {
 protected:
  // curl's global setup has to happen once, before any handle is made.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  void SetUp() override {
    // curl obeys proxy variables in the environment, which could divert the requests away from the
    // loopback server.
    tests_support::UnsetProxyVariables();
    temp_.reset(new tests_support::TempDir());
    dir_ = temp_->path();
    ASSERT_FALSE(dir_.empty());
    ASSERT_TRUE(tests_support::MakeCertificate(dir_, "cert", {"IP:127.0.0.1"}, &certificate_));
    cert_ = certificate_.cert_path;

    server_.reset(new tests_support::LoopbackServer(certificate_));
    server_->server().Post("/cr/report", [this](const httplib::Request& request,
                                       httplib::Response& response) {
      // Pairs with the lock in Requests(), which the test thread calls.
      std::lock_guard<std::mutex> lock(mutex_);
      Received r;
      for (const auto& f : request.files) {
        r.fields[f.first] = f.second.content;
        // Parts without a file name, such as the annotations, get no entry in file_names.
        if (!f.second.filename.empty()) {
          r.file_names[f.first] = f.second.filename;
        }
      }
      r.content_type = request.get_header_value("Content-Type");
      r.had_expect = request.has_header("Expect");
      received_.push_back(r);
      response.status = status_;
      response.set_content(body_, "text/plain");
    });
    ASSERT_TRUE(server_->Start());
    port_ = server_->port();

    database_ = CrashReportDatabase::Initialize(base::FilePath(dir_ + "/db"));
    ASSERT_TRUE(database_);
    ASSERT_TRUE(database_->GetSettings()->SetUploadsEnabled(true));
    // Built only now because the port is read after the server has started.
    options_.url = "https://127.0.0.1:" + std::to_string(port_) + "/cr/report";
    options_.ca_bundle = cert_;
    // Off by default here, or the second pass within a test would be throttled instead of sending.
    options_.rate_limit = false;
    // "prod" collides on purpose with the annotation that AddReport sets, to show which one wins.
    options_.annotations = {{"cmd", "line"}, {"prod", "from command line"}};
  }

  // The server stops first, since its handler uses members of this fixture. The database closes
  // before the directory that holds it goes away. server_ is null if SetUp failed early.
  void TearDown() override {
    if (server_) server_->Stop();
    database_.reset();
    temp_.reset();
  }

  // Takes a report through the whole writing sequence: dump, annotations, one attachment, then the
  // finish that makes it pending. The returned UUID is the one the database assigned.
  UUID AddReport() {
    std::unique_ptr<CrashReportDatabase::NewReport> report;
    EXPECT_EQ(database_->PrepareNewCrashReport(&report), 0);
    EXPECT_EQ(write(report->fd(), kDump, sizeof(kDump)),
              static_cast<ssize_t>(sizeof(kDump)));
    report->SetAnnotation("prod", "Corvane");
    report->SetAnnotation("exception_info", "x\ny");
    int fd = report->AddAttachment("notes.txt");
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, "hello", 5), 5);
    // The attachment's descriptor belongs to the caller, unlike the dump's, which stays with the
    // report object.
    close(fd);
    UUID uuid;
    // Gives up ownership of the report; it must not be used after this.
    EXPECT_EQ(database_->FinishedWritingCrashReport(std::move(report), &uuid), 0);
    return uuid;
  }

  std::vector<CrashReportDatabase::Report> List(bool pending) {
    std::vector<CrashReportDatabase::Report> reports;
    if (pending) {
      EXPECT_EQ(database_->GetPendingReports(&reports), 0);
    } else {
      EXPECT_EQ(database_->GetCompletedReports(&reports), 0);
    }
    return reports;
  }

  size_t Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }

  std::unique_ptr<tests_support::TempDir> temp_;
  tests_support::Certificate certificate_;
  std::string dir_, cert_;
  std::unique_ptr<tests_support::LoopbackServer> server_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Received> received_;
  // Atomic because the test thread sets it while the server's thread may read it.
  std::atomic<int> status_{200};
  // The surrounding whitespace makes the tests exercise Trim; the stored id has to be "id-7".
  std::string body_ = " id-7\r\n";
  std::unique_ptr<CrashReportDatabase> database_;
  UploadOptions options_;
};

TEST_F(UploaderTest, SuccessCompletesWithTrimmedIdAndSendsEveryPart) {
  UUID uuid = AddReport();
  ProcessPending(database_.get(), options_, nullptr);
  EXPECT_TRUE(List(true).empty());
  auto completed = List(false);
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_TRUE(completed[0].uploaded);
  EXPECT_EQ(completed[0].id, "id-7");
  EXPECT_EQ(completed[0].upload_attempts, 1);

  ASSERT_EQ(Requests(), 1u);
  // Read without the lock: the handler stored the entry before sending the answer that
  // ProcessPending waited for.
  const Received& r = received_[0];
  EXPECT_EQ(r.fields.at("cmd"), "line");
  EXPECT_EQ(r.fields.at("prod"), "Corvane");  // the report's own wins
  EXPECT_EQ(r.fields.at("exception_info"), "x\ny");
  UUID client_id;
  ASSERT_TRUE(database_->GetSettings()->GetClientID(&client_id));
  EXPECT_EQ(r.fields.at("guid"), client_id.ToString());
  // The length is given explicitly, or the expected string would end at the embedded NUL.
  EXPECT_EQ(r.fields.at("upload_file_minidump"),
            std::string(kDump, sizeof(kDump)));
  EXPECT_EQ(r.file_names.at("upload_file_minidump"), uuid.ToString() + ".dmp");
  EXPECT_EQ(r.fields.at("notes.txt"), "hello");
  // rfind with position 0 can match only at the start, so this is a prefix test. The boundary
  // after it differs from request to request.
  EXPECT_EQ(r.content_type.rfind("multipart/form-data; boundary=", 0), 0u)
      << r.content_type;
  EXPECT_FALSE(r.had_expect);
}

// Each pass sends one request and adds one failure. After passes 1 to 4 the report is still
// pending with that count; the fifth reaches max_attempts and moves it to the completed list, not
// uploaded.
TEST_F(UploaderTest, FailuresCountUntilTheFifthSkips) {
  status_ = 500;
  AddReport();
  for (int attempt = 1; attempt <= 5; ++attempt) {
    ProcessPending(database_.get(), options_, nullptr);
    auto pending = List(true);
    if (attempt < 5) {
      ASSERT_EQ(pending.size(), 1u) << attempt;
      EXPECT_EQ(pending[0].upload_attempts, attempt);
      EXPECT_GT(pending[0].last_upload_attempt_time, 0);
    } else {
      EXPECT_TRUE(pending.empty());
      auto completed = List(false);
      ASSERT_EQ(completed.size(), 1u);
      EXPECT_FALSE(completed[0].uploaded);
      EXPECT_EQ(completed[0].upload_attempts, 5);
    }
  }
  EXPECT_EQ(Requests(), 5u);
}

// All cases share one database and one server, so each sets both settings anew before adding its
// report.
TEST_F(UploaderTest, DisabledUploadsAndRateLimitSkipWithoutARequest) {
  struct {
    const char* what;
    bool enabled;
    bool rate_limit;
    time_t last_attempt_ago;  // < 0: never
    bool uploaded;
  } cases[] = {
      {"uploads off", false, false, -1, false},
      {"attempt 10 min ago", true, true, 600, false},
      {"attempt 2 h ago", true, true, 7200, true},
      {"no rate limit", true, false, 10, true},
  };
  for (const auto& c : cases) {
    // received_ keeps growing over the cases, so only the difference counts.
    size_t before = Requests();
    ASSERT_TRUE(database_->GetSettings()->SetUploadsEnabled(c.enabled));
    // "Never" is stored as time 0. The other values lie around the default limit of 3600 s: 600 is
    // inside it, 7200 outside, and 10 would be inside if the limit were on.
    ASSERT_TRUE(database_->GetSettings()->SetLastUploadAttemptTime(
        c.last_attempt_ago < 0 ? 0 : time(nullptr) - c.last_attempt_ago));
    UUID uuid = AddReport();
    UploadOptions options = options_;
    options.rate_limit = c.rate_limit;
    ProcessPending(database_.get(), options, nullptr);
    CrashReportDatabase::Report report;
    ASSERT_EQ(database_->LookUpCrashReport(uuid, &report), 0) << c.what;
    // Holds for skipped reports as well: a skip takes the report off the pending list instead of
    // leaving it for a later pass.
    EXPECT_TRUE(List(true).empty()) << c.what;
    EXPECT_EQ(report.uploaded, c.uploaded) << c.what;
    EXPECT_EQ(Requests() - before, c.uploaded ? 1u : 0u) << c.what;
  }
}

// With no bundle set curl falls back to its default CA store, which does not know the certificate
// made for this run. The handshake fails, so the handler is never reached, yet the attempt counts
// and the report stays pending.
TEST_F(UploaderTest, WithoutTheTestCaTheTlsCheckFails) {
  options_.ca_bundle.clear();
  AddReport();
  ProcessPending(database_.get(), options_, nullptr);
  auto pending = List(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].upload_attempts, 1);
  EXPECT_EQ(Requests(), 0u);
}

// curl refuses the scheme itself because Post allows "https" alone. Post returns 0, which
// UploadOne records as an ordinary failed attempt.
TEST_F(UploaderTest, PlainHttpIsNeverUsed) {
  options_.url = "http://127.0.0.1:" + std::to_string(port_) + "/cr/report";
  AddReport();
  ProcessPending(database_.get(), options_, nullptr);
  auto pending = List(true);
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].upload_attempts, 1);
  EXPECT_EQ(Requests(), 0u);
}

}  // namespace
}  // namespace handler
}  // namespace crashpad
