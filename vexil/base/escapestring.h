#ifndef VEXIL_BASE_ESCAPESTRING_H_
#define VEXIL_BASE_ESCAPESTRING_H_

// Defines no macros: code that uses another logging facility may include it.

#include <string>
#include <string_view>

namespace vexil {
namespace base {

// Copies `text` byte by byte, writing alert, backspace, tab, line feed,
// vertical tab, form feed, carriage return, double quote, single quote and
// backslash as their two-character C escapes. Every other byte (NUL, other
// control characters, bytes of 0x80 and above) is copied unchanged.
std::string EscapeString(std::string_view text);

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_ESCAPESTRING_H_
