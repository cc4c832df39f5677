// The WinINet layer on libcurl. A handle is a number that the registry maps
// to a shared object: a closed or unknown number is error 6, and a handle
// closed while another thread uses it lives until that call ends. Request
// handles keep their session state, so a session may close first.

#include "port/wininet/wininet.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "port/wininet/wininet_testing.h"

namespace port {
namespace wininet {
namespace {

// Per thread, as on Windows: a caller must read it on the thread whose call failed. Successful
// calls leave it as it was, so it means something only after a failure return.
thread_local DWORD t_last_error = ERROR_SUCCESS;

// Every failure leaves a number; 0 would read as success.
BOOL Fail(DWORD error) {
  t_last_error = error == ERROR_SUCCESS ? ERROR_INTERNET_INTERNAL_ERROR : error;
  return 0;
}
HINTERNET FailNull(DWORD error) {
  Fail(error);
  return nullptr;
}

// Test switches, atomic because other threads may be reading them while a test sets them. A zero
// in the two timeout overrides means that the handle's own timeouts apply.
std::atomic<bool> g_forced_open_failure{false};
std::atomic<DWORD> g_connect_override{0};
std::atomic<DWORD> g_transfer_override{0};

constexpr DWORD kDefaultConnectTimeoutMs = 30000;
constexpr DWORD kDefaultTransferTimeoutMs = 300000;
constexpr DWORD kDefaultIdlePerServer = 2;

// Process exit while transfers run. When someone else initialised OpenSSL
// before us, its exit handler frees the state that a transfer on a pool
// thread is still using. Our exit handler, registered after that one and so
// run before it, stops every transfer at its next libcurl callback (or at its
// next TLS call) and waits a little for that; a stopped thread never returns
// into libcurl or OpenSSL. Never destroyed: the handler and parked threads
// use it to the end.
class ExitGuard {
 public:
  static ExitGuard& Get() {
    static ExitGuard* guard = new ExitGuard();
    return *guard;
  }

  // Around every call that may enter OpenSSL (a transfer, a handle's cleanup).
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A thread arriving after exit began stops here before it is counted in busy_, so BeginExit
    // does not wait for it.
    if (exiting_ && !t_exit_thread) ParkLocked(&lock);
    ++busy_;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    changed_.notify_all();
  }
  // From libcurl's callbacks: stops this thread for good once exit began.
  void ParkIfExiting() {
    // The atomic flag is read without the mutex since this runs on every header, body and progress
    // callback. The exiting thread is let through: parking it would hang the process.
    if (!exiting_flag_.load(std::memory_order_acquire) || t_exit_thread) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // A parked thread stays counted in busy_ as well, because its TlsScope never ends. With three
    // busy threads, BeginExit can return once parked_ reaches 3, or reaches 2 after one of them
    // has left.
    ++parked_;
    changed_.notify_all();
    ParkLocked(&lock);
  }
  // Runs at exit: waits until every busy thread is parked, at most `wait`.
  void BeginExit(std::chrono::milliseconds wait) {
    // What the exiting thread itself still frees must not stop it.
    t_exit_thread = true;
    // Both flags are set under the mutex, so a thread in Enter is either counted before the wait
    // begins or sees exiting_ and parks. When the wait runs out, exit goes on regardless.
    std::unique_lock<std::mutex> lock(mutex_);
    exiting_ = true;
    exiting_flag_.store(true, std::memory_order_release);
    changed_.wait_for(lock, wait, [this] { return busy_ <= parked_; });
  }

 private:
  ExitGuard() = default;
  static thread_local bool t_exit_thread;
  [[noreturn]] void ParkLocked(std::unique_lock<std::mutex>* lock) {
    // Waiting releases the mutex, so other threads can still leave and park. The loop ignores each
    // wakeup, and as it never returns, no calling frame is unwound and no destructor there runs.
    for (;;) changed_.wait(*lock);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool exiting_ = false;
  std::atomic<bool> exiting_flag_{false};
  int busy_ = 0;
  // The part of busy_ that was stopped in a callback; it never goes down.
  int parked_ = 0;
};

thread_local bool ExitGuard::t_exit_thread = false;

// A transfer waiting in poll reaches a callback within about a second.
constexpr std::chrono::milliseconds kExitWait{2000};

void AtExit() { ExitGuard::Get().BeginExit(kExitWait); }

class TlsScope {
 public:
  TlsScope() { ExitGuard::Get().Enter(); }
  ~TlsScope() { ExitGuard::Get().Leave(); }
  TlsScope(const TlsScope&) = delete;
  TlsScope& operator=(const TlsScope&) = delete;
};

void CleanupEasy(CURL* easy) {
  // curl_easy_cleanup can close live TLS connections and so enter OpenSSL, hence the scope. Once
  // exit began, this call does not return on threads other than the exiting one, so make it with
  // no mutex held.
  TlsScope scope;
  curl_easy_cleanup(easy);
}

// Each new handle takes a copy of its parent's values, so a later change on a session does not
// reach connections or requests that already exist.
struct Options {
  DWORD connect_timeout_ms = kDefaultConnectTimeoutMs;
  DWORD send_timeout_ms = kDefaultTransferTimeoutMs;
  DWORD receive_timeout_ms = kDefaultTransferTimeoutMs;
  // Bounds the idle easy handles kept for one server, not the number of transfers running at once.
  DWORD max_idle_per_server = kDefaultIdlePerServer;
};

using PoolKey = std::tuple<bool, std::string, INTERNET_PORT>;

// What a session and every handle made from it share.
struct SessionState {
  std::string agent;
  std::mutex mutex;
  // Set by Close and never reset. Connect and request handles may outlive the session handle;
  // their easy handles are then freed by GiveBack instead of being pooled.
  bool closed = false;
  // Easy handles of clean keep-alive transfers, by (secure, host, port).
  std::map<PoolKey, std::vector<CURL*>> idle;

