// The manager and the libcurl layer against servers on 127.0.0.1 that the
// tests start: plain and TLS httplib servers and raw TCP peers.
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "port/wininet/wininet_testing.h"
#include "tests/support/loopback.h"
#include "vexil/net/windows/manager_test_util.h"
#include "vexil/net/windows/windowsnetworkmanager.h"

namespace vexil {
namespace net {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using tests_support::Certificate;
using tests_support::LoopbackServer;
using tests_support::RawPeer;

using testing_util::Delivery;
using testing_util::Gate;
using testing_util::Inbox;

// Both arguments are taken by value and moved on, so a test that compares the body later passes a
// named string, which is copied, and keeps its own.
RequestInfo Post(std::string body, std::map<std::string, std::string> headers = {}) {
  RequestInfo info;
  info.method = kMethodPost;
  info.body = std::move(body);
  info.headers = std::move(headers);
  return info;
}

// The generator restarts from the same seed on each call, so one size gives the same letters every
// time and a shorter pattern is a prefix of a longer one. The size must be part of a comparison
// for that reason.
std::string Pattern(size_t size) {
  std::string data(size, '\0');
  std::mt19937 random(7);
  for (char& c : data) c = static_cast<char>('a' + random() % 26);
  return data;
}

// The certificates are made once for the whole suite and shared by the tests, while each test gets
// its own manager. The bundle variable names the trusted certificate unless a test sets another.
class LoopbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tests_support::TempDir();
    ASSERT_FALSE(dir_->path().empty());
    ASSERT_TRUE(tests_support::MakeCertificate(dir_->path(), "trusted", {"IP:127.0.0.1"},
                                               &trusted_));
    ASSERT_TRUE(tests_support::MakeCertificate(dir_->path(), "other", {"IP:127.0.0.1"},
                                               &untrusted_));
    ASSERT_TRUE(tests_support::MakeCertificate(dir_->path(), "named", {"DNS:localhost"},
                                               &misnamed_));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    // libcurl reads proxy settings from the environment, and with one set the requests could go to
    // a proxy instead of the loopback servers.
    tests_support::UnsetProxyVariables();
    setenv("RECORDBRIDGE_CA_BUNDLE", trusted_.cert_path.c_str(), 1);
    // The default action of SIGPIPE ends the process. A write to a reset connection that raised
    // the signal would therefore end the whole run, which is what the reset test further down
    // relies on.
    signal(SIGPIPE, SIG_DFL);
    manager_ = CreateWindowsNetworkManager(nullptr);
  }
  void TearDown() override {
    // The manager goes first, so the time-outs and the bundle variable are put back only after it
    // has been released.
    manager_.reset();
    port::wininet::SetTimeoutOverrideForTesting(0, 0);
    unsetenv("RECORDBRIDGE_CA_BUNDLE");
  }

  // Drops the idle keep-alive connections, so that a server stops at once.
  void CloseConnections() { manager_ = CreateWindowsNetworkManager(nullptr); }

  // Blocks until the callback has delivered, so requests made through here run strictly one after
  // the other. Tests that need several at once call AddRequest themselves with a shared inbox.
  Delivery Fetch(const std::string& url, const RequestInfo& info = RequestInfo()) {
    Inbox inbox;
    manager_->AddRequest(Url(url), info, inbox.Callback());
    return inbox.WaitFor(1)[0];
  }

  static tests_support::TempDir* dir_;
  static Certificate trusted_, untrusted_, misnamed_;
  base::ReferentPtr<NetworkInterface> manager_;
};

tests_support::TempDir* LoopbackTest::dir_ = nullptr;
Certificate LoopbackTest::trusted_, LoopbackTest::untrusted_, LoopbackTest::misnamed_;

