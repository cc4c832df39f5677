// Error spaces: named families of status codes besides the canonical ones,
// and the process-wide registry that finds a space by its name.

#ifndef UTIL_TASK_ERROR_SPACE_H_
#define UTIL_TASK_ERROR_SPACE_H_

#include <atomic>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/container/flat_hash_map.h"
#include "absl/status/status.h"
#include "absl/strings/string_view.h"
#include "absl/synchronization/mutex.h"

namespace util {

// A named family of status codes. Spaces are constant records that live for
// the whole process; a space is identified by its address.
class ErrorSpace {
 public:
  using Factory = const ErrorSpace* (*)();

  virtual ~ErrorSpace() = default;

  virtual absl::string_view SpaceName() const = 0;
  // The text of `code` in this space.
  virtual std::string String(int code) const = 0;
  // The canonical code that `code` of this space maps to.
  virtual absl::StatusCode CanonicalCode(int code) const = 0;

  // Registers a space with the process-wide registry. The factory is called
  // no earlier than the first lookup. Always returns true.
  static bool Register(Factory factory);
  // The space registered under `name` ("generic" is always known), or null.
  static const ErrorSpace* Find(absl::string_view name);
};

// The space of the canonical codes, which every status without an error-space
// payload belongs to.
class GenericErrorSpace final : public ErrorSpace {
 public:
  static const ErrorSpace* Get();
  absl::string_view SpaceName() const override { return "generic"; }
  std::string String(int code) const override;
  absl::StatusCode CanonicalCode(int code) const override;
};

// Stands in for a space name that no registration supplied.
class UnknownErrorSpace final : public ErrorSpace {
 public:
  static const ErrorSpace* Get();
  absl::string_view SpaceName() const override { return "UnknownErrorSpace"; }
  std::string String(int code) const override;
  absl::StatusCode CanonicalCode(int code) const override;
};

// errno values.
class PosixErrorSpace final : public ErrorSpace {
 public:
  static const ErrorSpace* Get();
  absl::string_view SpaceName() const override {
    return "util::PosixErrorSpace";
  }
  std::string String(int code) const override;
  absl::StatusCode CanonicalCode(int code) const override;
};

// The name of a canonical code: "OK" .. "UNAUTHENTICATED", "UNKNOWN" for the
// reserved value 20, and the decimal digits for anything else.
std::string CanonicalCodeName(int code);

// Find(name), or UnknownErrorSpace for a name nobody registered.
const ErrorSpace* ResolveErrorSpace(absl::string_view name);

namespace error_space_internal {

// The registry behind ErrorSpace::Register/Find. Factories registered before
// the first lookup wait in a pending list; the first lookup builds an
// immutable name map from them, read without a lock from then on. Later
// registrations go to a separate map consulted under the mutex.
class ErrorSpaceRegistry {
 public:
  ErrorSpaceRegistry() = default;
  ErrorSpaceRegistry(const ErrorSpaceRegistry&) = delete;
  ErrorSpaceRegistry& operator=(const ErrorSpaceRegistry&) = delete;
  ~ErrorSpaceRegistry();

  bool Register(ErrorSpace::Factory factory);
  const ErrorSpace* Find(absl::string_view name);

 private:
  using Map = absl::flat_hash_map<std::string, const ErrorSpace*>;

  void BuildNameMap();

  absl::Mutex mu_;
  std::vector<ErrorSpace::Factory>* pending_ ABSL_GUARDED_BY(mu_) = nullptr;
  std::atomic<const Map*> name_map_{nullptr};
  Map* late_map_ ABSL_GUARDED_BY(mu_) = nullptr;
};

}  // namespace error_space_internal
}  // namespace util

#endif  // UTIL_TASK_ERROR_SPACE_H_