  ~SessionState() {
    for (auto& entry : idle) {
      for (CURL* easy : entry.second) CleanupEasy(easy);
    }
  }

  CURL* TakeIdle(const PoolKey& key) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = idle.find(key);
    if (it == idle.end() || it->second.empty()) return nullptr;
    // Takes the handle returned last, whose connection has been idle for the shortest time and is
    // the likeliest to be still open.
    CURL* easy = it->second.back();
    it->second.pop_back();
    return easy;
  }

  // Keeps `easy` for the next request to `key`, or frees it.
  void GiveBack(const PoolKey& key, CURL* easy, DWORD limit) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      std::vector<CURL*>& list = idle[key];
      if (!closed && list.size() < limit) {
        list.push_back(easy);
        return;
      }
    }
    CleanupEasy(easy);
  }

  void Close() {
    std::map<PoolKey, std::vector<CURL*>> freed;
    {
      std::lock_guard<std::mutex> lock(mutex);
      closed = true;
      // Emptying the map under the lock and freeing afterwards keeps slow connection shutdowns
      // from blocking other threads that use the pool.
      freed.swap(idle);
    }
    for (auto& entry : freed) {
      for (CURL* easy : entry.second) CleanupEasy(easy);
    }
  }
};

enum class Kind { kSession, kConnect, kRequest };

struct Handle {
  explicit Handle(Kind k) : kind(k) {}
  virtual ~Handle() = default;
  Options GetOptions() {
    std::lock_guard<std::mutex> lock(options_mutex);
    return options;
  }

  Kind kind;
  std::shared_ptr<SessionState> session;
  // Set on one thread, copied into children on others.
  std::mutex options_mutex;
  Options options;
};

struct SessionHandle : Handle {
  SessionHandle() : Handle(Kind::kSession) {}
};

struct ConnectHandle : Handle {
  ConnectHandle() : Handle(Kind::kConnect) {}
  std::string host;
  INTERNET_PORT port = 0;
};

struct RequestHandle : Handle {
  RequestHandle() : Handle(Kind::kRequest) {}
  ~RequestHandle() override {
    if (headers_list != nullptr) curl_slist_free_all(headers_list);
    if (easy == nullptr) return;
    if (clean_keep_alive) {
      // The pooled handle still holds options that point to this request and to the list just
      // freed; CurlHttpOpenRequestA resets it before it is used again. The options are read
      // without their lock, as the last owner is the one destroying.
      session->GiveBack(key, easy, options.max_idle_per_server);
    } else {
      CleanupEasy(easy);
    }
  }

  // One thread uses a request at a time; the mutex only guards against a
  // caller that breaks that rule.
  std::mutex mutex;
  CURL* easy = nullptr;
  PoolKey key;
  std::string url;
  std::string verb;
  bool keep_connection = false;
  bool decoding = false;
  std::string ca_bundle;
  std::vector<std::pair<std::string, std::string>> headers;
  curl_slist* headers_list = nullptr;

  // The exchange.
  bool sent = false;
  // Stays false unless a transfer ends with CURLE_OK and the caller asked for keep-alive, so a
  // connection in a doubtful state is closed rather than pooled.
  bool clean_keep_alive = false;
  bool headers_complete = false;
  // Stays set over later answers of the same exchange, unlike the fields that HeaderCallback
  // resets.
  bool saw_redirect = false;
  long status = 0;
  std::vector<std::string> lines;
  std::deque<std::string> chunks;
  size_t chunk_offset = 0;
  // A failure that came after the final headers, held back until the buffered body has been read.
  DWORD kept_error = ERROR_SUCCESS;
};

