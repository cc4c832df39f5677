// The network manager against a plain libcurl easy handle: a 64 KiB POST
// over loopback HTTPS with keep-alive, 8 requests at once, and the bytes
// each request allocates on the client side. The server runs in a child
// process, so that only the client's allocations are counted.

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "port/wininet/wininet.h"
#include "port/wininet/wininet_testing.h"
#include "tests/support/loopback.h"
#include "vexil/net/windows/windowsnetworkmanager.h"

namespace {

// Running total of requested bytes. A free subtracts nothing, so a benchmark takes the difference
// of two loads. Relaxed order is enough, because the number guards no other data.
std::atomic<uint64_t> g_allocated_bytes{0};

void Count(size_t size) { g_allocated_bytes.fetch_add(size, std::memory_order_relaxed); }

void* CountingMalloc(size_t size) {
  Count(size);
  return malloc(size);
}
void* CountingCalloc(size_t count, size_t size) {
  Count(count * size);
  return calloc(count, size);
}
// Adds the whole new size, not the growth: resizing a block from 100 to 150 bytes adds 150.
void* CountingRealloc(void* block, size_t size) {
  Count(size);
  return realloc(block, size);
}
// strdup allocates without passing through CountingMalloc, so its size is added here, with one
// byte for the terminator.
char* CountingStrdup(const char* text) {
  Count(strlen(text) + 1);
  return strdup(text);
}
void* SslMalloc(size_t size, const char*, int) { return CountingMalloc(size); }
void* SslRealloc(void* block, size_t size, const char*, int) { return CountingRealloc(block, size); }
void SslFree(void* block, const char*, int) { free(block); }

std::string g_url;
std::string g_ca_bundle;
// 64 * 1024 is 65536 bytes, and the server answers with the length it received, so the clients
// compare the answer with "65536".
const std::string g_body(64 * 1024, 'b');

// Runs the HTTPS server in a child; returns its port (0 on failure).
int StartServerProcess(const tests_support::Certificate& certificate, int* keep_alive_fd) {
  // The first pipe carries the port number once, from child to parent. The second carries no data:
  // its closing tells the child to stop.
  int port_pipe[2];
  int life_pipe[2];
  if (pipe(port_pipe) != 0 || pipe(life_pipe) != 0) return 0;
  pid_t child = fork();
  if (child < 0) return 0;
  if (child == 0) {
    close(port_pipe[0]);
    // The child must drop its own copy of the write end, or the read loop below would never see
    // the end of the pipe and the server would never stop.
    close(life_pipe[1]);
    tests_support::LoopbackServer server(certificate);
    // Without it each answer waits for a delayed acknowledgement.
    server.server().set_tcp_nodelay(true);
    server.server().Post("/log", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(std::to_string(request.body.size()), "application/octet-stream");
    });
    int port = server.Start() ? server.port() : 0;
    (void)!write(port_pipe[1], &port, sizeof(port));
    char byte;
    while (read(life_pipe[0], &byte, 1) > 0) {
    }
    server.Stop();
    _exit(0);
  }
  // With the parent's write end closed, a child that dies before it reports a port ends the read
  // below instead of blocking it.
  close(port_pipe[1]);
  close(life_pipe[0]);
  int port = 0;
  if (read(port_pipe[0], &port, sizeof(port)) != sizeof(port)) port = 0;
  close(port_pipe[0]);
  *keep_alive_fd = life_pipe[1];
  return port;
}

// Lets the benchmark thread block until a round of requests has been answered. The callbacks hold
// a pointer to this object, so it must outlive the requests that were given one.
class Waiter {
 public:
  vexil::net::RequestCallback Callback() {
    return [this](std::string body, vexil::net::ResponseInfo info) {
      std::lock_guard<std::mutex> lock(mutex_);
      ok_ = ok_ && info.status.IsSuccess() && body == "65536";
      ++done_;
      // Notified under the lock, so that the waiting thread cannot return and destroy cv_ while
      // notify_all still uses it.
      cv_.notify_all();
    };
  }
  // Waits without a timeout for n answers, then resets both fields for the next round. One bad
  // answer fails the whole round. The next round must start only after this returns.
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return done_ >= n; });
    bool ok = ok_;
    done_ = 0;
    ok_ = true;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int done_ = 0;
  bool ok_ = true;
};

