/*
 * Answers WinINet calls from a script in place of the network and logs them for the test to check.
 * A replacement function finds the installed layer through one global pointer, logs its arguments,
 * then checks its handle and the scripted failures where it has them, and only then builds an
 * answer. Logging comes first, so refused calls appear in the log too. Handles are counter values,
 * and a map of the open ones holds how far each has read the body. One non-recursive mutex guards
 * log, handles and script, so code holding it must not call a method that takes it.
 */
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <utility>

#include "port/wininet/wininet_testing.h"

namespace port {
namespace wininet {
namespace {

std::atomic<ScriptedLayer*> g_scripted{nullptr};

std::string HandleText(HINTERNET handle) {
  return std::to_string(reinterpret_cast<uintptr_t>(handle));
}

// Always eight upper-case digits, so a key in `failures` must be spelled the same way: status code
// 19 with the number flag 0x20000000 gives "0x20000013".
std::string Hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof(text), "0x%08X", value);
  return text;
}

// The scripted failure of `call`, if any: records nothing more and leaves
// the error.
bool ScriptedFailure(ScriptedLayer* layer, const char* call) {
  std::lock_guard<std::mutex> lock(layer->mutex);
  // The match is exact and the entry stays, so the call keeps failing until the test removes it.
  auto it = layer->failures.find(call);
  if (it == layer->failures.end()) return false;
  SetLastError(it->second);
  return true;
}

// A live handle, else error 6.
bool CheckHandle(ScriptedLayer* layer, HINTERNET handle) {
  if (layer->HandleOpen(handle)) return true;
  SetLastError(ERROR_INVALID_HANDLE);
  return false;
}

HINTERNET SOpen(const char* agent, DWORD access, const char*, const char*, DWORD flags) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record(std::string("InternetOpenA ") + agent + " " + std::to_string(access) + " " +
                std::to_string(flags));
  if (ScriptedFailure(layer, "InternetOpenA")) return nullptr;
  return layer->NewHandle();
}

BOOL SSetOption(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  ScriptedLayer* layer = ScriptedLayer::current();
  DWORD value = 0;
  // A null or short buffer is logged as 0; only the first DWORD of a longer one is shown.
  if (buffer != nullptr && length >= sizeof(DWORD)) memcpy(&value, buffer, sizeof(value));
  layer->Record("InternetSetOptionA " + HandleText(handle) + " " + std::to_string(option) + " " +
                std::to_string(value));
  if (!CheckHandle(layer, handle)) return 0;
  if (ScriptedFailure(layer, "InternetSetOptionA")) return 0;
  return 1;
}

HINTERNET SConnect(HINTERNET session, const char* server, INTERNET_PORT port, const char*,
                   const char*, DWORD service, DWORD, DWORD_PTR) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("InternetConnectA " + HandleText(session) + " " + server + " " +
                std::to_string(port) + " " + std::to_string(service));
  if (!CheckHandle(layer, session)) return nullptr;
  if (ScriptedFailure(layer, "InternetConnectA")) return nullptr;
  return layer->NewHandle();
}

HINTERNET SOpenRequest(HINTERNET connect, const char* verb, const char* object, const char*,
                       const char*, const char**, DWORD flags, DWORD_PTR) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("HttpOpenRequestA " + HandleText(connect) + " " + verb + " " + object + " " +
                Hex(flags));
  if (!CheckHandle(layer, connect)) return nullptr;
  if (ScriptedFailure(layer, "HttpOpenRequestA")) return nullptr;
  return layer->NewHandle();
}

BOOL SAddHeaders(HINTERNET request, const char* headers, DWORD length, DWORD modifiers) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("HttpAddRequestHeadersA " + HandleText(request) + " " + Hex(modifiers) + " " +
                std::string(headers, length));
  if (!CheckHandle(layer, request)) return 0;
  if (ScriptedFailure(layer, "HttpAddRequestHeadersA")) return 0;
  return 1;
}

BOOL SSend(HINTERNET request, const char*, DWORD, const void* optional, DWORD length) {
  ScriptedLayer* layer = ScriptedLayer::current();
  std::string body = optional == nullptr ? "(none)" : std::string(static_cast<const char*>(optional), length);
  layer->Record("HttpSendRequestA " + HandleText(request) + " " + std::to_string(length) + " " +
                body);
  if (!CheckHandle(layer, request)) return 0;
  // The hook is copied under the lock and run without it: a hook that waits would otherwise stall
  // other threads' calls, and one that reads the log would deadlock.
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(layer->mutex);
    hook = layer->on_send;
  }
  if (hook) hook();
  if (ScriptedFailure(layer, "HttpSendRequestA")) return 0;
  return 1;
}

