/*
 * Performs HTTP requests with blocking WinINet calls on a pool of worker threads.
 * StartPlatformRequest files a request in a table by id and queues it; a worker picks it up in
 * DoWork, adds the default headers and runs it through connecting, opening, sending and reading to
 * its completion. Requests to the same scheme, host and port share a connection, which the cache
 * refers to only weakly. Each request posts a done semaphore as its last step: the table is
 * cleaned by polling it, and shutdown waits on it before the session handle is closed.
 */
#include "vexil/net/windows/windowsnetworkmanager.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "vexil/base/logging.h"

namespace vexil {
namespace net {

namespace ww = ::port::wininet;

namespace {

// Timeouts are in milliseconds: 30 seconds to connect, 5 minutes for each of sending and
// receiving.
constexpr ww::DWORD kConnectTimeoutMs = 30000;
constexpr ww::DWORD kTransferTimeoutMs = 300000;
constexpr ww::DWORD kMaxConnectionsPerServer = 20;
// RELOAD skips cached answers and NO_CACHE_WRITE stores none, so each request goes to the server.
// NO_UI keeps WinINet from opening dialogs on worker threads.
constexpr ww::DWORD kRequestFlags = ww::INTERNET_FLAG_RELOAD | ww::INTERNET_FLAG_NO_CACHE_WRITE |
                                    ww::INTERNET_FLAG_KEEP_CONNECTION | ww::INTERNET_FLAG_NO_UI;
constexpr ww::DWORD kMinReadSize = 2048;
constexpr ww::DWORD kMaxReadSize = 1048576;
constexpr ww::DWORD kMinHeaderBuffer = 2048;

bool Contains(std::initializer_list<uint32_t> list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Picks the text that goes before the error number. Anything not listed counts as a failed
// connection: 12005 gives "Status_Inval: ", while 12029 is in neither list and gives
// "Status_ConnectFailed: ".
const char* PrefixOf(uint32_t error) {
  if (Contains({6, 18, 259, 12005, 12006, 12008, 12012, 12018, 12019, 12020, 12023, 12033, 12047,
                12158, 12159, 12167},
               error)) {
    return "Status_Inval: ";
  }
  if (error == 122) return "Status_URLTooLong: ";
  if (Contains({12003, 12009, 12011, 12013, 12015, 12016, 12021, 12024, 12025, 12026, 12028,
                12032, 12034, 12036, 12037, 12039, 12040, 12041, 12043, 12045, 12046, 12048,
                12049, 12053, 12157, 12163, 12165, 12169, 12170, 12171},
               error)) {
    return "Status_ConnectFailed or Status_Inval: ";
  }
  return "Status_ConnectFailed: ";
}

// Call it directly after the failed WinINet call: another API call on the thread may replace the
// last error.
RequestStatus StatusFromLastError() { return StatusFromWininetError(ww::GetLastError()); }

const char* VerbOf(int32_t method) {
  switch (method) {
    case kMethodPost: return "POST";
    case kMethodPut: return "PUT";
    case kMethodDelete: return "DELETE";
    default: return "GET";
  }
}

}  // namespace

// An operation WinINet reports as cancelled becomes the same status as a cancellation by the
// client. Other errors keep their number twice: 12029 gives the text "Status_ConnectFailed: 12029"
// and os_error 12029.
RequestStatus StatusFromWininetError(uint32_t error) {
  if (error == 0) return RequestStatus::Ok();
  if (error == ww::ERROR_INTERNET_OPERATION_CANCELLED) return RequestStatus::Cancelled();
  return RequestStatus::Failed(PrefixOf(error) + std::to_string(error),
                               static_cast<int32_t>(error));
}

// Runs when the last request using the connection lets go of it, because the cache's weak pointer
// does not count.
WininetConnection::~WininetConnection() {
  if (handle_ != nullptr) ww::InternetCloseHandle(handle_);
}

// Hands out the live connection for the URL's scheme, host and port, or opens one. On failure
// `connection` holds nothing usable and the status says why. The lock is held from lookup to
// insertion, so two workers asking for the same server cannot each open a connection.
RequestStatus WininetConnectionCache::GetConnection(
    const Url& url, base::ReferentPtr<WininetConnection>* connection) {
  boost::urls::scheme scheme = url.scheme_id();
  if (scheme != boost::urls::scheme::http && scheme != boost::urls::scheme::https) {
    return StatusFromWininetError(ww::ERROR_INTERNET_UNRECOGNIZED_SCHEME);
  }
  bool secure = scheme == boost::urls::scheme::https;
  // An empty port ("host:") gives none: the scheme's default applies.
  bool has_port = url.has_port() && !url.port().empty();
  uint16_t port = has_port ? url.port_number()
                           : (secure ? ww::INTERNET_DEFAULT_HTTPS_PORT
                                     : ww::INTERNET_DEFAULT_HTTP_PORT);
  std::string host(url.encoded_host_address());
  std::string key = std::string(url.scheme()) + "://" + host + ":" + std::to_string(port);

  std::lock_guard<std::mutex> lock(mutex_);
  auto it = connections_.find(key);
  if (it != connections_.end()) {
    *connection = it->second.Lock();
    // A null result means the last user has released the connection; the stale entry is then
    // overwritten below.
    if (*connection) return RequestStatus::Ok();
  }
  ww::HINTERNET handle = ww::InternetConnectA(session_, host.c_str(), port, nullptr, nullptr,
                                              ww::INTERNET_SERVICE_HTTP, 0, 0);
  if (handle == nullptr) return StatusFromLastError();
  ww::DWORD limit = kMaxConnectionsPerServer;
  ww::InternetSetOptionA(handle, ww::INTERNET_OPTION_MAX_CONNS_PER_SERVER, &limit, sizeof(limit));
  *connection = base::ReferentPtr<WininetConnection>(new WininetConnection(handle, secure));
  // Stored weakly, so an idle connection closes instead of staying open for as long as the cache
  // does.
  connections_[key].Reset(connection->get());
  return RequestStatus::Ok();
}

// Takes one request from start to finish on the calling worker. Both ways out complete the request
// and then post done_ once; a path that skipped the post would leave CancelAllPlatformRequests
// waiting forever.
void WininetHttpRequest::Run(WininetConnectionCache* cache, const HeaderMap& headers) {
  if (cancelled()) {
    request_->Complete(RequestStatus::Cancelled());
    done_.Post();
    return;
  }
  base::ReferentPtr<WininetConnection> connection;
  RequestStatus status = cache->GetConnection(request_->url(), &connection);
  HeaderLines lines{base::StlAllocator<std::string>(request_->GetNonNullAllocator())};
  if (status.IsSuccess()) status = Exchange(*connection, headers, &lines);
  // Exchange can stop at any step and leaves the handle to this place. It is closed while
  // `connection` still keeps its parent handle open.
  if (request_handle_ != nullptr) {
    ww::InternetCloseHandle(request_handle_);
    request_handle_ = nullptr;
  }
  // If the client cancelled in the meantime, the request already had its one completion and this
  // result is dropped.
  request_->Complete(std::move(status), std::move(lines));
  // The manager may go once done is posted; the connection is released
  // after that and closes its handle on its own.
  done_.Post();
}

// Runs the steps in order and asks for cancellation before each. A successful OpenRequest or
// SendRequest returns Ok, meaning only "go on"; the server's own status comes from ReadResponse.
RequestStatus WininetHttpRequest::Exchange(const WininetConnection& connection,
                                           const HeaderMap& headers, HeaderLines* lines) {
  if (cancelled()) return RequestStatus::Cancelled();
  RequestStatus status = OpenRequest(connection);
  if (!status.IsSuccess()) return status;
  if (cancelled()) return RequestStatus::Cancelled();
  status = SendRequest(headers);
  if (!status.IsSuccess()) return status;
  if (cancelled()) return RequestStatus::Cancelled();
  return ReadResponse(lines);
}

RequestStatus WininetHttpRequest::OpenRequest(const WininetConnection& connection) {
  const Url& url = request_->url();
  std::string object(url.encoded_path());
  if (!url.encoded_query().empty()) {
    object += '?';
    object += url.encoded_query();
  }
  if (!url.encoded_fragment().empty()) {
    object += '#';
    object += url.encoded_fragment();
  }
  ww::DWORD flags = kRequestFlags;
  if (connection.secure()) flags |= ww::INTERNET_FLAG_SECURE;
  request_handle_ = ww::HttpOpenRequestA(connection.handle(), VerbOf(info_.method), object.c_str(),
                                         nullptr, nullptr, nullptr, flags, 0);
  if (request_handle_ == nullptr) return StatusFromLastError();
  return RequestStatus::Ok();
}

RequestStatus WininetHttpRequest::SendRequest(const HeaderMap& headers) {
  std::string block;
  // The lookup is case-sensitive. With Cookie set to a=b the block holds "Cookie: flush" and then
  // "Cookie: a=b", each as a line of its own.
  if (headers.count("Cookie") != 0) block = "Cookie: flush\r\n";
  for (const auto& header : headers) {
    block += header.first;
    block += ": ";
    block += header.second;
    block += "\r\n";
  }
  if (!block.empty()) {
    ww::HttpAddRequestHeadersA(request_handle_, block.c_str(), static_cast<ww::DWORD>(block.size()),
                               ww::HTTP_ADDREQ_FLAG_ADD);
  }
  // Has WinINet unpack gzip and deflate bodies while reading, so it must be set before the request
  // is sent. The bytes read can then outnumber the Content-Length.
  ww::DWORD decoding = 1;
  if (!ww::InternetSetOptionA(request_handle_, ww::INTERNET_OPTION_HTTP_DECODING, &decoding,
                              sizeof(decoding))) {
    return StatusFromLastError();
  }
  bool with_body = info_.method == kMethodPost || info_.method == kMethodPut ||
                   info_.method == kMethodDelete;
  const void* body = nullptr;
  ww::DWORD length = 0;
  if (with_body) {
    // The length travels as a 32-bit count: a larger body is refused, never cut.
    if (!WindowsNetworkManager::BodyFitsInSend(info_.body.size())) {
      return StatusFromWininetError(ww::ERROR_INVALID_PARAMETER);
    }
    body = info_.body.data();
    length = static_cast<ww::DWORD>(info_.body.size());
  }
  if (!ww::HttpSendRequestA(request_handle_, nullptr, 0, body, length)) {
    return StatusFromLastError();
  }
  return RequestStatus::Ok();
}

// Fetches the status, then the body, then the header lines. A status outside 200 to 206 returns at
// once, so a 404 is delivered with no body and no header lines.
RequestStatus WininetHttpRequest::ReadResponse(HeaderLines* lines) {
  ww::DWORD code = 0;
  ww::DWORD size = sizeof(code);
  if (!ww::HttpQueryInfoA(request_handle_,
                          ww::HTTP_QUERY_STATUS_CODE | ww::HTTP_QUERY_FLAG_NUMBER, &code, &size,
                          nullptr)) {
    return RequestStatus::Failed("Status_DownloadFailed", static_cast<int32_t>(ww::GetLastError()));
  }
  int32_t status_code = static_cast<int32_t>(code);
  if (status_code < 200 || status_code > 206) return RequestStatus::Http(status_code);

  ww::DWORD length = 0;
  size = sizeof(length);
  ww::DWORD read_size = kMaxReadSize;
  if (ww::HttpQueryInfoA(request_handle_,
                         ww::HTTP_QUERY_CONTENT_LENGTH | ww::HTTP_QUERY_FLAG_NUMBER, &length,
                         &size, nullptr)) {
    // The length only sizes the buffer; the loop below reads on until the data ends. A length of
    // 100 gives 2048, 5000 stays 5000, and 10 MiB gives 1 MiB. The lower bound also keeps a length
    // of 0 from producing empty reads.
    read_size = std::max(kMinReadSize, std::min(length, kMaxReadSize));
  }
  // Not zeroed: without a length it is 1 MiB, of which a small answer uses little.
  std::unique_ptr<char[]> buffer(new char[read_size]);
  std::string* body = request_->body();
  for (;;) {
    // Asked before every chunk, so a cancelled download stops after at most one more read.
    if (cancelled()) return RequestStatus::Cancelled();
    ww::DWORD read = 0;
    // A failed read ends the body like its end.
    if (!ww::InternetReadFile(request_handle_, buffer.get(), read_size, &read) || read == 0) break;
    body->append(buffer.get(), read);
  }

  // The first query passes no buffer and only asks for the size. It is expected to fail with
  // ERROR_INSUFFICIENT_BUFFER, leaving the needed size in header_size; other errors are real
  // failures.
  ww::DWORD header_size = 0;
  if (!ww::HttpQueryInfoA(request_handle_, ww::HTTP_QUERY_RAW_HEADERS, nullptr, &header_size,
                          nullptr)) {
    ww::DWORD error = ww::GetLastError();
    if (error != ww::ERROR_INSUFFICIENT_BUFFER) {
      return RequestStatus::Failed("Status_IoFailed_1", static_cast<int32_t>(error));
    }
  }
  if (header_size == 0) return RequestStatus::Http(status_code);
  header_size = std::max(header_size, kMinHeaderBuffer);
  std::vector<char> block(header_size);
  if (!ww::HttpQueryInfoA(request_handle_, ww::HTTP_QUERY_RAW_HEADERS, block.data(), &header_size,
                          nullptr)) {
    return RequestStatus::Failed("Status_IoFailed_2", static_cast<int32_t>(ww::GetLastError()));
  }
  // The second query overwrote header_size with the size it wrote; the bound keeps the parsing
  // inside the block.
  size_t end = std::min<size_t>(header_size, block.size());
  size_t start = 0;
  // Each line ends in a NUL and an empty line ends the block. In "HTTP/1.1 200 OK", NUL, "A: 1",
  // NUL, NUL, the first line has length 15, the next starts at 16 with length 4, and the empty one
  // at 21 stops the loop. strnlen keeps a last line without its NUL within bounds.
  while (start < end) {
    const char* line = block.data() + start;
    size_t line_length = strnlen(line, end - start);
    if (line_length == 0) break;
    lines->emplace_back(line, line_length);
    start += line_length + 1;
  }
  return RequestStatus::Http(status_code);
}

// The workers may run before the session exists because nothing is queued until construction is
// over. A session that fails to open is only logged: the manager still accepts requests, and the
// cache is given the null handle.
WindowsNetworkManager::WindowsNetworkManager() : pool_(this) {
  pool_.Resize(kThreadCount);
  pool_.Resume();
  session_handle_ = ww::InternetOpenA(kAgent, ww::INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
  if (session_handle_ == nullptr) {
    LOG(ERROR) << "Couldn't open a WININET session.";
  } else {
    // Set on the session, these values are inherited by the connections and requests opened under
    // it.
    ww::DWORD value = kConnectTimeoutMs;
    ww::InternetSetOptionA(session_handle_, ww::INTERNET_OPTION_CONNECT_TIMEOUT, &value,
                           sizeof(value));
    value = kTransferTimeoutMs;
    ww::InternetSetOptionA(session_handle_, ww::INTERNET_OPTION_SEND_TIMEOUT, &value,
                           sizeof(value));
    ww::InternetSetOptionA(session_handle_, ww::INTERNET_OPTION_RECEIVE_TIMEOUT, &value,
                           sizeof(value));
  }
  cache_.set_session(session_handle_);
}

// The order matters. Waiting for the requests needs running workers, since a queued request posts
// done only when a worker runs it, so the pool shrinks last. The session closes only after that
// wait, when no request is in its exchange any more.
WindowsNetworkManager::~WindowsNetworkManager() {
  CancelAllPlatformRequests();
  if (session_handle_ != nullptr) ww::InternetCloseHandle(session_handle_);
  pool_.Resize(0);
}

// Drops the requests whose worker has finished; the caller holds table_mutex_. A successful
// TryWait uses up the single post, so the entry must be erased with it, or a later Wait on it
// would never return.
void WindowsNetworkManager::PurgeFinished() {
  for (auto it = table_.begin(); it != table_.end();) {
    if (it->second->done()->TryWait()) {
      it = table_.erase(it);
    } else {
      ++it;
    }
  }
}

// Queues the request and returns without any network call. It refuses nothing: bad schemes,
// oversized bodies and connection errors reach the client later through the request's completion.
bool WindowsNetworkManager::StartPlatformRequest(const base::ReferentPtr<ActiveRequest>& request,
                                                 const RequestInfo& info) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  PurgeFinished();
  if (table_.count(request->id()) != 0) {
    LOG(WARNING) << "Duplicate request ID detected, ignoring.";
    return true;
  }
  base::ReferentPtr<WininetHttpRequest> http(new WininetHttpRequest(request, info));
  table_[request->id()] = http;
  // Taken while table_mutex_ is held; code that needs both locks must keep this order to avoid a
  // deadlock.
  std::lock_guard<std::mutex> queue_lock(queue_mutex_);
  queue_.push_back(std::move(http));
  // One unit of work per queued request, matching DoWork, which takes one request per call.
  pool_.AddWork();
  return true;
}

// The client already has its answer, so this only tells the worker to stop early and does not wait
// for it. The entry stays until done is posted; a missing one has already finished.
void WindowsNetworkManager::CancelPlatformRequest(const base::ReferentPtr<ActiveRequest>& request) {
  std::lock_guard<std::mutex> lock(table_mutex_);
  PurgeFinished();
  auto it = table_.find(request->id());
  if (it != table_.end()) it->second->Cancel();
}

// Marks all requests before waiting for the first, so that they wind down side by side.
// table_mutex_ is held during the waits, so Run must not need it before posting done. Clearing the
// table lets the destructor call this again without waiting on semaphores already used up.
void WindowsNetworkManager::CancelAllPlatformRequests() {
  std::lock_guard<std::mutex> lock(table_mutex_);
  for (auto& entry : table_) entry.second->Cancel();
  for (auto& entry : table_) entry.second->done()->Wait();
  table_.clear();
}

void WindowsNetworkManager::DoWork() {
  base::ReferentPtr<WininetHttpRequest> request;
  {
    // Held only to take the oldest request; keeping it during Run would let just one request
    // proceed at a time.
    std::lock_guard<std::mutex> lock(queue_mutex_);
    if (queue_.empty()) return;
    request = std::move(queue_.front());
    queue_.pop_front();
  }
  // The defaults go into a copy, so the request's own headers stay as the client gave them.
  HeaderMap headers = request->info().headers;
  ApplyDefaultHeaders(&headers);
  request->Run(&cache_, headers);
}

// The manager is built in memory from `allocator`. NetworkInterface has no reference count of its
// own, so the pointer is also given the manager's Shareable base to count on.
base::ReferentPtr<NetworkInterface> CreateWindowsNetworkManager(base::Allocator* allocator) {
  WindowsNetworkManager* manager = new (allocator) WindowsNetworkManager();
  return base::ReferentPtr<NetworkInterface>(manager, static_cast<base::Shareable*>(manager));
}

}  // namespace net
}  // namespace vexil
