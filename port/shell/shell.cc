/*
 * Maps a few Windows shell calls onto POSIX folders and the C heap. Folder lookups take an
 * environment variable only if it holds an absolute path, fall back otherwise, and convert the
 * UTF-8 result to UTF-16 for the caller. The home folder comes from $HOME, then from a replaceable
 * lookup shared by the process. Returned paths live in CoTaskMemAlloc blocks that the caller
 * frees.
 */
#include "port/shell/shell.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "port/crashpad/base/file_io.h"
#include "port/utf16/utf16.h"

// The extern declaration in the header gives this constant external linkage; a namespace-scope
// const would otherwise be local to this file.
const KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};

namespace {

// Null selects PasswdHome.
std::atomic<std::string (*)()> g_home_lookup{nullptr};

std::string PasswdHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit to report; 16384 bytes then serve as the first try.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd entry;
  struct passwd* result = nullptr;
  // ERANGE means the entry did not fit. The buffer doubles until it reaches 1 MiB, so 16384 grows
  // at most six times before the lookup gives up.
  while (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(),
                    &result) == ERANGE &&
         buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (result == nullptr || result->pw_dir == nullptr) return std::string();
  // pw_dir points into the local buffer, so it is copied into the returned string.
  return result->pw_dir;
}

bool IsAbsolute(const char* path) { return path != nullptr && path[0] == '/'; }

std::string Home() {
  const char* home = getenv("HOME");
  if (IsAbsolute(home)) return home;
  std::string (*lookup)() = g_home_lookup.load();
  std::string from_lookup = lookup != nullptr ? lookup() : PasswdHome();
  return from_lookup.empty() || from_lookup[0] != '/' ? std::string()
                                                      : from_lookup;
}

// Comparing raw bytes works because the fields, 4 + 2 + 2 + 8 = 16 bytes, leave no padding.
bool SameId(const KNOWNFOLDERID& a, const KNOWNFOLDERID& b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}

// Copies `text` into a CoTaskMemAlloc block, NUL-terminated.
PWSTR Duplicate(const std::u16string& text) {
  auto* block = static_cast<char16_t*>(
      CoTaskMemAlloc((text.size() + 1) * sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  memcpy(block, text.data(), text.size() * sizeof(char16_t));
  block[text.size()] = u'\0';
  return block;
}

}  // namespace

HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID rfid, DWORD /*flags*/,
                             HANDLE /*token*/, PWSTR* path) {
  // Checked before *path is cleared; from then on every failure leaves the caller a null pointer.
  if (path == nullptr) return E_FAIL;
  *path = nullptr;
  if (!SameId(rfid, FOLDERID_LocalAppData)) return E_FAIL;
  std::string folder;
  const char* data_home = getenv("XDG_DATA_HOME");
  if (IsAbsolute(data_home)) {
    folder = data_home;
  } else {
    std::string home = Home();
    if (home.empty()) return E_FAIL;
    folder = home + "/.local/share";
  }
  std::u16string wide;
  if (!port::utf16::Utf8ToUtf16(folder, &wide)) return E_FAIL;
  *path = Duplicate(wide);
  return *path != nullptr ? S_OK : E_FAIL;
}

DWORD GetTempPathW(DWORD size, char16_t* buffer) {
  const char* tmpdir = getenv("TMPDIR");
  std::string folder = IsAbsolute(tmpdir) ? tmpdir : "/tmp";
  // The folder is never empty here, as back() requires: it is either an absolute path or "/tmp".
  if (folder.back() != '/') folder.push_back('/');
  std::u16string wide;
  // A $TMPDIR that is no UTF-8 text cannot be handed out: "/tmp/" serves.
  if (!port::utf16::Utf8ToUtf16(folder, &wide)) wide = u"/tmp/";
  // "/var/tmp/" has 9 units and needs a size of 10.
  if (buffer == nullptr || size < wide.size() + 1) {
    return static_cast<DWORD>(wide.size() + 1);
  }
  memcpy(buffer, wide.data(), wide.size() * sizeof(char16_t));
  buffer[wide.size()] = u'\0';
  return static_cast<DWORD>(wide.size());
}

int SHCreateDirectoryExW(HWND /*window*/, PCWSTR path, const void* /*sa*/) {
  if (path == nullptr) return EINVAL;
  std::string narrow;
  if (!port::utf16::Utf16ToUtf8(std::u16string_view(path), &narrow) ||
      narrow.empty()) {
    return EINVAL;
  }
  struct stat st;
  // stat follows symbolic links, so a link to a folder counts as an existing folder.
  if (stat(narrow.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
  }
  if (!crashpad::file_io::MakeDirectories(narrow, 0700)) return errno;
  return ERROR_SUCCESS;
}

// malloc(0) may return null, which a caller would take for a lack of memory.
void* CoTaskMemAlloc(size_t n) { return malloc(n != 0 ? n : 1); }

void CoTaskMemFree(void* block) { free(block); }

namespace port {
namespace shell {

void SetHomeLookupForTesting(std::string (*lookup)()) {
  g_home_lookup.store(lookup);
}

}  // namespace shell
}  // namespace port