// Handle numbers to objects. Never destroyed: pool threads may still call
// in while the process exits.
class Registry {
 public:
  HINTERNET Add(std::shared_ptr<Handle> handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbers only go up, so a closed handle's number is not given to a later object and a stale
    // use fails the lookup.
    uintptr_t number = next_++;
    handles_.emplace(number, std::move(handle));
    return reinterpret_cast<HINTERNET>(number);
  }
  std::shared_ptr<Handle> Find(HINTERNET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    // The copied pointer is a second owner: the object stays alive for the running call even if
    // another thread removes the number meanwhile.
    return it == handles_.end() ? nullptr : it->second;
  }
  std::shared_ptr<Handle> Remove(HINTERNET handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles_.end()) return nullptr;
    // Moved out, so the object is destroyed by the caller after the registry lock is gone. A
    // request's destructor may close connections or park, which must not block other lookups.
    std::shared_ptr<Handle> found = std::move(it->second);
    handles_.erase(it);
    return found;
  }

 private:
  std::mutex mutex_;
  uintptr_t next_ = 0x1000;
  std::unordered_map<uintptr_t, std::shared_ptr<Handle>> handles_;
};

Registry& GetRegistry() {
  static Registry* registry = new Registry();
  return *registry;
}

// Finds a live handle of `kind`; fails with 6 or 12018 otherwise.
template <typename T>
std::shared_ptr<T> FindHandle(HINTERNET handle, Kind kind) {
  if (handle == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  std::shared_ptr<Handle> found = GetRegistry().Find(handle);
  if (found == nullptr) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (found->kind != kind) {
    Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    return nullptr;
  }
  // The cast is unchecked; it holds because each handle class passes its own Kind to the base
  // constructor, and that was compared above.
  return std::static_pointer_cast<T>(found);
}

// OpenSSL first, without its exit handler (live pool threads may still use
// it while the process exits), then libcurl. Never cleaned up.
bool InitializeOnce() {
  // Runs once, with concurrent first callers waiting for the result. A failure is remembered too:
  // later opens fail as well, without a new try.
  static const bool ok = [] {
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS |
                         OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                     nullptr);
    ExitGuard::Get();
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) return false;
    // After any exit handler that OpenSSL registered, so it runs first.
    std::atexit(&AtExit);
    return true;
  }();
  return ok;
}

bool EqualsIgnoringCase(const std::string& a, const char* b) {
  return strcasecmp(a.c_str(), b) == 0;
}

size_t HeaderCallback(char* data, size_t size, size_t count, void* user) {
  ExitGuard::Get().ParkIfExiting();
  RequestHandle* request = static_cast<RequestHandle*>(user);
  size_t total = size * count;
  std::string line(data, total);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.compare(0, 5, "HTTP/") == 0) {
    // A new answer: an interim (1xx) or redirect hop before it is dropped.
    request->lines.clear();
    request->chunks.clear();
    request->chunk_offset = 0;
    request->headers_complete = false;
    request->status = 0;
    size_t space = line.find(' ');
    // For "HTTP/1.1 404 Not Found" the number after the first space is 404; a line without a space
    // keeps 0.
    if (space != std::string::npos) request->status = strtol(line.c_str() + space + 1, nullptr, 10);
    if (request->status >= 300 && request->status < 400) request->saw_redirect = true;
    request->lines.push_back(std::move(line));
    return total;
  }
  if (request->headers_complete) return total;  // trailers
  if (line.empty()) {
    // The blank line after a 1xx answer ends nothing, as the real answer is still to come. A 3xx
    // counts as complete here until the next status line clears it.
    request->headers_complete = request->status >= 200;
    return total;
  }
  request->lines.push_back(std::move(line));
  return total;
}

size_t WriteCallback(char* data, size_t size, size_t count, void* user) {
  ExitGuard::Get().ParkIfExiting();
  RequestHandle* request = static_cast<RequestHandle*>(user);
  size_t total = size * count;
  // Only a successful answer's body is kept; others are read and dropped.
  if (request->status >= 200 && request->status <= 206 && total != 0) {
    // The body gathers in memory during CurlHttpSendRequestA and CurlInternetReadFile later hands
    // it out, so a large answer is held whole.
    request->chunks.emplace_back(data, total);
  }
  // Reports dropped bytes as taken too; a smaller number would make curl abort the transfer with a
  // write error.
  return total;
}

// Called about once a second while a transfer waits, more often while data flows.
int ProgressCallback(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  ExitGuard::Get().ParkIfExiting();
  return 0;
}

// Rounds up, so 1 ms becomes 1 second rather than 0, which would turn the limit off; 1500 gives 2.
// The sum is made in 64 bits because adding 999 could overflow a DWORD.
long ToSeconds(DWORD ms) { return static_cast<long>((static_cast<uint64_t>(ms) + 999) / 1000); }

