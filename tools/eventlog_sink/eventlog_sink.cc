/*
 * Records POST requests on a loopback server and answers each from a route, a script or a default
 * reply. Start prepares the certificate and the server, whose handler passes requests to
 * State::Serve; that stores the request, picks the reply, runs the observer, waits out a hold and
 * then fills in the response or resets the connection. Callers and handlers meet in State, under
 * one mutex and one condition variable. Routes and the observer must be in State before the server
 * starts, because Start sets them without the lock.
 */
#include "tools/eventlog_sink/eventlog_sink.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "httplib.h"
#include "tests/support/loopback.h"

namespace corvane {
namespace eventlog {
namespace {

// The descriptor of the accepted connection from 127.0.0.1:`remote_port` to
// our `local_port`.
int FindConnection(int local_port, int remote_port) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // "." and ".." turn into 0 in atoi, so this test drops them along with the standard streams.
    // The descriptor of the directory being read is in the listing too.
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof(local), peer_len = sizeof(peer);
    // Descriptors that are not sockets fail the first call, and a listening socket has no peer and
    // fails the second.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        local.ss_family != AF_INET || peer.ss_family != AF_INET) {
      continue;
    }
    const auto* l = reinterpret_cast<sockaddr_in*>(&local);
    const auto* p = reinterpret_cast<sockaddr_in*>(&peer);
    // A client in the same process owns a socket with the two ports swapped. With the server on
    // 8443 and the client on 50000, only the accepted end has local 8443 and peer 50000.
    if (ntohs(l->sin_port) == local_port && ntohs(p->sin_port) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(fds);
  return found;
}

// Resets the connection: with a zero linger the close sends RST. The
// descriptor is replaced by /dev/null in one step, so the server's own later
// writes and close touch nothing of ours.
void ResetConnection(const httplib::Request& req) {
  int fd = -1;
  if (req.ssl != nullptr) fd = SSL_get_fd(req.ssl);
  // Plain http has no SSL object to ask, so the descriptor is looked up by its ports.
  if (fd < 0) fd = FindConnection(req.local_port, req.remote_port);
  if (fd < 0) return;
  linger lin{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lin, sizeof(lin));
  const int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return;
  // A close followed by an open would let another thread receive the freed number in between.
  dup2(null_fd, fd);
  close(null_fd);
}

}  // namespace

SinkReply SinkReply::LogResponse(absl::optional<int64_t> wait_millis, int status) {
  SinkReply reply;
  reply.kind = Kind::kLogResponse;
  reply.status = status;
  reply.wait_millis = wait_millis;
  return reply;
}

SinkReply SinkReply::Raw(int status, std::string body) {
  SinkReply reply;
  reply.kind = Kind::kRaw;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

SinkReply SinkReply::Reset() {
  SinkReply reply;
  reply.kind = Kind::kReset;
  return reply;
}

bool SinkRequest::HasHeader(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (absl::EqualsIgnoreCase(n, name)) return true;
  }
  return false;
}

// The first match wins when a name repeats. An absent header and an empty one both give "", so use
// HasHeader to tell them apart.
std::string SinkRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (absl::EqualsIgnoreCase(n, name)) return v;
  }
  return "";
}

// The handler and the sink share this through a shared_ptr. `changed` announces arrivals, changes
// of `holding`, releases and stopping alike, so waiters need a predicate and notifiers wake
// everyone.
struct EventLogSink::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<SinkReply> script;
  SinkReply default_reply = SinkReply::LogResponse();
  std::vector<SinkRequest> requests;
  int holding = 0;
  bool released = false;
  bool stopping = false;
  std::map<std::string, Route> routes;
  std::function<void(const SinkRequest&)> on_request;

  void Serve(const httplib::Request& req, httplib::Response& res) {
    SinkRequest request;
    request.method = req.method;
    request.path = req.path;
    // "/log?hasfast=true" gives "hasfast=true"; a target without '?' leaves the query empty.
    const size_t q = req.target.find('?');
    if (q != std::string::npos) request.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds these for its own bookkeeping; they were not sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" ||
          name == "LOCAL_ADDR" || name == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    if (request.path == "/log") {
      request.parsed = request.log_request.ParseFromString(req.body);
      if (!request.parsed) request.parse_error = "the body is not a LogRequest";
    }

    SinkReply reply;
    Route route;
    std::function<void(const SinkRequest&)> observer;
    {
      // Recording and choosing the reply share one critical section, so script replies go out in
      // the order in which `requests` lists their requests.
      std::lock_guard<std::mutex> lock(mu);
      requests.push_back(request);
      // Routes come first, so a routed request uses up no script entry.
      auto it = routes.find(request.path);
      if (it != routes.end()) {
        route = it->second;
      } else if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      } else {
        reply = default_reply;
      }
      observer = on_request;
    }
    // Sent before any hold, so WaitForRequests can return while this request is still unanswered.
    changed.notify_all();
    // The route and the observer run on copies with the mutex released; they may call requests()
    // or other locking methods without deadlock, but may also run concurrently.
    if (route) reply = route(request);
    if (observer) observer(request);

    if (reply.hold > absl::ZeroDuration()) {
      std::unique_lock<std::mutex> lock(mu);
      ++holding;
      changed.notify_all();
      // The deadline is fixed once, so wakeups meant for other waiters do not prolong the hold. A
      // hold of 30 s is cut to 5 s here.
      const auto until =
          std::chrono::steady_clock::now() +
          absl::ToChronoNanoseconds(std::min(reply.hold, SinkReply::kMaxHold));
      // Returns at once if `released` or `stopping` was already set. The mutex is free during the
      // wait, so other requests can still be recorded.
      changed.wait_until(lock, until, [this] { return released || stopping; });
      --holding;
      changed.notify_all();
    }

    switch (reply.kind) {
      case SinkReply::Kind::kReset:
        ResetConnection(req);
        res.status = 500;
        return;
      case SinkReply::Kind::kLogResponse: {
        proto::LogResponse response;
        if (reply.wait_millis) {
          response.set_next_request_wait_millis(*reply.wait_millis);
        } else {
          // An empty message would be an empty body, which closes the gate
          // for 60 s; an empty experiment list keeps the body non-empty.
          response.mutable_experiments();
        }
        res.body = response.SerializeAsString();
        break;
      }
      case SinkReply::Kind::kRaw:
        res.body = reply.body;
        break;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  }
};