TEST_F(LoopbackTest, EventLogPostReachesTheServerAsSent) {
  LoopbackServer server(trusted_);
  std::mutex mutex;
  httplib::Headers seen;
  std::string seen_body;
  server.server().Post("/log", [&](const httplib::Request& request, httplib::Response& response) {
    // The handler runs on a server thread while the test reads the same variables, so both sides
    // take the mutex.
    std::lock_guard<std::mutex> lock(mutex);
    seen = request.headers;
    seen_body = request.body;
    EXPECT_EQ(request.get_param_value("hasfast"), "true");
    response.set_content("answer", "application/x-protobuf");
  });
  ASSERT_TRUE(server.Start());
  // Large enough that curl would otherwise ask for 100-continue.
  std::string body = Pattern(2 << 20);
  // The body is 2 << 20, or 2097152, bytes and is copied into the request, so the original is
  // still there to compare with what the server saw.
  Delivery d = Fetch(server.Url("/log?hasfast=true"),
                     Post(body, {{"Authorization", "Bearer t0k"}}));
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "answer");
  ASSERT_FALSE(d.lines.empty());
  // Twelve characters cover "HTTP/1.1 200" and leave the reason phrase out of the comparison.
  EXPECT_EQ(d.lines[0].compare(0, 12, "HTTP/1.1 200"), 0) << d.lines[0];
  CloseConnections();
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(seen_body, body);
  // The marker text tells a header that was not sent from one sent with an empty value. The lookup
  // in httplib's header map ignores case.
  auto header = [&](const std::string& name) {
    auto it = seen.find(name);
    return it == seen.end() ? std::string("(absent)") : it->second;
  };
  EXPECT_EQ(header("User-Agent"), "Vexil Network Agent");
  EXPECT_EQ(header("Authorization"), "Bearer t0k");
  // libcurl adds a form content type to a POST by itself, so its absence shows that only headers
  // the caller gave describe the body.
  EXPECT_EQ(header("Content-Type"), "(absent)");
  EXPECT_EQ(header("Expect"), "(absent)");
  EXPECT_EQ(header("Cookie"), "(absent)");
}

TEST_F(LoopbackTest, BodiesArriveWholeWhateverTheirFraming) {
  // At 5000000 bytes the body is larger than the 1048576 byte read buffer, so it takes at least
  // five reads and the pieces must be joined in order.
  const std::string big = Pattern(5000000);
  LoopbackServer server;
  server.server().Get("/fixed", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(big, "application/octet-stream");
  });
  server.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& response) {
    response.set_chunked_content_provider(
        "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
          // The offset counts the bytes already handed over. With steps of 70000 the provider
          // writes 72 pieces, the last one 5000000 - 71 * 70000 = 30000 bytes, and the call after
          // that ends the stream.
          if (offset >= big.size()) {
            sink.done();
          } else {
            sink.write(big.data() + offset, std::min<size_t>(big.size() - offset, 70000));
          }
          return true;
        });
  });
  server.server().Get("/gzip", [&](const httplib::Request&, httplib::Response& response) {
    // httplib compresses text types but not application/octet-stream, so this is the one path of
    // the three whose body has to be decoded.
    response.set_content(big.substr(0, 300000), "text/plain");  // compressed on request
  });
  ASSERT_TRUE(server.Start());
  for (const char* path : {"/fixed", "/chunked", "/gzip"}) {
    bool compressed = std::string(path) == "/gzip";
    const std::string expected = compressed ? big.substr(0, 300000) : big;
    Delivery d = Fetch(server.Url(path));
    EXPECT_EQ(d.info.status, RequestStatus::Ok()) << path;
    // Hashes are compared so that a mismatch does not print megabytes of letters. The size check
    // below then tells a cut body from a changed one.
    EXPECT_EQ(std::hash<std::string>()(d.body), std::hash<std::string>()(expected)) << path;
    EXPECT_EQ(d.body.size(), expected.size()) << path;
    if (compressed) {  // br or gzip, decoded
      // The header lines stay as the server sent them, so they still name the encoding although
      // the delivered body is already decoded.
      EXPECT_THAT(d.lines, Contains(HasSubstr("Content-Encoding: ")));
    }
  }
  CloseConnections();
}