vexil::net::RequestInfo PostInfo() {
  vexil::net::RequestInfo info;
  info.method = vexil::net::kMethodPost;
  info.body = g_body;
  info.headers = {{"Authorization", "Bearer token"}};
  return info;
}

void RunManager(benchmark::State& state, int parallel) {
  auto manager = vexil::net::CreateWindowsNetworkManager(nullptr);
  vexil::net::Url url(g_url);
  vexil::net::RequestInfo info = PostInfo();
  Waiter waiter;
  // Warm the connections up.
  for (int i = 0; i < parallel; ++i) manager->AddRequest(url, info, waiter.Callback());
  if (!waiter.WaitFor(parallel)) state.SkipWithError("warm-up failed");
  // Taken after the warm-up, so that the bytes spent on the first connections and handshakes stay
  // out of the result.
  uint64_t before = g_allocated_bytes.load();
  for (auto _ : state) {
    for (int i = 0; i < parallel; ++i) manager->AddRequest(url, info, waiter.Callback());
    if (!waiter.WaitFor(parallel)) {
      state.SkipWithError("request failed");
      // SkipWithError does not leave a range-for loop by itself.
      break;
    }
  }
  uint64_t bytes = g_allocated_bytes.load() - before;
  // One iteration makes parallel requests: 100 iterations with 8 at once divide the bytes by 800.
  state.counters["bytes_per_request"] = benchmark::Counter(
      static_cast<double>(bytes) / static_cast<double>(state.iterations() * parallel));
  state.SetItemsProcessed(state.iterations() * parallel);
}

void BM_ManagerPost64K(benchmark::State& state) { RunManager(state, 1); }
void BM_ManagerPost64KEightAtOnce(benchmark::State& state) { RunManager(state, 8); }

// Appends, since an answer can arrive in several pieces. libcurl takes a return value below the
// number of bytes offered as a write error.
size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_CurlPost64K(benchmark::State& state) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Authorization: Bearer token");
  // A header name with nothing after the colon removes the header that libcurl would add itself.
  // Without an Expect header, libcurl does not wait for an interim answer before it sends the
  // body.
  headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, g_url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_CAINFO, g_ca_bundle.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the data, so the buffer must live through every
  // transfer, as the global g_body does.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, g_body.data());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(g_body.size()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(easy) != CURLE_OK) state.SkipWithError("warm-up failed");
  uint64_t before = g_allocated_bytes.load();
  for (auto _ : state) {
    // CollectBody appends, so the previous answer must go first, or the comparison would see
    // "6553665536".
    body.clear();
    if (curl_easy_perform(easy) != CURLE_OK || body != "65536") {
      state.SkipWithError("request failed");
      break;
    }
  }
  uint64_t bytes = g_allocated_bytes.load() - before;
  state.counters["bytes_per_request"] =
      benchmark::Counter(static_cast<double>(bytes) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
}

// The layer's calls on the calling thread, as one pool thread makes them.
void BM_LayerPost64K(benchmark::State& state) {
  namespace ww = port::wininet;
  ww::HINTERNET session = ww::InternetOpenA("bench", 0, nullptr, nullptr, 0);
  // Searching from the end skips the colon of "https:". atoi then stops at the slash, so
  // ":40000/log" gives 40000.
  size_t colon = g_url.rfind(':');
  int port = atoi(g_url.c_str() + colon + 1);
  auto one = [&]() {
    ww::HINTERNET connect = ww::InternetConnectA(session, "127.0.0.1", static_cast<uint16_t>(port),
                                                 nullptr, nullptr, 3, 0, 0);
    ww::HINTERNET request = ww::HttpOpenRequestA(
        connect, "POST", "/log?hasfast=true", nullptr, nullptr, nullptr,
        ww::INTERNET_FLAG_SECURE | ww::INTERNET_FLAG_KEEP_CONNECTION, 0);
    const char headers[] = "Authorization: Bearer token\r\n";
    ww::HttpAddRequestHeadersA(request, headers, sizeof(headers) - 1, ww::HTTP_ADDREQ_FLAG_ADD);
    ww::DWORD on = 1;
    ww::InternetSetOptionA(request, ww::INTERNET_OPTION_HTTP_DECODING, &on, sizeof(on));
    bool ok = ww::HttpSendRequestA(request, nullptr, 0, g_body.data(),
                                   static_cast<ww::DWORD>(g_body.size())) != 0;
    char buffer[2048];
    ww::DWORD read = 0;
    std::string body;
    // A successful read of 0 bytes marks the end of the answer. A failed read ends the loop too,
    // and a body cut short then fails the comparison.
    while (ww::InternetReadFile(request, buffer, sizeof(buffer), &read) && read != 0) {
      body.append(buffer, read);
    }
    ww::InternetCloseHandle(request);
    ww::InternetCloseHandle(connect);
    return ok && body == "65536";
  };
  if (!one()) state.SkipWithError("warm-up failed");
  for (auto _ : state) {
    if (!one()) {
      state.SkipWithError("request failed");
      break;
    }
  }
  ww::InternetCloseHandle(session);
}

