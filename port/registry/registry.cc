/*
 * Answers read-only registry calls from text in the .reg format. RegOpenKeyExW loads the whole
 * store on each call, either a copy of the in-memory test store or the parsed file, looks up the
 * canonical path and returns an OpenKey holding that snapshot. RegQueryValueExW reads from the
 * snapshot, so a changed file is seen by keys opened later, not by those already open. A file
 * passes through DecodeText, LogicalLines and ParseRegText, and a failure in any of them refuses
 * it as a whole. Paths and value names are lower-cased both when stored and when looked up. Each
 * opened handle needs one RegCloseKey.
 */
#include "port/registry/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "port/registry/registry_testing.h"
#include "port/utf16/utf16.h"

namespace port {
namespace registry {

// These handles are plain numbers and are never dereferenced: RootName recognises them before a
// handle is taken for a pointer. The same numbers are repeated in kRoots and must stay equal.
const HKEY HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(std::uintptr_t{0x80000000});
const HKEY HKEY_CURRENT_USER = reinterpret_cast<HKEY>(std::uintptr_t{0x80000001});
const HKEY HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(std::uintptr_t{0x80000002});
const HKEY HKEY_USERS = reinterpret_cast<HKEY>(std::uintptr_t{0x80000003});
const HKEY HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(std::uintptr_t{0x80000005});

namespace {

constexpr char kDefaultFile[] = "/etc/recordbridge/registry.reg";
constexpr char kHeader[] = "Windows Registry Editor Version 5.00";
// A registry file is small; anything larger is refused as unreadable.
constexpr off_t kMaxFileBytes = 64 << 20;

// `bytes` holds the data exactly as a query returns it: for strings, UTF-16 low byte first with
// the terminator included; for a REG_DWORD, four bytes, lowest first.
struct Value {
  DWORD type = REG_NONE;
  std::string bytes;
};

// Keys by their lower-cased full path ("hkey_local_machine\software\...");
// values by their lower-cased name ("" for the default value).
using Key = std::map<std::string, Value>;
using Store = std::map<std::string, Key>;

// What an open handle holds: a snapshot of its key and its path.
struct OpenKey {
  std::string path;
  std::shared_ptr<const Store> store;
};

// Folds ASCII letters alone, so bytes of other UTF-8 characters pass unchanged and names that
// contain them match in the same case.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

struct Root {
  const char* name;
  const char* short_name;
  std::uintptr_t handle;
};
// The names must be in lower case, because CanonicalPath compares them with components that are
// already lower-cased.
constexpr Root kRoots[] = {
    {"hkey_classes_root", "hkcr", 0x80000000},
    {"hkey_current_user", "hkcu", 0x80000001},
    {"hkey_local_machine", "hklm", 0x80000002},
    {"hkey_users", "hku", 0x80000003},
    {"hkey_current_config", "hkcc", 0x80000005},
};

// Null for anything but a predefined root, which is how callers tell the two kinds of handle
// apart.
const char* RootName(HKEY key) {
  for (const Root& root : kRoots) {
    if (reinterpret_cast<HKEY>(root.handle) == key) return root.name;
  }
  return nullptr;
}

// Canonical key path: lower case, components joined by one backslash, the
// root under its long name. Empty when the path names no root.
std::string CanonicalPath(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('\\', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(Lower(path.substr(start, end - start)));
    start = end + 1;
  }
  if (parts.empty()) return "";
  bool known = false;
  for (const Root& root : kRoots) {
    if (parts[0] == root.name || parts[0] == root.short_name) {
      parts[0] = root.name;
      known = true;
    }
  }
  if (!known) return "";
  std::string out = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) out += "\\" + parts[i];
  return out;
}

// For hkey_users\a\b this creates hkey_users, hkey_users\a and hkey_users\a\b. Indexing the map
// leaves an existing key and its values as they are, and on the last round substr with npos takes
// the whole path.
void AddKeyWithParents(Store* store, const std::string& path) {
  size_t pos = 0;
  while (true) {
    pos = path.find('\\', pos);
    (*store)[path.substr(0, pos)];
    if (pos == std::string::npos) break;
    ++pos;
  }
}

void DeleteKeyTree(Store* store, const std::string& path) {
  auto it = store->lower_bound(path);
  while (it != store->end() &&
         (it->first == path ||
          (it->first.size() > path.size() &&
           it->first.compare(0, path.size(), path) == 0 &&
           it->first[path.size()] == '\\'))) {
    it = store->erase(it);
  }
}

// ----- The .reg text format.

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Stripping '\r' here is what lets files with CRLF line ends parse like those with LF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// Reads a quoted string at the start of `s` (which begins with '"'), with the
// escapes \\ and \". Advances `s` past the closing quote.
std::optional<std::string> ReadQuoted(std::string_view* s) {
  // `s` moves on success alone; without a closing quote the result is nothing and the caller's
  // view is unchanged.
  if (s->empty() || s->front() != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s->size()) {
    char c = (*s)[i];
    if (c == '"') {
      s->remove_prefix(i + 1);
      return out;
    }
    if (c == '\\') {
      if (i + 1 >= s->size()) return std::nullopt;
      char next = (*s)[i + 1];
      // Any other escape is an error, not literal text, so a lone backslash in a path such as
      // "C:\dir" is refused.
      if (next != '\\' && next != '"') return std::nullopt;
      out += next;
      i += 2;
      continue;
    }
    out += c;
    ++i;
  }
  return std::nullopt;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "01,ab,ff" (blanks allowed around the commas, empty list allowed).
std::optional<std::string> ReadHexList(std::string_view s) {
  std::string out;
  s = Trim(s);
  // An empty list is a valid value of zero bytes, which differs from a failure.
  if (s.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(',', start);
    // After the last comma the count is npos, so substr takes the rest of the text.
    std::string_view item =
        Trim(s.substr(start, end == std::string_view::npos ? end : end - start));
    // A trailing or doubled comma leaves an empty item and fails. One digit is enough: "1,ff"
    // gives the bytes 01 and FF.
    if (item.empty() || item.size() > 2) return std::nullopt;
    int value = 0;
    for (char c : item) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      value = value * 16 + d;
    }
    out += static_cast<char>(value);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Turns the text after '=' into a type and raw bytes. The prefixes are matched without regard to
// case, and text of no known form returns nothing, which makes ParseRegText refuse the file.
std::optional<Value> ReadValueData(std::string_view data) {
  Value value;
  if (!data.empty() && data.front() == '"') {
    std::optional<std::string> text = ReadQuoted(&data);
    // Nothing but blanks may follow the closing quote.
    if (!text || !Trim(data).empty()) return std::nullopt;
    std::u16string wide;
    if (!utf16::Utf8ToUtf16(*text, &wide)) return std::nullopt;
    value.type = REG_SZ;
    value.bytes = testing::StringBytes(wide);
    return value;
  }
  std::string lower = Lower(data.substr(0, 6));
  if (lower == "dword:") {
    std::string_view digits = Trim(data.substr(6));
    // Eight hex digits fill 32 bits exactly, so v cannot overflow below. "dword:1f" gives 31,
    // stored as 1F 00 00 00.
    if (digits.empty() || digits.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    value.type = REG_DWORD;
    value.bytes = testing::DwordBytes(v);
    return value;
  }
  if (Lower(data.substr(0, 4)) == "hex:") {
    std::optional<std::string> bytes = ReadHexList(data.substr(4));
    if (!bytes) return std::nullopt;
    value.type = REG_BINARY;
    value.bytes = std::move(*bytes);
    return value;
  }
  if (Lower(data.substr(0, 4)) == "hex(") {
    size_t close = data.find("):");
    // The type's digits start at index 4, so 4 means there are none and more than 12 means over
    // eight. In "hex(7):61,00" close is 5, the type is 7 and the list starts at index 7.
    if (close == std::string_view::npos || close == 4 || close > 12) {
      return std::nullopt;
    }
    std::uint64_t type = 0;
    for (char c : data.substr(4, close - 4)) {
      int d = HexDigit(c);
      if (d < 0) return std::nullopt;
      type = type * 16 + static_cast<std::uint64_t>(d);
    }
    if (type > UINT32_MAX) return std::nullopt;
    std::optional<std::string> bytes = ReadHexList(data.substr(close + 2));
    if (!bytes) return std::nullopt;
    value.type = static_cast<DWORD>(type);
    value.bytes = std::move(*bytes);
    return value;
  }
  return std::nullopt;
}

// The file's text as UTF-8, or nothing when its encoding is broken.
std::optional<std::string> DecodeText(const std::string& raw) {
  // FF FE is the byte order mark of little-endian UTF-16, so each pair is read low byte first.
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFF &&
      static_cast<unsigned char>(raw[1]) == 0xFE) {
    // An odd length would leave half a unit, and the loop below reads raw[i + 1].
    if (raw.size() % 2 != 0) return std::nullopt;
    std::u16string wide;
    wide.reserve(raw.size() / 2 - 1);
    for (size_t i = 2; i < raw.size(); i += 2) {
      wide.push_back(static_cast<char16_t>(
          static_cast<unsigned char>(raw[i]) |
          (static_cast<unsigned char>(raw[i + 1]) << 8)));
    }
    std::string text;
    if (!utf16::Utf16ToUtf8(wide, &text)) return std::nullopt;
    return text;
  }
  std::string_view view = raw;
  // The UTF-8 mark is dropped, as it would otherwise keep the first line from equalling kHeader.
  if (view.size() >= 3 && view.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    view.remove_prefix(3);
  }
  // Decoded for validation alone; the text stays in UTF-8 and `check` is thrown away.
  std::u16string check;
  if (!utf16::Utf8ToUtf16(view, &check)) return std::nullopt;
  return std::string(view);
}

// Whether a value line holds a quoted string after its name and '=' (its
// backslashes are escapes, never a continuation).
bool HasStringData(std::string_view line) {
  // `line` is a copy of the caller's view, so stepping over the name here does not alter the
  // caller's text.
  if (!line.empty() && line.front() == '@') {
    line.remove_prefix(1);
  } else if (!ReadQuoted(&line)) {
    return false;
  }
  line = Trim(line);
  if (line.empty() || line.front() != '=') return false;
  line = Trim(line.substr(1));
  return !line.empty() && line.front() == '"';
}

// Joins continued lines (a line ending in '\' outside a string continues on
// the next line, whose leading blanks are dropped) and drops blank and
// comment lines.
std::optional<std::vector<std::string>> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  bool continuing = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    std::string_view trimmed = Trim(line);
    if (!continuing) {
      // Applies outside a continuation alone: within a continued value, blank lines and lines
      // starting with ';' are appended like any other.
      if (trimmed.empty() || trimmed.front() == ';') continue;
      current.assign(trimmed);
    } else {
      current.append(trimmed);
    }
    continuing = !current.empty() && current.back() == '\\' &&
                 current.find('=') != std::string::npos &&
                 !HasStringData(current);
    if (continuing) {
      current.pop_back();
    } else {
      lines.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is reset before reuse.
      current.clear();
    }
  }
  // The text ended while a continued line was still waiting for its next part.
  if (continuing) return std::nullopt;
  return lines;
}

// All or nothing: one malformed line discards the entire store. Lines apply in order, so a later
// value replaces an earlier one of the same name, and a key named twice gathers the values of both
// sections.
std::optional<Store> ParseRegText(std::string_view text) {
  std::optional<std::vector<std::string>> lines = LogicalLines(text);
  if (!lines || lines->empty() || (*lines)[0] != kHeader) return std::nullopt;
  Store store;
  Key* key = nullptr;  // null: values go nowhere (after a deleted key)
  bool in_section = false;
  for (size_t i = 1; i < lines->size(); ++i) {
    std::string_view line = (*lines)[i];
    // LogicalLines returns no empty line, so front() and back() have a character to read.
    if (line.front() == '[') {
      if (line.back() != ']') return std::nullopt;
      std::string_view inner = line.substr(1, line.size() - 2);
      bool remove = !inner.empty() && inner.front() == '-';
      if (remove) inner.remove_prefix(1);
      std::string path = CanonicalPath(inner);
      if (path.empty()) return std::nullopt;
      in_section = true;
      if (remove) {
        DeleteKeyTree(&store, path);
        // The old pointer may refer to a key that was just erased, so it must not be kept.
        key = nullptr;
      } else {
        AddKeyWithParents(&store, path);
        // Stays valid while more keys are added, because std::map does not move its elements on
        // insertion.
        key = &store[path];
      }
      continue;
    }
    if (!in_section) return std::nullopt;
    // Remains empty for '@', which is the name the default value is stored under.
    std::string name;
    std::string_view rest = line;
    if (rest.front() == '@') {
      rest.remove_prefix(1);
    } else {
      std::optional<std::string> quoted = ReadQuoted(&rest);
      if (!quoted) return std::nullopt;
      name = Lower(*quoted);
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest = Trim(rest.substr(1));
    // An unquoted "-" removes a value set earlier in the text; removing an absent one is not an
    // error.
    if (rest == "-") {
      if (key != nullptr) key->erase(name);
      continue;
    }
    // Parsed even when `key` is null, so bad data after a deleted key still refuses the file.
    std::optional<Value> value = ReadValueData(rest);
    if (!value) return std::nullopt;
    if (key != nullptr) (*key)[name] = std::move(*value);
  }
  return store;
}

// ----- Where the store comes from.

std::mutex& TestingMutex() {
  // Allocated once and never freed, so the lock remains usable while static objects are being
  // destroyed.
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Set while a ScopedInMemoryRegistry lives.
Store* g_testing_store = nullptr;

// `store` is null whenever `error` is not ERROR_SUCCESS, so the error has to be checked first.
struct Loaded {
  LONG error = ERROR_SUCCESS;
  std::shared_ptr<const Store> store;
};

Loaded LoadStore() {
  {
    std::lock_guard<std::mutex> lock(TestingMutex());
    if (g_testing_store != nullptr) {
      // The copy is made under the lock, so later PutKey and PutValue calls do not reach handles
      // that are already open.
      return {ERROR_SUCCESS, std::make_shared<const Store>(*g_testing_store)};
    }
  }
  const char* env = std::getenv("RECORDBRIDGE_REGISTRY_FILE");
  // A variable that is set but empty counts as unset.
  const char* path = (env != nullptr && *env != '\0') ? env : kDefaultFile;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file reads like a missing key; other reasons for a failed open report access
    // denied.
    return {(errno == ENOENT || errno == ENOTDIR) ? ERROR_FILE_NOT_FOUND
                                                  : ERROR_ACCESS_DENIED,
            nullptr};
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > kMaxFileBytes) {
    ::close(fd);
    return {ERROR_ACCESS_DENIED, nullptr};
  }
  std::string raw;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before it returned data, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return {ERROR_ACCESS_DENIED, nullptr};
    }
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
    // Checked again while reading, because the file can grow after fstat reported its size.
    if (raw.size() > static_cast<size_t>(kMaxFileBytes)) {
      ::close(fd);
      return {ERROR_ACCESS_DENIED, nullptr};
    }
  }
  ::close(fd);
  std::optional<std::string> text = DecodeText(raw);
  if (!text) return {ERROR_BADDB, nullptr};
  std::optional<Store> store = ParseRegText(*text);
  if (!store) return {ERROR_BADDB, nullptr};
  return {ERROR_SUCCESS, std::make_shared<const Store>(std::move(*store))};
}

// Null for a null handle and for the predefined roots. Any other value is taken as a pointer made
// by RegOpenKeyExW, so a closed handle must not be passed in.
OpenKey* AsOpenKey(HKEY key) {
  if (key == nullptr || RootName(key) != nullptr) return nullptr;
  return reinterpret_cast<OpenKey*>(key);
}

}  // namespace

