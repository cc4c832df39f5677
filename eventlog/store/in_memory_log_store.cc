/*
 * Keeps events in a map ordered by id and hands out one such store per context. Events leave a
 * store in two steps: GetEvents copies the front of the map, and DeleteEvents erases by the ids
 * that copy carries. A set dropped without DeleteEvents therefore loses nothing, and the next
 * GetEvents offers the same events again. GetOrCreateLogStore takes the registry's lock first and
 * the store's lock inside UpdateConfig, so code holding a store's lock must not call into the
 * registry.
 */
#include "eventlog/store/in_memory_log_store.h"

#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "base/logging.h"
#include "eventlog/store/in_memory_log_event_set.h"
#include "google/protobuf/io/coded_stream.h"
#include "google/protobuf/io/zero_copy_stream_impl_lite.h"

namespace corvane {
namespace eventlog {
namespace {

// The bytes that equal contexts share: deterministic, and without the check
// for required fields (the context has none, but the checked call aborts).
std::string SerializeContext(const proto::LogContext& context) {
  std::string bytes;
  {
    // The streams live in a scope of their own because their destructors trim the unused buffer
    // space; until then `bytes` can be longer than what was written.
    google::protobuf::io::StringOutputStream raw(&bytes);
    google::protobuf::io::CodedOutputStream out(&raw);
    out.SetSerializationDeterministic(true);
    context.SerializePartialToCodedStream(&out);
  }
  return bytes;
}

uint64_t Fnv1a64(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ULL;
  // Read as unsigned, so that a byte of 0x80 or above is not sign-extended into the upper bits of
  // the hash.
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  return hash;
}

struct LogStoreRegistry {
  absl::Mutex mu;
  absl::flat_hash_map<std::string, InMemoryLogStore*> stores
      ABSL_GUARDED_BY(mu);
};

LogStoreRegistry& Registry() {
  // The registry is deliberately not destroyed at exit, so threads still running then can use its
  // mutex and map.
  static LogStoreRegistry* const registry = new LogStoreRegistry();
  return *registry;
}

}  // namespace

InMemoryLogStore::InMemoryLogStore(proto::LogContext context,
                                   int32_t max_events_per_request)
    : context_(std::move(context)),
      max_events_per_request_(max_events_per_request) {}

InMemoryLogStore::~InMemoryLogStore() = default;

absl::Status InMemoryLogStore::AddEvent(std::unique_ptr<proto::LogEvent> event) {
  absl::WriterMutexLock lock(&mu_);
  const int32_t id = next_event_id_;
  // Ids are never reused; the counter wraps as two's complement only after
  // 2^32 events.
  next_event_id_ = static_cast<int32_t>(static_cast<uint32_t>(id) + 1u);
  events_.emplace(id, std::move(event));
  return absl::OkStatus();
}

absl::StatusOr<std::unique_ptr<LogEventSet>> InMemoryLogStore::GetEvents() {
  std::vector<proto::LogEvent> events;
  std::vector<int32_t> ids;
  {
    absl::ReaderMutexLock lock(&mu_);
    if (events_.empty()) {
      return absl::StatusOr<std::unique_ptr<LogEventSet>>(
          std::unique_ptr<LogEventSet>());
    }
    // A maximum of -1 becomes 4294967295, which in practice means no limit. A maximum of 0 makes n
    // 0, and a store with events then returns a set that is empty but not null.
    const uint64_t max = static_cast<uint32_t>(max_events_per_request_);
    const uint64_t n = std::min<uint64_t>(events_.size(), max);
    events.reserve(n);
    ids.reserve(n);
    for (const auto& [id, event] : events_) {
      if (ids.size() >= n) break;
      events.push_back(*event);
      ids.push_back(id);
    }
  }
  return absl::StatusOr<std::unique_ptr<LogEventSet>>(
      std::make_unique<InMemoryLogEventSet>(std::move(events), std::move(ids)));
}

proto::LogContext InMemoryLogStore::GetLogContext() {
  absl::ReaderMutexLock lock(&mu_);
  return context_;
}

void InMemoryLogStore::DeleteEvents(std::unique_ptr<LogEventSet> set) {
  if (set == nullptr) return;
  const auto* in_memory = dynamic_cast<const InMemoryLogEventSet*>(set.get());
  if (in_memory == nullptr) {
    LOG(ERROR) << "Deleting a log event set that no in-memory store made.";
    return;
  }
  {
    absl::WriterMutexLock lock(&mu_);
    // GetIds refers into `set`, so the set must live until this loop ends.
    for (int32_t id : in_memory->GetIds()) events_.erase(id);
  }
  set.reset();
}

void InMemoryLogStore::UpdateConfig(const LogStoreConfig& config) {
  absl::WriterMutexLock lock(&mu_);
  if (SerializeContext(context_) != SerializeContext(config.context)) {
    LOG(ERROR) << "Updating a log store config with different log context.";
    return;
  }
  context_ = config.context;
  max_events_per_request_ = config.max_events_per_request;
}

std::string LogStoreKey(const proto::LogContext& context) {
  return absl::StrCat(Fnv1a64(SerializeContext(context)));
}

absl::StatusOr<LogStore*> GetOrCreateLogStore(const LogStoreConfig& config) {
  LogStoreRegistry& registry = Registry();
  // Held from the lookup to the insertion, so two first calls for the same context cannot each
  // create a store.
  absl::MutexLock lock(&registry.mu);
  std::string key = LogStoreKey(config.context);
  auto it = registry.stores.find(key);
  if (it != registry.stores.end()) {
    it->second->UpdateConfig(config);
    return absl::StatusOr<LogStore*>(it->second);
  }
  auto* store =
      new InMemoryLogStore(config.context, config.max_events_per_request);
  registry.stores.emplace(std::move(key), store);
  return absl::StatusOr<LogStore*>(store);
}

}  // namespace eventlog
}  // namespace corvane