TEST_F(LoopbackTest, InterimAndRedirectAnswersAreDropped) {
  RawPeer interim([](RawPeer*, int fd) {
    RawPeer::ReadRequest(fd);
    // Both header blocks go out in one write, so the client may see them in one read and has to
    // start its list of lines again at the second status line.
    RawPeer::WriteAll(fd,
                      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
                      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Delivery d = Fetch(interim.Url("/"));
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "ok");
  EXPECT_THAT(d.lines, ElementsAre("HTTP/1.1 200 OK", "Content-Length: 2"));

  RawPeer trailers([](RawPeer*, int fd) {
    RawPeer::ReadRequest(fd);
    // The trailer comes after the zero-length chunk. It has the form of a header line, yet it must
    // not be added to the lines collected before the body.
    RawPeer::WriteAll(fd,
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "3\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n");
  });
  d = Fetch(trailers.Url("/"));
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "abc");
  EXPECT_THAT(d.lines, ElementsAre("HTTP/1.1 200 OK", "Transfer-Encoding: chunked"));

  LoopbackServer server;
  server.server().Get("/from", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/to");
    // The redirect carries a body of its own, so a client that kept it would deliver "movedhere"
    // instead of "here".
    response.set_content("moved", "text/plain");
  });
  server.server().Get("/to", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("here", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  d = Fetch(server.Url("/from"));
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "here");
  ASSERT_FALSE(d.lines.empty());
  EXPECT_EQ(d.lines[0], "HTTP/1.1 200 OK");
  EXPECT_THAT(d.lines, Not(Contains(HasSubstr("Location"))));
  CloseConnections();
}

TEST_F(LoopbackTest, RedirectsAreLimitedNeverDowngradedAndKeepCredentialsHome) {
  LoopbackServer plain;
  std::mutex mutex;
  std::vector<std::string> plain_auth;
  plain.server().Get("/target", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    // A missing header reads as an empty string, so an entry of just "|" means that neither the
    // token nor the cookie arrived.
    plain_auth.push_back(request.get_header_value("Authorization") + "|" +
                         request.get_header_value("Cookie"));
    response.set_content("plain", "text/plain");
  });
  ASSERT_TRUE(plain.Start());

  LoopbackServer tls(trusted_);
  std::vector<std::string> tls_auth;
  // The number in the path is the count of redirects still to come. From /hop/5 the client follows
  // five and arrives at /hop/0; from /hop/6 it would need a sixth.
  tls.server().Get(R"(/hop/(\d+))", [&](const httplib::Request& request,
                                         httplib::Response& response) {
    int left = std::stoi(request.matches[1]);
    if (left == 0) {
      std::lock_guard<std::mutex> lock(mutex);
      tls_auth.push_back(request.get_header_value("Authorization"));
      response.set_content("arrived", "text/plain");
    } else {
      response.set_redirect("/hop/" + std::to_string(left - 1));
    }
  });
  tls.server().Get("/down", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.Url("/target"));
  });
  ASSERT_TRUE(tls.Start());

  RequestInfo with_token;
  with_token.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "c=1"}};
  Delivery d = Fetch(tls.Url("/hop/5"), with_token);
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "arrived");
  // Six redirects are one over the limit, so the fetch ends with 12156 and /hop/0 is not reached.
  // That is why the token list checked at the end holds a single entry, the one from /hop/5.
  d = Fetch(tls.Url("/hop/6"), with_token);
  EXPECT_EQ(d.info.status, RequestStatus::Failed("Status_ConnectFailed: 12156", 12156));
  // This redirect leads from https to http and is refused with 12040, so the plain server must see
  // nothing from it.
  d = Fetch(tls.Url("/down"), with_token);
  EXPECT_EQ(d.info.status,
            RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12040", 12040));

  // http to another port: followed, without the token.
  LoopbackServer away;
  away.server().Get("/away", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect(plain.Url("/target"));
  });
  // From http to a scheme we do not speak: no downgrade, an unknown scheme.
  away.server().Get("/ftp", [&](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("ftp://127.0.0.1/file");
  });
  ASSERT_TRUE(away.Start());
  d = Fetch(away.Url("/ftp"));
  EXPECT_EQ(d.info.status, RequestStatus::Failed("Status_Inval: 12006", 12006));
  // The two servers share the address and differ only in the port, which is enough to count as
  // another host: both the Authorization and the Cookie header are left behind.
  d = Fetch(away.Url("/away"), with_token);
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.body, "plain");
  CloseConnections();
  std::lock_guard<std::mutex> lock(mutex);
  // The one token seen here crossed five redirects on the same host and port, so credentials do
  // stay with a request that does not leave its server. The single "|" below comes from /away
  // alone.
  EXPECT_THAT(tls_auth, ElementsAre("Bearer secret"));
  EXPECT_THAT(plain_auth, ElementsAre("|"));
}

