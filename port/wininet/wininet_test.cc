// The libcurl layer on its own: handle checks, header lines, queries and
// reads against raw peers on 127.0.0.1, and the error mapping.
#include "port/wininet/wininet.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "port/wininet/wininet_testing.h"
#include "tests/support/loopback.h"

namespace port {
namespace wininet {
namespace {

using tests_support::RawPeer;
using ::testing::HasSubstr;
using ::testing::Not;

// Each row feeds one libcurl result to ErrorFromCurl with the context that can change its meaning,
// so a row differing from its neighbour in one field shows what that field decides.
// CURLE_RECV_ERROR, for example, gives 12031 with ECONNRESET but 12030 with errno 0.
TEST(ErrorFromCurlTest, MapsResultsByMeaning) {
  struct Case {
    int code;
    long os_errno;
    // The X509_V_* result, varied only in the CURLE_PEER_FAILED_VERIFICATION rows. Expiry and
    // not-yet-valid give 12037, and chain problems give 12045. X509_V_OK gives 12038, since a peer
    // refused despite a good chain leaves the host name as the mismatch.
    long verify;
    // Separates 12040 from 12006 for CURLE_UNSUPPORTED_PROTOCOL: the same code means a forbidden
    // redirect target in one case and a bad first URL in the other.
    bool redirected;
    DWORD error;
  } cases[] = {
      {CURLE_OK, 0, 0, false, 0},
      {CURLE_COULDNT_RESOLVE_HOST, 0, 0, false, 12007},
      {CURLE_COULDNT_RESOLVE_PROXY, 0, 0, false, 12007},
      {CURLE_COULDNT_CONNECT, ECONNREFUSED, 0, false, 12029},
      {CURLE_OPERATION_TIMEDOUT, 0, 0, false, 12002},
      {CURLE_SEND_ERROR, ECONNRESET, 0, false, 12031},
      {CURLE_RECV_ERROR, ECONNRESET, 0, false, 12031},
      {CURLE_SEND_ERROR, EPIPE, 0, false, 12030},
      {CURLE_RECV_ERROR, 0, 0, false, 12030},
      {CURLE_GOT_NOTHING, 0, 0, false, 12152},
      {CURLE_WEIRD_SERVER_REPLY, 0, 0, false, 12152},
      {CURLE_SSL_CONNECT_ERROR, 0, 0, false, 12157},
      {CURLE_SSL_CACERT_BADFILE, 0, 0, false, 12157},
      {CURLE_SSL_CERTPROBLEM, 0, 0, false, 12157},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_HAS_EXPIRED, false, 12037},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_CERT_NOT_YET_VALID, false, 12037},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_OK, false, 12038},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNSPECIFIED, false, 12038},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_IP_ADDRESS_MISMATCH, false, 12038},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, false, 12045},
      {CURLE_PEER_FAILED_VERIFICATION, 0, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, false,
       12045},
      {CURLE_TOO_MANY_REDIRECTS, 0, 0, true, 12156},
      {CURLE_URL_MALFORMAT, 0, 0, false, 12005},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, true, 12040},
      {CURLE_UNSUPPORTED_PROTOCOL, 0, 0, false, 12006},
      {CURLE_OUT_OF_MEMORY, 0, 0, false, 8},
      {CURLE_BAD_CONTENT_ENCODING, 0, 0, false, 12175},
      {CURLE_PARTIAL_FILE, 0, 0, false, 12030},
      {CURLE_ABORTED_BY_CALLBACK, 0, 0, false, 12004},
      {CURLE_FAILED_INIT, 0, 0, false, 12004},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorFromCurl(c.code, c.os_errno, c.verify, c.redirected), c.error)
        << curl_easy_strerror(static_cast<CURLcode>(c.code)) << " verify " << c.verify;
  }
}

// Gives each test its own session, and a helper that opens requests on it against a local peer.
class LayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Proxies are read from the environment, so a proxy variable set on the test machine could
    // divert the requests meant for 127.0.0.1. This has to come before any request is sent.
    tests_support::UnsetProxyVariables();
    session_ = InternetOpenA("Agent/1", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    ASSERT_NE(session_, nullptr);
  }
  void TearDown() override {
    // Null when SetUp could not open the session, or when a test closed it itself and cleared the
    // field.
    if (session_ != nullptr) InternetCloseHandle(session_);
  }

  // A request on 127.0.0.1:<port> for `object`.
  HINTERNET Open(int port, const char* verb, const char* object) {
    HINTERNET connect = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(port),
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    // EXPECT and not ASSERT, because a fatal gtest assertion can only be used in a function
    // returning void.
    EXPECT_NE(connect, nullptr);
    HINTERNET request = HttpOpenRequestA(connect, verb, object, nullptr, nullptr, nullptr,
                                         INTERNET_FLAG_KEEP_CONNECTION, 0);
    EXPECT_NE(request, nullptr);
    InternetCloseHandle(connect);  // the request keeps what it needs
    // The caller owns the request and has to close it; TearDown closes only the session.
    return request;
  }

  HINTERNET session_ = nullptr;
};

