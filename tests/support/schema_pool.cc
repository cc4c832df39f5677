/*
 * Loads .proto schemas from source at run time and converts messages between text and wire format
 * without generated classes. Get builds one pool for the whole process, importing every file in
 * kFiles and aborting if one fails. The other methods take full type names: Find looks up the
 * descriptor, New makes an empty dynamic message from it, and the conversions are built on New.
 */
#include "tests/support/schema_pool.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "google/protobuf/text_format.h"

namespace schema_pool {

namespace {

// Every schema file of the record batch, its statistics and the event-log
// upload (their imports load with them).
constexpr const char* kFiles[] = {
    "logs/proto/corvane_records.proto",
    "logging/event_codes.proto",
    "metricsrecorder/statistics.proto",
    "dist_proc/aggregation/proto/kll-quantiles.proto",
    "dist_proc/aggregation/proto/variance.proto",
    "dist_proc/aggregation/proto/custom-value-type.proto",
    "eventlog/proto/clientanalytics.proto",
    "eventlog/proto/log_context.proto",
};

// Reports schema errors to stderr as they occur. Positions arrive counted from 0, so 1 is added to
// match what editors show.
class PrintingErrors : public google::protobuf::compiler::MultiFileErrorCollector {
 public:
  void AddError(const std::string& file, int line, int column,
                const std::string& message) override {
    std::fprintf(stderr, "schema_pool: %s:%d:%d: %s\n", file.c_str(), line + 1,
                 column + 1, message.c_str());
  }
};

// Collects the parser's messages, one per line, so that TextToBytes can hand them back as a single
// string.
class ErrorText : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, int column, const std::string& message) override {
    text += std::to_string(line + 1) + ":" + std::to_string(column + 1) + ": " +
            message + "\n";
  }
  std::string text;
};

}  // namespace

const SchemaPool& SchemaPool::Get() {
  // Initialization of a local static is thread-safe, and the pool is never deleted, so descriptors
  // and messages made from it stay valid until the process ends.
  static const SchemaPool* const pool =
      new SchemaPool(SCHEMA_POOL_SOURCE_ROOT, SCHEMA_POOL_PROTOBUF_INCLUDE);
  return *pool;
}

SchemaPool::SchemaPool(const std::string& source_root,
                       const std::string& protobuf_include)
    : errors_(new PrintingErrors) {
  // Both folders are mapped to the same root. The one mapped first wins when a file exists in
  // both, so the order matters.
  tree_.MapPath("", source_root);
  tree_.MapPath("", protobuf_include);
  // The importer keeps plain pointers to the tree and the error collector, so both must outlive
  // it.
  importer_ = std::make_unique<google::protobuf::compiler::Importer>(
      &tree_, errors_.get());
  for (const char* file : kFiles) {
    if (importer_->Import(file) == nullptr) {
      std::fprintf(stderr, "schema_pool: cannot load %s from %s\n", file,
                   source_root.c_str());
      std::abort();
    }
  }
  // Extensions of dynamic messages resolve in this pool.
  factory_.SetDelegateToGeneratedFactory(false);
}

const google::protobuf::Descriptor* SchemaPool::Find(
    const std::string& full_name) const {
  return importer_->pool()->FindMessageTypeByName(full_name);
}

const google::protobuf::EnumValueDescriptor* SchemaPool::FindEnumValue(
    const std::string& full_name) const {
  return importer_->pool()->FindEnumValueByName(full_name);
}

std::unique_ptr<google::protobuf::Message> SchemaPool::New(
    const std::string& full_name) const {
  const google::protobuf::Descriptor* type = Find(full_name);
  if (type == nullptr) return nullptr;
  // The caller owns the new message, but its type and prototype belong to this pool, so the
  // message must not outlive it.
  return std::unique_ptr<google::protobuf::Message>(
      factory_.GetPrototype(type)->New());
}

// `error` may be null. When the type is unknown or the text does not parse, `bytes` keeps its old
// content, because it is cleared only after parsing has succeeded.
bool SchemaPool::TextToBytes(const std::string& full_name,
                             const std::string& text, std::string* bytes,
                             std::string* error) const {
  std::unique_ptr<google::protobuf::Message> message = New(full_name);
  if (message == nullptr) {
    if (error != nullptr) *error = "unknown message type " + full_name;
    return false;
  }
  google::protobuf::TextFormat::Parser parser;
  ErrorText errors;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text, message.get())) {
    if (error != nullptr) *error = errors.text;
    return false;
  }
  bytes->clear();
  return message->SerializePartialToString(bytes);
}

// Returns null both for an unknown type and for bytes that do not parse. Missing required fields
// are accepted, so incomplete messages can still be inspected.
std::unique_ptr<google::protobuf::Message> SchemaPool::Parse(
    const std::string& full_name, const std::string& bytes) const {
  std::unique_ptr<google::protobuf::Message> message = New(full_name);
  if (message == nullptr || !message->ParsePartialFromString(bytes)) {
    return nullptr;
  }
  return message;
}

std::string SchemaPool::BytesToText(const std::string& full_name,
                                    const std::string& bytes) const {
  std::unique_ptr<google::protobuf::Message> message = Parse(full_name, bytes);
  // A message with no fields set also prints as an empty string, so a caller that must tell
  // failure apart should use Parse.
  if (message == nullptr) return "";
  std::string text;
  google::protobuf::TextFormat::PrintToString(*message, &text);
  return text;
}

}  // namespace schema_pool