// Sets up the easy handle for one exchange.
CURLcode Configure(RequestHandle* request, const void* optional, DWORD optional_length) {
  CURL* easy = request->easy;
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode result) {
    if (rc == CURLE_OK) rc = result;
  };
  set(curl_easy_setopt(easy, CURLOPT_URL, request->url.c_str()));
  set(curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
  // An https request may be redirected to https only. A step down to http then ends in
  // CURLE_UNSUPPORTED_PROTOCOL, which CurlHttpSendRequestA reports as a downgrade.
  bool secure = std::get<0>(request->key);
  set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https"));
  set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 5L));
  set(curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L));
  set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  if (!request->ca_bundle.empty()) {
    set(curl_easy_setopt(easy, CURLOPT_CAINFO, request->ca_bundle.c_str()));
    set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<char*>(nullptr)));
  }
  set(curl_easy_setopt(easy, CURLOPT_USERAGENT, request->session->agent.c_str()));
  // Without this, body bytes arrive as the server encoded them. The choice must be made before
  // sending, since Configure runs once for each request.
  if (request->decoding) set(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, ""));
  if (!request->keep_connection) set(curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L));

  // Taken with the request's mutex already held, so the lock order is request first, options
  // second.
  const Options options = request->GetOptions();
  DWORD connect_ms = options.connect_timeout_ms;
  // curl has one stall limit for both directions, so the longer of the two timeouts is used.
  DWORD transfer_ms = std::max(options.send_timeout_ms, options.receive_timeout_ms);
  if (DWORD o = g_connect_override.load()) connect_ms = o;
  if (DWORD o = g_transfer_override.load()) transfer_ms = o;
  set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms)));
  // A stall limit, not a limit on the total time: the transfer fails when it stays under 1 byte
  // per second for the given seconds, 300 by default. Zero leaves the check off.
  if (transfer_ms != 0) {
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
    set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, ToSeconds(transfer_ms)));
  }

  if (request->verb == "GET") {
    set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
  } else if (request->verb == "HEAD") {
    set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
  } else {
    // The body stays the caller's while the exchange runs in this call.
    const char* data = optional == nullptr ? "" : static_cast<const char*>(optional);
    // A null body is sent with length 0, whatever length was passed. The size is given explicitly,
    // so zero bytes inside the body do not end it.
    curl_off_t size = optional == nullptr ? 0 : static_cast<curl_off_t>(optional_length);
    set(curl_easy_setopt(easy, CURLOPT_POST, 1L));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size));
    set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data));
    if (request->verb != "POST") {
      set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request->verb.c_str()));
    }
  }

  // The caller's lines; curl's own Content-Type and Expect only when the
  // caller set them. An empty value is written "Name;" (curl drops "Name:").
  bool has_content_type = false;
  bool has_expect = false;
  curl_slist* list = nullptr;
  auto append = [&list](const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  };
  bool appended = true;
  for (const auto& header : request->headers) {
    if (EqualsIgnoringCase(header.first, "Content-Type")) has_content_type = true;
    if (EqualsIgnoringCase(header.first, "Expect")) has_expect = true;
    if (header.second.empty()) {
      appended = appended && append(header.first + ";");
    } else {
      appended = appended && append(header.first + ": " + header.second);
    }
  }
  if (!has_content_type) appended = appended && append("Content-Type:");
  if (!has_expect) appended = appended && append("Expect:");
  if (request->headers_list != nullptr) curl_slist_free_all(request->headers_list);
  // Stored before the failure check, so the destructor frees a partly built list as well. curl
  // keeps only the pointer, so the list must live until the transfer ends.
  request->headers_list = list;
  if (!appended) return CURLE_OUT_OF_MEMORY;
  set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list));

  set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &HeaderCallback));
  set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, request));
  set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &WriteCallback));
  set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, request));
  set(curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &ProgressCallback));
  set(curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L));
  return rc;
}

// ---- The libcurl calls.

HINTERNET CurlInternetOpenA(const char* agent, DWORD, const char*, const char*, DWORD) {
  if (g_forced_open_failure.load() || !InitializeOnce()) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  auto handle = std::make_shared<SessionHandle>();
  handle->session = std::make_shared<SessionState>();
  handle->session->agent = agent == nullptr ? "" : agent;
  return GetRegistry().Add(std::move(handle));
}

BOOL CurlInternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  if (handle == nullptr) return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<Handle> found = GetRegistry().Find(handle);
  if (found == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (buffer == nullptr || length < sizeof(DWORD)) return Fail(ERROR_INVALID_PARAMETER);
  DWORD value;
  memcpy(&value, buffer, sizeof(value));
  switch (option) {
    case INTERNET_OPTION_CONNECT_TIMEOUT:
    case INTERNET_OPTION_SEND_TIMEOUT:
    case INTERNET_OPTION_RECEIVE_TIMEOUT:
    case INTERNET_OPTION_MAX_CONNS_PER_SERVER: {
      if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER && value == 0) {
        return Fail(ERROR_INVALID_PARAMETER);
      }
      std::lock_guard<std::mutex> lock(found->options_mutex);
      if (option == INTERNET_OPTION_CONNECT_TIMEOUT) found->options.connect_timeout_ms = value;
      if (option == INTERNET_OPTION_SEND_TIMEOUT) found->options.send_timeout_ms = value;
      if (option == INTERNET_OPTION_RECEIVE_TIMEOUT) found->options.receive_timeout_ms = value;
      if (option == INTERNET_OPTION_MAX_CONNS_PER_SERVER) found->options.max_idle_per_server = value;
      return 1;
    }
    case INTERNET_OPTION_HTTP_DECODING: {
      if (found->kind != Kind::kRequest) return Fail(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
      auto* request = static_cast<RequestHandle*>(found.get());
      // This lock is held for a whole exchange, so the call waits for a running send, and a value
      // set after that has no effect. The timeouts use options_mutex and do not wait.
      std::lock_guard<std::mutex> lock(request->mutex);
      request->decoding = value != 0;
      return 1;
    }
    default:
      return Fail(ERROR_INTERNET_INVALID_OPTION);
  }
}

