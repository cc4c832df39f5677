/*
 * Holds a session's id, start time and invariants, and draws random session ids from one generator
 * that the whole process shares under a lock.
 */
#include "metricsrecorder/session.h"

#include <utility>

#include "absl/base/thread_annotations.h"
#include "absl/random/random.h"
#include "absl/random/uniform_int_distribution.h"
#include "absl/synchronization/mutex.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

Session::Session(std::string id, absl::Time start_time,
                 std::unique_ptr<google::protobuf::Message> invariants)
    : id_(std::move(id)),
      start_time_(start_time),
      invariants_(std::move(invariants)) {}

std::unique_ptr<google::protobuf::Message> Session::TakeInvariants() {
  // Moving from a unique_ptr leaves it null, so a second call returns null.
  return std::move(invariants_);
}

std::string BaseSessionIdGenerator::Generate() {
  return GenerateRandomString(36, "abcdefghijklmnopqrstuvwxyz");
}

namespace {

// absl::BitGen is not thread-safe, so each draw must hold mu.
struct SharedBitGen {
  absl::Mutex mu;
  absl::BitGen gen ABSL_GUARDED_BY(mu);
};

SharedBitGen& GetSharedBitGen() {
  // Made once (thread-safe static), never freed: it lives until the process
  // ends, also for threads still drawing at exit.
  static SharedBitGen* const shared = new SharedBitGen();
  return *shared;
}

}  // namespace

std::string GenerateRandomString(int length, absl::string_view alphabet) {
  std::string out;
  if (length <= 0 || alphabet.empty()) return out;
  out.resize(static_cast<size_t>(length));
  // Both bounds are inclusive: 26 letters give indexes 0 to 25. With an empty alphabet, size() - 1
  // would wrap to the largest size_t, hence the early return above.
  absl::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  SharedBitGen& shared = GetSharedBitGen();
  absl::MutexLock lock(&shared.mu);
  for (char& c : out) c = alphabet[pick(shared.gen)];
  return out;
}

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
