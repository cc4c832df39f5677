// Log contexts for tests. Stores are never freed, so each test takes a
// context of its own.

#ifndef EVENTLOG_TESTING_CONTEXTS_H_
#define EVENTLOG_TESTING_CONTEXTS_H_

#include <atomic>
#include <string>

#include "eventlog/proto/log_context.pb.h"
#include "gtest/gtest.h"

namespace corvane {
namespace eventlog {
namespace testing {

// A plain recorder context whose account name is unique in the process.
inline proto::LogContext UniqueContext() {
  static std::atomic<int> counter{0};
  proto::LogContext context;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  context.set_account_name(std::string(info != nullptr ? info->name() : "test") +
                           "#" + std::to_string(counter++));
  context.set_log_source(proto::CORVANE_RECORDER);
  context.mutable_client_info()->set_client_type(proto::ClientInfo::CORVANE);
  return context;
}

}  // namespace testing
}  // namespace eventlog
}  // namespace corvane

#endif  // EVENTLOG_TESTING_CONTEXTS_H_
