// A small host program, as a host application uses recordbridge: it loads
// librecordbridge.so with dlopen and drives it through its exports against a
// loopback event-log sink that this program starts (with a fresh openssl
// certificate for 127.0.0.1). It records every kind of event, sets the
// session invariants, global state, cookie, test code and tokens, starts a
// new session and shuts down; then it prints what the sink received: per
// request the answer, the length of the Authorization header, the client
// information and the decoded record batches.
//
// Before recordbridge is loaded, the crash stage runs libcrashwarden.so (a
// forked child's crash and a simulated crash, uploaded to the sink's
// "/cr/report"); the report counts it reads are recorded as the metric values
// of CVRS_CRASHPAD_PENDING, CVRS_CRASHPAD_UPLOADED and CVRS_CRASHPAD_SKIPPED.
//
// The sink answers every upload with a wait of 60 s: the flush that the
// experiment token starts uploads at once, the two session flushes after it
// stay stored behind the upload gate, and the shutdown's final flush uploads
// them together with its own batch.

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "google/protobuf/text_format.h"
#include "tests/support/recordbridge_api.h"
#include "tests/support/schema_pool.h"
#include "tests/support/sink_process.h"
#include "tools/demo_crash_stage.h"

namespace {

constexpr int kWaitMillis = 60000;

const schema_pool::SchemaPool& Pool() { return schema_pool::SchemaPool::Get(); }

std::string Bytes(const char* type, const char* text) {
  std::string bytes;
  std::string error;
  if (!Pool().TextToBytes(type, text, &bytes, &error)) {
    std::fprintf(stderr, "demo_host: %s: %s\n", type, error.c_str());
    std::exit(1);
  }
  return bytes;
}

int32_t Len(const std::string& s) { return static_cast<int32_t>(s.size()); }

// An event code by its name in the event-code schema.
int64_t Code(const char* name) {
  const auto* value =
      Pool().FindEnumValue(std::string("corvane.logging.") + name);
  if (value == nullptr) {
    std::fprintf(stderr, "demo_host: no event code %s\n", name);
    std::exit(1);
  }
  return value->number();
}

// One host session through the exports.
void RecordEverything(const recordbridge_api::Api& rb, int round,
                      const demo::CrashStageCounts& crash) {
  rb.add_instant_event(Code("EMULATOR_GRAPHICS_FREEZE"));
  rb.add_instant_event_with_descriptor(Code("EMULATOR_GRAPHICS_UNFREEZE"),
                                       250 + round);
  rb.add_instant_event_with_metric(Code("EMULATOR_FPS"), 60);
  const std::string details = Bytes(
      "telemetry.records.RecordDetails",
      "emulator_child_process_details { process_tag: \"renderer\" "
      "process_index: 1 }");
  rb.add_instant_event_with_serialized_details(
      Code("EMULATOR_CHILD_PROCESS_EXIT"), details.data(), Len(details));
  rb.add_instant_event_with_package_details(Code("EMULATOR_CHILD_PROCESS_EXIT"),
                                            "com.example.game", "1.4.2", 142);
  rb.add_instant_event_with_metric_and_package_name(Code("EMULATOR_FPS"), 30,
                                                    "com.example.game");
  for (int64_t cpu : {3, 12, 12, 47, 99, 100}) {
    rb.increment_histogram_metric(Code("EMULATOR_MAIN_PROCESS_CPU_USAGE"), cpu);
  }
  for (int64_t ms : {16, 16, 17, 33, 250}) {
    rb.increment_histogram_metric_with_package_name(
        Code("EMULATOR_FRAME_TIME"), ms, "com.example.game");
  }
  for (int64_t rate : {1200, 800, 4000, 150, 2600}) {
    rb.increment_summarized_metric(Code("EMULATOR_PROCESS_IO_READ"), rate);
  }
  rb.increment_high_frequency_event(Code("EMULATOR_TSC_CORES_OUT_OF_SYNC"));
  rb.increment_high_frequency_descriptor_event_step(Code("EMULATOR_INTERRUPTS"),
                                                    14, 250);
  const int64_t tx = rb.start_duration_event(Code("EMULATOR_NETWORK_TX_RATE"));
  const int64_t cancelled = rb.start_duration_event(Code("EMULATOR_FPS"));
  rb.end_duration_event(tx);
  rb.cancel_duration_event(cancelled);
  rb.add_duration_event(Code("EMULATOR_GRAPHICS_HANG_SYNCTHREAD"), 1500);
  // The crash counts a host reads from crashwarden's dump_status, once.
  if (round == 0) {
    rb.add_instant_event_with_metric(Code("CVRS_CRASHPAD_PENDING"),
                                     crash.pending);
    rb.add_instant_event_with_metric(Code("CVRS_CRASHPAD_UPLOADED"),
                                     crash.uploaded);
    rb.add_instant_event_with_metric(Code("CVRS_CRASHPAD_SKIPPED"),
                                     crash.skipped);
  }
}

void PrintRequests(const sink_process::SinkProcess& sink) {
  const std::vector<sink_process::Request> requests = sink.Requests();
  std::printf("The sink received %zu request(s) (crash reports and uploads).\n",
              requests.size());
  int n = 0;
  for (const sink_process::Request& r : requests) {
    std::printf("\n===== request %d: %s\n", ++n, r.request_line.c_str());
    if (r.request_line.compare(0, 15, "POST /cr/report") == 0) {
      std::printf("a crash report, answered 200 with its id\n");
      continue;
    }
    std::printf("answer: 200 with a wait of %d ms\n", kWaitMillis);
    if (r.authorization_bytes >= 0) {
      std::printf("Authorization header: %d bytes (value not shown)\n",
                  r.authorization_bytes);
    } else {
      std::printf("Authorization header: none\n");
    }
    if (r.log_request == nullptr) {
      std::printf("(the body did not parse as a LogRequest)\n");
      continue;
    }
    const google::protobuf::Message& lr = *r.log_request;
    const auto* client_info = lr.GetDescriptor()->FindFieldByName("client_info");
    std::string text;
    google::protobuf::TextFormat::PrintToString(
        lr.GetReflection()->GetMessage(lr, client_info), &text);
    std::printf("client info:\n%s", text.c_str());
    int b = 0;
    for (const auto& batch : r.batches) {
      ++b;
      if (batch == nullptr) {
        std::printf("-- log event %d: (not a record batch)\n", b);
        continue;
      }
      google::protobuf::TextFormat::PrintToString(*batch, &text);
      std::printf("-- log event %d, record batch:\n%s", b, text.c_str());
    }
  }
}

int RunDemo() {
  char dir_template[] = "/tmp/demo_host_XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("demo_host: mkdtemp");
    return 1;
  }
  std::string cert, key, error;
  if (!sink_process::MakeLoopbackCertificate(dir, &cert, &key, &error)) {
    std::fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 1;
  }
  sink_process::SinkProcess sink;
  if (!sink.Start(DEMO_SINK,
                  {"--cert", cert, "--key", key, "--wait-millis",
                   std::to_string(kWaitMillis)},
                  dir, &error)) {
    std::fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 1;
  }
  std::printf("Event-log sink: %s\n", sink.url().c_str());

