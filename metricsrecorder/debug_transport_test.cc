/*
 * Checks the exact bytes the debug transport puts on standard output. A table pairs optional
 * metadata and serialized bytes with the expected text, and a loop passes each row to Send or
 * SendFinal while GoogleTest captures stdout. A helper builds the small valid batch and, on
 * request, one without its required fields, which drives the transport into its parse failure
 * branch.
 */
#include "metricsrecorder/debug_transport.h"

#include <string>

#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "gtest/gtest.h"
#include "logs/proto/corvane_records.pb.h"

namespace ludra {
namespace games {
namespace metricsrecorder {
namespace {

using telemetry::records::CorvaneRecordBatch;

// With `complete_sketch` false the summary state lacks its required fields,
// so the batch fails a full parse.
std::string SmallBatch(bool complete_sketch = true) {
  CorvaneRecordBatch batch;
  batch.mutable_session_info()->set_session_id("abc");
  auto* record = batch.add_records();
  record->set_event_code(1);
  // The mutable_ calls make the sketch present even when nothing is set in it, so with
  // complete_sketch false the parser still meets a kll_sketch and finds its required fields
  // missing.
  auto* sketch = record->mutable_event_details()
                     ->mutable_statistics()
                     ->mutable_kll_sketch();
  if (complete_sketch) {
    sketch->set_type(dist_proc::aggregation::KLL_QUANTILES);
    sketch->set_num_values(0);
  }
  std::string bytes;
  // The partial form skips the check for required fields, which the incomplete batch would not
  // pass.
  batch.SerializePartialToString(&bytes);
  return bytes;
}

// Text format prints fields by field number, so records come before session_info although the
// helper sets session_info first. num_values appears as 0 because it was set explicitly.
constexpr char kBatchText[] =
    "records {\n"
    "  event_code: 1\n"
    "  event_details {\n"
    "    statistics {\n"
    "      kll_sketch {\n"
    "        type: KLL_QUANTILES\n"
    "        num_values: 0\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "}\n"
    "session_info {\n"
    "  session_id: \"abc\"\n"
    "}\n";

TEST(DebugTransportTest, PrintsMetadataAndBatch) {
  // The explicit length 4 keeps the bytes from the NUL on; built from the literal alone, the
  // string would end after "t".
  const std::string token_with_nul("t\0k\x01", 4);
  struct Case {
    const char* name;
    absl::optional<std::string> token;
    absl::optional<std::string> cookie;
    std::string bytes;
    bool final;
    std::string expected;
  } cases[] = {
      {"plain batch",
       {},
       {},
       SmallBatch(),
       false,
       std::string("Exporting:\n") + kBatchText},
      {"raw token bytes",
       token_with_nul,
       {},
       SmallBatch(),
       false,
       "Experiment token: " + token_with_nul + "\nExporting:\n" + kBatchText},
      {"empty cookie",
       {},
       std::string(),
       SmallBatch(),
       false,
       std::string("Kestrin cookie: \nExporting:\n") + kBatchText},
      {"garbage", std::string("tok"), std::string("c=1"), "\xff\xff\xff", false,
       "Experiment token: tok\nKestrin cookie: c=1\n"
       "Export failed (unable to parse from string)"},
      {"summary state without its required fields",
       {},
       std::string("c"),
       SmallBatch(/*complete_sketch=*/false),
       false,
       "Kestrin cookie: c\nExport failed (unable to parse from string)"},
      {"final flush",
       std::string("tok"),
       {},
       SmallBatch(),
       true,
       std::string("Experiment token: tok\nExporting:\n") + kBatchText},
      {"empty batch", {}, {}, "", true, "Exporting:\n"},
  };
  DebugTransport<CorvaneRecordBatch> transport;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransportMetadata metadata;
    metadata.experiment_token = c.token;
    metadata.kestrin_cookie = c.cookie;
    metadata.test_codes = {17, 18};  // never printed
    // Capture starts just before the send and ends in GetCapturedStdout, so each case sees only
    // its own output.
    testing::internal::CaptureStdout();
    if (c.final) {
      transport.SendFinal(c.bytes, metadata);
    } else {
      transport.Send(c.bytes, metadata);
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.expected);
  }
}

}  // namespace
}  // namespace metricsrecorder
}  // namespace games
}  // namespace ludra