// Options and access rights are ignored. A null or empty sub_key opens the same key again, because
// CanonicalPath drops the trailing backslash; the new handle gets a fresh snapshot. Once `result`
// is known to be non-null it is cleared, so it stays null on every error.
LONG RegOpenKeyExW(HKEY key, const char16_t* sub_key, DWORD /*options*/,
                   REGSAM /*desired*/, HKEY* result) {
  if (result == nullptr) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  std::string base;
  if (const char* root = RootName(key)) {
    base = root;
  } else if (OpenKey* open = AsOpenKey(key)) {
    base = open->path;
  } else {
    return ERROR_INVALID_HANDLE;
  }
  std::string sub;
  // A name that is not valid UTF-16 cannot match a stored key, so it is reported as not found.
  if (sub_key != nullptr && !utf16::Utf16ToUtf8(sub_key, &sub)) {
    return ERROR_FILE_NOT_FOUND;
  }
  // The root's name goes first so that CanonicalPath keeps the root.
  std::string path = CanonicalPath(base + "\\" + sub);
  // Loading comes before the lookup, so even opening a root fails when the file is missing or
  // broken.
  Loaded loaded = LoadStore();
  if (loaded.error != ERROR_SUCCESS) return loaded.error;
  // A root opens even when the file names no key below it.
  if (loaded.store->find(path) == loaded.store->end() &&
      path.find('\\') != std::string::npos) {
    return ERROR_FILE_NOT_FOUND;
  }
  *result = reinterpret_cast<HKEY>(new OpenKey{path, std::move(loaded.store)});
  return ERROR_SUCCESS;
}

