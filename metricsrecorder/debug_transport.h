// The transport every recorder starts with: prints each batch as protobuf
// text on standard output.
//
//   Experiment token: <raw token bytes>\n        (when a token is set)
//   Kestrin cookie: <cookie>\n                   (when a cookie is set)
//   Exporting:\n<text form of the batch>         (bytes that parse)
//   Export failed (unable to parse from string)  (bytes that do not; no \n)
//
// Test codes are not printed and the output is not flushed explicitly.

#ifndef METRICSRECORDER_DEBUG_TRANSPORT_H_
#define METRICSRECORDER_DEBUG_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "absl/strings/string_view.h"
#include "google/protobuf/text_format.h"
#include "metricsrecorder/transport.h"

namespace ludra {
namespace games {
namespace metricsrecorder {

namespace debug_transport_internal {
// Writes exactly the given bytes (NUL included) to standard output.
void WriteStdout(absl::string_view bytes);
}  // namespace debug_transport_internal

// BatchT: the batch message type (telemetry::records::CorvaneRecordBatch).
template <typename BatchT>
class DebugTransport : public TransportInterface {
 public:
  DebugTransport() = default;

  void Send(absl::string_view serialized_batch,
            TransportMetadata metadata) override {
    using debug_transport_internal::WriteStdout;
    if (metadata.experiment_token.has_value()) {
      WriteStdout("Experiment token: ");
      WriteStdout(*metadata.experiment_token);
      WriteStdout("\n");
    }
    if (metadata.kestrin_cookie.has_value()) {
      WriteStdout("Kestrin cookie: ");
      WriteStdout(*metadata.kestrin_cookie);
      WriteStdout("\n");
    }
    BatchT batch;
    // A full parse: a batch whose summary state lacks a required field does
    // not parse (protobuf logs the missing fields).
    if (serialized_batch.size() > static_cast<size_t>(INT32_MAX) ||
        !batch.ParseFromArray(
            serialized_batch.data(),
            static_cast<int>(serialized_batch.size()))) {
      WriteStdout("Export failed (unable to parse from string)");
      return;
    }
    std::string text;
    google::protobuf::TextFormat::PrintToString(batch, &text);
    WriteStdout("Exporting:\n");
    WriteStdout(text);
  }

  void SendFinal(absl::string_view serialized_batch,
                 TransportMetadata metadata) override {
    TransportMetadata copy = metadata;
    Send(serialized_batch, std::move(copy));
  }
};

}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra

#endif  // METRICSRECORDER_DEBUG_TRANSPORT_H_
