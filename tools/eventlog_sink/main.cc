// eventlog_sink: a loopback event-log service. Prints its upload URL (and
// the CA file to trust), then every request as text until interrupted.
//
//   eventlog_sink [--http] [--cert FILE --key FILE] [--cert-dir DIR]
//                 [--wait-millis N] [--status CODE]
//
// Point the recorder at it with RECORDBRIDGE_EVENTLOG_URL=<printed URL> and,
// for https, RECORDBRIDGE_CA_BUNDLE=<printed CA file>. It also takes crash
// reports (a crash handler's --url=<printed crash report URL>).

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>

#include "absl/strings/match.h"
#include "google/protobuf/text_format.h"
#include "tools/eventlog_sink/eventlog_sink.h"

namespace {

using corvane::eventlog::EventLogSink;
using corvane::eventlog::SinkReply;
using corvane::eventlog::SinkRequest;

void Print(const SinkRequest& request) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  std::cout << "=== " << request.method << " " << request.path;
  if (!request.query.empty()) std::cout << "?" << request.query;
  std::cout << "\n";
  for (const auto& [name, value] : request.headers) {
    if (absl::EqualsIgnoreCase(name, "Authorization")) {
      // Never the token itself.
      std::cout << name << ": (" << value.size() << " bytes)\n";
    } else {
      std::cout << name << ": " << value << "\n";
    }
  }
  if (request.path == EventLogSink::kCrashReportPath) {
    std::cout << "(a crash report, answered with its id)\n";
  } else if (request.parsed) {
    std::string text;
    google::protobuf::TextFormat::PrintToString(request.log_request, &text);
    std::cout << text;
  } else {
    std::cout << "(" << request.body.size() << " bytes: " << request.parse_error
              << ")\n";
  }
  std::cout << std::flush;
}

int Usage() {
  std::cerr << "usage: eventlog_sink [--http] [--cert FILE --key FILE] "
               "[--cert-dir DIR] [--wait-millis N] [--status CODE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  EventLogSink::Options options;
  SinkReply reply = SinkReply::LogResponse();
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--http") {
      options.https = false;
    } else if (arg == "--cert" || arg == "--key" || arg == "--cert-dir" ||
               arg == "--wait-millis" || arg == "--status") {
      const char* v = value();
      if (v == nullptr) return Usage();
      if (arg == "--cert") options.cert_file = v;
      if (arg == "--key") options.key_file = v;
      if (arg == "--cert-dir") options.cert_dir = v;
      if (arg == "--wait-millis") reply.wait_millis = std::strtoll(v, nullptr, 10);
      if (arg == "--status") reply.status = std::atoi(v);
    } else {
      return Usage();
    }
  }
  if (options.cert_file.empty() != options.key_file.empty()) return Usage();
  options.on_request = Print;
  options.routes[EventLogSink::kCrashReportPath] = EventLogSink::CrashReportRoute();

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Blocked in every thread; waited for below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto sink = EventLogSink::Start(options);
  if (!sink.ok()) {
    std::cerr << "eventlog_sink: " << sink.status().message() << "\n";
    return 1;
  }
  (*sink)->SetDefaultReply(reply);
  std::cout << "RECORDBRIDGE_EVENTLOG_URL=" << (*sink)->log_url() << "\n";
  if (!(*sink)->ca_bundle_file().empty()) {
    std::cout << "RECORDBRIDGE_CA_BUNDLE=" << (*sink)->ca_bundle_file() << "\n";
  }
  std::cout << "crash reports: " << (*sink)->crash_report_url() << "\n";
  std::cout << std::flush;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  (*sink)->Stop();
  return 0;
}
