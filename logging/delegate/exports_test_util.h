// Test helpers for the exports: a transport that keeps what it gets, a
// recorder that flushes into it, and the log lines of a test.

#ifndef LOGGING_DELEGATE_EXPORTS_TEST_UTIL_H_
#define LOGGING_DELEGATE_EXPORTS_TEST_UTIL_H_

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "base/log_sink.h"
#include "gtest/gtest.h"
#include "include/recordbridge/recordbridge.h"
#include "logging/corvane_recorder.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/transport.h"
#include "port/registry/registry_testing.h"

namespace corvane {
namespace logging {
namespace delegate {
namespace testing {

struct Sent {
  bool final = false;
  telemetry::records::CorvaneRecordBatch batch;
  ludra::games::metricsrecorder::TransportMetadata metadata;
};

struct Capture {
  std::mutex mu;
  std::vector<Sent> sent;

  size_t size() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.size();
  }
  Sent last() {
    std::lock_guard<std::mutex> lock(mu);
    return sent.empty() ? Sent() : sent.back();
  }
};

class CapturingTransport : public ludra::games::metricsrecorder::TransportInterface {
 public:
  explicit CapturingTransport(std::shared_ptr<Capture> capture)
      : capture_(std::move(capture)) {}
  void Send(absl::string_view bytes,
            ludra::games::metricsrecorder::TransportMetadata metadata) override {
    Keep(false, bytes, std::move(metadata));
  }
  void SendFinal(absl::string_view bytes,
                 ludra::games::metricsrecorder::TransportMetadata metadata) override {
    Keep(true, bytes, std::move(metadata));
  }

 private:
  void Keep(bool final, absl::string_view bytes,
            ludra::games::metricsrecorder::TransportMetadata metadata) {
    Sent sent;
    sent.final = final;
    EXPECT_TRUE(sent.batch.ParsePartialFromArray(bytes.data(),
                                                 static_cast<int>(bytes.size())));
    sent.metadata = std::move(metadata);
    std::lock_guard<std::mutex> lock(capture_->mu);
    capture_->sent.push_back(std::move(sent));
  }
  std::shared_ptr<Capture> capture_;
};

inline std::vector<int64_t> Codes(const telemetry::records::CorvaneRecordBatch& b) {
  std::vector<int64_t> codes;
  for (const auto& r : b.records()) codes.push_back(r.event_code());
  return codes;
}

inline const telemetry::records::Record* FindRecord(
    const telemetry::records::CorvaneRecordBatch& b, int64_t code) {
  for (const auto& r : b.records()) {
    if (r.event_code() == code) return &r;
  }
  return nullptr;
}

// Each test starts with an empty slot and an empty registry; the log lines
// of the test are kept.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override { overwrite_recorder(nullptr); }

  // A recorder on the real clocks (no periodic flush within a test) whose
  // batches land in capture_, put into the slot.
  CorvaneRecorder* Install() {
    auto made = CorvaneRecorder::Create();
    EXPECT_TRUE(made.ok());
    CorvaneRecorder* recorder = made->release();
    recorder->SetTransport(std::make_unique<CapturingTransport>(capture_));
    overwrite_recorder(recorder);
    logs_.Clear();
    return recorder;
  }

  // Flushes through a new session and returns that batch.
  telemetry::records::CorvaneRecordBatch Flush() {
    const size_t before = capture_->size();
    start_new_session();
    EXPECT_EQ(capture_->size(), before + 1);
    return capture_->last().batch;
  }

  bool Logged(absl::string_view text) const {
    for (const std::string& t : logs_.texts()) {
      if (absl::StrContains(t, text)) return true;
    }
    return false;
  }
  std::vector<std::string> Texts() const { return logs_.texts(); }

  port::registry::testing::ScopedInMemoryRegistry registry_;
  base::CaptureLogSink logs_;
  std::shared_ptr<Capture> capture_ = std::make_shared<Capture>();
};

}  // namespace testing
}  // namespace delegate
}  // namespace logging
}  // namespace corvane

#endif  // LOGGING_DELEGATE_EXPORTS_TEST_UTIL_H_