TEST_F(LoopbackTest, TransportFailuresGiveTheirErrorNumbers) {
  // The silent peers below give no answer until they are stopped, so only a time-out can end those
  // fetches. The session's own values of 30000 and 300000 would hold the test up for minutes.
  port::wininet::SetTimeoutOverrideForTesting(300, 1000);
  RawPeer silent([](RawPeer* peer, int fd) {
    RawPeer::ReadRequest(fd);
    peer->WaitForStop();
  });
  // This peer accepts the connection but does not take part in the TLS handshake, so the wait
  // comes before any request is sent. It has to give the same 12002 as a server that reads the
  // request and stays quiet.
  RawPeer silent_handshake([](RawPeer* peer, int) { peer->WaitForStop(); });
  RawPeer reset_before([](RawPeer*, int fd) {
    RawPeer::ReadRequest(fd);
    RawPeer::Reset(fd);
  });
  // The handler returns without writing a byte. An orderly end with no answer gives 12152, whereas
  // the reset above gives 12031.
  RawPeer nothing([](RawPeer*, int fd) { RawPeer::ReadRequest(fd); });
  RawPeer garbage([](RawPeer*, int fd) {
    RawPeer::ReadRequest(fd);
    RawPeer::WriteAll(fd, "SPLAT\r\n\r\n");
  });
  int refused_port;
  {
    // A port that was just free: nothing listens there.
    RawPeer gone([](RawPeer*, int) {});
    // Only the number leaves the block. The peer is destroyed at the closing brace, so connecting
    // to the port afterwards is refused.
    refused_port = gone.port();
  }
  std::string silent_tls = "https://127.0.0.1:" + std::to_string(silent_handshake.port()) + "/";
  struct Case {
    std::string url;
    RequestStatus status;
  } cases[] = {
      {silent.Url("/"), RequestStatus::Failed("Status_ConnectFailed: 12002", 12002)},
      {silent_tls, RequestStatus::Failed("Status_ConnectFailed: 12002", 12002)},
      {"http://127.0.0.1:" + std::to_string(refused_port) + "/",
       RequestStatus::Failed("Status_ConnectFailed: 12029", 12029)},
      {reset_before.Url("/"), RequestStatus::Failed("Status_ConnectFailed: 12031", 12031)},
      {nothing.Url("/"), RequestStatus::Failed("Status_ConnectFailed: 12152", 12152)},
      {garbage.Url("/"), RequestStatus::Failed("Status_ConnectFailed: 12152", 12152)},
  };
  for (const Case& c : cases) {
    Delivery d = Fetch(c.url);
    EXPECT_EQ(d.info.status, c.status) << c.url << " " << d.info.status.description;
    EXPECT_EQ(d.body, "");
  }
  silent.Stop();
  silent_handshake.Stop();
}

// Once good headers are in, a broken transfer no longer changes the status: 10 of the announced
// 100 bytes arrive and the result is still Ok, after a plain close as well as after a reset. A
// caller that needs the whole body has to compare its size with the Content-Length line.
TEST_F(LoopbackTest, FailureAfterTheHeadersDeliversTheBytesRead) {
  for (bool reset : {false, true}) {
    RawPeer short_body([reset](RawPeer*, int fd) {
      RawPeer::ReadRequest(fd);
      RawPeer::WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      usleep(50000);  // the bytes reach the client before the reset
      if (reset) RawPeer::Reset(fd);
    });
    Delivery d = Fetch(short_body.Url("/"));
    EXPECT_EQ(d.info.status, RequestStatus::Ok()) << reset;
    EXPECT_EQ(d.body, "0123456789") << reset;
    EXPECT_THAT(d.lines, ElementsAre("HTTP/1.1 200 OK", "Content-Length: 100"));
  }
}

