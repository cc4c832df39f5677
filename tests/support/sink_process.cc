/*
 * Runs a child program with its output sent to files, polls that output for the address it serves
 * on, and turns the printed requests back into protobuf messages. Start spawns the child and
 * returns once a URL line shows up; Requests rereads the same file and hands the text to
 * ParseRequests, which decodes bodies and payloads through the shared schema pool. The output file
 * outlives the child, so Output and Requests work while it runs and also after Stop.
 */
#include "tests/support/sink_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "tests/support/schema_pool.h"

extern char** environ;

namespace sink_process {

namespace {

// A file that cannot be opened gives an empty string, not an error, so a caller that polls just
// sees no lines yet.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SleepMs(int ms) {
  // The nanosecond field must stay below one second, so ms must be under 1000; 10 ms gives
  // 10,000,000 ns.
  struct timespec ts = {0, ms * 1000000L};
  nanosleep(&ts, nullptr);
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// Runs argv with standard output and error to `log`; returns the exit code.
int RunQuiet(const std::vector<std::string>& argv, const std::string& log) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order added: descriptor 1 is opened on the log first, then 2 becomes a
  // copy of it. Both share one file offset, so neither overwrites the other's text.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                              environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit code and gives -1, the same as one that could not be
  // spawned, so callers test for zero only.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

bool SinkProcess::Start(const std::string& program,
                        const std::vector<std::string>& args,
                        const std::string& dir, std::string* error) {
  // Without this, a second Start would overwrite the pid of a running child, which then could not
  // be ended or reaped. The URL is cleared because the loop below takes a non-empty one as
  // success.
  Stop();
  url_.clear();
  ca_bundle_.clear();
  out_file_ = dir + "/sink.out";
  const std::string err_file = dir + "/sink.err";
  std::vector<char*> argv = {const_cast<char*>(program.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Standard error gets a file of its own, so it cannot mix with the text that ParseRequests
  // reads, and it can be quoted when the child ends early.
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr,
                             argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    // The pid is unspecified after a failed spawn; -1 keeps Stop from signalling some unrelated
    // process.
    pid_ = -1;
    *error = "cannot start " + program;
    return false;
  }
  // Up to 20 s for the sink to print where it listens.
  for (int i = 0; i < 2000; ++i) {
    for (const std::string& line : SplitLines(ReadFile(out_file_))) {
      const std::string url_key = "RECORDBRIDGE_EVENTLOG_URL=";
      const std::string ca_key = "RECORDBRIDGE_CA_BUNDLE=";
      if (line.compare(0, url_key.size(), url_key) == 0) {
        url_ = line.substr(url_key.size());
      } else if (line.compare(0, ca_key.size(), ca_key) == 0) {
        ca_bundle_ = line.substr(ca_key.size());
      }
    }
    if (!url_.empty()) return true;
    int status = 0;
    // This call also reaps a child that has ended, so its pid must be dropped at once: Stop would
    // otherwise signal and wait for a process that is gone.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the sink ended: " + ReadFile(err_file);
      return false;
    }
    SleepMs(10);
  }
  *error = "the sink printed no URL";
  Stop();
  return false;
}

void SinkProcess::Stop() {
  // The guard makes repeated calls harmless, the destructor's included. It also matters for kill,
  // where -1 would address every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0) {
  }
  pid_ = -1;
}

SinkProcess::~SinkProcess() { Stop(); }

std::string SinkProcess::Output() const { return ReadFile(out_file_); }

std::vector<Request> SinkProcess::Requests() const {
  return ParseRequests(Output());
}

// A request runs from one "=== " line to the next or to the end of the text; lines before the
// first one are skipped. The body is located before the headers are read, because only its start
// tells where the headers stop.
std::vector<Request> ParseRequests(const std::string& output) {
  const schema_pool::SchemaPool& pool = schema_pool::SchemaPool::Get();
  std::vector<Request> requests;
  std::vector<std::string> lines = SplitLines(output);
  size_t i = 0;
  while (i < lines.size()) {
    if (lines[i].compare(0, 4, "=== ") != 0) {
      ++i;
      continue;
    }
    Request request;
    request.request_line = lines[i].substr(4);
    size_t end = i + 1;
    while (end < lines.size() && lines[end].compare(0, 4, "=== ") != 0) ++end;
    // The headers come first; the LogRequest text is the longest tail that
    // parses (a header line never parses as one of its fields).
    size_t text_start = end;
    for (size_t start = i + 1; start < end; ++start) {
      std::string text;
      for (size_t k = start; k < end; ++k) text += lines[k] + "\n";
      std::string bytes;
      if (pool.TextToBytes("corvane.eventlog.proto.LogRequest", text, &bytes)) {
        request.log_request =
            pool.Parse("corvane.eventlog.proto.LogRequest", bytes);
        text_start = start;
        break;
      }
    }
    // When no tail parsed, text_start is still end, so the whole block is searched for headers.
    for (size_t k = i + 1; k < text_start; ++k) {
      const size_t colon = lines[k].find(": ");
      if (colon == std::string::npos) continue;
      const std::string name = lines[k].substr(0, colon);
      const std::string value = lines[k].substr(colon + 2);
      request.headers.emplace_back(name, value);
      if (name == "Authorization" || name == "authorization") {
        // Skips one leading character and reads digits up to the first non-digit: a value such as
        // "<212 bytes>" gives 212.
        request.authorization_bytes = std::atoi(value.c_str() + 1);
      }
    }
    if (request.log_request != nullptr) {
      const google::protobuf::Message& lr = *request.log_request;
      const auto* events = lr.GetDescriptor()->FindFieldByName("log_event");
      const auto* refl = lr.GetReflection();
      for (int e = 0; e < refl->FieldSize(lr, events); ++e) {
        const auto& event = refl->GetRepeatedMessage(lr, events, e);
        const std::string payload = event.GetReflection()->GetString(
            event, event.GetDescriptor()->FindFieldByName("source_extension"));
        // A payload that does not parse is kept as a null entry, so an index into batches is also
        // the index of the log event.
        request.batches.push_back(
            pool.Parse("telemetry.records.CorvaneRecordBatch", payload));
      }
    }
    requests.push_back(std::move(request));
    i = end;
  }
  return requests;
}

bool MakeLoopbackCertificate(const std::string& dir, std::string* cert,
                             std::string* key, std::string* error) {
  *cert = dir + "/cert.pem";
  *key = dir + "/key.pem";
  // The key is left unencrypted so that a server can load it without a passphrase. The
  // subjectAltName entry is needed because TLS clients match an IP address against it.
  const int rc = RunQuiet(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256",
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1", "-keyout", *key, "-out", *cert},
      dir + "/openssl.log");
  if (rc != 0) {
    *error = "openssl failed: " + ReadFile(dir + "/openssl.log");
    return false;
  }
  return true;
}

}  // namespace sink_process