// Needs a handle from RegOpenKeyExW: the predefined roots hold no snapshot and give
// ERROR_INVALID_HANDLE. A null value_name asks for the default value.
LONG RegQueryValueExW(HKEY key, const char16_t* value_name, DWORD* reserved,
                      DWORD* type, BYTE* data, DWORD* size) {
  OpenKey* open = AsOpenKey(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  if (reserved != nullptr || (data != nullptr && size == nullptr)) {
    return ERROR_INVALID_PARAMETER;
  }
  std::string name;
  if (value_name != nullptr && !utf16::Utf16ToUtf8(value_name, &name)) {
    return ERROR_FILE_NOT_FOUND;
  }
  auto key_it = open->store->find(open->path);
  // Happens for a root that was opened although the file names nothing under it.
  if (key_it == open->store->end()) return ERROR_FILE_NOT_FOUND;
  const Key& values = key_it->second;
  auto it = values.find(Lower(name));
  if (it == values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = it->second;
  // Set before the size check, so the caller learns the type even with ERROR_MORE_DATA.
  if (type != nullptr) *type = value.type;
  const DWORD needed = static_cast<DWORD>(value.bytes.size());
  // With null data the call succeeds and reports the size alone. A short buffer is left untouched:
  // "ab" as REG_SZ needs 6 bytes, so a size of 4 gives ERROR_MORE_DATA and sets it to 6.
  if (data != nullptr) {
    if (*size < needed) {
      *size = needed;
      return ERROR_MORE_DATA;
    }
    std::memcpy(data, value.bytes.data(), value.bytes.size());
  }
  if (size != nullptr) *size = needed;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  // Roots are never allocated, so closing one does nothing and succeeds.
  if (RootName(key) != nullptr) return ERROR_SUCCESS;
  OpenKey* open = AsOpenKey(key);
  if (open == nullptr) return ERROR_INVALID_HANDLE;
  // Also drops this handle's share of the snapshot.
  delete open;
  return ERROR_SUCCESS;
}

namespace testing {

// Starts with an empty store, which hides the file from LoadStore until destruction. There is one
// global store, so a second instance replaces the first one's contents and the first destructor to
// run removes it for both.
ScopedInMemoryRegistry::ScopedInMemoryRegistry() {
  std::lock_guard<std::mutex> lock(TestingMutex());
  delete g_testing_store;
  g_testing_store = new Store;
}

ScopedInMemoryRegistry::~ScopedInMemoryRegistry() {
  std::lock_guard<std::mutex> lock(TestingMutex());
  delete g_testing_store;
  g_testing_store = nullptr;
}

// A key whose root is unknown has an empty canonical path and is silently ignored.
void ScopedInMemoryRegistry::PutKey(std::u16string_view key) {
  std::string path = CanonicalPath(utf16::Utf16ToUtf8(key));
  std::lock_guard<std::mutex> lock(TestingMutex());
  if (g_testing_store != nullptr && !path.empty()) {
    AddKeyWithParents(g_testing_store, path);
  }
}

// Creates the key and its parents as needed and replaces a value of the same name. The bytes are
// stored as given, without checking them against `type`; StringBytes and DwordBytes build the
// matching forms.
void ScopedInMemoryRegistry::PutValue(std::u16string_view key,
                                      std::u16string_view name, DWORD type,
                                      std::string bytes) {
  std::string path = CanonicalPath(utf16::Utf16ToUtf8(key));
  std::lock_guard<std::mutex> lock(TestingMutex());
  if (g_testing_store == nullptr || path.empty()) return;
  AddKeyWithParents(g_testing_store, path);
  (*g_testing_store)[path][Lower(utf16::Utf16ToUtf8(name))] =
      Value{type, std::move(bytes)};
}

std::string DwordBytes(std::uint32_t value) {
  std::string out(4, '\0');
  // Lowest byte first whatever the host's order: 0x12345678 becomes 78 56 34 12.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
  return out;
}

// The terminator is part of the data and counts in its size: u"ab" becomes 61 00 62 00 00 00, and
// an empty string still takes two bytes.
std::string StringBytes(std::u16string_view text) {
  std::string out;
  out.reserve((text.size() + 1) * 2);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  out.append(2, '\0');
  return out;
}

}  // namespace testing
}  // namespace registry
}  // namespace port