TEST_F(LoopbackTest, CertificatesAreChecked) {
  // Each failing case breaks one thing only: a certificate the bundle does not list, a listed one
  // with the wrong name, and a bundle file that does not exist. The last case puts everything
  // right, so the failures cannot come from the setup.
  struct Case {
    const Certificate* server;
    std::string bundle;
    RequestStatus status;
  } cases[] = {
      {&untrusted_, trusted_.cert_path,
       RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12045", 12045)},
      {&misnamed_, misnamed_.cert_path, RequestStatus::Failed("Status_ConnectFailed: 12038", 12038)},
      {&trusted_, dir_->path() + "/missing.pem",
       RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12157", 12157)},
      {&trusted_, trusted_.cert_path, RequestStatus::Ok()},
  };
  for (const Case& c : cases) {
    LoopbackServer server(*c.server);
    server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("secret", "text/plain");
    });
    ASSERT_TRUE(server.Start());
    // The manager of this round already exists with its session open, so the variable has to be
    // read later than that for the new bundle to count.
    setenv("RECORDBRIDGE_CA_BUNDLE", c.bundle.c_str(), 1);
    Delivery d = Fetch(server.Url("/"));
    EXPECT_EQ(d.info.status, c.status) << c.bundle << " " << d.info.status.description;
    // The refusal must come before any of the answer is passed on, so the body stays empty in the
    // failed cases.
    EXPECT_EQ(d.body, c.status.IsSuccess() ? "secret" : "");
    CloseConnections();
  }
}

TEST_F(LoopbackTest, ConnectionsAreReusedAndAResetSendRaisesNoSignal) {
  LoopbackServer server(trusted_);
  std::mutex mutex;
  // A TCP connection keeps one client port for its life, so the number of different ports is the
  // number of connections used.
  std::set<int> ports;
  server.server().Post("/", [&](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex);
    ports.insert(request.remote_port);
    response.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(server.Url("/"), Post("x")).info.status, RequestStatus::Ok());
  }
  CloseConnections();
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(ports.size(), 1u);
  }

  // The peer resets while a large body is still being written.
  RawPeer resetter([](RawPeer*, int fd) {
    // At most 1024 bytes are taken before the reset, while the client still has most of its
    // 8388608 byte body to write.
    char buffer[1024];
    (void)!recv(fd, buffer, sizeof(buffer), 0);
    RawPeer::Reset(fd);
  });
  Delivery d = Fetch(resetter.Url("/"), Post(Pattern(8 << 20)));
  EXPECT_EQ(d.info.status.type, RequestStatus::kTypeNoAnswer);
  // Either number is right, as it depends on whether the client notices the reset while writing or
  // while reading. Getting this far also shows that no SIGPIPE was raised.
  EXPECT_THAT(d.info.status.os_error, ::testing::AnyOf(12030, 12031)) << d.info.status.description;
}

