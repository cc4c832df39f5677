// The manager over the scripted layer: the calls it makes and the statuses
// it builds from their answers.
#include "vexil/net/windows/windowsnetworkmanager.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "port/wininet/wininet_testing.h"
#include "vexil/net/windows/manager_test_util.h"

namespace vexil {
namespace net {
namespace {

using ::port::wininet::ScriptedLayer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

using testing_util::Delivery;
using testing_util::Gate;
using testing_util::Inbox;

// The method is a plain number, so a case can also pass one that stands for no known method, such
// as 42.
RequestInfo Info(int32_t method, std::map<std::string, std::string> headers = {},
                 std::string body = "") {
  RequestInfo info;
  info.method = method;
  info.headers = std::move(headers);
  info.body = std::move(body);
  return info;
}

// Runs one request on a fresh manager and returns what was delivered.
Delivery RunOne(const std::string& url, const RequestInfo& info) {
  // The inbox lives outside the block, so it outlasts the manager and a second delivery during the
  // release would still have a place to land.
  Inbox inbox;
  {
    base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
    manager->AddRequest(Url(url), info, inbox.Callback());
    // Wait before the block ends, because releasing the manager may drop requests that have not
    // completed.
    inbox.WaitFor(1);
  }
  return inbox.WaitFor(1)[0];
}

// The exact list also shows that a manager with no requests opens no connection and closes its
// session once. The session must come first, as the three options are set on its handle.
TEST(WindowsNetworkManagerTest, SessionIsOpenedWithAgentAndTimeOuts) {
  ScriptedLayer layer;
  {
    base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
  }
  EXPECT_THAT(layer.Calls(), ElementsAre("InternetOpenA Vexil Network Agent 0 0",
                                         "InternetSetOptionA 1 2 30000",
                                         "InternetSetOptionA 1 5 300000",
                                         "InternetSetOptionA 1 6 300000",
                                         "InternetCloseHandle 1"));
}

// The scripted layer numbers handles in the order they are opened, so in the expected calls 1 is
// the session, 2 the connection and 3 the request.
TEST(WindowsNetworkManagerTest, RequestsOpenSendAndCloseAsGiven) {
  // The first two cases swap the usual ports: https on 80 and http on 443. The flags differ by
  // 0x00800000 and follow the scheme, not the port. Header lines come out sorted because they are
  // kept in a map, and a key spelled "Cookie" puts "Cookie: flush" in front of them. A GET drops
  // its body, as does the unknown method 42, which is sent as a GET. An empty PUT still passes a
  // body of length 0, which the log shows apart from "(none)".
  struct Case {
    std::string url;
    RequestInfo info;
    std::string connect, open, headers, send;
  } cases[] = {
      {"https://h.test:80/log?hasfast=true", Info(kMethodPost, {{"B", "2"}, {"A", "1"}}, "abc"),
       "InternetConnectA 1 h.test 80 3", "HttpOpenRequestA 2 POST /log?hasfast=true 0x84C00200",
       "HttpAddRequestHeadersA 3 0x20000000 A: 1\r\nB: 2\r\n", "HttpSendRequestA 3 3 abc"},
      {"http://h.test:443/p?a=1#f", Info(kMethodGet, {{"Cookie", "c=1"}, {"Accept", "x"}}, "no"),
       "InternetConnectA 1 h.test 443 3", "HttpOpenRequestA 2 GET /p?a=1#f 0x84400200",
       "HttpAddRequestHeadersA 3 0x20000000 Cookie: flush\r\nAccept: x\r\nCookie: c=1\r\n",
       "HttpSendRequestA 3 0 (none)"},
      {"http://h.test/p?#", Info(kMethodDelete, {{"cookie", "c"}}, "gone"),
       "InternetConnectA 1 h.test 80 3", "HttpOpenRequestA 2 DELETE /p 0x84400200",
       "HttpAddRequestHeadersA 3 0x20000000 cookie: c\r\n", "HttpSendRequestA 3 4 gone"},
      {"https://h.test", Info(kMethodPut), "InternetConnectA 1 h.test 443 3",
       "HttpOpenRequestA 2 PUT  0x84C00200", "", "HttpSendRequestA 3 0 "},
      {"http://h.test/x", Info(42, {}, "body"), "InternetConnectA 1 h.test 80 3",
       "HttpOpenRequestA 2 GET /x 0x84400200", "", "HttpSendRequestA 3 0 (none)"},
      // An empty port is no port: the scheme's default.
      {"https://h.test:/log", Info(kMethodGet), "InternetConnectA 1 h.test 443 3",
       "HttpOpenRequestA 2 GET /log 0x84C00200", "", "HttpSendRequestA 3 0 (none)"},
  };
  for (const Case& c : cases) {
    // A new layer for each case starts the handle numbers at 1 again, which the expected strings
    // depend on.
    ScriptedLayer layer;
    Delivery d = RunOne(c.url, c.info);
    EXPECT_EQ(d.info.status, RequestStatus::Ok()) << c.url;
    EXPECT_THAT(layer.CallsStartingWith("InternetConnectA"), ElementsAre(c.connect));
    // The 20 set on the connection equals the number of pool threads. If the thread count changes,
    // look at this value too.
    EXPECT_THAT(layer.CallsStartingWith("InternetSetOptionA 2"),
                ElementsAre("InternetSetOptionA 2 73 20"));
    EXPECT_THAT(layer.CallsStartingWith("HttpOpenRequestA"), ElementsAre(c.open));
    // With no headers the call is left out altogether instead of being made with an empty string.
    if (c.headers.empty()) {
      EXPECT_THAT(layer.CallsStartingWith("HttpAddRequestHeadersA"), IsEmpty()) << c.url;
    } else {
      EXPECT_THAT(layer.CallsStartingWith("HttpAddRequestHeadersA"), ElementsAre(c.headers));
    }
    EXPECT_THAT(layer.CallsStartingWith("InternetSetOptionA 3"),
                ElementsAre("InternetSetOptionA 3 65 1"));
    EXPECT_THAT(layer.CallsStartingWith("HttpSendRequestA"), ElementsAre(c.send));
    // The connection goes after the request is done, so possibly after the
    // session.
    EXPECT_THAT(layer.CallsStartingWith("InternetCloseHandle"),
                UnorderedElementsAre("InternetCloseHandle 3", "InternetCloseHandle 2",
                                     "InternetCloseHandle 1"));
  }
}

// The announced length is held between 2048 and 1048576 to get the buffer size: 10 becomes 2048
// and 5000000 becomes 1048576. With no length the upper bound is used. The bound also keeps a
// length of 0xFFFFFFFF from asking for 4 GiB of memory.
TEST(WindowsNetworkManagerTest, ReadSizeFollowsTheContentLength) {
  struct Case {
    bool has_length;
    uint32_t length;
    std::string read;
  } cases[] = {
      {true, 10, "InternetReadFile 3 2048"},
      {true, 2048, "InternetReadFile 3 2048"},
      {true, 5000000, "InternetReadFile 3 1048576"},
      {true, 0xFFFFFFFFu, "InternetReadFile 3 1048576"},
      {false, 0, "InternetReadFile 3 1048576"},
  };
  for (const Case& c : cases) {
    ScriptedLayer layer;
    layer.has_content_length = c.has_length;
    layer.content_length = c.length;
    // The body is the same 8 bytes in each case, whatever length the layer reports. The length
    // therefore only sizes the buffer, and the end of the body is found by a read that returns
    // nothing.
    layer.body = "the body";
    layer.header_lines = {"HTTP/1.1 200 OK", "Content-Length: 8"};
    Delivery d = RunOne("http://h.test/", Info(kMethodGet));
    EXPECT_EQ(d.info.status, RequestStatus::Ok());
    EXPECT_EQ(d.body, "the body");
    EXPECT_THAT(d.lines, ElementsAre("HTTP/1.1 200 OK", "Content-Length: 8"));
    std::vector<std::string> reads = layer.CallsStartingWith("InternetReadFile");
    ASSERT_EQ(reads.size(), 2u);  // the data, then the end
    EXPECT_EQ(reads[0], c.read) << c.length;
    // The raw block is asked for its size first, then into at least 2 KiB.
    EXPECT_THAT(layer.CallsStartingWith("HttpQueryInfoA 3 0x00000015"),
                ElementsAre("HttpQueryInfoA 3 0x00000015 0", "HttpQueryInfoA 3 0x00000015 2048"));
  }
}

TEST(WindowsNetworkManagerTest, AnswersOutsideTheSuccessRangeAreNotRead) {
  // 199 and 207 lie just outside the accepted range, so no code below 200 or above 206 may lead to
  // a read. The scripted status line says 404 throughout, which shows that the code comes from the
  // numeric query and not from the text.
  for (uint32_t code : {199u, 207u, 404u, 500u}) {
    ScriptedLayer layer;
    layer.status_code = code;
    layer.body = "ignored";
    layer.header_lines = {"HTTP/1.1 404 Not Found"};
    Delivery d = RunOne("http://h.test/", Info(kMethodGet));
    EXPECT_EQ(d.info.status, RequestStatus::Http(static_cast<int32_t>(code)));
    EXPECT_EQ(d.body, "");
    // The header block is not delivered either, although the layer has a line to offer.
    EXPECT_EQ(d.info.headers, nullptr);
    EXPECT_THAT(layer.CallsStartingWith("InternetReadFile"), IsEmpty());
  }
}

TEST(WindowsNetworkManagerTest, FailedStepsGiveTheirStatus) {
  // A key names the call that fails. For queries it adds the number asked for, and "buffer" picks
  // the second pass over the raw header block, so each pass has its own description. Failed
  // queries have fixed texts without the number, unlike the other failed steps: 12150 gives
  // "Status_DownloadFailed" here but would get the "Status_ConnectFailed: " prefix from
  // StatusFromWininetError.
  struct Case {
    std::string call;
    uint32_t error;
    RequestStatus status;
  } cases[] = {
      {"InternetConnectA", 12029, RequestStatus::Failed("Status_ConnectFailed: 12029", 12029)},
      {"HttpOpenRequestA", 12005, RequestStatus::Failed("Status_Inval: 12005", 12005)},
      {"InternetSetOptionA", 12018, RequestStatus::Failed("Status_Inval: 12018", 12018)},
      {"HttpSendRequestA", 12002, RequestStatus::Failed("Status_ConnectFailed: 12002", 12002)},
      {"HttpSendRequestA", 12157,
       RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12157", 12157)},
      {"HttpSendRequestA", 12017, RequestStatus::Cancelled()},
      {"HttpQueryInfoA 0x20000013", 12150, RequestStatus::Failed("Status_DownloadFailed", 12150)},
      {"HttpQueryInfoA 0x00000015", 12004, RequestStatus::Failed("Status_IoFailed_1", 12004)},
      {"HttpQueryInfoA 0x00000015 buffer", 12004,
       RequestStatus::Failed("Status_IoFailed_2", 12004)},
      // A failed read ends the body quietly.
      {"InternetReadFile", 12030, RequestStatus::Ok()},
      // Not checked.
      {"HttpAddRequestHeadersA", 12153, RequestStatus::Ok()},
  };
  for (const Case& c : cases) {
    ScriptedLayer layer;
    layer.header_lines = {"HTTP/1.1 200 OK"};
    layer.failures[c.call] = c.error;
    // The request is a POST with a header and a body, because without a header
    // HttpAddRequestHeadersA would not be called and its case would test nothing.
    Delivery d = RunOne("http://h.test/", Info(kMethodPost, {{"A", "1"}}, "x"));
    EXPECT_EQ(d.info.status, c.status) << c.call << " " << d.info.status.description;
    // The request handle, when opened, is closed once.
    EXPECT_LE(layer.CallsStartingWith("InternetCloseHandle 3").size(), 1u);
  }
}

// A size of 0 from the first query ends the step: there is no second query, the headers stay null
// and the request still succeeds.
TEST(WindowsNetworkManagerTest, EmptyHeaderBlockGivesNoLines) {
  ScriptedLayer layer;
  Delivery d = RunOne("http://h.test/", Info(kMethodGet));
  EXPECT_EQ(d.info.status, RequestStatus::Ok());
  EXPECT_EQ(d.info.headers, nullptr);
  EXPECT_THAT(layer.CallsStartingWith("HttpQueryInfoA 3 0x00000015"),
              ElementsAre("HttpQueryInfoA 3 0x00000015 0"));
}

TEST(WindowsNetworkManagerTest, WithoutASessionRequestsFailAtTheConnection) {
  ScriptedLayer layer;
  layer.failures["InternetOpenA"] = 8;
  // Capturing has to start before the manager is made, since the error is logged when opening the
  // session fails.
  CaptureStderr();
  Delivery d = RunOne("http://h.test/", Info(kMethodGet));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("ERROR"));
  // The request does not report the 8 from the failed open. It runs with a null session and gets 6
  // from the connect call, so the cause itself is found only in the log.
  EXPECT_EQ(d.info.status, RequestStatus::Failed("Status_Inval: 6", 6));
  EXPECT_THAT(layer.CallsStartingWith("InternetSetOptionA"), IsEmpty());
}

TEST(WindowsNetworkManagerTest, OpenFailureIsLogged) {
  ScriptedLayer layer;
  layer.failures["InternetOpenA"] = 8;
  CaptureStderr();
  { base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr); }
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Couldn't open a WININET session."));
}

// The scheme is checked before the connect call, so the status is built with 12006 without asking
// the layer.
TEST(WindowsNetworkManagerTest, OtherSchemesFailWithoutALayerCall) {
  ScriptedLayer layer;
  Delivery d = RunOne("ftp://h.test/x", Info(kMethodGet));
  EXPECT_EQ(d.info.status, RequestStatus::Failed("Status_Inval: 12006", 12006));
  EXPECT_THAT(layer.CallsStartingWith("InternetConnectA"), IsEmpty());
}

// The numbers 0 and 12017 are the two that do not become failures. 87 appears in none of the lists
// of the next test and shows that a number without an entry gets the "Status_ConnectFailed: "
// prefix.
TEST(WindowsNetworkManagerTest, StatusFromWininetErrorTable) {
  struct Case {
    uint32_t error;
    RequestStatus status;
  } cases[] = {
      {0, RequestStatus::Ok()},
      {12017, RequestStatus::Cancelled()},
      {12002, RequestStatus::Failed("Status_ConnectFailed: 12002", 12002)},
      {12005, RequestStatus::Failed("Status_Inval: 12005", 12005)},
      {122, RequestStatus::Failed("Status_URLTooLong: 122", 122)},
      {12157, RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12157", 12157)},
      {6, RequestStatus::Failed("Status_Inval: 6", 6)},
      {12167, RequestStatus::Failed("Status_Inval: 12167", 12167)},
      {12003, RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12003", 12003)},
      {12171, RequestStatus::Failed("Status_ConnectFailed or Status_Inval: 12171", 12171)},
      {12038, RequestStatus::Failed("Status_ConnectFailed: 12038", 12038)},
      {87, RequestStatus::Failed("Status_ConnectFailed: 87", 87)},
      {2, RequestStatus::Failed("Status_ConnectFailed: 2", 2)},
  };
  for (const Case& c : cases) EXPECT_EQ(StatusFromWininetError(c.error), c.status) << c.error;
}

// Each description is the prefix followed by the number, and the number is also kept as a signed
// value. A number moved to another group in StatusFromWininetError must be moved here as well.
TEST(WindowsNetworkManagerTest, EveryListedNumberGetsItsPrefix) {
  struct List {
    std::string prefix;
    std::vector<uint32_t> errors;
  } lists[] = {
      {"Status_Inval: ",
       {6, 18, 259, 12005, 12006, 12008, 12012, 12018, 12019, 12020, 12023, 12033, 12047, 12158,
        12159, 12167}},
      {"Status_URLTooLong: ", {122}},
      {"Status_ConnectFailed or Status_Inval: ",
       {12003, 12009, 12011, 12013, 12015, 12016, 12021, 12024, 12025, 12026, 12028, 12032, 12034,
        12036, 12037, 12039, 12040, 12041, 12043, 12045, 12046, 12048, 12049, 12053, 12157, 12163,
        12165, 12169, 12170, 12171}},
      {"Status_ConnectFailed: ",
       {2, 8, 12001, 12002, 12004, 12007, 12010, 12014, 12022, 12029, 12030, 12031, 12038, 12042,
        12044, 12057, 12110, 12111, 12130, 12138, 12150, 12156, 12166, 12168, 12175}},
  };
  for (const List& list : lists) {
    for (uint32_t error : list.errors) {
      EXPECT_EQ(StatusFromWininetError(error),
                RequestStatus::Failed(list.prefix + std::to_string(error),
                                      static_cast<int32_t>(error)));
    }
  }
}

TEST(WindowsNetworkManagerTest, BodiesBeyondA32BitCountAreRefused) {
  EXPECT_TRUE(WindowsNetworkManager::BodyFitsInSend(0xFFFFFFFFull));
  // This is the first size that does not fit: cut to 32 bits, 0x100000000 would become 0 and the
  // body would be sent as empty. Asking the static helper avoids allocating 4 GiB for the test.
  EXPECT_FALSE(WindowsNetworkManager::BodyFitsInSend(0x100000000ull));
  EXPECT_EQ(StatusFromWininetError(87), RequestStatus::Failed("Status_ConnectFailed: 87", 87));
}

TEST(WindowsNetworkManagerTest, QueuedRequestCancelledMakesNoLayerCall) {
  ScriptedLayer layer;
  Gate gate;
  // The hook holds a pool thread inside its send call, which keeps the thread busy for as long as
  // the test needs.
  layer.on_send = [&gate] { gate.Pass(); };
  Inbox inbox;
  Inbox late;
  {
    base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
    for (int i = 0; i < 20; ++i) manager->AddRequest(Url("http://h.test/"), Info(0), inbox.Callback());
    // With all twenty threads held, the next request cannot leave the queue. It goes to another
    // host, so a connect call made for it would stand out in the log.
    gate.WaitForWaiting(20);
    int32_t id = manager->AddRequest(Url("http://other.test/"), Info(0), late.Callback());
    EXPECT_TRUE(manager->CancelRequest(id));
    // Its callback ran here, before the cancel returned.
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late.WaitFor(1)[0].info.status, RequestStatus::Cancelled());
    // The gate must open before the block ends, or the twenty exchanges could not finish before
    // the manager is released.
    gate.Open();
    inbox.WaitFor(20);
  }
  EXPECT_EQ(layer.CallsStartingWith("HttpOpenRequestA").size(), 20u);
  // The twenty requests overlap and share one host, so one connect call serves them all.
  EXPECT_THAT(layer.CallsStartingWith("InternetConnectA"),
              ElementsAre("InternetConnectA 1 h.test 80 3"));
  EXPECT_EQ(late.size(), 1u);
}

TEST(WindowsNetworkManagerTest, RequestsInFlightShareOneConnectHandle) {
  ScriptedLayer layer;
  Gate gate;
  layer.on_send = [&gate] { gate.Pass(); };
  Inbox inbox;
  base::ReferentPtr<NetworkInterface> manager = CreateWindowsNetworkManager(nullptr);
  manager->AddRequest(Url("https://h.test/a"), Info(0), inbox.Callback());
  // The explicit 443 is the default port of https, so both addresses come to the same cache key
  // and have to share a connection.
  manager->AddRequest(Url("https://h.test:443/b"), Info(0), inbox.Callback());
  // Both requests must be in flight together. The cache holds connections weakly, so if the first
  // finished early the second would open its own and the count below would be 2.
  gate.WaitForWaiting(2);
  gate.Open();
  inbox.WaitFor(2);
  EXPECT_EQ(layer.CallsStartingWith("InternetConnectA").size(), 1u);
  // The connection went with its last request: the next one opens anew.
  // (Its close may follow the completion by a moment.)
  for (int i = 0; i < 1000 && layer.CallsStartingWith("InternetCloseHandle 2").empty(); ++i) {
    // The loop gives up after about 1000 pauses of one millisecond, so a handle that is not closed
    // fails the count at the end instead of hanging the test.
    usleep(1000);
  }
  manager->AddRequest(Url("https://h.test/c"), Info(0), inbox.Callback());
  inbox.WaitFor(3);
  EXPECT_EQ(layer.CallsStartingWith("InternetConnectA").size(), 2u);
}

TEST(WindowsNetworkManagerTest, DoWorkWithAnEmptyQueueReturns) {
  ScriptedLayer layer;
  // The concrete class is made directly because the interface returned by the factory does not
  // offer DoWork or the pool.
  base::ReferentPtr<WindowsNetworkManager> manager(new WindowsNetworkManager());
  // A call that finds no work has to return at once instead of waiting for a request, since here
  // it runs on the test's own thread.
  manager->DoWork();
  EXPECT_STREQ(manager->GetName(), "WindowsNetworkManager");
  EXPECT_EQ(manager->pool_for_testing()->GetThreadCountForTesting(), 20u);
}

}  // namespace
}  // namespace net
}  // namespace vexil
