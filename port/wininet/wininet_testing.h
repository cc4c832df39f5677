#ifndef PORT_WININET_WININET_TESTING_H_
#define PORT_WININET_WININET_TESTING_H_

// Test hooks of the WinINet layer: the call table, a recording and scripted
// table, time-out override, a forced open failure and the error mapping.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "port/wininet/wininet.h"

namespace port {
namespace wininet {

// Every layer call goes through the current table.
struct CallTable {
  HINTERNET (*InternetOpenA)(const char*, DWORD, const char*, const char*, DWORD);
  BOOL (*InternetSetOptionA)(HINTERNET, DWORD, void*, DWORD);
  HINTERNET (*InternetConnectA)(HINTERNET, const char*, INTERNET_PORT, const char*, const char*,
                                DWORD, DWORD, DWORD_PTR);
  HINTERNET (*HttpOpenRequestA)(HINTERNET, const char*, const char*, const char*, const char*,
                                const char**, DWORD, DWORD_PTR);
  BOOL (*HttpAddRequestHeadersA)(HINTERNET, const char*, DWORD, DWORD);
  BOOL (*HttpSendRequestA)(HINTERNET, const char*, DWORD, const void*, DWORD);
  BOOL (*HttpQueryInfoA)(HINTERNET, DWORD, void*, DWORD*, DWORD*);
  BOOL (*InternetReadFile)(HINTERNET, void*, DWORD, DWORD*);
  BOOL (*InternetCloseHandle)(HINTERNET);
};

// The libcurl table.
const CallTable& CurlCallTable();
// Replaces the table; null restores libcurl's. Not while calls run.
void SetCallTableForTesting(const CallTable* table);

// Replaces the connect and transfer time-outs (milliseconds) that sessions
// store, while set. 0 clears an override.
void SetTimeoutOverrideForTesting(DWORD connect_ms, DWORD transfer_ms);
// Makes InternetOpenA fail (null, error 8) while set.
void SetForcedOpenFailureForTesting(bool fail);

// The error number of a libcurl result. `os_errno` is the transfer's last
// system error, `verify_result` the certificate check's result and
// `redirected` whether a redirect from https was being followed.
DWORD ErrorFromCurl(int curl_code, long os_errno, long verify_result, bool redirected);

// A table that records each call as one line of text and answers from a
// script. One at a time: it installs itself while it lives.
//
// Lines: "InternetOpenA <agent> <access> <flags>", "InternetSetOptionA <h>
// <option> <value>", "InternetConnectA <h> <host> <port> <service>",
// "HttpOpenRequestA <h> <verb> <object> <flags hex>",
// "HttpAddRequestHeadersA <h> <modifiers hex> <block>",
// "HttpSendRequestA <h> <body length> <body>", "HttpQueryInfoA <h> <level hex>
// <buffer size>", "InternetReadFile <h> <size>", "InternetCloseHandle <h>".
// Handles are numbered from 1 in order of creation.
class ScriptedLayer {
 public:
  ScriptedLayer();
  ~ScriptedLayer();
  ScriptedLayer(const ScriptedLayer&) = delete;
  ScriptedLayer& operator=(const ScriptedLayer&) = delete;

  // Set these before requests run.
  // Calls (by name) that fail, with the error number they leave. Queries are
  // named "HttpQueryInfoA <level hex>", with " buffer" for those that pass one.
  std::map<std::string, DWORD> failures;
  DWORD status_code = 200;
  bool has_content_length = false;
  DWORD content_length = 0;
  // The raw header lines the answer reports (each NUL-ended in the block).
  std::vector<std::string> header_lines;
  std::string body;
  // Runs inside HttpSendRequestA, without the layer's lock (to hold a request).
  std::function<void()> on_send;

  // The recorded lines so far.
  std::vector<std::string> Calls();
  // Recorded lines that start with `prefix`.
  std::vector<std::string> CallsStartingWith(const std::string& prefix);
  void ClearCalls();

  // Internal: the installed layer.
  static ScriptedLayer* current();
  void Record(std::string line);
  HINTERNET NewHandle();
  bool HandleOpen(HINTERNET handle);
  void CloseHandle(HINTERNET handle);
  // Per request handle: how much of the body was read.
  size_t* ReadOffset(HINTERNET handle);
  std::mutex mutex;

 private:
  std::vector<std::string> calls_;
  uintptr_t next_handle_ = 1;
  std::map<uintptr_t, size_t> open_;
};

}  // namespace wininet
}  // namespace port

#endif  // PORT_WININET_WININET_TESTING_H_
