/*
 * Builds, rewrites and prints absl::Status values that carry extra data in payloads: an error
 * space with its code, a source-location trace and an optional raw stack trace. MakeStatusInSpace
 * creates such a status and GetErrorSpaceAndCode reads it back. WithMessage and
 * EnsureCanonicalCode build a new status from those parts, since absl::Status cannot change its
 * code or message in place. They carry the trace over after the other payloads, because a status
 * with neither message nor payload takes no trace. The only mutable global here is the atomic
 * switch for stack capture.
 */
#include "util/task/status.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>

#include "absl/debugging/stacktrace.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "google/protobuf/text_format.h"
#include "util/coding/varint.h"
#include "util/task/message_set.pb.h"

namespace util {
namespace {

// A macro rather than a constant because adjacent string literals join only at compile time.
#define UTIL_TYPE_URL_HOST "recordbridge"
constexpr absl::string_view kErrorSpaceUrl =
    UTIL_TYPE_URL_HOST "/util.ErrorSpacePayload";
constexpr absl::string_view kMessageSetUrl =
    UTIL_TYPE_URL_HOST "/util.MessageSetPayload";
constexpr absl::string_view kTraceUrl =
    UTIL_TYPE_URL_HOST "/util.SourceLocationTrace";
#undef UTIL_TYPE_URL_HOST

constexpr int kMaxStackFrames = 64;

// Relaxed ordering is enough for this flag, as no other data is published through it.
std::atomic<bool> g_save_stack_trace{false};

// The error-space payload and the trace carrier hold 32-bit varints.
size_t Varint32Size(std::uint32_t v) {
  return static_cast<size_t>(coding::VarintLength32(v));
}

char* PutVarint32(char* dst, std::uint32_t v) {
  return coding::EncodeVarint32(dst, v);
}

// Reads a varint of at most 5 bytes that fits 32 bits. Advances `*p`.
bool GetVarint32(const char** p, const char* end, std::uint32_t* out) {
  // `*p` moves only on success, so after a failure the caller's position is still the start of the
  // varint.
  const char* next = coding::ParseVarint32WithLimit(*p, end, out);
  if (next == nullptr) return false;
  *p = next;
  return true;
}

// --- helpers ---------------------------------------------------------------

// Whether the status has a message or a payload other than the trace carrier.
bool CanCarryTrace(const absl::Status& status) {
  // An OK absl::Status keeps no payloads, so a trace set on it would be lost.
  if (status.ok()) return false;
  if (!status.message().empty()) return true;
  bool has_payload = false;
  // The trace does not count as a payload here; a status that has nothing else is still treated as
  // bare.
  status.ForEachPayload([&](absl::string_view url, const absl::Cord&) {
    if (url != kTraceUrl) has_payload = true;
  });
  return has_payload;
}

void AppendTraceEntry(absl::Status* status, absl::string_view file,
                      std::uint32_t line) {
  std::string entry;
  entry.resize(Varint32Size(line) + Varint32Size(file.size()) + file.size());
  char* p = PutVarint32(&entry[0], line);
  p = PutVarint32(p, static_cast<std::uint32_t>(file.size()));
  std::memcpy(p, file.data(), file.size());
  absl::Cord trace;
  // SetPayload replaces whatever is stored under a URL, so the existing bytes are fetched first
  // and stay in front.
  if (auto existing = status->GetPayload(kTraceUrl)) trace = *std::move(existing);
  trace.Append(entry);
  status->SetPayload(kTraceUrl, std::move(trace));
}

// Appends every entry of `from`'s trace to `to`'s.
void AppendTrace(const absl::Status& from, absl::Status* to) {
  // The entries are decoded into a separate vector and written again one at a time, after those
  // `to` already has.
  for (const TraceEntry& entry : GetSourceLocationTrace(from)) {
    if (!CanCarryTrace(*to) || entry.file_name.empty()) return;
    AppendTraceEntry(to, entry.file_name, entry.line);
  }
}

void MaybeCaptureStackTrace(absl::Status* status) {
  if (!g_save_stack_trace.load(std::memory_order_relaxed) || status->ok()) {
    return;
  }
  void* frames[kMaxStackFrames];
  // The last argument skips one frame, that of this function. At most kMaxStackFrames addresses
  // are kept.
  const int depth = absl::GetStackTrace(frames, kMaxStackFrames, 1);
  if (depth <= 0) return;
  // The payload is the raw pointer array in this process's pointer size and byte order, so the
  // addresses mean nothing in another process.
  status->SetPayload(kStackTracePayloadTypeUrl,
                     absl::Cord(absl::string_view(
                         reinterpret_cast<const char*>(frames),
                         static_cast<size_t>(depth) * sizeof(void*))));
}

// The generic space shows up in two forms: as its address when a status has no readable
// error-space payload, or only by name when a payload spells out "generic".
bool InGenericSpace(const ErrorSpaceAndCode& sc) {
  return sc.space == GenericErrorSpace::Get() ||
         (sc.space == nullptr && sc.space_name == "generic");
}

}  // namespace

absl::string_view status_internal::ErrorSpacePayloadTypeUrl() {
  return kErrorSpaceUrl;
}
absl::string_view status_internal::MessageSetPayloadTypeUrl() {
  return kMessageSetUrl;
}
absl::string_view status_internal::SourceLocationTraceTypeUrl() {
  return kTraceUrl;
}

void SetSaveStackTrace(bool on) {
  g_save_stack_trace.store(on, std::memory_order_relaxed);
}
bool SaveStackTrace() {
  return g_save_stack_trace.load(std::memory_order_relaxed);
}

// --- error-space payload ---------------------------------------------------

namespace {

// The 2 is for the two tag bytes. Code 5 in space "foo" takes 2 + 1 + 1 + 3 = 7 bytes; code -1
// takes 11, since a negative code needs a five-byte varint.
size_t ErrorSpacePayloadSize(absl::string_view space_name, int code) {
  return 2 + Varint32Size(static_cast<std::uint32_t>(code)) +
         Varint32Size(static_cast<std::uint32_t>(space_name.size())) +
         space_name.size();
}

// Writes ErrorSpacePayloadSize() bytes at `dst`.
void WriteErrorSpacePayload(absl::string_view space_name, int code,
                            char* dst) {
  *dst++ = 0x08;
  // The byte before is the protobuf tag for field 1 as a varint (1 << 3 | 0). The cast keeps the
  // two's-complement pattern of a negative code.
  dst = PutVarint32(dst, static_cast<std::uint32_t>(code));
  *dst++ = 0x12;
  // The tag before this is field 2, length-delimited (2 << 3 | 2), so a byte count comes ahead of
  // the name.
  dst = PutVarint32(dst, static_cast<std::uint32_t>(space_name.size()));
  std::memcpy(dst, space_name.data(), space_name.size());
}

}  // namespace

std::string status_internal::EncodeErrorSpacePayload(
    absl::string_view space_name, int code) {
  std::string out(ErrorSpacePayloadSize(space_name, code), '\0');
  WriteErrorSpacePayload(space_name, code, &out[0]);
  return out;
}

// Accepts the two fields in either order, and a repeated field overwrites the earlier value. An
// unknown tag fails the whole payload instead of being skipped, so a field added to the writer
// must be added here too.
absl::optional<DecodedErrorSpacePayload>
status_internal::DecodeErrorSpacePayload(
    absl::string_view bytes) {
  if (bytes.empty()) return absl::nullopt;
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  bool have_code = false, have_name = false;
  DecodedErrorSpacePayload result;
  while (p != end) {
    const auto tag = static_cast<unsigned char>(*p++);
    std::uint32_t value;
    if (tag == 0x08) {
      if (!GetVarint32(&p, end, &value)) return absl::nullopt;
      // Casting back restores a negative code from its 32-bit pattern.
      result.code = static_cast<int>(value);
      have_code = true;
    } else if (tag == 0x12) {
      if (!GetVarint32(&p, end, &value)) return absl::nullopt;
      // The length comes from the payload, so it is compared with the bytes that remain before the
      // name is read.
      if (value > static_cast<std::uint32_t>(end - p)) return absl::nullopt;
      result.space_name.assign(p, value);
      p += value;
      have_name = true;
    } else {
      return absl::nullopt;
    }
  }
  // Both fields must have been seen; otherwise a payload without a code would pass for code 0.
  if (!have_code || !have_name) return absl::nullopt;
  return result;
}

// Does nothing for the generic space, whose code the status itself already holds, nor for an OK
// status, which keeps no payloads.
void AttachErrorSpacePayload(const ErrorSpace* space, int code,
                             absl::Status* status) {
  if (space == nullptr || space == GenericErrorSpace::Get() || status->ok()) {
    return;
  }
  const absl::string_view name = space->SpaceName();
  const size_t size = ErrorSpacePayloadSize(name, code);
  // Payloads of up to 128 bytes avoid a heap allocation. With a one-byte code that covers names of
  // up to 124 characters (2 + 1 + 1 + 124).
  char stack_buf[128];
  std::unique_ptr<char[]> heap_buf;
  char* buf = stack_buf;
  if (size > sizeof(stack_buf)) {
    heap_buf.reset(new char[size]);
    buf = heap_buf.get();
  }
  WriteErrorSpacePayload(name, code, buf);
  // The Cord copies the bytes, so the buffer may end with this function.
  status->SetPayload(kErrorSpaceUrl, absl::Cord(absl::string_view(buf, size)));
}

ErrorSpaceAndCode GetErrorSpaceAndCode(const absl::Status& status) {
  ErrorSpaceAndCode result;
  // raw_code keeps a number outside the canonical range, such as 20, where code() would give
  // kUnknown.
  result.code = status.raw_code();
  absl::optional<absl::Cord> payload = status.GetPayload(kErrorSpaceUrl);
  if (payload.has_value()) {
    // A payload that does not decode is treated like a missing one, and the status counts as
    // generic with its own code. When it does decode, only the name is filled in and `space` is
    // not set, which callers test for.
    if (auto decoded = DecodeErrorSpacePayload(std::string(*payload))) {
      result.space_name = std::move(decoded->space_name);
      result.code = decoded->code;
      return result;
    }
  }
  result.space = GenericErrorSpace::Get();
  return result;
}

// --- making and rewriting --------------------------------------------------

absl::Status MakeStatusInSpace(const ErrorSpace* space, int code,
                               absl::string_view message,
                               absl::optional<absl::StatusCode> canonical,
                               SourceLocation location) {
  if (space == nullptr) space = GenericErrorSpace::Get();
  absl::Status result;
  // Code 0 means OK in each space, so the result then has no message, trace or payload. For the
  // generic space the number is stored as it is and `canonical` is ignored.
  if (code == 0 || space == GenericErrorSpace::Get()) {
    result = absl::Status(static_cast<absl::StatusCode>(code), message);
    AppendSourceLocation(&result, location);
  } else {
    // A caller's canonical code wins over the mapping of the space. WithMessage relies on this to
    // keep the code a status already has, even where the space would map it differently.
    const absl::StatusCode code_in_canonical =
        canonical.has_value() ? *canonical : space->CanonicalCode(code);
    result = absl::Status(code_in_canonical, message);
    // The error-space payload is not attached yet at this point, so with an empty message no
    // location is recorded.
    AppendSourceLocation(&result, location);
    AttachErrorSpacePayload(space, code, &result);
  }
  MaybeCaptureStackTrace(&result);
  return result;
}

// Leaves out the error-space payload, which the caller sets for the new status, and the trace,
// which AppendTrace merges. Other payloads overwrite those of the same URL in `to`.
void CopyPayloads(const absl::Status& from, absl::Status* to) {
  if (to->ok()) return;
  absl::optional<absl::Cord> from_stack;
  from.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    if (url == kErrorSpaceUrl || url == kTraceUrl) return;
    if (url == kStackTracePayloadTypeUrl) {
      from_stack = payload;
      return;
    }
    to->SetPayload(url, payload);
  });
  if (from_stack.has_value()) {
    // Both stack traces are kept in one payload, the frames of `from` first and those captured for
    // `to` after them.
    absl::Cord combined = *std::move(from_stack);
    if (auto own = to->GetPayload(kStackTracePayloadTypeUrl)) {
      combined.Append(*own);
    }
    to->SetPayload(kStackTracePayloadTypeUrl, std::move(combined));
  }
}

