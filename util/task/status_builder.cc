/*
 * Turns a failed status plus streamed text into the final status, in a fixed order: join the text
 * into the message, log the result if the mode asks for it, then append the builder's location to
 * the trace. Everything but the location sits in a heap-allocated Rep that exists only for a
 * failure, so a null rep_ stands for OK and setters, streaming and conversions test it first.
 * ToStatus gives its Rep away to the build step, while CreateStatus gives a copy. The rate-limited
 * modes keep their state in process-wide tables keyed by location, so separate builders made at
 * one site are limited together.
 */
#include "util/task/status_builder.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "base/examine_stack.h"
#include "base/logging.h"
#include "util/task/status.h"

namespace util {
namespace {

constexpr char kOkStatusOrText[] =
    "An OK status is not a valid constructor argument to StatusOr<T>";

using SiteKey = std::pair<const char*, std::uint32_t>;

// Conversions so far per builder site, for MODE_LOG_EVERY_N.
struct EveryNTable {
  absl::Mutex mu;
  // The key holds the address of the file name, not its characters, so equal names at different
  // addresses are counted apart.
  absl::flat_hash_map<SiteKey, std::uint32_t> counts ABSL_GUARDED_BY(mu);
};
EveryNTable& GetEveryNTable() {
  // Allocated once and never freed, so conversions that run during process exit still find a live
  // table and mutex.
  static auto* table = new EveryNTable;
  return *table;
}

// Earliest time of the next line per builder site, for MODE_LOG_EVERY_PERIOD.
struct EveryPeriodTable {
  absl::Mutex mu;
  absl::flat_hash_map<SiteKey, absl::Time> next ABSL_GUARDED_BY(mu);
};
EveryPeriodTable& GetEveryPeriodTable() {
  static auto* table = new EveryPeriodTable;
  return *table;
}

}  // namespace

StatusBuilder::Rep::Rep(absl::Status s) : status(std::move(s)) {}

StatusBuilder::Rep::Rep(const Rep& other)
    : status(other.status),
      mode(other.mode),
      severity(other.severity),
      verbosity(other.verbosity),
      every_n(other.every_n),
      period(other.period),
      message(other.message),
      sink(other.sink),
      join_style(other.join_style),
      log_stack_trace(other.log_stack_trace),
      keep_default_sinks(other.keep_default_sinks) {
  // A stream writes into the string it was built on, so the copy needs one bound to its own
  // message; sharing would send text to the other Rep.
  if (other.message_stream != nullptr) {
    message_stream = std::make_unique<strings::OStringStream>(&message);
  }
}

StatusBuilder::StatusBuilder(absl::Status&& status, SourceLocation location)
    : location_(location) {
  if (!status.ok()) rep_ = std::make_unique<Rep>(std::move(status));
}

StatusBuilder::StatusBuilder(const absl::Status& status,
                             SourceLocation location)
    : location_(location) {
  if (!status.ok()) rep_ = std::make_unique<Rep>(status);
}

// A moved-from builder has a null rep_ and from then on behaves like one made from OK.
StatusBuilder::StatusBuilder(StatusBuilder&&) noexcept = default;
StatusBuilder& StatusBuilder::operator=(StatusBuilder&&) noexcept = default;
StatusBuilder::~StatusBuilder() = default;

StatusBuilder& StatusBuilder::WithLogging(int severity) & {
  if (rep_ != nullptr) {
    rep_->mode = MODE_LOG;
    rep_->severity = severity;
  }
  return *this;
}

StatusBuilder& StatusBuilder::WithVerboseLogging(int level) & {
  if (rep_ != nullptr) {
    rep_->mode = MODE_VLOG;
    rep_->severity = base::kInfo;
    rep_->verbosity = level;
  }
  return *this;
}

StatusBuilder& StatusBuilder::WithLoggingEveryN(int severity,
                                                std::uint32_t n) & {
  if (rep_ != nullptr) {
    rep_->mode = MODE_LOG_EVERY_N;
    rep_->severity = severity;
    // MaybeLog takes a remainder by every_n, so zero must never be stored.
    rep_->every_n = std::max<std::uint32_t>(n, 1);
  }
  return *this;
}

StatusBuilder& StatusBuilder::WithLoggingEveryPeriod(int severity,
                                                     absl::Duration period) & {
  if (rep_ != nullptr) {
    rep_->mode = MODE_LOG_EVERY_PERIOD;
    rep_->severity = severity;
    rep_->period = period;
  }
  return *this;
}

StatusBuilder& StatusBuilder::WithAppendedMessage() & {
  if (rep_ != nullptr) rep_->join_style = JOIN_APPEND;
  return *this;
}

StatusBuilder& StatusBuilder::WithPrependedMessage() & {
  if (rep_ != nullptr) rep_->join_style = JOIN_PREPEND;
  return *this;
}

StatusBuilder& StatusBuilder::WithStackTraceInLog() & {
  if (rep_ != nullptr) rep_->log_stack_trace = true;
  return *this;
}

StatusBuilder& StatusBuilder::WithLogSink(base::LogSink* sink, bool only) & {
  // A null sink changes nothing: an earlier sink and its `only` choice stay in force.
  if (rep_ != nullptr && sink != nullptr) {
    rep_->sink = sink;
    rep_->keep_default_sinks = !only;
  }
  return *this;
}

// Callers must have checked rep_. The stream is made on first use, so a failure passed on without
// text never pays for one.
std::ostream& StatusBuilder::Stream() {
  if (rep_->message_stream == nullptr) {
    rep_->message_stream =
        std::make_unique<strings::OStringStream>(&rep_->message);
  }
  return *rep_->message_stream;
}

StatusBuilder& StatusBuilder::operator<<(const char* text) & {
  if (rep_ != nullptr) Stream() << (text != nullptr ? text : "(null)");
  return *this;
}

StatusBuilder& StatusBuilder::operator<<(std::uint64_t value) & {
  if (rep_ != nullptr) Stream() << value;
  return *this;
}

StatusBuilder& StatusBuilder::operator<<(const absl::Status& status) & {
  if (rep_ != nullptr) Stream() << StatusToString(status);
  return *this;
}

absl::Status StatusBuilder::ToStatus() {
  if (rep_ == nullptr) return absl::OkStatus();
  // The move empties rep_, which is what makes a second conversion give OK without logging.
  return BuildAndLog(std::move(rep_));
}

absl::Status StatusBuilder::CreateStatus() const {
  if (rep_ == nullptr) return absl::OkStatus();
  // Each call converts a fresh copy, so each one also logs again and counts towards the rate
  // limits.
  return BuildAndLog(std::make_unique<Rep>(*rep_));
}

absl::Status StatusBuilder::NonOkForStatusOr(absl::Status status) {
  if (!status.ok()) return status;
  LOG(ERROR) << kOkStatusOrText;
  return absl::InternalError(kOkStatusOrText);
}

absl::Status StatusBuilder::MergeMessage(const Rep& rep, absl::Status status) {
  // Without this, annotating with no text would still go through the "; " join.
  if (rep.message.empty()) return status;
  switch (rep.join_style) {
    case JOIN_ANNOTATE:
      return AnnotateStatus(status, rep.message);
    case JOIN_PREPEND: {
      absl::Status merged =
          WithMessage(status, absl::StrCat(rep.message, status.message()));
      // Holds the result to the incoming canonical code, which in a named error space may differ
      // from the space's own mapping.
      EnsureCanonicalCode(status.code(), &merged);
      return merged;
    }
    default: {
      absl::Status merged =
          WithMessage(status, absl::StrCat(status.message(), rep.message));
      EnsureCanonicalCode(status.code(), &merged);
      return merged;
    }
  }
}

absl::Status StatusBuilder::BuildAndLog(std::unique_ptr<Rep> rep) const {
  // The status is moved out of the Rep here, so later steps must use the local one and not
  // rep->status.
  absl::Status status = MergeMessage(*rep, std::move(rep->status));
  MaybeLog(*rep, status);
  if (!status.ok()) AppendSourceLocation(&status, location_);
  return status;
}

void StatusBuilder::MaybeLog(const Rep& rep, const absl::Status& status) const {
  const SiteKey site(location_.file_name(), location_.line());
  switch (rep.mode) {
    case MODE_LOG:
      break;
    case MODE_VLOG:
      if (base::VLogLevel(location_.file_name()) < rep.verbosity) return;
      break;
    case MODE_LOG_EVERY_N: {
      EveryNTable& table = GetEveryNTable();
      // The lock ends with this case's block, before the line is sent, so a sink that converts a
      // rate-limited builder itself does not deadlock.
      absl::MutexLock lock(&table.mu);
      // The old count is tested, so the first conversion sees 0 and logs; with every_n 3, counts
      // 0, 3 and 6 log.
      const std::uint32_t count = table.counts[site]++;
      if (count % rep.every_n != 0) return;
      break;
    }
    case MODE_LOG_EVERY_PERIOD: {
      const absl::Time now = absl::Now();
      EveryPeriodTable& table = GetEveryPeriodTable();
      absl::MutexLock lock(&table.mu);
      // A new site starts at the epoch, which lies in the past, so its first conversion logs.
      auto [it, inserted] = table.next.try_emplace(site, absl::UnixEpoch());
      if (now < it->second) return;
      // Only a logged conversion moves the time forward; suppressed ones do not extend the wait.
      it->second = now + rep.period;
      break;
    }
    default:  // MODE_NONE
      return;
  }

  const int severity =
      rep.mode == MODE_VLOG ? base::kInfo : base::NormalizeSeverity(rep.severity);
  base::LogMessage message(__FILE__, __LINE__, severity);
  // Replaces this function's own file and line, so the log entry points at the place where the
  // builder was made.
  message.AtLocation(location_.file_name(),
                     static_cast<int>(location_.line()));
  if (rep.mode == MODE_VLOG) message.WithVerbosity(rep.verbosity);
  if (rep.sink != nullptr) {
    if (rep.keep_default_sinks) {
      message.ToSinkAlso(rep.sink);
    } else {
      message.ToSinkOnly(rep.sink);
    }
  }
  message << (status.ok() ? std::string("OK") : StatusToString(status));
  // The stack is the one at conversion, not the one where the status first failed.
  if (rep.log_stack_trace) message << "\n" << base::DumpStackTraceToString();
}

}  // namespace util
