/*
 * Drives the platform-independent half of a network manager through a fake backend that records
 * what it is handed and completes nothing by itself. Tests start requests, then cancel or complete
 * them on the test's own thread, so deliveries and captured stderr can be checked as soon as a
 * call returns. Settings are reached by name through a process-wide registry and the id counter is
 * process-wide too, so tests set those values themselves or compare with the id they were given.
 * The fake's stored references keep request objects alive, which matters wherever a test ends with
 * CancelAllRequests.
 */
#include "vexil/net/abstractnetworkmanager.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vexil {
namespace net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// A backend that keeps what it is given and completes nothing by itself.
class FakeManager : public AbstractNetworkManager {
 public:
  bool StartPlatformRequest(const base::ReferentPtr<ActiveRequest>& request,
                            const RequestInfo&) override {
    // Kept even when the request is refused, so a refused request's object also lives until
    // `started` is cleared.
    started.push_back(request);
    return !refuse;
  }
  void CancelPlatformRequest(const base::ReferentPtr<ActiveRequest>& request) override {
    cancelled.push_back(request->id());
  }
  void CancelAllPlatformRequests() override {
    ++cancel_all_calls;
    // CancelAllRequests returns only once every request object is gone, so these references have
    // to be dropped here; keeping them would make it wait forever.
    started.clear();
  }

  bool refuse = false;
  std::vector<base::ReferentPtr<ActiveRequest>> started;
  // Filled only through CancelRequest; requests ended by CancelAllRequests show up in
  // cancel_all_calls instead.
  std::vector<int32_t> cancelled;
  int cancel_all_calls = 0;
};

struct Delivery {
  std::string body;
  ResponseInfo info;
};

// A callback that appends what it gets to `out`.
RequestCallback Into(std::vector<Delivery>* out) {
  // Captures a bare pointer: the vector must outlive every request that was given this callback.
  return [out](std::string body, ResponseInfo info) {
    out->push_back(Delivery{std::move(body), std::move(info)});
  };
}

// Changes a registered setting through its text form. The name must already be registered, so a
// manager has to be constructed first. The registry lock covers only the lookup, not the parsing.
void SetSetting(const std::string& name, const std::string& value) {
  auto& data = base::SettingManager::GetInstance()->data();
  base::SettingBase* setting;
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    setting = data->settings.at(name);
  }
  ASSERT_TRUE(setting->FromString(value));
}

const char kSimulate[] = "/vexil/net/AbstractNetworkManager/simulate_failures";
const char kLogRequests[] = "/vexil/net/AbstractNetworkManager/log_requests";

class AbstractNetworkManagerTest : public ::testing::Test {
 protected:
  // Each test's manager registers the settings anew, at their defaults.
  base::ReferentPtr<FakeManager> manager_{new FakeManager()};
  Url url_{"http://example.test/p?q=1"};
  // Declared after manager_ and so destroyed before it: no callback writing here may run while the
  // manager is being destroyed.
  std::vector<Delivery> got_;
};