// Checks that each misuse is refused with its own number: 6 for a handle that is null or closed,
// 12018 for a live handle of the wrong kind, 12005 or 87 for bad arguments.
TEST_F(LayerTest, MisusedHandlesAndArgumentsFail) {
  HINTERNET connect = InternetConnectA(session_, "127.0.0.1", 80, nullptr, nullptr,
                                       INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_NE(connect, nullptr);
  // Opened only to be closed again, which leaves a non-null value that no longer names a handle.
  // Using it has to fail with 6, just as null does.
  HINTERNET closed = InternetConnectA(session_, "127.0.0.1", 81, nullptr, nullptr,
                                      INTERNET_SERVICE_HTTP, 0, 0);
  ASSERT_TRUE(InternetCloseHandle(closed));
  DWORD value = 1;
  struct Case {
    const char* what;
    // The lambdas compare their result with 0 or nullptr, so calls returning BOOL and calls
    // returning a handle fit in one table. They capture locals by reference and so can run only
    // within this test.
    std::function<bool()> call;  // true when the call succeeded
    DWORD error;
  } cases[] = {
      {"null handle", [&] { return InternetCloseHandle(nullptr) != 0; }, 6},
      {"closed handle", [&] { return InternetCloseHandle(closed) != 0; }, 6},
      {"connect on a connect handle",
       [&] { return InternetConnectA(connect, "h", 80, nullptr, nullptr, 3, 0, 0) != nullptr; },
       12018},
      {"request on a session",
       [&] {
         return HttpOpenRequestA(session_, "GET", "/", nullptr, nullptr, nullptr, 0, 0) != nullptr;
       },
       12018},
      {"empty host",
       [&] { return InternetConnectA(session_, "", 80, nullptr, nullptr, 3, 0, 0) != nullptr; },
       12005},
      {"port 0",
       [&] { return InternetConnectA(session_, "h", 0, nullptr, nullptr, 3, 0, 0) != nullptr; },
       12005},
      {"unknown option", [&] { return InternetSetOptionA(session_, 99, &value, 4) != 0; }, 12009},
      {"short option", [&] { return InternetSetOptionA(session_, 2, &value, 2) != 0; }, 87},
      {"decoding on a session", [&] { return InternetSetOptionA(session_, 65, &value, 4) != 0; },
       12018},
      {"bad object",
       [&] {
         // A blank or CRLF inside the object would break up the HTTP request line, so it is
         // refused when the request is opened, before any I/O.
         return HttpOpenRequestA(connect, "GET", "/a b\r\n", nullptr, nullptr, nullptr, 0, 0) !=
                nullptr;
       },
       12005},
  };
  for (const Case& c : cases) {
    // Several cases expect the same number, so without this reset a call that failed without
    // setting an error could pass on the number left by the case before it.
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  // The error is the calling thread's own.
  std::thread([] {
    // A new thread starts at 0 although the main thread holds an error, and the failure on the
    // next line sets 6 for this thread alone.
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_FALSE(InternetCloseHandle(nullptr));
  }).join();
  // 12005 comes from the last row of the table, "bad object"; a row appended after it changes the
  // number expected here.
  EXPECT_EQ(GetLastError(), 12005u);
  InternetCloseHandle(connect);
}

TEST_F(LayerTest, HeaderLinesAreCheckedAndSentAsGiven) {
  // The peer's handler writes `seen` while the test thread later reads it, hence the lock. Both
  // are declared before the peer, so they are destroyed after it and the handler's references stay
  // valid.
  std::mutex mutex;
  std::string seen;
  RawPeer peer([&](RawPeer*, int fd) {
    std::string request = RawPeer::ReadRequest(fd);
    {
      std::lock_guard<std::mutex> lock(mutex);
      seen = request;
    }
    RawPeer::WriteAll(fd,
                      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Long: " + std::string(3000, 'v') +
                          "\r\n\r\nhello");
  });
  HINTERNET request = Open(peer.port(), "POST", "/p?q=1");
  // In order: no colon, a bare LF as separator, a good line followed by a bad one, and an empty
  // name. One bad line refuses the whole call, so the good "A: 1" must not reach the peer either,
  // which is checked at the end.
  for (const char* bad : {"NoColon", "A: 1\nB: 2", "A: 1\r\nBad", ": no name"}) {
    EXPECT_FALSE(HttpAddRequestHeadersA(request, bad, static_cast<DWORD>(strlen(bad)),
                                        HTTP_ADDREQ_FLAG_ADD))
        << bad;
    EXPECT_EQ(GetLastError(), 12153u) << bad;
  }
  // The explicit length keeps the embedded NUL: 'A', ':', ' ', '1', NUL and 'B' make 6 bytes. With
  // a length given, the NUL is part of the header text and not its end.
  const std::string nul("A: 1\0B", 6);
  EXPECT_FALSE(HttpAddRequestHeadersA(request, nul.data(), 6, HTTP_ADDREQ_FLAG_ADD));
  // Covers a header with an empty value, a lower-case name and a closing CRLF. The length passed
  // below is sizeof minus 1, because the literal's own NUL would otherwise count as header text.
  const char good[] = "Name: v\r\nEmpty:\r\ncontent-type: x/y\r\n";
  ASSERT_TRUE(HttpAddRequestHeadersA(request, good, sizeof(good) - 1, HTTP_ADDREQ_FLAG_ADD));
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, "body", 4));

  DWORD status = 0, size = sizeof(status);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                             &size, nullptr));
  EXPECT_EQ(status, 200u);
  DWORD length = 0;
  // The size goes in as the buffer's capacity and may be changed by the call, so it is set again
  // before each query.
  size = sizeof(length);
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length,
                             &size, nullptr));
  EXPECT_EQ(length, 5u);
  // The raw block: NUL-ended lines and a closing NUL; a short buffer gets
  // the size it needs.
  DWORD needed = 0;
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS, nullptr, &needed, nullptr));
  EXPECT_EQ(GetLastError(), 122u);
  // The NULs are built as std::string(1, '\0') because a "\0" inside a literal would end the C
  // string there. The total is 16 + 18 + 3010 = 3044 bytes.
  std::string expected = "HTTP/1.1 200 OK" + std::string(1, '\0') + "Content-Length: 5" +
                         std::string(1, '\0') + "X-Long: " + std::string(3000, 'v') +
                         std::string(2, '\0');
  EXPECT_EQ(needed, expected.size());
  // Filled with 'x' so that a byte the query failed to write, a NUL included, shows up in the
  // comparison.
  std::string block(needed, 'x');
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_RAW_HEADERS, &block[0], &needed, nullptr));
  EXPECT_EQ(block, expected);

  // Smaller than the 5-byte body, so "hello" needs more than one read and each must continue where
  // the last one stopped. A successful read of 0 bytes ends the loop.
  char buffer[3];
  DWORD read = 0;
  std::string body;
  while (InternetReadFile(request, buffer, sizeof(buffer), &read) && read != 0) {
    body.append(buffer, read);
  }
  EXPECT_EQ(body, "hello");
  EXPECT_TRUE(InternetCloseHandle(request));

  // Declared after the peer, so the lock is released before the peer is destroyed.
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_THAT(seen, HasSubstr("POST /p?q=1 HTTP/1.1\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nName: v\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nEmpty:\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\ncontent-type: x/y\r\n"));
  EXPECT_THAT(seen, HasSubstr("\r\nUser-Agent: Agent/1\r\n"));
  // libcurl adds a form Content-Type to a POST unless one is given, so this shows that the
  // lower-case content-type replaced it.
  EXPECT_THAT(seen, Not(HasSubstr("urlencoded")));
  EXPECT_THAT(seen, Not(HasSubstr("Expect")));
  EXPECT_THAT(seen, Not(HasSubstr("A: 1")));
  EXPECT_THAT(seen, HasSubstr("\r\n\r\nbody"));
}

