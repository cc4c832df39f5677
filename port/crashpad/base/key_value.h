// "key=value" lines with escapes, the text form of the crash database's
// settings and report metadata.
//
// One pair per line, each line ending in '\n'. In keys and values "\\",
// "\n", "\r", "\t" and "\=" stand for the backslash, the three control
// characters and '='; other control bytes (below 0x20, and 0x7f) are written
// "\xHH". Every other byte, UTF-8 included, is written as it is.
#ifndef PORT_CRASHPAD_BASE_KEY_VALUE_H_
#define PORT_CRASHPAD_BASE_KEY_VALUE_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace crashpad {
namespace key_value {

// Appends "escaped(key)=escaped(value)\n".
void AppendLine(std::string* out, std::string_view key, std::string_view value);

// Parses the lines into (key, value) pairs in file order. False (and `*out`
// unspecified) on a malformed escape, a line without '=' or a last line
// without its newline.
bool ParseLines(std::string_view text,
                std::vector<std::pair<std::string, std::string>>* out);

}  // namespace key_value
}  // namespace crashpad

#endif  // PORT_CRASHPAD_BASE_KEY_VALUE_H_
