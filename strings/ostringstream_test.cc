#include "strings/ostringstream.h"

#include <string>

#include "gtest/gtest.h"

namespace strings {
namespace {

TEST(OStringStreamTest, AppendsStraightToTheCallersString) {
  std::string s = "x";
  {
    OStringStream out(&s);
    out.write("ab", 2);
    out.put('c');
    // No buffer of its own: the text is there before the stream goes away.
    EXPECT_EQ(s, "xabc");
    out << ' ' << 42 << " " << -1.5;
    EXPECT_TRUE(out.good());
    EXPECT_EQ(out.str(), &s);
  }
  EXPECT_EQ(s, "xabc 42 -1.5");
}

// Exposes the stream buffer's one-character write for the end-of-file mark.
struct ProbeStream : OStringStream {
  using OStringStream::OStringStream;
  using OStringStream::overflow;
};

TEST(OStringStreamTest, EndOfFileAppendsNothingAndSucceeds) {
  std::string s = "x";
  ProbeStream out(&s);
  using traits = std::char_traits<char>;
  EXPECT_FALSE(traits::eq_int_type(out.overflow(traits::eof()), traits::eof()));
  EXPECT_EQ(s, "x");
  EXPECT_EQ(out.overflow(traits::to_int_type('\xff')),
            traits::to_int_type('\xff'));
  EXPECT_EQ(s, "x\xff");
}

}  // namespace
}  // namespace strings