TEST(RequestIdTest, FirstIdsOfTheProcessAreOneAndTwoAcrossManagers) {
  // The counter belongs to the process, so earlier tests would already have moved it. The
  // threadsafe style runs the statement in a freshly started process, where the first id can still
  // be seen; the exit code carries the result back.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        base::ReferentPtr<FakeManager> a(new FakeManager());
        base::ReferentPtr<FakeManager> b(new FakeManager());
        Url url("http://example.test/");
        int32_t first = a->AddRequest(url, RequestInfo(), nullptr);
        int32_t second = b->AddRequest(url, RequestInfo(), nullptr);
        a->CancelAllRequests();
        b->CancelAllRequests();
        std::exit(first == 1 && second == 2 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The counter holds the last id given, and each id is its next value read as signed. From
// 0x7FFFFFFE come 0x7FFFFFFF and then 0x80000000, the lowest int32_t. From 0xFFFFFFFE comes
// 0xFFFFFFFF, which is -1; the next value, 0, is skipped because AddRequest returns 0 for a
// request that is already completed, so 1 follows.
TEST_F(AbstractNetworkManagerTest, IdsSkipZeroAndTurnNegativeAboveTheSignedRange) {
  struct Case {
    uint32_t counter;
    std::vector<int32_t> ids;
  } cases[] = {
      {0x7FFFFFFEu, {0x7FFFFFFF, static_cast<int32_t>(0x80000000u)}},
      {0xFFFFFFFEu, {-1, 1, 2}},
      {0xFFFFFFFFu, {1}},
  };
  for (const Case& c : cases) {
    SetRequestIdCounterForTesting(c.counter);
    for (int32_t expected : c.ids) {
      EXPECT_EQ(manager_->AddRequest(url_, RequestInfo(), nullptr), expected) << c.counter;
    }
  }
  manager_->CancelAllRequests();
}

// A request fails when its number is below the setting. With 0.5 the numbers 0.08503, 0.18969 and
// 0.39801 fail while 0.89161 and 0.74351 pass, giving FSFFS. The pairs 0.0851/0.085 and
// 0.8917/0.8916 sit just around the first and second number.
TEST_F(AbstractNetworkManagerTest, SimulatedFailuresFollowTheGenerator) {
  // The first five numbers are about 0.08503, 0.89161, 0.18969, 0.39801 and
  // 0.74351; F marks a request failed at once, S one that reaches the backend.
  struct Case {
    const char* setting;
    const char* pattern;
  } cases[] = {
      {"0.5", "FSFFS"},   {"0.0851", "FSSSS"}, {"0.085", "SSSSS"},  {"0.8917", "FFFFF"},
      {"0.8916", "FSFFF"}, {"1", "FFFFF"},      {"0", "SSSSS"},      {"-1", "SSSSS"},
  };
  for (const Case& c : cases) {
    // The generator's state is a member, so a new manager starts again at the first number.
    base::ReferentPtr<FakeManager> manager(new FakeManager());
    SetSetting(kSimulate, c.setting);
    std::string pattern;
    std::vector<Delivery> got;
    for (int i = 0; i < 5; ++i) {
      got.clear();
      CaptureStderr();
      int32_t id = manager->AddRequest(url_, RequestInfo(), Into(&got));
      std::string log = GetCapturedStderr();
      if (id == 0) {
        pattern += 'F';
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].body, "");
        EXPECT_EQ(got[0].info.status, RequestStatus::Http(400));
        EXPECT_EQ(got[0].info.headers, nullptr);
        // AddRequest returned 0, but the delivery still carries the id that was drawn, and the log
        // names that one.
        EXPECT_THAT(log, HasSubstr("Simulating failure of request: " +
                                   std::to_string(got[0].info.id)));
        EXPECT_THAT(log, Not(HasSubstr("Network error")));
      } else {
        pattern += 'S';
        EXPECT_TRUE(got.empty());
      }
    }
    EXPECT_EQ(pattern, c.pattern) << c.setting;
    SetSetting(kSimulate, "0");
    got.clear();
    manager->CancelAllRequests();
    // Just the S requests were still active, so each gets its one delivery now, two for FSFFS; the
    // F requests had theirs and get no second.
    EXPECT_EQ(got.size(), std::count(pattern.begin(), pattern.end(), 'S'));
  }
}

// Covers both ways a request can end inside AddRequest: a simulated failure, then a manager that
// has cancelled everything. With no callback to tell, neither writes a log line, and the live
// count must still return to 0.
TEST_F(AbstractNetworkManagerTest, EmptyCallbackOnAnImmediateCompletionLogsNothing) {
  SetSetting(kSimulate, "1");
  CaptureStderr();
  EXPECT_EQ(manager_->AddRequest(url_, RequestInfo(), nullptr), 0);
  SetSetting(kSimulate, "0");
  manager_->CancelAllRequests();
  EXPECT_EQ(manager_->AddRequest(url_, RequestInfo(), nullptr), 0);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(manager_->GetLiveRequestCountForTesting(), 0);
}

TEST_F(AbstractNetworkManagerTest, LogsFetchedUrlsWhenAsked) {
  SetSetting(kLogRequests, "true");
  CaptureStderr();
  manager_->AddRequest(url_, RequestInfo(), nullptr);
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("INFO"));
  EXPECT_THAT(log, HasSubstr("Fetching: http://example.test/p?q=1"));
  manager_->CancelAllRequests();
}

TEST_F(AbstractNetworkManagerTest, CancelRequestResults) {
  int32_t id = manager_->AddRequest(url_, RequestInfo(), Into(&got_));
  ASSERT_NE(id, 0);
  // Data that arrived before the cancellation must not reach the callback: the body checked below
  // is empty.
  manager_->started[0]->body()->append("partial");
  EXPECT_TRUE(manager_->CancelRequest(0));
  EXPECT_FALSE(manager_->CancelRequest(id + 1000));
  EXPECT_TRUE(manager_->CancelRequest(id));
  EXPECT_FALSE(manager_->CancelRequest(id));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].body, "");
  EXPECT_EQ(got_[0].info.id, id);
  EXPECT_EQ(got_[0].info.status, RequestStatus::Cancelled());
  // Four CancelRequest calls, one entry: the backend hears only of the call that completed the
  // request.
  EXPECT_EQ(manager_->cancelled, std::vector<int32_t>{id});
  // The backend's own later result is dropped.
  EXPECT_FALSE(manager_->started[0]->Complete(RequestStatus::Ok()));
  EXPECT_EQ(got_.size(), 1u);
  manager_->CancelAllRequests();
}

