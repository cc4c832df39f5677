// Where a recorder's batches go. A recorder owns exactly one transport at a
// time and hands it every serialized batch together with the metadata that
// travels beside the batch (never inside it).

#ifndef METRICSRECORDER_TRANSPORT_H_
#define METRICSRECORDER_TRANSPORT_H_

#include <cstdint>
#include <string>

#include "absl/container/flat_hash_set.h"
#include "absl/strings/string_view.h"
#include "absl/types/optional.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

// What the receiving service needs besides the batch. Plain and copyable.
struct TransportMetadata {
  // The recorder's experiment token when one is set: raw bytes (they may hold
  // NUL or anything else), passed on unchanged.
  absl::optional<std::string> experiment_token;
  // The recorder's Kestrin cookie when one is set; an empty string counts as
  // set.
  absl::optional<std::string> kestrin_cookie;
  // Every test code added to the recorder so far, in no order.
  absl::flat_hash_set<int64_t> test_codes;
};

// Contract for every implementation:
// - Calls are synchronous: whatever the transport does with a batch (upload,
//   printing) is finished or given up when the call returns.
// - There is no result: a transport logs its own failures.
// - Calls on one transport never overlap (the recorder's flush lock
//   serialises them); they may come from any thread.
// - The batch bytes are lent for the call only; the metadata is the
//   transport's own copy.
// - A transport is destroyed only by its recorder.
class TransportInterface {
 public:
  virtual ~TransportInterface() = default;

  // Every flush but the final one.
  virtual void Send(absl::string_view serialized_batch,
                    TransportMetadata metadata) = 0;
  // The final flush at the recorder's first shutdown; called once.
  virtual void SendFinal(absl::string_view serialized_batch,
                         TransportMetadata metadata) = 0;
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_TRANSPORT_H_
