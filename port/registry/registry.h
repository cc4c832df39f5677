// The Windows registry calls that the log-source fallback uses, over a file in
// the standard ".reg" text format ("Windows Registry Editor Version 5.00",
// UTF-16LE with a byte-order mark, or UTF-8).
//
// The file is named by the environment variable RECORDBRIDGE_REGISTRY_FILE
// (default "/etc/recordbridge/registry.reg") and read afresh at every
// RegOpenKeyExW; an open key keeps what the file held at that moment.
// Key and value names compare case-insensitively in ASCII, as in Windows.
//
// Results are Windows error numbers: a missing file or key is 2, a file that
// cannot be read 5, a file that does not parse 1009, a buffer too small for
// the value 234 (with the needed size written back).
#ifndef PORT_REGISTRY_REGISTRY_H_
#define PORT_REGISTRY_REGISTRY_H_

#include <cstdint>

namespace port {
namespace registry {

struct HKEY__;
using HKEY = HKEY__*;
using LONG = std::int32_t;
using DWORD = std::uint32_t;
using REGSAM = std::uint32_t;
using BYTE = std::uint8_t;

// The predefined roots.
extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;
extern const HKEY HKEY_USERS;
extern const HKEY HKEY_CURRENT_CONFIG;

// Access rights: accepted and ignored (the store is read-only).
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;

// Value types.
inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_DWORD_BIG_ENDIAN = 5;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

// Error numbers.
inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_BADDB = 1009;

// Opens `sub_key` (null or empty: the root itself) below a predefined root or
// a key opened before. The handle is closed with RegCloseKey.
LONG RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD options,
                   REGSAM desired, HKEY* result);

// Reads a value (name null or empty: the default value "@"). `type` and
// `size` may be null. With `data` null the size alone is reported. With a
// buffer smaller than the value: 234, the needed size in *size, nothing
// copied. REG_SZ data is UTF-16LE with its terminator.
LONG RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* size);

LONG RegCloseKey(HKEY key);

}  // namespace registry
}  // namespace port

#endif  // PORT_REGISTRY_REGISTRY_H_
