/*
 * Checks the HTTP client without a network, by giving it a fake manager that stores requests and
 * callbacks instead of sending anything. The static conversions are fed hand-built response
 * records, which covers header splitting, error codes and the redacted error text. The request
 * path is driven with a table of URLs, where a refused one must complete at once and an accepted
 * one must reach the fake in its mapped form. The last test plays the manager's part by running a
 * stored callback itself, then follows cancelling and teardown past the client's lifetime.
 */
#include "eventlog/vexil_http_client.h"

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "vexil/base/weakreferent.h"

namespace corvane {
namespace eventlog {
namespace {

namespace vb = ::vexil::base;
namespace vn = ::vexil::net;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;

// Records what the client hands to its manager.
class FakeManager : public vn::NetworkInterface, public vb::WeakReferent {
 public:
  int32_t AddRequest(vn::UrlView url, const vn::RequestInfo& info,
                     vn::RequestCallback callback) override {
    // The text is copied because the view refers to a URL that is local to the client's send
    // method.
    urls.emplace_back(url.buffer());
    infos.push_back(info);
    // The callback is stored and not run, so a request stays open until a test calls it.
    callbacks.push_back(std::move(callback));
    return next_id++;
  }
  bool CancelRequest(int32_t id) override {
    cancelled.push_back(id);
    return true;
  }
  void CancelAllRequests() override { ++*cancel_alls; }