absl::Status WithMessage(const absl::Status& status,
                         absl::string_view message) {
  const ErrorSpaceAndCode sc = GetErrorSpaceAndCode(status);
  if (!status.ok() && sc.space == nullptr && InGenericSpace(sc)) {
    // A payload that names the generic space: the status keeps its own code
    // (the payload's code says nothing about it) and the payload itself.
    absl::Status result(static_cast<absl::StatusCode>(status.raw_code()),
                        message);
    if (auto original = status.GetPayload(kErrorSpaceUrl)) {
      result.SetPayload(kErrorSpaceUrl, *std::move(original));
    }
    MaybeCaptureStackTrace(&result);
    CopyPayloads(status, &result);
    AppendTrace(status, &result);
    return result;
  }
  const ErrorSpace* space = sc.Resolve();
  // Passing status.code() keeps the canonical code, so changing a message cannot change how
  // callers classify the error.
  absl::Status result =
      MakeStatusInSpace(space, sc.code, message, status.code());
  if (result.ok() && !status.ok()) {
    // A failed status whose error-space payload names code 0 stays failed:
    // only its message changes.
    result = absl::Status(status.code(), message);
    AttachErrorSpacePayload(space, sc.code, &result);
  }
  if (!result.ok() && sc.space == nullptr &&
      ErrorSpace::Find(sc.space_name) == nullptr) {
    // An unregistered space: keep the payload that names it rather than one
    // naming its stand-in.
    if (auto original = status.GetPayload(kErrorSpaceUrl)) {
      result.SetPayload(kErrorSpaceUrl, *std::move(original));
    }
  }
  CopyPayloads(status, &result);
  // Runs after CopyPayloads so that a status with an empty message can qualify for the trace
  // through its payloads.
  if (!result.ok()) AppendTrace(status, &result);
  return result;
}