// The manager's own cost: a request over the scripted layer (no I/O).
void BM_ManagerRoundTripWithoutIo(benchmark::State& state) {
  port::wininet::ScriptedLayer layer;
  // The callback of Waiter accepts no other body.
  layer.body = "65536";
  auto manager = vexil::net::CreateWindowsNetworkManager(nullptr);
  vexil::net::Url url(g_url);
  vexil::net::RequestInfo info = PostInfo();
  Waiter waiter;
  for (auto _ : state) {
    manager->AddRequest(url, info, waiter.Callback());
    if (!waiter.WaitFor(1)) {
      state.SkipWithError("request failed");
      break;
    }
    state.PauseTiming();
    layer.ClearCalls();
    state.ResumeTiming();
  }
}

BENCHMARK(BM_LayerPost64K)->UseRealTime();
BENCHMARK(BM_ManagerRoundTripWithoutIo)->UseRealTime();
BENCHMARK(BM_ManagerPost64K)->UseRealTime();
BENCHMARK(BM_CurlPost64K)->UseRealTime();
BENCHMARK(BM_ManagerPost64KEightAtOnce)->UseRealTime();

// Out of line, so that the compiler does not pair it with operator new.
__attribute__((noinline)) void ReleaseBlock(void* block) { free(block); }

}  // namespace

void* operator new(size_t size) {
  Count(size);
  // malloc may return null for size 0, which would look like a failure here, so one byte is
  // requested. Calling malloc directly, not CountingMalloc, counts the block once.
  void* block = malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { ReleaseBlock(block); }
void operator delete[](void* block) noexcept { ReleaseBlock(block); }
void operator delete(void* block, size_t) noexcept { ReleaseBlock(block); }
void operator delete[](void* block, size_t) noexcept { ReleaseBlock(block); }

int main(int argc, char** argv) {
  tests_support::UnsetProxyVariables();
  // OpenSSL accepts new memory functions only before its first allocation, so this must precede
  // the libcurl initialization.
  CRYPTO_set_mem_functions(&SslMalloc, &SslRealloc, &SslFree);
  curl_global_init_mem(CURL_GLOBAL_ALL, &CountingMalloc, &free, &CountingRealloc, &CountingStrdup,
                       &CountingCalloc);
  tests_support::TempDir temp;
  tests_support::Certificate certificate;
  // The clients check the certificate against the host in g_url, so it has to name that same
  // address.
  if (temp.path().empty() ||
      !tests_support::MakeCertificate(temp.path(), "bench", {"IP:127.0.0.1"}, &certificate)) {
    return 1;
  }
  int keep_alive_fd = -1;
  int port = StartServerProcess(certificate, &keep_alive_fd);
  if (port == 0) return 1;
  g_url = "https://127.0.0.1:" + std::to_string(port) + "/log?hasfast=true";
  g_ca_bundle = certificate.cert_path;
  setenv("RECORDBRIDGE_CA_BUNDLE", g_ca_bundle.c_str(), 1);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Closing the write end makes the child's read return 0, so that it stops the server and exits.
  // Waiting first would block forever.
  close(keep_alive_fd);
  wait(nullptr);
  return 0;
}