EventLogSink::EventLogSink() : state_(std::make_shared<State>()) {}

absl::StatusOr<std::unique_ptr<EventLogSink>> EventLogSink::Start(Options options) {
  std::unique_ptr<EventLogSink> sink(new EventLogSink());
  sink->https_ = options.https;
  sink->state_->routes = std::move(options.routes);
  sink->state_->on_request = std::move(options.on_request);
  if (options.https) {
    tests_support::Certificate certificate{options.cert_file, options.key_file};
    // Only a missing certificate path leads to generation. A given certificate is served as it is,
    // and ca_file_ stays empty.
    if (certificate.cert_path.empty()) {
      std::string dir = options.cert_dir;
      if (dir.empty()) {
        // Kept as a member so that the folder lasts as long as the sink; clients read the CA file
        // from it after Start returns.
        sink->cert_dir_ = std::make_unique<tests_support::TempDir>();
        dir = sink->cert_dir_->path();
        if (dir.empty()) {
          return absl::InternalError("cannot make a folder for the certificate");
        }
      }
      if (!tests_support::MakeCertificate(
              dir, "eventlog_sink", {"IP:127.0.0.1", "IP:::1", "DNS:localhost"},
              &certificate)) {
        return absl::InternalError("openssl could not make a certificate in " + dir);
      }
      // The certificate is self-signed, so it serves as its own CA bundle.
      sink->ca_file_ = certificate.cert_path;
    }
    sink->server_ = std::make_unique<tests_support::LoopbackServer>(certificate);
  } else {
    sink->server_ = std::make_unique<tests_support::LoopbackServer>();
  }

  // The handler holds its own reference to State. state_ is declared after server_ and so
  // destroyed before it, yet the handler's State stays alive.
  std::shared_ptr<State> state = sink->state_;
  auto handler = [state](const httplib::Request& req, httplib::Response& res) {
    state->Serve(req, res);
  };
  sink->server_->server().Post("/log", handler);
  // Read from State because options.routes was moved from above. All paths share one handler, and
  // Serve looks the route up again by path.
  for (const auto& [path, route] : state->routes) {
    sink->server_->server().Post(path, handler);
  }
  if (!sink->server_->Start()) {
    return absl::InternalError(
        "cannot serve on 127.0.0.1 (is the certificate or key unusable?)");
  }
  // Read only after a successful start, when the free port has been chosen; the URL methods depend
  // on it.
  sink->port_ = sink->server_->port();
  return absl::StatusOr<std::unique_ptr<EventLogSink>>(std::move(sink));
}

EventLogSink::~EventLogSink() { Stop(); }

void EventLogSink::Stop() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    // Must come before the server is stopped, or joining its thread could wait for holds to run
    // out. Setting it under the mutex keeps a handler from missing the change between its check
    // and its wait.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // Null when Start failed while preparing the certificate, since the destructor still runs Stop
  // then.
  if (server_) server_->Stop();
}

std::string EventLogSink::base_url() const {
  return absl::StrCat(https_ ? "https" : "http", "://127.0.0.1:", port_);
}

std::string EventLogSink::log_url() const {
  return base_url() + "/log?hasfast=true";
}

std::string EventLogSink::crash_report_url() const {
  return base_url() + kCrashReportPath;
}

// Serve copies the route for each request, so the counter sits behind a shared_ptr to be common to
// all copies. It is atomic because routes run outside the mutex. Each call of this method starts a
// new count, whose first id ends in 1.
EventLogSink::Route EventLogSink::CrashReportRoute() {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [count](const SinkRequest&) {
    return SinkReply::Raw(200, "crash-report-" + std::to_string(++*count));
  };
}

void EventLogSink::ScriptReplies(std::vector<SinkReply> replies) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Replaces replies not yet used. A request already being held keeps the reply it took.
  state_->script.assign(replies.begin(), replies.end());
  state_->released = false;
}

void EventLogSink::SetDefaultReply(SinkReply reply) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->default_reply = std::move(reply);
  state_->released = false;
}

void EventLogSink::ReleaseHolds() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->released = true;
  }
  state_->changed.notify_all();
}

// Returns a copy, so the caller can read it without the lock while more requests arrive.
std::vector<SinkRequest> EventLogSink::requests() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests;
}

size_t EventLogSink::request_count() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->requests.size();
}

int EventLogSink::holding() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->holding;
}

// Counts requests on every served path since the start, not just new ones, so it may return at
// once. False means that the timeout passed first.
bool EventLogSink::WaitForRequests(size_t n, absl::Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                                  [&] { return state_->requests.size() >= n; });
}

// Looks at the requests held at this moment; ones whose hold has ended no longer count.
bool EventLogSink::WaitForHolding(int n, absl::Duration timeout) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                                  [&] { return state_->holding >= n; });
}

}  // namespace eventlog
}  // namespace corvane