// Joins the texts with "; ", so "open failed" annotated with "disk 2" reads "open failed; disk 2".
// An empty text on either side adds no separator.
absl::Status AnnotateStatus(const absl::Status& status,
                            absl::string_view message) {
  if (status.ok()) return absl::OkStatus();
  if (message.empty()) return status;
  if (status.message().empty()) return WithMessage(status, message);
  return WithMessage(status, absl::StrCat(status.message(), "; ", message));
}

// Changes only the canonical code and keeps the error space with its own code. A generic status is
// left alone, because there the canonical code is the only code; this also covers an OK status.
void EnsureCanonicalCode(absl::StatusCode expected, absl::Status* status) {
  if (status->code() == expected) return;
  const ErrorSpaceAndCode sc = GetErrorSpaceAndCode(*status);
  if (InGenericSpace(sc)) return;
  // Here kOk does not ask for success: it selects the canonical code that the space itself gives
  // for its code.
  if (expected == absl::StatusCode::kOk) {
    expected = sc.Resolve()->CanonicalCode(sc.code);
    // Already what the space maps its code to; a failed status is never
    // rebuilt as OK (its payload names code 0).
    if (status->code() == expected || expected == absl::StatusCode::kOk) {
      return;
    }
  }
  absl::Status rebuilt(expected, status->message());
  status->ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    // The trace is left out because AppendTrace adds it below; copying it here as well would
    // double each entry.
    if (url == kStackTracePayloadTypeUrl || url == kTraceUrl) return;
    rebuilt.SetPayload(url, payload);
  });
  AppendTrace(*status, &rebuilt);
  *status = std::move(rebuilt);
}