HINTERNET CurlInternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port,
                               const char*, const char*, DWORD, DWORD, DWORD_PTR) {
  auto parent = FindHandle<SessionHandle>(session, Kind::kSession);
  if (parent == nullptr) return nullptr;
  if (server == nullptr || *server == '\0' || port == 0) {
    return FailNull(ERROR_INTERNET_INVALID_URL);
  }
  auto handle = std::make_shared<ConnectHandle>();
  handle->session = parent->session;
  handle->options = parent->GetOptions();
  handle->host = server;
  handle->port = port;
  return GetRegistry().Add(std::move(handle));
}

HINTERNET CurlHttpOpenRequestA(HINTERNET connect, const char* verb, const char* object,
                               const char*, const char*, const char**, DWORD flags, DWORD_PTR) {
  auto parent = FindHandle<ConnectHandle>(connect, Kind::kConnect);
  if (parent == nullptr) return nullptr;
  bool secure = (flags & INTERNET_FLAG_SECURE) != 0;
  std::string path = object == nullptr || *object == '\0' ? "/" : object;
  std::string host = parent->host;
  // A bare IPv6 host needs brackets, or its own colons could not be told from the one before the
  // port. A host that has them already is left alone.
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  std::string url = std::string(secure ? "https://" : "http://") + host + ":" +
                    std::to_string(parent->port) + path;
  // A URL curl refuses is an invalid URL.
  CURLU* parsed = curl_url();
  if (parsed == nullptr) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  // Parsed only to refuse a bad URL now instead of at send time; the parsed form is dropped and
  // the string is kept. The path flag matches CURLOPT_PATH_AS_IS in Configure.
  CURLUcode parse = curl_url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
  curl_url_cleanup(parsed);
  if (parse != CURLUE_OK) return FailNull(ERROR_INTERNET_INVALID_URL);

  auto handle = std::make_shared<RequestHandle>();
  handle->session = parent->session;
  handle->options = parent->GetOptions();
  handle->key = PoolKey(secure, parent->host, parent->port);
  handle->url = std::move(url);
  handle->verb = verb == nullptr || *verb == '\0' ? "GET" : verb;
  handle->keep_connection = (flags & INTERNET_FLAG_KEEP_CONNECTION) != 0;
  // Read again for each new request, so a change in the environment affects later requests only.
  // When set, Configure uses this bundle and turns off the CA directory.
  const char* bundle = getenv("RECORDBRIDGE_CA_BUNDLE");
  if (bundle != nullptr) handle->ca_bundle = bundle;
  handle->easy = handle->session->TakeIdle(handle->key);
  if (handle->easy != nullptr) {
    curl_easy_reset(handle->easy);  // keeps its connections
  } else {
    handle->easy = curl_easy_init();
    if (handle->easy == nullptr) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
  }
  return GetRegistry().Add(std::move(handle));
}

