/*
 * Checks the reading of a DWORD log source from the registry and what the recorder's fallback logs
 * when that value is missing, mistyped or refused. One table drives both halves: each case fills a
 * fresh in-memory registry, reads the value directly through GetRegistryUtil, then clears the
 * recorder and adds an event, so that the fallback reads the same value. The direct read must run
 * while the case's store is alive, and the captured log must be cleared before the event.
 */
#include "logging/delegate/registry_util.h"

#include <string>

#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "logging/delegate/corvane_recorder_delegate.h"
#include "logging/delegate/exports_test_util.h"
#include "util/task/status.h"

namespace corvane {
namespace logging {
namespace delegate {
namespace {

namespace reg = ::port::registry;
using reg::testing::DwordBytes;
using reg::testing::StringBytes;
using ::testing::HasSubstr;

constexpr char16_t kKey[] = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Mervant\\Ludra Games";

class RegistryFallbackTest : public testing::ExportsTest {};

TEST_F(RegistryFallbackTest, RegistryValueTable) {
  struct Case {
    const char* name;
    bool key;
    bool value;
    reg::DWORD type;
    std::string bytes;
    std::string read;  // the status text, or the value in decimal
    std::string line;  // the fallback's last line
  };
  const std::string unusable =
      "Unable to create StratalogTransport using log source value read from "
      "registry: ";
  const std::string unreadable =
      "Unable to read log source value from registry: ";
  // The two string cases fail at different steps. One UTF-16 character fits in a DWORD's four
  // bytes even with a terminator, so the query succeeds and the type check rejects it; four
  // characters take at least eight bytes, so the query itself fails.
  const Case cases[] = {
      {"no key", false, false, 0, "", "NOT_FOUND: Could not open registry key: 2",
       unreadable + "NOT_FOUND: Could not open registry key: 2"},
      {"no value", true, false, 0, "",
       "INVALID_ARGUMENT: Error querying registry value: 2",
       unreadable + "INVALID_ARGUMENT: Error querying registry value: 2"},
      {"string of one character", true, true, reg::REG_SZ, StringBytes(u"5"),
       "FAILED_PRECONDITION: Registry value type was not DWORD: 1",
       unreadable + "FAILED_PRECONDITION: Registry value type was not DWORD: 1"},
      {"longer string", true, true, reg::REG_SZ, StringBytes(u"1518"),
       "INVALID_ARGUMENT: Error querying registry value: 234",
       unreadable + "INVALID_ARGUMENT: Error querying registry value: 234"},
      {"big-endian dword", true, true, reg::REG_DWORD_BIG_ENDIAN,
       std::string("\0\0\x05\xee", 4),
       "FAILED_PRECONDITION: Registry value type was not DWORD: 5",
       unreadable + "FAILED_PRECONDITION: Registry value type was not DWORD: 5"},
      {"refused log source", true, true, reg::REG_DWORD, DwordBytes(1234),
       "1234", unusable + "1234"},
      {"all ones", true, true, reg::REG_DWORD, DwordBytes(0xFFFFFFFF),
       "4294967295", unusable + "-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reg::testing::ScopedInMemoryRegistry store;
    if (c.key) store.PutKey(kKey);
    if (c.value) store.PutValue(kKey, u"LogSource", c.type, c.bytes);

    auto read = GetRegistryUtil()->ReadDword(
        {reg::HKEY_LOCAL_MACHINE, u"SOFTWARE\\Mervant\\Ludra Games",
         u"LogSource"});
    if (read.ok()) {
      // The direct read is unsigned while the fallback prints a signed number, so 0xFFFFFFFF is
      // 4294967295 here and -1 in the fallback's line.
      EXPECT_EQ(absl::StrCat(*read), c.read);
    } else {
      const std::string text = util::StatusToString(read.status());
      EXPECT_TRUE(absl::StartsWith(text, c.read)) << text;
      // Made in one place and passed on from another.
      EXPECT_EQ(util::GetSourceLocationTrace(read.status()).size(), 2u);
      EXPECT_THAT(text, HasSubstr("logging/delegate/registry_util.cc:"));
    }

    overwrite_recorder(nullptr);
    logs_.Clear();
    add_instant_event(900);
    const std::vector<std::string> texts = Texts();
    // A fatal check, because the indexes below are valid only with three lines.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[1], "Creating StratalogTransport from registry");
    EXPECT_TRUE(absl::StartsWith(texts[2], c.line)) << texts[2];
  }
}

}  // namespace
}  // namespace delegate
}  // namespace logging
}  // namespace corvane
