// The event-log client's speed and memory:
// - building and serializing a LogRequest of 1000 events;
// - its round trip through VexilHttpClient to a loopback HTTPS sink, beside
//   a plain libcurl POST of the same bytes (target: ours within 1.2x);
// - bytes a store keeps per event beyond its payload.

#include <curl/curl.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <string>

#include "benchmark/benchmark.h"
#include "eventlog/portable_stratalog_uploader.h"
#include "eventlog/store/in_memory_log_store.h"
#include "eventlog/stratalog_logger.h"
#include "eventlog/vexil_http_client.h"
#include "tools/eventlog_sink/eventlog_sink.h"

namespace {

// Bytes held by live operator-new blocks (usable sizes, as malloc rounds).
std::atomic<int64_t> g_live_bytes{0};

}  // namespace

// Counts the usable size rather than the requested one, because operator delete can only ask
// malloc for the usable size and the two must cancel out. A request for 0 bytes becomes 1, since
// malloc(0) may return null while operator new must not. Relaxed order is enough for a plain
// counter.
void* operator new(size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  g_live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read before free, while the block is still valid.
  g_live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)),
                         std::memory_order_relaxed);
  std::free(p);
}
// Ignores the size it is given, so that the amount subtracted is the amount that was added.
void operator delete(void* p, size_t) noexcept { operator delete(p); }

