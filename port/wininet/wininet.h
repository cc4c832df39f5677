#ifndef PORT_WININET_WININET_H_
#define PORT_WININET_WININET_H_

// The WinINet calls, options, flags and error numbers that the network
// manager uses, on libcurl. Each call is blocking and leaves its error number
// for GetLastError on the calling thread. Certificate and host checks are
// always on. Nothing here logs. At process exit, a transfer still running
// stops for good at its next step (waited for up to 2 s), so that exit
// handlers may free the TLS library's state.

#include <cstdint>

namespace port {
namespace wininet {

using HINTERNET = void*;
using DWORD = uint32_t;
using BOOL = int;
using INTERNET_PORT = uint16_t;
using DWORD_PTR = uintptr_t;

// InternetOpenA
inline constexpr DWORD INTERNET_OPEN_TYPE_PRECONFIG = 0;
// InternetConnectA
inline constexpr DWORD INTERNET_SERVICE_HTTP = 3;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTP_PORT = 80;
inline constexpr INTERNET_PORT INTERNET_DEFAULT_HTTPS_PORT = 443;

// Options (InternetSetOptionA); values are 4-byte DWORDs.
inline constexpr DWORD INTERNET_OPTION_CONNECT_TIMEOUT = 2;
inline constexpr DWORD INTERNET_OPTION_SEND_TIMEOUT = 5;
inline constexpr DWORD INTERNET_OPTION_RECEIVE_TIMEOUT = 6;
inline constexpr DWORD INTERNET_OPTION_HTTP_DECODING = 65;
inline constexpr DWORD INTERNET_OPTION_MAX_CONNS_PER_SERVER = 73;

// HttpOpenRequestA flags.
inline constexpr DWORD INTERNET_FLAG_RELOAD = 0x80000000;
inline constexpr DWORD INTERNET_FLAG_NO_CACHE_WRITE = 0x04000000;
inline constexpr DWORD INTERNET_FLAG_SECURE = 0x00800000;
inline constexpr DWORD INTERNET_FLAG_KEEP_CONNECTION = 0x00400000;
inline constexpr DWORD INTERNET_FLAG_NO_UI = 0x00000200;

// HttpAddRequestHeadersA
inline constexpr DWORD HTTP_ADDREQ_FLAG_ADD = 0x20000000;

// HttpQueryInfoA
inline constexpr DWORD HTTP_QUERY_CONTENT_LENGTH = 5;
inline constexpr DWORD HTTP_QUERY_STATUS_CODE = 19;
inline constexpr DWORD HTTP_QUERY_RAW_HEADERS = 21;
inline constexpr DWORD HTTP_QUERY_FLAG_NUMBER = 0x20000000;

// Error numbers.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_INTERNET_TIMEOUT = 12002;
inline constexpr DWORD ERROR_INTERNET_INTERNAL_ERROR = 12004;
inline constexpr DWORD ERROR_INTERNET_INVALID_URL = 12005;
inline constexpr DWORD ERROR_INTERNET_UNRECOGNIZED_SCHEME = 12006;
inline constexpr DWORD ERROR_INTERNET_NAME_NOT_RESOLVED = 12007;
inline constexpr DWORD ERROR_INTERNET_INVALID_OPTION = 12009;
inline constexpr DWORD ERROR_INTERNET_OPERATION_CANCELLED = 12017;
inline constexpr DWORD ERROR_INTERNET_INCORRECT_HANDLE_TYPE = 12018;
inline constexpr DWORD ERROR_INTERNET_CANNOT_CONNECT = 12029;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_ABORTED = 12030;
inline constexpr DWORD ERROR_INTERNET_CONNECTION_RESET = 12031;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_DATE_INVALID = 12037;
inline constexpr DWORD ERROR_INTERNET_SEC_CERT_CN_INVALID = 12038;
inline constexpr DWORD ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR = 12040;
inline constexpr DWORD ERROR_INTERNET_INVALID_CA = 12045;
inline constexpr DWORD ERROR_HTTP_HEADER_NOT_FOUND = 12150;
inline constexpr DWORD ERROR_HTTP_INVALID_SERVER_RESPONSE = 12152;
inline constexpr DWORD ERROR_HTTP_INVALID_HEADER = 12153;
inline constexpr DWORD ERROR_HTTP_REDIRECT_FAILED = 12156;
inline constexpr DWORD ERROR_INTERNET_SECURITY_CHANNEL_ERROR = 12157;
inline constexpr DWORD ERROR_INTERNET_DECODING_FAILED = 12175;

// A session: the agent, and access type, proxy and flags as WinINet takes
// them (proxies come from the environment, as libcurl reads them). Null
// with error 8 when the HTTP library cannot be initialised.
HINTERNET InternetOpenA(const char* agent, DWORD access_type, const char* proxy,
                        const char* proxy_bypass, DWORD flags);
// Stores the time-outs (2, 5, 6; milliseconds) and the idle-connection limit
// (73) of a handle, and the decoding switch (65) of a request.
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length);
// Records the host and port of later requests; no I/O.
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port,
                           const char* user, const char* password, DWORD service, DWORD flags,
                           DWORD_PTR context);
// A request for `object` (path, query and fragment; empty is "/"), secure
// when the flags hold INTERNET_FLAG_SECURE.
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* object,
                           const char* version, const char* referrer, const char** accept_types,
                           DWORD flags, DWORD_PTR context);
// Adds CRLF-separated "Name: value" lines; `length` (DWORD)-1 reads up to a NUL.
BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD length,
                            DWORD modifiers);
// Runs the whole exchange; fails when it ends before the final headers.
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headers_length,
                      const void* optional, DWORD optional_length);
BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, void* buffer, DWORD* buffer_length,
                    DWORD* index);
// Up to `to_read` body bytes; 0 at the end of the body, then a failure kept
// from the transfer, if any.
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD to_read, DWORD* read);
BOOL InternetCloseHandle(HINTERNET handle);
// The error number of the calling thread's last failed call.
DWORD GetLastError();
void SetLastError(DWORD error);

}  // namespace wininet
}  // namespace port

#endif  // PORT_WININET_WININET_H_
