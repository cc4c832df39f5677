// The shell and COM task-memory calls the crash reporter makes, with their
// Windows names, results and error numbers, on the platform's folders:
//   local application data  an absolute $XDG_DATA_HOME, else $HOME (or the
//                           passwd home) + "/.local/share"
//   temporary files         an absolute $TMPDIR (UTF-8), else "/tmp", with a
//                           trailing "/"
// Paths are UTF-16 text of UTF-8 file names (the strict codec: a path that
// does not convert is refused).
#ifndef PORT_SHELL_SHELL_H_
#define PORT_SHELL_SHELL_H_

#include <stddef.h>
#include <stdint.h>

#include <string>

typedef uint32_t DWORD;
typedef int32_t HRESULT;
typedef char16_t* PWSTR;
typedef const char16_t* PCWSTR;
typedef void* HANDLE;
typedef void* HWND;

#ifndef S_OK
#define S_OK ((HRESULT)0)
#endif
#ifndef E_FAIL
#define E_FAIL ((HRESULT)0x80004005)
#endif
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#ifndef ERROR_FILE_EXISTS
#define ERROR_FILE_EXISTS 80
#endif
#ifndef ERROR_ALREADY_EXISTS
#define ERROR_ALREADY_EXISTS 183
#endif
#ifndef MAX_PATH
#define MAX_PATH 260
#endif

struct KNOWNFOLDERID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
};
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

// The one known folder this layer knows.
extern const KNOWNFOLDERID FOLDERID_LocalAppData;

// The folder's path, allocated with CoTaskMemAlloc, through *path (the caller
// frees it with CoTaskMemFree, also after a failure, when it is null). S_OK;
// E_FAIL when the folder id is unknown or no absolute folder is found.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD flags, HANDLE token,
                             PWSTR* path);

// Writes the temporary-files folder (with its trailing "/") and a NUL into
// `buffer` of `size` units. Returns its length without the NUL; when it does
// not fit, the size needed with the NUL (nothing written); 0 on failure.
DWORD GetTempPathW(DWORD size, char16_t* buffer);

// Creates `path` and its missing parents; new folders get mode 0700.
// ERROR_SUCCESS; ERROR_ALREADY_EXISTS when the folder was there already;
// ERROR_FILE_EXISTS when something that is no folder is in its place;
// otherwise the errno of the failing call (EINVAL for a path that is empty
// or does not convert).
int SHCreateDirectoryExW(HWND window, PCWSTR path, const void* security);

// malloc(n), a zero-byte request still giving a block; free.
void* CoTaskMemAlloc(size_t n);
void CoTaskMemFree(void* block);

namespace port {
namespace shell {

// Replaces the passwd lookup of the home folder (tests): `lookup` returns the
// home folder or "" for none. nullptr restores the passwd lookup.
void SetHomeLookupForTesting(std::string (*lookup)());

}  // namespace shell
}  // namespace port

#endif  // PORT_SHELL_SHELL_H_