BOOL CurlHttpAddRequestHeadersA(HINTERNET handle, const char* headers, DWORD length, DWORD) {
  auto request = FindHandle<RequestHandle>(handle, Kind::kRequest);
  if (request == nullptr) return 0;
  if (headers == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::string block = length == static_cast<DWORD>(-1) ? std::string(headers)
                                                       : std::string(headers, length);
  // Every line is checked before any is added.
  std::vector<std::pair<std::string, std::string>> parsed;
  size_t start = 0;
  // For "A: 1\r\nB:2\r\n", 11 bytes, start goes 0, 6, 11, 13. The round at 11 sees an empty line
  // and skips it; substr at the very end is valid, so the test can use <=.
  while (start <= block.size()) {
    size_t end = block.find("\r\n", start);
    if (end == std::string::npos) end = block.size();
    std::string line = block.substr(start, end - start);
    start = end + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    // A lone CR, LF or NUL inside a line would split or cut the header when it is sent. The set
    // has an explicit length of 3 because it contains a NUL.
    if (colon == std::string::npos || colon == 0 ||
        line.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      return Fail(ERROR_HTTP_INVALID_HEADER);
    }
    std::string name = line.substr(0, colon);
    size_t value_start = line.find_first_not_of(" \t", colon + 1);
    std::string value = value_start == std::string::npos ? "" : line.substr(value_start);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    parsed.emplace_back(std::move(name), std::move(value));
  }
  if (parsed.empty()) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(request->mutex);
  for (auto& header : parsed) request->headers.push_back(std::move(header));
  return 1;
}

BOOL CurlHttpSendRequestA(HINTERNET handle, const char* headers, DWORD headers_length,
                          const void* optional, DWORD optional_length) {
  // Must run before the lock below: CurlHttpAddRequestHeadersA takes the same mutex, and one
  // thread cannot lock a std::mutex twice. Bad headers end the call here and leave the request
  // unsent and still usable.
  if (headers != nullptr && headers_length != 0 &&
      !CurlHttpAddRequestHeadersA(handle, headers, headers_length, HTTP_ADDREQ_FLAG_ADD)) {
    return 0;
  }
  auto request = FindHandle<RequestHandle>(handle, Kind::kRequest);
  if (request == nullptr) return 0;
  std::lock_guard<std::mutex> lock(request->mutex);
  if (request->sent) return Fail(ERROR_INVALID_PARAMETER);
  // Set before anything can fail, so a request is good for one attempt, even if that attempt
  // fails.
  request->sent = true;
  CURLcode rc = Configure(request.get(), optional, optional_length);
  if (rc != CURLE_OK) return Fail(ErrorFromCurl(rc, 0, 0, false));
  {
    TlsScope scope;
    // Blocks for the whole exchange with the request's mutex held; the callbacks fill the request
    // on this same thread and therefore take no lock. Closing the handle meanwhile does not stop
    // the transfer, as `request` keeps the object alive.
    rc = curl_easy_perform(request->easy);
  }
  if (rc == CURLE_OK) {
    request->clean_keep_alive = request->keep_connection;
    // A finished transfer with a status counts as answered even if HeaderCallback saw no end of
    // headers. Without any status it is an invalid reply.
    if (!request->headers_complete) request->headers_complete = request->status != 0;
    if (request->headers_complete) return 1;
    return Fail(ERROR_HTTP_INVALID_SERVER_RESPONSE);
  }
  // Details that the curl code alone does not carry: the socket error splits reset from abort, and
  // the verify result splits date, name and issuer failures.
  long os_errno = 0;
  long verify = X509_V_OK;
  curl_easy_getinfo(request->easy, CURLINFO_OS_ERRNO, &os_errno);
  curl_easy_getinfo(request->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
  // A reply that is not HTTP at all (curl refuses HTTP/0.9 as a protocol
  // error) is an odd reply, not an unknown scheme: the scheme was checked.
  if (rc == CURLE_UNSUPPORTED_PROTOCOL && !request->saw_redirect) rc = CURLE_WEIRD_SERVER_REPLY;
  // Only a redirect away from https is a downgrade; from http, a scheme
  // that cannot be followed is just an unknown one.
  bool downgrade = request->saw_redirect && std::get<0>(request->key);
  DWORD error = ErrorFromCurl(rc, os_errno, verify, downgrade);
  // A redirect that cannot be followed ends before the final headers.
  bool final_headers = request->headers_complete && (request->status < 300 || request->status >= 400);
  // Say a 200 answer ends after 100 of 1000 bytes with CURLE_PARTIAL_FILE: the send succeeds, the
  // reads return the 100 bytes, and the next read fails with ERROR_INTERNET_CONNECTION_ABORTED.
  if (final_headers) {
    // The answer is there: the failure comes after its bytes.
    request->kept_error = error;
    return 1;
  }
  // Drops what an unfinished answer left behind, so header queries fail instead of showing a
  // redirect hop.
  request->headers_complete = false;
  request->lines.clear();
  request->chunks.clear();
  return Fail(error);
}

// Copies `data` into the caller's buffer, or reports the size needed.
BOOL CopyOut(const std::string& data, void* buffer, DWORD* buffer_length) {
  // The size goes out through the same variable in both cases, so a caller can ask with a null
  // buffer, allocate, and call again. Nothing is copied into a short buffer.
  if (buffer == nullptr || *buffer_length < data.size()) {
    *buffer_length = static_cast<DWORD>(data.size());
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(buffer, data.data(), data.size());
  *buffer_length = static_cast<DWORD>(data.size());
  return 1;
}

BOOL CopyNumber(DWORD value, void* buffer, DWORD* buffer_length) {
  if (buffer == nullptr || *buffer_length < sizeof(DWORD)) {
    *buffer_length = sizeof(DWORD);
    return Fail(ERROR_INSUFFICIENT_BUFFER);
  }
  memcpy(buffer, &value, sizeof(value));
  *buffer_length = sizeof(DWORD);
  return 1;
}

BOOL CurlHttpQueryInfoA(HINTERNET handle, DWORD info_level, void* buffer, DWORD* buffer_length,
                        DWORD*) {
  auto request = FindHandle<RequestHandle>(handle, Kind::kRequest);
  if (request == nullptr) return 0;
  if (buffer_length == nullptr) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(request->mutex);
  if (!request->headers_complete) return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  switch (info_level) {
    case HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER:
      return CopyNumber(static_cast<DWORD>(request->status), buffer, buffer_length);
    case HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER: {
      static const char kName[] = "Content-Length";
      for (size_t i = 1; i < request->lines.size(); ++i) {
        const std::string& line = request->lines[i];
        size_t colon = line.find(':');
        // The colon must sit at offset 14, the length of the name, so a longer header name that
        // only begins the same is passed over.
        if (colon != sizeof(kName) - 1 || strncasecmp(line.c_str(), kName, colon) != 0) continue;
        const char* digits = line.c_str() + colon + 1;
        while (*digits == ' ' || *digits == '\t') ++digits;
        if (*digits < '0' || *digits > '9') return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
        uint64_t value = strtoull(digits, nullptr, 10);
        // Values too large for a DWORD are reported as 0xFFFFFFFF; strtoull's own overflow result
        // ends there too.
        DWORD length = value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<DWORD>(value);
        return CopyNumber(length, buffer, buffer_length);
      }
      return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
    }
    case HTTP_QUERY_RAW_HEADERS: {
      std::string block;
      for (const std::string& line : request->lines) {
        block += line;
        block.push_back('\0');
      }
      // A second NUL ends the block: "HTTP/1.1 200 OK" and "A: b" give 15 + 1 + 4 + 1 + 1 = 22
      // bytes.
      block.push_back('\0');
      return CopyOut(block, buffer, buffer_length);
    }
    default:
      return Fail(ERROR_HTTP_HEADER_NOT_FOUND);
  }
}

BOOL CurlInternetReadFile(HINTERNET handle, void* buffer, DWORD to_read, DWORD* read) {
  auto request = FindHandle<RequestHandle>(handle, Kind::kRequest);
  if (request == nullptr) return 0;
  if (read == nullptr || (buffer == nullptr && to_read != 0)) return Fail(ERROR_INVALID_PARAMETER);
  std::lock_guard<std::mutex> lock(request->mutex);
  *read = 0;
  if (!request->sent) return Fail(ERROR_INVALID_HANDLE);
  char* out = static_cast<char*>(buffer);
  while (*read < to_read && !request->chunks.empty()) {
    std::string& chunk = request->chunks.front();
    // With one 10-byte chunk and reads of 4, n is 4, 4 and 2, and the next read returns 0 bytes.
    // One read may also span several chunks.
    size_t n = std::min<size_t>(to_read - *read, chunk.size() - request->chunk_offset);
    memcpy(out + *read, chunk.data() + request->chunk_offset, n);
    *read += static_cast<DWORD>(n);
    request->chunk_offset += n;
    if (request->chunk_offset == chunk.size()) {
      request->chunks.pop_front();
      request->chunk_offset = 0;
    }
  }
  // Applies once the buffer is empty: bytes come out before the error, and later nonzero reads
  // repeat it. Success with 0 bytes is the normal end of the body.
  if (*read == 0 && to_read != 0 && request->kept_error != ERROR_SUCCESS) {
    return Fail(request->kept_error);
  }
  return 1;
}

BOOL CurlInternetCloseHandle(HINTERNET handle) {
  if (handle == nullptr) return Fail(ERROR_INVALID_HANDLE);
  std::shared_ptr<Handle> found = GetRegistry().Remove(handle);
  if (found == nullptr) return Fail(ERROR_INVALID_HANDLE);
  if (found->kind == Kind::kSession) found->session->Close();
  // A request goes back to its session's pool as its last user drops it.
  return 1;
}

// Entries are matched by position, so their order has to follow the fields of CallTable.
const CallTable kCurlTable = {
    &CurlInternetOpenA,          &CurlInternetSetOptionA, &CurlInternetConnectA,
    &CurlHttpOpenRequestA,       &CurlHttpAddRequestHeadersA, &CurlHttpSendRequestA,
    &CurlHttpQueryInfoA,         &CurlInternetReadFile,   &CurlInternetCloseHandle,
};

std::atomic<const CallTable*> g_table{&kCurlTable};

// Loads the pointer for each call, so a newly installed table takes the next call, even on handles
// made through the previous one.
const CallTable& Table() { return *g_table.load(std::memory_order_acquire); }

}  // namespace

DWORD ErrorFromCurl(int curl_code, long os_errno, long verify_result, bool redirected) {
  switch (static_cast<CURLcode>(curl_code)) {
    case CURLE_OK:
      return ERROR_SUCCESS;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return ERROR_INTERNET_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
      return ERROR_INTERNET_CANNOT_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
      return ERROR_INTERNET_TIMEOUT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // Only a reset by the peer is told apart; any other socket error, or none, counts as
      // aborted.
      return os_errno == ECONNRESET ? ERROR_INTERNET_CONNECTION_RESET
                                    : ERROR_INTERNET_CONNECTION_ABORTED;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP3:
      return ERROR_HTTP_INVALID_SERVER_RESPONSE;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return ERROR_INTERNET_SECURITY_CHANNEL_ERROR;
    case CURLE_PEER_FAILED_VERIFICATION:
      switch (verify_result) {
        case X509_V_ERR_CERT_NOT_YET_VALID:
        case X509_V_ERR_CERT_HAS_EXPIRED:
        case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
        case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
          return ERROR_INTERNET_SEC_CERT_DATE_INVALID;
        // curl checks the name itself, before it keeps the chain's result,
        // which then still reads "unspecified".
        case X509_V_OK:
        case X509_V_ERR_UNSPECIFIED:
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
          return ERROR_INTERNET_SEC_CERT_CN_INVALID;
        default:
          return ERROR_INTERNET_INVALID_CA;
      }
    case CURLE_TOO_MANY_REDIRECTS:
      return ERROR_HTTP_REDIRECT_FAILED;
    case CURLE_URL_MALFORMAT:
      return ERROR_INTERNET_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return redirected ? ERROR_INTERNET_HTTPS_TO_HTTP_ON_REDIR
                        : ERROR_INTERNET_UNRECOGNIZED_SCHEME;
    case CURLE_OUT_OF_MEMORY:
      return ERROR_NOT_ENOUGH_MEMORY;
    case CURLE_BAD_CONTENT_ENCODING:
      return ERROR_INTERNET_DECODING_FAILED;
    case CURLE_PARTIAL_FILE:
      return ERROR_INTERNET_CONNECTION_ABORTED;
    default:
      return ERROR_INTERNET_INTERNAL_ERROR;
  }
}

// Gives the libcurl table even while another is installed, so a substitute can pass calls on to
// it.
const CallTable& CurlCallTable() { return kCurlTable; }

void SetCallTableForTesting(const CallTable* table) {
  // Only the pointer is stored: the table must stay valid as long as calls may use it. The release
  // store pairs with the acquire load in Table, so its contents are visible to a thread that sees
  // the pointer.
  g_table.store(table == nullptr ? &kCurlTable : table, std::memory_order_release);
}

void SetTimeoutOverrideForTesting(DWORD connect_ms, DWORD transfer_ms) {
  // These are two separate stores, so set them before starting a transfer; Configure reads them
  // once for each send. Zero restores the handle's own value.
  g_connect_override.store(connect_ms);
  g_transfer_override.store(transfer_ms);
}

void SetForcedOpenFailureForTesting(bool fail) { g_forced_open_failure.store(fail); }

HINTERNET InternetOpenA(const char* agent, DWORD access_type, const char* proxy,
                        const char* proxy_bypass, DWORD flags) {
  return Table().InternetOpenA(agent, access_type, proxy, proxy_bypass, flags);
}
BOOL InternetSetOptionA(HINTERNET handle, DWORD option, void* buffer, DWORD length) {
  return Table().InternetSetOptionA(handle, option, buffer, length);
}
HINTERNET InternetConnectA(HINTERNET session, const char* server, INTERNET_PORT port,
                           const char* user, const char* password, DWORD service, DWORD flags,
                           DWORD_PTR context) {
  return Table().InternetConnectA(session, server, port, user, password, service, flags, context);
}
HINTERNET HttpOpenRequestA(HINTERNET connect, const char* verb, const char* object,
                           const char* version, const char* referrer, const char** accept_types,
                           DWORD flags, DWORD_PTR context) {
  return Table().HttpOpenRequestA(connect, verb, object, version, referrer, accept_types, flags,
                                  context);
}
BOOL HttpAddRequestHeadersA(HINTERNET request, const char* headers, DWORD length,
                            DWORD modifiers) {
  return Table().HttpAddRequestHeadersA(request, headers, length, modifiers);
}
BOOL HttpSendRequestA(HINTERNET request, const char* headers, DWORD headers_length,
                      const void* optional, DWORD optional_length) {
  return Table().HttpSendRequestA(request, headers, headers_length, optional, optional_length);
}
BOOL HttpQueryInfoA(HINTERNET request, DWORD info_level, void* buffer, DWORD* buffer_length,
                    DWORD* index) {
  return Table().HttpQueryInfoA(request, info_level, buffer, buffer_length, index);
}
BOOL InternetReadFile(HINTERNET request, void* buffer, DWORD to_read, DWORD* read) {
  return Table().InternetReadFile(request, buffer, to_read, read);
}
BOOL InternetCloseHandle(HINTERNET handle) { return Table().InternetCloseHandle(handle); }

// Both work on the calling thread's number; unlike Fail, SetLastError stores 0 as it is.
DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD error) { t_last_error = error; }

}  // namespace wininet
}  // namespace port