TEST_F(LayerTest, RequestsOutliveTheirSessionAndQueriesNeedAnAnswer) {
  RawPeer peer([](RawPeer*, int fd) {
    RawPeer::ReadRequest(fd);
    RawPeer::WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  // Open has already closed the connect handle, so once the session is closed below, the request
  // has to work with no parent handle left.
  HINTERNET request = Open(peer.port(), "GET", "");
  DWORD status = 0, size = sizeof(status);
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                              &size, nullptr));
  EXPECT_EQ(GetLastError(), 12150u);
  ASSERT_TRUE(InternetCloseHandle(session_));
  // Keeps TearDown from closing the session a second time.
  session_ = nullptr;
  ASSERT_TRUE(HttpSendRequestA(request, nullptr, 0, nullptr, 0));
  ASSERT_TRUE(HttpQueryInfoA(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status,
                             &size, nullptr));
  EXPECT_EQ(status, 204u);
  DWORD length = 0;
  size = sizeof(length);
  EXPECT_FALSE(HttpQueryInfoA(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &length,
                              &size, nullptr));
  EXPECT_EQ(GetLastError(), 12150u);
  char buffer[16];
  // Starts non-zero so that the check for 0 proves the call wrote the count. A 204 has no body, so
  // the first read already reports the end, as a success.
  DWORD read = 7;
  EXPECT_TRUE(InternetReadFile(request, buffer, sizeof(buffer), &read));
  EXPECT_EQ(read, 0u);
  EXPECT_TRUE(InternetCloseHandle(request));
}