BOOL SQueryInfo(HINTERNET request, DWORD level, void* buffer, DWORD* size, DWORD*) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("HttpQueryInfoA " + HandleText(request) + " " + Hex(level) + " " +
                std::to_string(*size));
  if (!CheckHandle(layer, request)) return 0;
  std::string failure = "HttpQueryInfoA " + Hex(level);
  if (ScriptedFailure(layer, failure.c_str())) return 0;
  // Lets a test pass the sizing call and fail only the fetch, with a key such as "HttpQueryInfoA
  // 0x00000015 buffer".
  if (buffer != nullptr && ScriptedFailure(layer, (failure + " buffer").c_str())) return 0;
  std::string data;
  {
    std::lock_guard<std::mutex> lock(layer->mutex);
    if (level == (HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER)) {
      data.assign(reinterpret_cast<const char*>(&layer->status_code), sizeof(DWORD));
    } else if (level == (HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER)) {
      if (!layer->has_content_length) {
        SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
        return 0;
      }
      data.assign(reinterpret_cast<const char*>(&layer->content_length), sizeof(DWORD));
    } else if (level == HTTP_QUERY_RAW_HEADERS) {
      for (const std::string& line : layer->header_lines) {
        data += line;
        data.push_back('\0');
      }
      // Lines "A: 1" and "B: 2" make 4+1+4+1 bytes and this closing NUL, 11 in all; no lines make
      // an empty block.
      if (!layer->header_lines.empty()) data.push_back('\0');
    } else {
      SetLastError(ERROR_HTTP_HEADER_NOT_FOUND);
      return 0;
    }
  }
  // Covers both the sizing call and a short buffer: the needed size goes back and nothing is
  // copied. An exact fit succeeds.
  if (buffer == nullptr || *size < data.size()) {
    *size = static_cast<DWORD>(data.size());
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  memcpy(buffer, data.data(), data.size());
  *size = static_cast<DWORD>(data.size());
  return 1;
}

BOOL SRead(HINTERNET request, void* buffer, DWORD to_read, DWORD* read) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("InternetReadFile " + HandleText(request) + " " + std::to_string(to_read));
  *read = 0;
  if (!CheckHandle(layer, request)) return 0;
  if (ScriptedFailure(layer, "InternetReadFile")) return 0;
  // Taken only now because the checks above lock for themselves, and held until the offset is
  // updated.
  std::lock_guard<std::mutex> lock(layer->mutex);
  size_t* offset = layer->ReadOffset(request);
  // With a 10-byte body, offset 8 and 4 wanted, n is 2; the next read gives 0 with success, the
  // end of the body. The offset must not pass the body's size, or the unsigned difference wraps.
  size_t n = std::min<size_t>(to_read, layer->body.size() - *offset);
  memcpy(buffer, layer->body.data() + *offset, n);
  *offset += n;
  *read = static_cast<DWORD>(n);
  return 1;
}

BOOL SClose(HINTERNET handle) {
  ScriptedLayer* layer = ScriptedLayer::current();
  layer->Record("InternetCloseHandle " + HandleText(handle));
  if (!CheckHandle(layer, handle)) return 0;
  layer->CloseHandle(handle);
  return 1;
}

const CallTable kScriptedTable = {&SOpen,       &SSetOption, &SConnect,
                                  &SOpenRequest, &SAddHeaders, &SSend,
                                  &SQueryInfo,  &SRead,      &SClose};

}  // namespace

ScriptedLayer::ScriptedLayer() {
  // The pointer goes in before the table and comes out after it, so a call through the table finds
  // a layer.
  g_scripted.store(this);
  SetCallTableForTesting(&kScriptedTable);
}

ScriptedLayer::~ScriptedLayer() {
  SetCallTableForTesting(nullptr);
  g_scripted.store(nullptr);
}

ScriptedLayer* ScriptedLayer::current() { return g_scripted.load(); }

std::vector<std::string> ScriptedLayer::Calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return calls_;
}

std::vector<std::string> ScriptedLayer::CallsStartingWith(const std::string& prefix) {
  std::vector<std::string> found;
  // Calls() returns a copy, so moving lines out of it leaves the log whole.
  for (std::string& call : Calls()) {
    if (call.compare(0, prefix.size(), prefix) == 0) found.push_back(std::move(call));
  }
  return found;
}

void ScriptedLayer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex);
  calls_.clear();
}

void ScriptedLayer::Record(std::string line) {
  std::lock_guard<std::mutex> lock(mutex);
  calls_.push_back(std::move(line));
}

HINTERNET ScriptedLayer::NewHandle() {
  std::lock_guard<std::mutex> lock(mutex);
  // Counting from 1 keeps a handle from being null, which means failure; numbers aren't reused
  // after a close.
  uintptr_t number = next_handle_++;
  open_[number] = 0;
  return reinterpret_cast<HINTERNET>(number);
}

bool ScriptedLayer::HandleOpen(HINTERNET handle) {
  std::lock_guard<std::mutex> lock(mutex);
  return open_.count(reinterpret_cast<uintptr_t>(handle)) != 0;
}

void ScriptedLayer::CloseHandle(HINTERNET handle) {
  std::lock_guard<std::mutex> lock(mutex);
  open_.erase(reinterpret_cast<uintptr_t>(handle));
}

// The caller holds the mutex and has checked the handle, since indexing would add a missing one.
size_t* ScriptedLayer::ReadOffset(HINTERNET handle) {
  return &open_[reinterpret_cast<uintptr_t>(handle)];
}

}  // namespace wininet
}  // namespace port
