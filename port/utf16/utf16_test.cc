/*
 * Checks the codec in both directions with tables of named inputs and a round trip. Each table row
 * goes through the strict call, the strict overload that returns a string, and the replacing call,
 * with SCOPED_TRACE naming the row when a check fails. The round trip builds its UTF-16 input by
 * hand, so the codec's own surrogate arithmetic is compared with a separate calculation.
 */
#include "port/utf16/utf16.h"

#include <string>

#include "gtest/gtest.h"

namespace port {
namespace utf16 {
namespace {

struct Utf8Case {
  const char* name;
  std::string utf8;
  bool ok;                  // strict mode
  std::u16string strict;    // strict result (empty when !ok)
  std::u16string replaced;  // replacing-mode result
};

TEST(Utf16Test, Utf8ToUtf16Table) {
  // Each rejected byte gives its own U+FFFD because decoding resumes one byte later: F4 90 80 80
  // fails at its lead, then the three continuation bytes fail one by one. The NUL row passes
  // explicit lengths, since a plain literal would end at the first zero.
  const Utf8Case cases[] = {
      {"empty", "", true, u"", u""},
      {"ascii", "abc", true, u"abc", u"abc"},
      {"two bytes", "\xC3\xA9", true, u"\u00E9", u"\u00E9"},
      {"three bytes", "\xE2\x82\xAC", true, u"\u20AC", u"\u20AC"},
      {"four bytes", "\xF0\x9F\x98\x80", true, u"\U0001F600", u"\U0001F600"},
      {"max code point", "\xF4\x8F\xBF\xBF", true, u"\U0010FFFF",
       u"\U0010FFFF"},
      {"above max", "\xF4\x90\x80\x80", false, u"", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", false, u"", u"\uFFFD\uFFFD"},
      {"overlong three", "\xE0\x80\xAF", false, u"", u"\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", false, u"",
       u"\uFFFD\uFFFD\uFFFD"},
      {"cut sequence", "a\xE2\x82", false, u"", u"a\uFFFD\uFFFD"},
      {"stray continuation", "\x80z", false, u"", u"\uFFFDz"},
      {"bad lead", "\xFF", false, u"", u"\uFFFD"},
      {"embedded NUL", std::string("a\0b", 3), true, std::u16string(u"a\0b", 3),
       std::u16string(u"a\0b", 3)},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stale content proves that each call replaces the output, even when the expected result is
    // empty.
    std::u16string out = u"junk";
    EXPECT_EQ(Utf8ToUtf16(c.utf8, &out, Mode::kStrict), c.ok);
    EXPECT_EQ(out, c.strict);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.strict);
    EXPECT_TRUE(Utf8ToUtf16(c.utf8, &out, Mode::kReplace));
    EXPECT_EQ(out, c.replaced);
  }
}

TEST(Utf16Test, Utf16ToUtf8Table) {
  struct Case {
    const char* name;
    std::u16string utf16;
    bool ok;
    std::string strict;
    std::string replaced;
  };
  const Case cases[] = {
      {"empty", u"", true, "", ""},
      {"ascii", u"abc", true, "abc", "abc"},
      {"bmp", u"\u00E9\u20AC", true, "\xC3\xA9\xE2\x82\xAC",
       "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", true, "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"lone high", std::u16string(1, char16_t(0xD800)), false, "",
       "\xEF\xBF\xBD"},
      {"lone low", std::u16string(1, char16_t(0xDC00)) + u"x", false, "",
       "\xEF\xBF\xBDx"},
      {"high then ascii", std::u16string(1, char16_t(0xDBFF)) + u"a", false, "",
       "\xEF\xBF\xBD" "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "junk";
    EXPECT_EQ(Utf16ToUtf8(c.utf16, &out, Mode::kStrict), c.ok);
    EXPECT_EQ(out, c.strict);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.strict);
    EXPECT_TRUE(Utf16ToUtf8(c.utf16, &out, Mode::kReplace));
    EXPECT_EQ(out, c.replaced);
  }
}

TEST(Utf16Test, RoundTripOfEveryScalarValue) {
  // Steps by 1 below 0x10000 and by 97 from there on, so the upper planes are sampled.
  for (char32_t cp = 0; cp <= 0x10FFFF; cp += (cp < 0x10000 ? 1 : 97)) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::u16string u16;
    if (cp >= 0x10000) {
      u16.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      u16.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      u16.push_back(static_cast<char16_t>(cp));
    }
    const std::string u8 = Utf16ToUtf8(u16);
    // A strict failure shows up here as an empty string; U+0000 still passes, as it encodes to one
    // zero byte.
    ASSERT_FALSE(u8.empty()) << std::hex << cp;
    ASSERT_EQ(Utf8ToUtf16(u8), u16) << std::hex << cp;
  }
}

}  // namespace
}  // namespace utf16
}  // namespace port
