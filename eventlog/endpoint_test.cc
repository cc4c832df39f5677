/*
 * Checks how the upload URL is chosen: the built-in one, or a value from the environment that
 * passes the rules. A table drives ChooseEventLogEndpointUrl directly, while the last test goes
 * through the real variable. Log output is captured, because a refused value has to leave exactly
 * one warning that does not repeat the value.
 */
#include "eventlog/endpoint.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/log_sink.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace corvane {
namespace eventlog {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(EndpointTest, BuiltInUrlHasTheFixedForm) {
  const std::string url = BuiltInEventLogUrl();
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_THAT(url, testing::EndsWith("/log?hasfast=true"));
}

struct EndpointCase {
  const char* value;  // null: unset
  bool used;
  int warnings;
};

TEST(EndpointTest, VariableIsUsedOnlyWhenSafe) {
  const std::vector<EndpointCase> cases = {
      {nullptr, false, 0},
      {"", false, 0},
      {"https://eventlog.example/log?hasfast=true", true, 0},
      {"HTTPS://eventlog.example:8443/x", true, 0},
      {"http://127.0.0.1:9000/log?hasfast=true", true, 0},
      {"http://127.1.2.3/log", true, 0},
      {"http://localhost:80/log", true, 0},
      {"http://[::1]:8080/log", true, 0},
      {"http://eventlog.example/log", false, 1},
      {"http://128.0.0.1/log", false, 1},
      {"http://[::2]/log", false, 1},
      {"http://127.0.0.1.evil.example/log", false, 1},
      {"ftp://127.0.0.1/log", false, 1},
      {"not a url", false, 1},
      {"https://", false, 1},
      {"https://xn--a.example/log", false, 1},
  };
  for (const EndpointCase& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    base::CaptureLogSink sink;
    const std::string url = ChooseEventLogEndpointUrl(c.value);
    EXPECT_EQ(url, c.used ? std::string(c.value) : BuiltInEventLogUrl());
    int warnings = 0;
    for (const auto& entry : sink.entries()) {
      if (entry.severity != base::kWarning) continue;
      ++warnings;
      EXPECT_THAT(entry.text, HasSubstr("RECORDBRIDGE_EVENTLOG_URL"));
      // Any text contains the empty string, so the check would fail for an empty value.
      if (c.value != nullptr && *c.value != '\0') {
        EXPECT_THAT(entry.text, Not(HasSubstr(c.value)));
      }
    }
    EXPECT_EQ(warnings, c.warnings);
  }
}

TEST(EndpointTest, ReadsTheEnvironment) {
  setenv("RECORDBRIDGE_EVENTLOG_URL", "http://127.0.0.1:1/log", 1);
  EXPECT_EQ(EventLogEndpointUrl(), "http://127.0.0.1:1/log");
  // The second call must see the removal, so the variable cannot be cached after the first read.
  unsetenv("RECORDBRIDGE_EVENTLOG_URL");
  EXPECT_EQ(EventLogEndpointUrl(), BuiltInEventLogUrl());
}

}  // namespace
}  // namespace eventlog
}  // namespace corvane
