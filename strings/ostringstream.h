// strings::OStringStream: an output stream that appends straight to a string
// the caller owns. It keeps no buffer of its own, so the string holds every
// character written as soon as the write returns; destroying the stream leaves
// the string as it is. The string must outlive the stream.
//
//   std::string s = "x";
//   strings::OStringStream(&s) << "ab" << 'c';  // s == "xabc"

#ifndef STRINGS_OSTRINGSTREAM_H_
#define STRINGS_OSTRINGSTREAM_H_

#include <ostream>
#include <streambuf>
#include <string>

namespace strings {

// The stream buffer is the first base so that it is fully built before the
// stream is bound to it.
class OStringStream : private std::basic_streambuf<char>,
                      public std::basic_ostream<char> {
 public:
  // Both bases declare these; name them once.
  using char_type = char;
  using traits_type = std::char_traits<char>;
  using int_type = traits_type::int_type;

  explicit OStringStream(std::string* s)
      : std::basic_ostream<char>(this), str_(s) {}

  OStringStream(const OStringStream&) = delete;
  OStringStream& operator=(const OStringStream&) = delete;

  std::string* str() { return str_; }
  const std::string* str() const { return str_; }

 protected:
  // One character; the end-of-file mark appends nothing. Always succeeds.
  int_type overflow(int_type c) override;
  // n characters at once. Always succeeds.
  std::streamsize xsputn(const char_type* s, std::streamsize n) override;

 private:
  std::string* str_;
};

}  // namespace strings

#endif  // STRINGS_OSTRINGSTREAM_H_