  // The library reads these where it uses them; set before it is loaded.
  setenv("RECORDBRIDGE_EVENTLOG_URL", sink.url().c_str(), 1);
  setenv("RECORDBRIDGE_CA_BUNDLE", cert.c_str(), 1);
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY",
                            "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    unsetenv(proxy);
  }
  // The crash stage first: it forks, and nothing has started a thread yet.
  const std::string base_url = sink.url().substr(0, sink.url().find("/log"));
  demo::CrashStageOptions crash_options;
  crash_options.library = DEMO_CRASH_LIBRARY;
  crash_options.work_dir = std::string(dir) + "/crash";
  crash_options.report_url = base_url + "/cr/report";
  crash_options.ca_bundle = cert;
  demo::CrashStageCounts crash;
  if (const int step = demo::RunCrashStage(crash_options, &crash)) {
    std::fprintf(stderr, "demo_host: the crash stage failed at step %d\n", step);
    return 1;
  }

  recordbridge_api::Api rb;
  if (!recordbridge_api::Load(DEMO_LIBRARY, &rb, &error)) {
    std::fprintf(stderr, "demo_host: %s\n", error.c_str());
    return 1;
  }
  std::printf("Loaded %s\n", DEMO_LIBRARY);

  const std::string client_info = Bytes(
      "corvane.eventlog.proto.CorvaneClientInfo",
      "build_version: \"5.12.0\" corvane_client_type: EMULATOR "
      "corvane_machine_tier: GOLD hypervisor_type: WHPX "
      "cpu_manufacturer: MANUFACTURER_AMD");
  const bool initialized = rb.initialize_recorder(
      rb.corvane_recorder_log_source(), client_info.data(), Len(client_info));
  std::printf("initialize_recorder: %s\n", initialized ? "true" : "false");

  rb.set_os_invariants("10.0.22631", "22631.3007");
  rb.set_release_invariants("5.12.0");
  rb.set_cpu_invariants("AuthenticAMD", "Ryzen 7 7840U", 8, 16, 16);
  rb.set_gpu_invariants("Radeon 780M", int64_t{2} << 30, "31.0.24002");
  rb.set_disk_invariants("NVME", int64_t{1} << 40);
  rb.set_memory_invariants(int64_t{32} << 30, 6400, "MT62F2G32D4DS");
  rb.set_locale_invariants("NZ", "en");
  rb.set_hypervisor_invariants("WHPX", "10.0.22631");
  rb.set_graphics_invariants("API_HOST_ANGLE_D3D");
  rb.set_motherboard_invariants("Framework", "FRANMDCP07");
  const std::string state = Bytes("telemetry.records.GlobalState",
                                  "emulator_refresh_rate: 120");
  rb.merge_global_state(state.data(), Len(state));
  rb.set_kestrin_cookie("demo-cookie");
  rb.add_test_code(4242);
  rb.set_oauth_token("demo-oauth-token");
  const std::string token = "demo-experiment-token";
  // A new token flushes what came before it: the first upload; its answer
  // closes the gate for 60 s.
  rb.set_experiment_token(token.data(), Len(token));

  RecordEverything(rb, 0, crash);
  rb.start_new_session();  // behind the gate: stays stored
  RecordEverything(rb, 1, crash);
  rb.start_new_session();  // stays stored as well
  rb.add_instant_event_with_metric(Code("EMULATOR_FPS"), 24);
  rb.shutdown_recorder();  // final flush: uploads whatever is stored

  sink.Stop();
  PrintRequests(sink);
  return 0;
}

}  // namespace

int main() { return RunDemo(); }