// --- trace -----------------------------------------------------------------

std::vector<TraceEntry> status_internal::GetSourceLocationTrace(
    const absl::Status& status) {
  std::vector<TraceEntry> entries;
  absl::optional<absl::Cord> payload = status.GetPayload(kTraceUrl);
  if (!payload.has_value()) return entries;
  // A Cord may be stored in pieces, so it is flattened before pointers walk over it.
  const std::string bytes(*payload);
  const char* p = bytes.data();
  const char* const end = p + bytes.size();
  while (p != end) {
    std::uint32_t line, len;
    // A truncated or malformed entry ends the reading, and the entries decoded before it are still
    // returned.
    if (!GetVarint32(&p, end, &line) || !GetVarint32(&p, end, &len) ||
        len > static_cast<std::uint32_t>(end - p)) {
      break;
    }
    entries.push_back(TraceEntry{std::string(p, len), line});
    p += len;
  }
  return entries;
}

void status_internal::AppendSourceLocation(absl::Status* status,
                                           SourceLocation location) {
  const char* file = location.file_name();
  // Constructed locations turn a null file name into "", so the empty name is how a missing
  // location appears here.
  if (file == nullptr || *file == '\0' || !CanCarryTrace(*status)) return;
  AppendTraceEntry(status, file, location.line());
}

