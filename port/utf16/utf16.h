// The one UTF-8 / UTF-16 codec of the tree, for the places that keep Windows
// wide strings (the registry layer, the crash layer and the crash reporter).
//
// Strict mode: input that is not well formed (a lone or encoded surrogate, an
// overlong or cut sequence, a code point above U+10FFFF, a stray continuation
// byte) converts to nothing: the output is empty and the call returns false.
// Replacing mode: every ill-formed unit becomes U+FFFD and the call succeeds;
// it is meant for text read from untrusted memory that must still be shown.
#ifndef PORT_UTF16_UTF16_H_
#define PORT_UTF16_UTF16_H_

#include <string>
#include <string_view>

namespace port {
namespace utf16 {

enum class Mode { kStrict, kReplace };

// Converts `in` into `*out` (replacing its contents). Returns false, with
// `*out` empty, only in strict mode and only for ill-formed input.
bool Utf8ToUtf16(std::string_view in, std::u16string* out,
                 Mode mode = Mode::kStrict);
bool Utf16ToUtf8(std::u16string_view in, std::string* out,
                 Mode mode = Mode::kStrict);

// Strict conversions that give the empty string for ill-formed input.
std::u16string Utf8ToUtf16(std::string_view in);
std::string Utf16ToUtf8(std::u16string_view in);

}  // namespace utf16
}  // namespace port

#endif  // PORT_UTF16_UTF16_H_
