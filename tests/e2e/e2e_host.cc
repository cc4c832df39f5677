// A host program for the end-to-end tests: loads librecordbridge.so with
// dlopen and runs the exports named on its command line, in order:
//
//   init <log source> <CorvaneClientInfo text>   prints "init=<0|1>"
//   transport <log source>                       initialize_stratalog_transport
//   oauth <token> | oauth-null                   set_oauth_token
//   token <bytes>                                set_experiment_token
//   cookie <text>                                set_kestrin_cookie
//   instant <code> | metric <code> <value> | hf <code>
//   hist <code> <value> | summ <code> <value>
//   merge <code> <RecordDetails text>            prints "merge=<0|1>"
//   invariants <SessionInvariants text>          merge_session_invariants
//   session                                      start_new_session
//   last                                         prints the last batch text
//   shutdown                                     shutdown_recorder
//
// It returns from main when the list ends, without shutting down unless
// asked to. The library path is the first argument.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/recordbridge_api.h"
#include "tests/support/schema_pool.h"

namespace {

std::string Bytes(const char* type, const std::string& text) {
  std::string bytes;
  std::string error;
  if (!schema_pool::SchemaPool::Get().TextToBytes(type, text, &bytes, &error)) {
    std::fprintf(stderr, "e2e_host: %s does not parse: %s\n", type,
                 error.c_str());
    std::exit(2);
  }
  return bytes;
}

int32_t Len(const std::string& s) { return static_cast<int32_t>(s.size()); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: e2e_host <librecordbridge.so> <command>...\n");
    return 2;
  }
  recordbridge_api::Api rb;
  std::string error;
  if (!recordbridge_api::Load(argv[1], &rb, &error)) {
    std::fprintf(stderr, "e2e_host: %s\n", error.c_str());
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  size_t i = 0;
  auto next = [&]() -> std::string {
    if (i >= args.size()) {
      std::fprintf(stderr, "e2e_host: missing argument\n");
      std::exit(2);
    }
    return args[i++];
  };
  auto number = [&]() { return std::strtoll(next().c_str(), nullptr, 10); };
  while (i < args.size()) {
    const std::string command = next();
    if (command == "init") {
      const int32_t source = static_cast<int32_t>(number());
      const std::string info =
          Bytes("corvane.eventlog.proto.CorvaneClientInfo", next());
      std::printf("init=%d\n",
                  rb.initialize_recorder(source, info.data(), Len(info)) ? 1 : 0);
    } else if (command == "transport") {
      rb.initialize_stratalog_transport(nullptr, static_cast<int32_t>(number()));
    } else if (command == "oauth") {
      rb.set_oauth_token(next().c_str());
    } else if (command == "oauth-null") {
      rb.set_oauth_token(nullptr);
    } else if (command == "token") {
      const std::string token = next();
      rb.set_experiment_token(token.data(), Len(token));
    } else if (command == "cookie") {
      rb.set_kestrin_cookie(next().c_str());
    } else if (command == "instant") {
      rb.add_instant_event(number());
    } else if (command == "metric") {
      const int64_t code = number();
      rb.add_instant_event_with_metric(code, number());
    } else if (command == "hf") {
      rb.increment_high_frequency_event(number());
    } else if (command == "hist") {
      const int64_t code = number();
      rb.increment_histogram_metric(code, number());
    } else if (command == "summ") {
      const int64_t code = number();
      rb.increment_summarized_metric(code, number());
    } else if (command == "merge") {
      const int64_t code = number();
      const std::string details = Bytes("telemetry.records.RecordDetails", next());
      std::printf("merge=%d\n",
                  rb.merge_summarized_metric(code, details.data(), Len(details))
                      ? 1
                      : 0);
    } else if (command == "invariants") {
      const std::string inv =
          Bytes("telemetry.records.SessionInvariants", next());
      rb.merge_session_invariants(inv.data(), Len(inv));
    } else if (command == "session") {
      rb.start_new_session();
    } else if (command == "last") {
      std::string text(1 << 20, '\0');
      rb.get_last_batch_debug_string(&text[0], Len(text));
      std::printf("last batch:\n%s\nend of last batch\n", text.c_str());
    } else if (command == "shutdown") {
      rb.shutdown_recorder();
    } else {
      std::fprintf(stderr, "e2e_host: unknown command %s\n", command.c_str());
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