// --- text ------------------------------------------------------------------

std::string MessageSetToText(const MessageSet& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Prints the content of an Any message in readable form where its type is known.
  printer.SetExpandAny(true);
  std::string text;
  printer.PrintToString(message, &text);
  // Single-line mode leaves a space after the last field.
  if (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// Returns nothing for a URL it does not know or an error-space payload it cannot decode;
// StatusToString then prints the bytes escaped.
absl::optional<std::string> PrintStatusPayload(absl::string_view type_url,
                                               const absl::Cord& payload) {
  if (type_url == kErrorSpaceUrl) {
    auto decoded = DecodeErrorSpacePayload(std::string(payload));
    if (!decoded.has_value()) return absl::nullopt;
    const ErrorSpace* space = ResolveErrorSpace(decoded->space_name);
    return absl::StrCat(space->SpaceName(), "::", space->String(decoded->code));
  }
  if (type_url == kMessageSetUrl) {
    MessageSet message_set;
    // What parsed is printed, even after a parse error.
    (void)message_set.ParsePartialFromString(std::string(payload));
    return MessageSetToText(message_set);
  }
  return absl::nullopt;
}

// The form is the code name, ": ", the message, one bracketed part for each payload, then the
// trace on lines of its own.
std::string StatusToString(const absl::Status& status) {
  if (status.ok()) return "OK";
  std::string text = CanonicalCodeName(static_cast<int>(status.code()));
  absl::StrAppend(&text, ": ", status.message());

  std::vector<std::pair<std::string, absl::Cord>> payloads;
  status.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    // The trace has its own section at the end, and the stack payload holds raw addresses with no
    // text form here.
    if (url == kTraceUrl || url == kStackTracePayloadTypeUrl) return;
    payloads.emplace_back(std::string(url), payload);
  });
  // absl::Status promises no order for its payloads, so sorting by URL keeps the text the same for
  // equal statuses.
  std::sort(payloads.begin(), payloads.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [url, payload] : payloads) {
    absl::optional<std::string> printed = PrintStatusPayload(url, payload);
    absl::StrAppend(&text, " [", url, "='",
                    printed.has_value() ? *printed
                                        : absl::CHexEscape(std::string(payload)),
                    "']");
  }

  const std::vector<TraceEntry> trace = GetSourceLocationTrace(status);
  if (!trace.empty()) {
    text.append("\n=== Source Location Trace: ===\n");
    for (const TraceEntry& entry : trace) {
      absl::StrAppend(&text, entry.file_name, ":", entry.line, "\n");
    }
  }
  return text;
}

}  // namespace util