TEST_F(AbstractNetworkManagerTest, CancelAllCancelsActiveAndLaterRequests) {
  int32_t a = manager_->AddRequest(url_, RequestInfo(), Into(&got_));
  // Without a callback nobody can be told of the cancellation, so this request is the one the log
  // names as not cancelled, although its object is released like the other.
  int32_t silent = manager_->AddRequest(url_, RequestInfo(), nullptr);
  CaptureStderr();
  manager_->CancelAllRequests();
  std::string log = GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("CancelAllRequests() failed to cancel request: " +
                             std::to_string(silent)));
  // The newline closes the number, so that id 1 would not be found inside a logged 12.
  EXPECT_THAT(log, Not(HasSubstr("request: " + std::to_string(a) + "\n")));
  EXPECT_EQ(manager_->cancel_all_calls, 1);
  EXPECT_EQ(manager_->GetLiveRequestCountForTesting(), 0);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].info.status, RequestStatus::Cancelled());

  got_.clear();
  CaptureStderr();
  // Cancelling everything is a lasting state: a later request is delivered as cancelled before
  // AddRequest returns.
  EXPECT_EQ(manager_->AddRequest(url_, RequestInfo(), Into(&got_)), 0);
  log = GetCapturedStderr();
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].info.status, RequestStatus::Cancelled());
  EXPECT_THAT(log, HasSubstr("Immediately cancelling network request: " +
                             std::to_string(got_[0].info.id)));
  EXPECT_EQ(manager_->GetLiveRequestCountForTesting(), 0);
}

// The warning starts at 401, which leaves out 400, the code for simulated and refused requests. A
// failure without an HTTP answer has code 2 and stays silent here, whatever its error number.
TEST_F(AbstractNetworkManagerTest, CompletionWarnsFromCode401AndDeliversBodyAndLines) {
  struct Case {
    RequestStatus status;
    bool warns;
  } cases[] = {
      {RequestStatus::Http(200), false}, {RequestStatus::Http(400), false},
      {RequestStatus::Http(401), true},  {RequestStatus::Http(404), true},
      {RequestStatus::Http(500), true},  {RequestStatus::Failed("Status_ConnectFailed: 12029", 12029), false},
  };
  for (const Case& c : cases) {
    got_.clear();
    int32_t id = manager_->AddRequest(url_, RequestInfo(), Into(&got_));
    // This extra reference ends with each pass of the loop, before the CancelAllRequests at the
    // end has to see every request object gone.
    base::ReferentPtr<ActiveRequest> request = manager_->started.back();
    request->body()->append("payload");
    HeaderLines lines{base::StlAllocator<std::string>(request->GetNonNullAllocator())};
    lines.push_back("HTTP/1.1 200 OK");
    lines.push_back("A: 1");
    CaptureStderr();
    EXPECT_TRUE(request->Complete(c.status, std::move(lines)));
    std::string log = GetCapturedStderr();
    std::string warning = "Network error: " + std::to_string(c.status.code) +
                          " for url: http://example.test/p?q=1";
    if (c.warns) {
      EXPECT_THAT(log, HasSubstr("WARNING"));
      EXPECT_THAT(log, HasSubstr(warning));
    } else {
      EXPECT_EQ(log, "") << c.status.code;
    }
    ASSERT_EQ(got_.size(), 1u);
    EXPECT_EQ(got_[0].info.id, id);
    EXPECT_EQ(got_[0].info.status, c.status);
    EXPECT_EQ(got_[0].body, "payload");
    ASSERT_NE(got_[0].info.headers, nullptr);
    EXPECT_EQ(got_[0].info.headers->lines().size(), 2u);
    // Completion takes the request out of the table even though `started` still holds the object.
    EXPECT_EQ(manager_->GetActiveRequestCountForTesting(), 0u);
  }
  // No lines: no headers object.
  got_.clear();
  manager_->AddRequest(url_, RequestInfo(), Into(&got_));
  manager_->started.back()->Complete(RequestStatus::Http(204));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].info.headers, nullptr);
  manager_->CancelAllRequests();
}

TEST_F(AbstractNetworkManagerTest, RefusedRequestIsABadClientRequest) {
  manager_->refuse = true;
  CaptureStderr();
  int32_t id = manager_->AddRequest(url_, RequestInfo(), Into(&got_));
  EXPECT_THAT(GetCapturedStderr(), HasSubstr("Bad client request: http://example.test/p?q=1"));
  // Unlike a simulated failure, a refusal returns the real id, although the callback has already
  // run by then.
  EXPECT_NE(id, 0);
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].info.status, RequestStatus::Http(400));
  EXPECT_EQ(manager_->GetActiveRequestCountForTesting(), 0u);
  manager_->CancelAllRequests();
}

TEST_F(AbstractNetworkManagerTest, RequestOutlivingItsManagerStillCompletes) {
  manager_->AddRequest(url_, RequestInfo(), Into(&got_));
  base::ReferentPtr<ActiveRequest> request = manager_->started[0];
  // Leaves the local reference as the only one the test holds, so the request survives the
  // manager's destruction.
  manager_->started.clear();
  CaptureStderr();
  manager_.reset();
  EXPECT_THAT(GetCapturedStderr(),
              HasSubstr("AbstractNetworkManager destroyed with: 1 outstanding requests."));
  // The request reaches its manager through a weak pointer and shares ownership of the live count,
  // so completing it needs no manager.
  EXPECT_TRUE(request->Complete(RequestStatus::Ok()));
  ASSERT_EQ(got_.size(), 1u);
  EXPECT_EQ(got_[0].info.status, RequestStatus::Ok());
}

}  // namespace
}  // namespace net
}  // namespace vexil
