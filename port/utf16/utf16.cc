/*
 * Converts whole strings between UTF-8 and UTF-16 by walking the input one code point at a time:
 * decode, check, then append in the other encoding. Going to UTF-16, DecodeUtf8 moves the caller's
 * index itself, by the sequence length on success and by one byte on failure, so the loop has no
 * step of its own. Going to UTF-8, surrogate pairs are joined within the loop. Either way, the
 * first bad unit empties the output and ends a strict call, or becomes kReplacement and the walk
 * goes on.
 */
#include "port/utf16/utf16.h"

#include <cstdint>

namespace port {
namespace utf16 {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

void AppendUtf16(char32_t cp, std::u16string* out) {
  // Values from 0x10000 up need a surrogate pair. U+1F600 leaves 0xF600 after the subtraction; its
  // upper bits 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
  if (cp >= 0x10000) {
    cp -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  } else {
    out->push_back(static_cast<char16_t>(cp));
  }
}

void AppendUtf8(char32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Decodes one UTF-8 sequence at in[*i]. On success advances *i past it and
// returns the code point; on failure advances *i by one byte and returns -1.
int32_t DecodeUtf8(std::string_view in, size_t* i) {
  const unsigned char c = static_cast<unsigned char>(in[*i]);
  const size_t len = c < 0x80             ? 1
                     : (c & 0xE0) == 0xC0 ? 2
                     : (c & 0xF0) == 0xE0 ? 3
                     : (c & 0xF8) == 0xF0 ? 4
                                          : 0;
  if (len == 0 || *i + len > in.size()) {
    ++*i;
    return -1;
  }
  // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for lengths 2, 3
  // and 4. For E2 82 AC that leaves 2, and the loop below builds 0x82, then 0x20AC.
  char32_t cp = len == 1 ? c : (c & (0x7F >> len));
  for (size_t k = 1; k < len; ++k) {
    const unsigned char d = static_cast<unsigned char>(in[*i + k]);
    if ((d & 0xC0) != 0x80) {
      ++*i;
      return -1;
    }
    cp = (cp << 6) | (d & 0x3F);
  }
  // Smallest code point that may use each length, indexed by len; a smaller one is overlong. C0 AF
  // decodes to 0x2F, below 0x80, so it fails.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || IsSurrogate(cp)) {
    ++*i;
    return -1;
  }
  *i += len;
  return static_cast<int32_t>(cp);
}

}  // namespace

bool Utf8ToUtf16(std::string_view in, std::u16string* out, Mode mode) {
  out->clear();
  // One input byte never yields more than one UTF-16 unit, so this reservation is enough.
  out->reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const int32_t cp = DecodeUtf8(in, &i);
    if (cp < 0) {
      if (mode == Mode::kStrict) {
        out->clear();
        return false;
      }
      AppendUtf16(kReplacement, out);
      continue;
    }
    AppendUtf16(static_cast<char32_t>(cp), out);
  }
  return true;
}

bool Utf16ToUtf8(std::u16string_view in, std::string* out, Mode mode) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char32_t cp = in[i];
    bool bad = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 1 < in.size() && in[i + 1] >= 0xDC00 && in[i + 1] <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (in[i + 1] - 0xDC00);
        ++i;
      } else {
        bad = true;
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      bad = true;
    }
    if (bad) {
      if (mode == Mode::kStrict) {
        out->clear();
        return false;
      }
      cp = kReplacement;
    }
    AppendUtf8(cp, out);
  }
  return true;
}

std::u16string Utf8ToUtf16(std::string_view in) {
  std::u16string out;
  Utf8ToUtf16(in, &out, Mode::kStrict);
  return out;
}

std::string Utf16ToUtf8(std::u16string_view in) {
  std::string out;
  Utf16ToUtf8(in, &out, Mode::kStrict);
  return out;
}

}  // namespace utf16
}  // namespace port
