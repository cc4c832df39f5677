/*
 * Looks up each byte in a switch and appends either a backslash pair or the byte itself, so the
 * result is at most twice as long as the input.
 */
#include "vexil/base/escapestring.h"

namespace vexil {
namespace base {

std::string EscapeString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Zero stands for "no escape"; a NUL byte matches no case and is copied as it is.
    char escaped = 0;
    switch (c) {
      case '\a': escaped = 'a'; break;
      case '\b': escaped = 'b'; break;
      case '\t': escaped = 't'; break;
      case '\n': escaped = 'n'; break;
      case '\v': escaped = 'v'; break;
      case '\f': escaped = 'f'; break;
      case '\r': escaped = 'r'; break;
      case '"': escaped = '"'; break;
      case '\'': escaped = '\''; break;
      case '\\': escaped = '\\'; break;
      default: break;
    }
    if (escaped != 0) {
      out.push_back('\\');
      out.push_back(escaped);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace base
}  // namespace vexil
