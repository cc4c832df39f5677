// The recording session (id, start time, invariants) and the generator of
// session ids.

#ifndef METRICSRECORDER_SESSION_H_
#define METRICSRECORDER_SESSION_H_

#include <memory>
#include <string>

#include "absl/strings/string_view.h"
#include "absl/time/time.h"
#include "google/protobuf/message.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

class Session {
 public:
  Session(std::string id, absl::Time start_time,
          std::unique_ptr<google::protobuf::Message> invariants);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  absl::Time start_time() const { return start_time_; }
  // Null only after TakeInvariants.
  const google::protobuf::Message* invariants() const {
    return invariants_.get();
  }
  google::protobuf::Message* mutable_invariants() { return invariants_.get(); }
  // Hands the invariants over; the session keeps none.
  std::unique_ptr<google::protobuf::Message> TakeInvariants();

 private:
  std::string id_;
  absl::Time start_time_;
  std::unique_ptr<google::protobuf::Message> invariants_;
};

class SessionIdGenerator {
 public:
  virtual ~SessionIdGenerator() = default;
  virtual std::string Generate() = 0;
};

// 36 lower-case letters a to z.
class BaseSessionIdGenerator : public SessionIdGenerator {
 public:
  std::string Generate() override;
};

// `length` characters, each drawn uniformly and independently from
// `alphabet` (which must not be empty; an empty one gives ""). The draws come
// from one process-wide generator seeded from the operating system and
// guarded by a lock, so any thread may call this.
std::string GenerateRandomString(int length, absl::string_view alphabet);

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_SESSION_H_