TEST_F(LoopbackTest, TwentyRunAtOnceAndAQueuedOneCancelsWithoutReachingTheServer) {
  LoopbackServer server;
  Gate hold;
  std::atomic<int> queued_seen{0};
  server.server().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    hold.Pass();
    response.set_content("done", "text/plain");
  });
  server.server().Get("/queued", [&](const httplib::Request&, httplib::Response& response) {
    ++queued_seen;
    response.set_content("late", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  Inbox held;
  for (int i = 0; i < 20; ++i) manager_->AddRequest(Url(server.Url("/held")), {}, held.Callback());
  // All twenty handlers must be waiting at the gate before the next request is added. Each of the
  // pool's threads is then busy and the new request can only sit in the queue.
  hold.WaitForWaiting(20);
  Inbox queued;
  int32_t id = manager_->AddRequest(Url(server.Url("/queued")), {}, queued.Callback());
  EXPECT_TRUE(manager_->CancelRequest(id));
  // The size is read without waiting, so this holds only if the callback ran inside CancelRequest.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued.WaitFor(1)[0].info.status, RequestStatus::Cancelled());
  hold.Open();
  for (const Delivery& d : held.WaitFor(20)) {
    EXPECT_EQ(d.info.status, RequestStatus::Ok());
    EXPECT_EQ(d.body, "done");
  }
  // Releasing the manager first leaves no pool thread that could still take the queued request, so
  // the two counts below are final.
  manager_.reset();
  EXPECT_EQ(queued_seen.load(), 0);
  EXPECT_EQ(queued.size(), 1u);
}

TEST_F(LoopbackTest, CancelAllWithRequestsInFlight) {
  LoopbackServer server;
  Gate hold;
  server.server().Get("/held", [&](const httplib::Request&, httplib::Response& response) {
    hold.Pass();
    response.set_content("done", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  Inbox inbox;
  for (int i = 0; i < 5; ++i) manager_->AddRequest(Url(server.Url("/held")), {}, inbox.Callback());
  hold.WaitForWaiting(5);
  // The cancelled callbacks run at once; the exchanges end when released.
  std::thread releaser([&] {
    inbox.WaitFor(5);
    hold.Open();
  });
  manager_->CancelAllRequests();
  releaser.join();
  for (const Delivery& d : inbox.WaitFor(5)) {
    EXPECT_EQ(d.info.status, RequestStatus::Cancelled());
    // The server does send "done" once released, but the requests were completed before that, so
    // the late answer is thrown away and adds no second delivery.
    EXPECT_EQ(d.body, "");
  }
  EXPECT_EQ(inbox.size(), 5u);
  // Cancelling everything is final for a manager: a request added afterwards is completed as
  // cancelled. A test that wants to go on needs a new manager.
  Delivery late = Fetch(server.Url("/held"));
  EXPECT_EQ(late.info.status, RequestStatus::Cancelled());
  CloseConnections();
}

TEST_F(LoopbackTest, ExitWhileARequestRunsEndsTheProcessCleanly) {
  // With this style the child runs the test binary afresh instead of going on from a fork, which
  // matters in a process that has already started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A silent peer (the pool thread waits in the transfer) and a TLS stream
  // that never ends (the pool thread decrypts while the process exits),
  // several times: the exit must find the transfer stopped wherever it is.
  for (bool streaming : {false, true, true, true, true, true}) {
    // std::exit does not destroy local objects, so the manager and its threads are still alive
    // while the process shuts down. Code 3 marks the wanted end and differs from the 1 used when
    // the server does not start.
    EXPECT_EXIT(
        {
          RawPeer silent([](RawPeer* peer, int fd) {
            RawPeer::ReadRequest(fd);
            peer->WaitForStop();
          });
          LoopbackServer stream(trusted_);
          std::atomic<int> chunks{0};
          stream.server().Get("/", [&](const httplib::Request&, httplib::Response& response) {
            response.set_chunked_content_provider(
                "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                  // The count tells the main thread that the stream is well under way: at 100
                  // chunks of 1024 bytes, 102400 bytes have been offered. The provider never calls
                  // done, so the body has no end of its own.
                  ++chunks;
                  std::string chunk(1024, 'c');
                  return sink.write(chunk.data(), chunk.size());
                });
          });
          if (!stream.Start()) std::exit(1);
          base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
          manager->AddRequest(Url(streaming ? stream.Url("/") : silent.Url("/")), {},
                              [](std::string, ResponseInfo) {});
          while (streaming ? chunks.load() < 100 : silent.connections() == 0) usleep(1000);
          std::exit(3);
        },
        ::testing::ExitedWithCode(3), "")
        << streaming;
  }
}

// Many managers made, used, cancelled and released, some right after a
// callback; cancels race the exchanges.
TEST_F(LoopbackTest, ManagerLifecyclesUnderLoad) {
  LoopbackServer server(trusted_);  // parallel handshakes share TLS sessions
  server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("ok", "text/plain");
  });
  ASSERT_TRUE(server.Start());
  std::mt19937 random(11);
  // Twelve cycles give each of the three ways of ending below four turns, with six requests in
  // each cycle.
  for (int cycle = 0; cycle < 12; ++cycle) {
    base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
    Inbox inbox;
    std::vector<int32_t> ids;
    for (int i = 0; i < 6; ++i) {
      ids.push_back(manager->AddRequest(Url(server.Url("/")), {}, inbox.Callback()));
    }
    // Requests 0, 2 and 4 are cancelled while the pool may be running them. The result of
    // CancelRequest is ignored, since a request may already be complete.
    std::thread canceller([&] {
      for (size_t i = 0; i < ids.size(); i += 2) manager->CancelRequest(ids[i]);
    });
    if (cycle % 3 == 0) {
      inbox.WaitFor(1);  // released right after a callback
    } else if (cycle % 3 == 1) {
      manager->CancelAllRequests();
    } else {
      inbox.WaitFor(6);
    }
    // The thread uses the manager and the list of ids, so it must end before either goes.
    canceller.join();
    // The inbox is declared after the manager and would be destroyed before it. The explicit reset
    // releases the manager while its callbacks still have an inbox to write to.
    manager.reset();
    // Every request was completed once, or dropped with its manager.
    EXPECT_LE(inbox.size(), 6u);
    if (random() % 2 == 0) usleep(1000);
  }
}

}  // namespace
}  // namespace net
}  // namespace vexil