namespace corvane {
namespace eventlog {
namespace {

constexpr int kEvents = 1000;

// The payload size is part of the account name, so each size has a context of its own.
proto::LogContext BenchContext(int64_t payload) {
  proto::LogContext context;
  context.set_account_name("bench-" + std::to_string(payload));
  context.set_log_source(proto::CORVANE_RECORDER);
  context.mutable_client_info()->set_client_type(proto::ClientInfo::CORVANE);
  return context;
}

// A store holding kEvents events of `payload` bytes (made once per size).
LogStore* FilledStore(int64_t payload) {
  LogStore* store = *GetOrCreateLogStore({BenchContext(payload), kEvents});
  auto set = store->GetEvents();
  // No event set means the store is still empty. A later call for the same size finds the events
  // and adds nothing.
  if (*set == nullptr) {
    for (int i = 0; i < kEvents; ++i) {
      auto event = std::make_unique<proto::LogEvent>();
      event->set_event_time_ms(1700000000000 + i);
      // The fill letter cycles through the alphabet, so neighbouring events differ: event 27 is
      // filled with 'b'.
      event->set_source_extension(std::string(payload, static_cast<char>('a' + i % 26)));
      store->AddEvent(std::move(event)).IgnoreError();
    }
  }
  return store;
}

// Prepares the body for both round-trip benchmarks outside their timing. The uploader gets null
// collaborators because only BuildLogRequest is called on it.
std::string RequestBytes(int64_t payload) {
  LogStore* store = FilledStore(payload);
  PortableStratalogUploader uploader(nullptr, nullptr, "https://127.0.0.1/log",
                                     util::GetRealTimeClock());
  proto::LogRequest request;
  uploader.BuildLogRequest(store->GetLogContext(), **store->GetEvents(), &request);
  std::string bytes;
  request.SerializePartialToString(&bytes);
  return bytes;
}

void BM_BuildAndSerializeRequest(benchmark::State& state) {
  LogStore* store = FilledStore(state.range(0));
  // The event set and the context are fetched once, so the loop times only building and
  // serializing. The request and the body are new in each iteration, which includes their
  // allocation in the cost.
  auto set = store->GetEvents();
  const proto::LogContext context = store->GetLogContext();
  PortableStratalogUploader uploader(nullptr, nullptr, "https://127.0.0.1/log",
                                     util::GetRealTimeClock());
  size_t bytes = 0;
  for (auto _ : state) {
    proto::LogRequest request;
    uploader.BuildLogRequest(context, **set, &request);
    std::string body;
    request.SerializePartialToString(&body);
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_BuildAndSerializeRequest)->Arg(1024)->Arg(16384)->Unit(benchmark::kMillisecond);

EventLogSink* Sink() {
  static EventLogSink* const sink = [] {
    // Proxy settings would send the loopback requests elsewhere. Both round-trip benchmarks call
    // Sink() before they create a client, so the changes to the environment are in place by then.
    for (const char* name : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      unsetenv(name);
    }
    auto made = EventLogSink::Start({});
    if (!made.ok()) std::abort();
    setenv("RECORDBRIDGE_CA_BUNDLE", (*made)->ca_bundle_file().c_str(), 1);
    // Released on purpose: the sink keeps serving until the process ends.
    return made->release();
  }();
  return sink;
}

void BM_RoundTripVexilHttpClient(benchmark::State& state) {
  EventLogSink* sink = Sink();
  const std::string body = RequestBytes(state.range(0));
  VexilHttpClient client;
  for (auto _ : state) {
    // The callback and this frame share the promise, so the callback can be copied and the promise
    // lives until it has run.
    auto done = std::make_shared<std::promise<int>>();
    std::future<int> code = done->get_future();
    client.SendPostHttpRequestAsync(
        sink->log_url(), body, {},
        [done](absl::StatusOr<HttpClient::HttpResponse> r) {
          // A transport failure becomes -1, which fails the same check as an HTTP status other
          // than 200.
          done->set_value(r.ok() ? r->status_code : -1);
        });
    // Waiting here keeps one request in flight at a time, as in the plain curl loop.
    if (code.get() != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RoundTripVexilHttpClient)
    ->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// Returning the full count tells libcurl that the data was consumed; a smaller count would abort
// the transfer. Without a callback libcurl would write the response to standard output.
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

void BM_RoundTripPlainCurl(benchmark::State& state) {
  EventLogSink* sink = Sink();
  const std::string body = RequestBytes(state.range(0));
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all iterations, so libcurl can reuse its connection and the TLS handshake
  // need not be repeated.
  CURL* curl = curl_easy_init();
  const std::string url = sink->log_url();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CAINFO, sink->ca_bundle_file().c_str());
  curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl does not copy these bytes; body must stay unchanged until the last transfer is done.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  // A name with nothing after the colon removes the header that libcurl would add. Dropping Expect
  // avoids a wait for "100 Continue" before a large body is sent.
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  for (auto _ : state) {
    long code = 0;
    if (curl_easy_perform(curl) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) != CURLE_OK ||
        code != 200) {
      state.SkipWithError("the upload failed");
      break;
    }
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_RoundTripPlainCurl)
    ->Arg(1024)->Arg(16384)->UseRealTime()->Unit(benchmark::kMillisecond);

// Events stored as the transport stores them (a builder per batch, one
// LogEvent kept); what stays allocated per event beyond its payload.
void BM_StoreBytesPerEvent(benchmark::State& state) {
  const int64_t payload = state.range(0);
  const std::string batch(payload, 'x');
  double overhead = 0;
  int round = 0;
  for (auto _ : state) {
    proto::LogContext context = BenchContext(payload);
    // A new cookie makes the context differ in every round, so events are not added to the store
    // of an earlier one.
    context.set_kestrin_cookie("store-" + std::to_string(round++));
    LogStore* store = *GetOrCreateLogStore({context, kEvents});
    StratalogLogger logger(store);
    // Read after the store and the logger exist, so that their fixed cost is left out.
    const int64_t before = g_live_bytes.load();
    for (int i = 0; i < kEvents; ++i) logger.LogEventBytes(batch).IgnoreError();
    const int64_t after = g_live_bytes.load();
    // If 1000 events of 1024 bytes raise the count by 1124000, each holds 1124 bytes and the
    // overhead is 100. The counter shows the last round.
    overhead = static_cast<double>(after - before) / kEvents -
               static_cast<double>(payload);
    // Frees this round's events so that they do not pile up over the iterations.
    store->DeleteEvents(std::move(*store->GetEvents()));
  }
  state.counters["bytes_per_event_beyond_payload"] = overhead;
}
BENCHMARK(BM_StoreBytesPerEvent)->Arg(1024)->Arg(16384)->Iterations(3);

}  // namespace
}  // namespace eventlog
}  // namespace corvane

BENCHMARK_MAIN();
