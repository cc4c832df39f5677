/*
 * Turns key and value pairs into escaped text lines and back. AppendEscaped leaves no raw newline
 * or '=' in either field, so ParseLines can end a line at a plain newline and split it at the
 * first plain '=' in one pass. A new escape must be added to both sides, because the parser
 * rejects those it does not know.
 */
#include "port/crashpad/base/key_value.h"

namespace crashpad {
namespace key_value {
namespace {

void AppendEscaped(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // Unsigned, so UTF-8 bytes from 0x80 up are not negative and do not pass the c < 0x20 test.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': *out += "\\\\"; break;
      case '\n': *out += "\\n"; break;
      case '\r': *out += "\\r"; break;
      case '\t': *out += "\\t"; break;
      case '=': *out += "\\="; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          *out += "\\x";
          *out += kHex[c >> 4];
          *out += kHex[c & 15];
        } else {
          *out += static_cast<char>(c);
        }
    }
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void AppendLine(std::string* out, std::string_view key,
                std::string_view value) {
  AppendEscaped(out, key);
  *out += '=';
  AppendEscaped(out, value);
  *out += '\n';
}

bool ParseLines(std::string_view text,
                std::vector<std::pair<std::string, std::string>>* out) {
  out->clear();
  size_t i = 0;
  while (i < text.size()) {
    // part selects the field being filled: 0 for the key, 1 for the value.
    std::string field[2];
    int part = 0;
    for (;;) {
      if (i >= text.size()) return false;
      char c = text[i++];
      if (c == '\n') break;
      // Later plain '=' characters belong to the value, so "a=b=c" gives "a" and "b=c".
      if (c == '=' && part == 0) {
        part = 1;
        continue;
      }
      if (c != '\\') {
        field[part] += c;
        continue;
      }
      if (i >= text.size()) return false;
      char e = text[i++];
      switch (e) {
        case '\\': field[part] += '\\'; break;
        case 'n': field[part] += '\n'; break;
        case 'r': field[part] += '\r'; break;
        case 't': field[part] += '\t'; break;
        case '=': field[part] += '='; break;
        case 'x': {
          if (i + 2 > text.size()) return false;
          int hi = HexDigit(text[i]), lo = HexDigit(text[i + 1]);
          if (hi < 0 || lo < 0) return false;
          // For "\x1b" the digits 1 and 11 give 1 << 4 | 11, which is 27.
          field[part] += static_cast<char>(hi << 4 | lo);
          i += 2;
          break;
        }
        default:
          return false;
      }
    }
    // An empty line fails here too, while "=" alone gives an empty key and value.
    if (part != 1) return false;
    out->emplace_back(std::move(field[0]), std::move(field[1]));
  }
  return true;
}

}  // namespace key_value
}  // namespace crashpad