TEST_F(LayerTest, StoredTimeOutsEndSilentExchanges) {
  RawPeer silent([](RawPeer* peer, int fd) {
    RawPeer::ReadRequest(fd);
    peer->WaitForStop();
  });
  RawPeer silent_handshake([](RawPeer* peer, int) { peer->WaitForStop(); });
  struct Case {
    DWORD option;
    int port;
    DWORD flags;
  } cases[] = {
      // The connect time-out covers the TLS handshake.
      {INTERNET_OPTION_CONNECT_TIMEOUT, silent_handshake.port(), INTERNET_FLAG_SECURE},
      // Send and receive: no byte for the larger of the two, in seconds.
      {INTERNET_OPTION_RECEIVE_TIMEOUT, silent.port(), 0},
  };
  for (const Case& c : cases) {
    HINTERNET connect = InternetConnectA(session_, "127.0.0.1", static_cast<INTERNET_PORT>(c.port),
                                         nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    // The silence limit counts in whole seconds, so the receive case uses 1000 ms, while the
    // connect limit can be as short as 200 ms.
    DWORD value = c.option == INTERNET_OPTION_CONNECT_TIMEOUT ? 200 : 1000;
    ASSERT_TRUE(InternetSetOptionA(connect, c.option, &value, sizeof(value)));
    DWORD other = c.option == INTERNET_OPTION_CONNECT_TIMEOUT ? INTERNET_OPTION_RECEIVE_TIMEOUT
                                                              : INTERNET_OPTION_CONNECT_TIMEOUT;
    // Keeps the time-out not under test at a minute, far beyond the one that should fire.
    DWORD large = 60000;
    ASSERT_TRUE(InternetSetOptionA(connect, other, &large, sizeof(large)));
    // The larger of send and receive counts, so send has to be lowered too: the receive case gets
    // max(1000, 1000), one second. In the connect case receive stays at 60000, which leaves only
    // the 200 ms connect limit to end the exchange soon.
    ASSERT_TRUE(InternetSetOptionA(connect, INTERNET_OPTION_SEND_TIMEOUT, &value, sizeof(value)));
    HINTERNET request =
        HttpOpenRequestA(connect, "GET", "/", nullptr, nullptr, nullptr, c.flags, 0);
    EXPECT_FALSE(HttpSendRequestA(request, nullptr, 0, nullptr, 0)) << c.option;
    EXPECT_EQ(GetLastError(), 12002u) << c.option;
    InternetCloseHandle(request);
    InternetCloseHandle(connect);
  }
  silent.Stop();
  silent_handshake.Stop();
}

// Uses no fixture, since LayerTest opens a session in SetUp. The checks are EXPECTs so that a
// failed one still reaches the line that turns the switch off; left on, it would make later opens
// fail.
TEST(ForcedOpenFailureTest, OpenFailsWithNotEnoughMemory) {
  SetForcedOpenFailureForTesting(true);
  EXPECT_EQ(InternetOpenA("a", 0, nullptr, nullptr, 0), nullptr);
  EXPECT_EQ(GetLastError(), 8u);
  SetForcedOpenFailureForTesting(false);
  // A failed open leaves nothing behind: the next one succeeds as soon as the switch is off.
  HINTERNET session = InternetOpenA("a", 0, nullptr, nullptr, 0);
  EXPECT_NE(session, nullptr);
  InternetCloseHandle(session);
}

}  // namespace
}  // namespace wininet
}  // namespace port
