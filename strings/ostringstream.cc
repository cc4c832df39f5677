/*
 * Passes the stream's writes on to the string; overflow returns not_eof(c), as returning the
 * end-of-file mark would signal failure.
 */
#include "strings/ostringstream.h"

namespace strings {

OStringStream::int_type OStringStream::overflow(int_type c) {
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    str_->push_back(traits_type::to_char_type(c));
  }
  return traits_type::not_eof(c);
}

std::streamsize OStringStream::xsputn(const char_type* s, std::streamsize n) {
  if (n > 0) str_->append(s, static_cast<size_t>(n));
  return n;
}

}  // namespace strings