  std::vector<std::string> urls;
  std::vector<vn::RequestInfo> infos;
  std::vector<vn::RequestCallback> callbacks;
  std::vector<int32_t> cancelled;
  // The count is shared so that a test can still read it after the manager is gone.
  std::shared_ptr<int> cancel_alls = std::make_shared<int>(0);
  int32_t next_id = 42;
};

vn::ResponseInfo Info(int32_t type, int32_t code, std::string description = "",
                      std::vector<std::string> lines = {}, bool with_headers = false) {
  vn::ResponseInfo info;
  info.id = 5;
  info.status.type = type;
  info.status.code = code;
  info.status.description = std::move(description);
  // Without lines the header pointer stays null, which is a different case for the client than a
  // list.
  if (with_headers || !lines.empty()) {
    info.headers = vb::ReferentPtr<vn::SharedHeaders>(
        new vn::SharedHeaders(vn::HeaderLines(
            lines.begin(), lines.end(),
            vb::StlAllocator<std::string>(
                vb::AllocationManager::GetInstance()->GetDefaultAllocator()))));
  }
  return info;
}

struct HeaderCase {
  std::vector<std::string> lines;
  std::map<std::string, std::string> headers;
  std::vector<std::string> unparsed;
};

TEST(VexilHttpClientTest, HeaderLinesSplitAtTheFirstColon) {
  // In "X-A:b:c" the first colon is at index 3, giving the name "X-A" and the value "b:c". "HTTP/"
  // has just the five characters needed to pass as a status line, while "HTTP" is too short and is
  // kept as unparsed.
  const std::vector<HeaderCase> cases = {
      {{"HTTP/1.1 200 OK", "Content-Type: application/x-protobuf", "X-A:b:c"},
       {{"Content-Type", " application/x-protobuf"}, {"X-A", "b:c"}},
       {}},
      {{"Set-Cookie: a", "Set-Cookie: b"}, {{"Set-Cookie", " b"}}, {}},
      {{"Server: x", "HTTP/1.1 200 OK"}, {{"Server", " x"}}, {"HTTP/1.1 200 OK"}},
      {{""}, {}, {""}},
      {{"HTTP/"}, {}, {}},
      {{"HTTP"}, {}, {"HTTP"}},
  };
  for (const HeaderCase& c : cases) {
    // front() needs at least one line in each case, so the response without headers is checked
    // separately after the loop.
    SCOPED_TRACE(c.lines.front());
    auto result = VexilHttpClient::ToHttpResult("body", Info(1, 201, "", c.lines));
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result->status_code, 201);
    EXPECT_EQ(result->body, "body");
    EXPECT_EQ(result->headers, c.headers);
    EXPECT_EQ(result->unparsed_headers, c.unparsed);
  }
  // No header list at all.
  auto bare = VexilHttpClient::ToHttpResult("", Info(1, 400));
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(bare->status_code, 400);
  EXPECT_THAT(bare->headers, IsEmpty());
}

TEST(VexilHttpClientTest, NoAnswerBecomesAnErrorWithTheResponseText) {
  struct Case {
    vn::ResponseInfo info;
    absl::StatusCode code;
    std::string message;
  };
  // The numbers are written out because the message prints them. Type 0 has to be kTypeNoAnswer,
  // with code 1 cancelled and code 2 failed; code 7 matches neither and takes the default branch
  // to UNKNOWN.
  const std::vector<Case> cases = {
      {Info(0, 1), absl::StatusCode::kCancelled,
       "ResponseInfo[id: 5, type: 0, code: 1, description: \"\", headers: ]"},
      {Info(0, 2, "Status_ConnectFailed: 12029"), absl::StatusCode::kInternal,
       "ResponseInfo[id: 5, type: 0, code: 2, description: "
       "\"Status_ConnectFailed: 12029\", headers: ]"},
      {Info(0, 7, "line\n\"q\""), absl::StatusCode::kUnknown,
       "ResponseInfo[id: 5, type: 0, code: 7, description: "
       "\"line\\n\\\"q\\\"\", headers: ]"},
      {Info(0, 2, "", {"HTTP/1.1 200 OK", "set-cookie: s=secret",
                       "Authorization: Bearer secret", "X: y"}),
       absl::StatusCode::kInternal,
       "ResponseInfo[id: 5, type: 0, code: 2, description: \"\", headers: "
       "\n\t\tHTTP/1.1 200 OK\n\t\tset-cookie: <redacted>"
       "\n\t\tAuthorization: <redacted>\n\t\tX: y]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto result = VexilHttpClient::ToHttpResult("ignored", c.info);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.status().code(), c.code);
    // The whole text is compared, so a change to the format, the escaping or the redaction shows
    // up here.
    EXPECT_EQ(result.status().message(), c.message);
  }
}

struct UrlCase {
  const char* url;
  const char* sent;  // null: refused
};

TEST(VexilHttpClientTest, UrlsAreParsedAndNamesMappedToAscii) {
  // The percent-encoded names are decoded before mapping: %C3%BC is a u with umlaut, giving
  // xn--bcher-kva. %C3%9F is a sharp s, which nontransitional mapping keeps, hence xn--fa-hia;
  // transitional mapping would turn that name into "fass".
  const std::vector<UrlCase> cases = {
      {"https://eventlog.example/log?hasfast=true",
       "https://eventlog.example/log?hasfast=true"},
      {"http://127.0.0.1:8080/log?hasfast=true",
       "http://127.0.0.1:8080/log?hasfast=true"},
      {"https://[::1]:8443/log", "https://[::1]:8443/log"},
      {"https://EventLog.Example/log", "https://eventlog.example/log"},
      {"https://b%C3%BCcher.example/log", "https://xn--bcher-kva.example/log"},
      {"https://fa%C3%9F.example/", "https://xn--fa-hia.example/"},
      {"https://xn--a.example/", nullptr},            // bad punycode
      {"https://a%E2%80%8Db.example/", nullptr},      // ZWJ out of context
      {"https://a%D7%90.example/", nullptr},          // mixed directions
      {"ftp://eventlog.example/", nullptr},
      {"https:///log", nullptr},
      {"eventlog.example/log", nullptr},
      {"https://exa mple/", nullptr},
      // A dotted quad that only begins the host name: the name is not an IP.
      {"http://127.0.0.1.evil.example/log", nullptr},
      {"https://127.0.0.1x:8443/log", nullptr},
      {"", nullptr},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    // The client's reference keeps the fake alive, so the raw pointer may be used until the end of
    // the iteration.
    auto* manager = new FakeManager();
    VexilHttpClient client(vb::ReferentPtr<vn::NetworkInterface>(manager, manager));
    int calls = 0;
    std::thread::id thread;
    absl::Status status;
    auto cancel = client.SendPostHttpRequestAsync(
        c.url, "body", {{"Authorization", "Bearer secret"}},
        [&](absl::StatusOr<HttpClient::HttpResponse> r) {
          ++calls;
          thread = std::this_thread::get_id();
          status = r.status();
        });
    if (c.sent == nullptr) {
      // The callback must have run exactly once, inside the send call and on this thread.
      EXPECT_EQ(calls, 1);
      EXPECT_EQ(thread, std::this_thread::get_id());
      EXPECT_TRUE(absl::IsInternal(status)) << status;
      EXPECT_THAT(status.message(), HasSubstr(c.url));
      // No URL in the table contains "secret", so finding it would mean that the Authorization
      // value had reached the error text.
      EXPECT_THAT(status.message(), ::testing::Not(HasSubstr("secret")));
      EXPECT_THAT(manager->urls, IsEmpty());
      cancel();
      EXPECT_THAT(manager->cancelled, IsEmpty());
    } else {
      // An accepted request leaves the callback waiting in the fake, so nothing has completed yet.
      EXPECT_EQ(calls, 0);
      EXPECT_THAT(manager->urls, ElementsAre(c.sent));
      ASSERT_EQ(manager->infos.size(), 1u);
      EXPECT_EQ(manager->infos[0].method, vn::kMethodPost);
      EXPECT_EQ(manager->infos[0].body, "body");
      EXPECT_THAT(manager->infos[0].headers,
                  ElementsAre(Pair("Authorization", "Bearer secret")));
    }
  }
}

TEST(VexilHttpClientTest, CompletionCancelAndTeardown) {
  auto* manager = new FakeManager();
  // These variables stand outside the block because they are used after the client and its manager
  // are gone.
  std::shared_ptr<int> cancel_alls = manager->cancel_alls;
  vb::WeakReferentPtr<vb::WeakReferent> watch;
  HttpClient::CancelFunction cancel;
  std::vector<absl::StatusOr<HttpClient::HttpResponse>> results;
  {
    VexilHttpClient client(vb::ReferentPtr<vn::NetworkInterface>(manager, manager));
    watch.Reset(manager);
    cancel = client.SendPostHttpRequestAsync(
        "https://eventlog.example/log", "b", {},
        [&](absl::StatusOr<HttpClient::HttpResponse> r) { results.push_back(r); });
    ASSERT_EQ(manager->callbacks.size(), 1u);
    // Running the stored callback stands in for an answer from the manager and takes the path
    // through ToHttpResult to `done`.
    manager->callbacks[0]("answer", Info(1, 200, "", {"HTTP/1.1 200 OK", "A: b"}));
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].ok());
    EXPECT_EQ(results[0]->body, "answer");
    EXPECT_THAT(results[0]->headers, ElementsAre(Pair("A", " b")));

    // The callable does not track completion: even after the answer it passes on its id, 42, the
    // fake's first. Coping with an id that has finished is left to the manager.
    cancel();
    EXPECT_THAT(manager->cancelled, ElementsAre(42));
    EXPECT_EQ(*cancel_alls, 0);
    manager->callbacks.clear();
  }
  EXPECT_EQ(*cancel_alls, 1);
  // The client cancelled everything and released the manager; the cancel
  // callable holds only a weak reference and now does nothing.
  EXPECT_FALSE(watch.Lock());
  cancel();
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
