/*
 * Implements three built-in error spaces and the registry that maps names to spaces. A lookup
 * through ErrorSpace::Find answers "generic" directly and passes other names to one process-wide
 * registry. That registry collects factories until its first lookup, then publishes a map that is
 * never changed again, so hits in it need no lock. Registrations after that point go to a second
 * map guarded by the mutex.
 */
#include "util/task/error_space.h"

#include <memory>
#include <utility>

#include "absl/base/internal/strerror.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"

namespace util {
namespace {

constexpr absl::string_view kGenericName = "generic";

// Indexed by the code itself, so the order and the count of 17 must match the bound in
// CanonicalCodeName.
const char* const kCanonicalNames[] = {
    "OK",
    "CANCELLED",
    "UNKNOWN",
    "INVALID_ARGUMENT",
    "DEADLINE_EXCEEDED",
    "NOT_FOUND",
    "ALREADY_EXISTS",
    "PERMISSION_DENIED",
    "RESOURCE_EXHAUSTED",
    "FAILED_PRECONDITION",
    "ABORTED",
    "OUT_OF_RANGE",
    "UNIMPLEMENTED",
    "INTERNAL",
    "UNAVAILABLE",
    "DATA_LOSS",
    "UNAUTHENTICATED",
};

// Created on first use, so registration during static initialization works in whatever order
// objects are built. It is never deleted, so lookups also work during process exit.
error_space_internal::ErrorSpaceRegistry& GlobalRegistry() {
  static auto* registry = new error_space_internal::ErrorSpaceRegistry;
  return *registry;
}

}  // namespace

std::string CanonicalCodeName(int code) {
  if (code >= 0 && code <= 16) return kCanonicalNames[code];
  if (code == 20) return "UNKNOWN";
  return absl::StrCat(code);
}

// The single instance is never deleted. Its address is what identifies the space in comparisons
// elsewhere.
const ErrorSpace* GenericErrorSpace::Get() {
  static const ErrorSpace* const space = new GenericErrorSpace;
  return space;
}

std::string GenericErrorSpace::String(int code) const {
  return CanonicalCodeName(code);
}

absl::StatusCode GenericErrorSpace::CanonicalCode(int code) const {
  // The unsigned cast turns negative codes into huge values, so one comparison rejects both ends:
  // -1 and 17 both become kUnknown.
  if (static_cast<unsigned>(code) < 17) return static_cast<absl::StatusCode>(code);
  return absl::StatusCode::kUnknown;
}

const ErrorSpace* UnknownErrorSpace::Get() {
  static const ErrorSpace* const space = new UnknownErrorSpace;
  return space;
}

std::string UnknownErrorSpace::String(int code) const {
  if (code == 0) return "OK";
  return absl::StrCat("UNKNOWN (code=", code, ")");
}

absl::StatusCode UnknownErrorSpace::CanonicalCode(int code) const {
  return code == 0 ? absl::StatusCode::kOk : absl::StatusCode::kUnknown;
}

const ErrorSpace* PosixErrorSpace::Get() {
  static const ErrorSpace* const space = new PosixErrorSpace;
  return space;
}

std::string PosixErrorSpace::String(int code) const {
  // Leaves errno as it was.
  return absl::base_internal::StrError(code);
}

absl::StatusCode PosixErrorSpace::CanonicalCode(int code) const {
  // Codes outside 0 to 139 become kUnknown without reaching the errno mapping.
  if (code < 0 || code > 139) return absl::StatusCode::kUnknown;
  return absl::ErrnoToStatusCode(code);
}

bool ErrorSpace::Register(Factory factory) {
  return GlobalRegistry().Register(factory);
}

const ErrorSpace* ErrorSpace::Find(absl::string_view name) {
  if (name == kGenericName) return GenericErrorSpace::Get();
  return GlobalRegistry().Find(name);
}

const ErrorSpace* ResolveErrorSpace(absl::string_view name) {
  const ErrorSpace* space = ErrorSpace::Find(name);
  return space != nullptr ? space : UnknownErrorSpace::Get();
}

namespace error_space_internal {

// Frees the containers only; the spaces they point to are not owned by the registry.
ErrorSpaceRegistry::~ErrorSpaceRegistry() {
  absl::MutexLock lock(&mu_);
  delete pending_;
  delete name_map_.load(std::memory_order_acquire);
  delete late_map_;
}

bool ErrorSpaceRegistry::Register(ErrorSpace::Factory factory) {
  if (factory == nullptr) return true;
  absl::MutexLock lock(&mu_);
  // Tested under the mutex that BuildNameMap also holds, so no factory can join the pending list
  // after it has been drained.
  if (name_map_.load(std::memory_order_acquire) == nullptr) {
    if (pending_ == nullptr) pending_ = new std::vector<ErrorSpace::Factory>;
    pending_->push_back(factory);
    return true;
  }
  // The map is already published, so the factory runs at once. It runs with mu_ held and must not
  // call back into this registry, since the mutex is not reentrant.
  const ErrorSpace* space = factory();
  if (space == nullptr) return true;
  std::string name(space->SpaceName());
  if (name == kGenericName) return true;
  if (late_map_ == nullptr) late_map_ = new Map;
  (*late_map_)[std::move(name)] = space;
  return true;
}

void ErrorSpaceRegistry::BuildNameMap() {
  absl::MutexLock lock(&mu_);
  // Several threads may have seen a null map and queued here; only the first builds it.
  if (name_map_.load(std::memory_order_acquire) != nullptr) return;
  auto map = std::make_unique<Map>();
  if (pending_ != nullptr) {
    map->reserve(pending_->size());
    // Registration order matters: with two spaces of one name, the later one overwrites the
    // earlier.
    for (ErrorSpace::Factory factory : *pending_) {
      const ErrorSpace* space = factory();
      if (space == nullptr) continue;
      std::string name(space->SpaceName());
      if (name == kGenericName) continue;
      (*map)[std::move(name)] = space;
    }
  }
  // The release store comes after the map is filled and pairs with the acquire load in Find, so a
  // reader that sees the pointer also sees the entries.
  name_map_.store(map.release(), std::memory_order_release);
  delete pending_;
  pending_ = nullptr;
}

const ErrorSpace* ErrorSpaceRegistry::Find(absl::string_view name) {
  if (name == kGenericName) return GenericErrorSpace::Get();
  const Map* map = name_map_.load(std::memory_order_acquire);
  if (map == nullptr) {
    BuildNameMap();
    map = name_map_.load(std::memory_order_acquire);
  }
  auto it = map->find(name);
  if (it != map->end()) return it->second;
  // Reached only on a miss in the name map, so a late registration cannot replace a name that map
  // already holds.
  absl::ReaderMutexLock lock(&mu_);
  if (late_map_ != nullptr) {
    auto late = late_map_->find(name);
    if (late != late_map_->end()) return late->second;
  }
  return nullptr;
}

}  // namespace error_space_internal
}  // namespace util
