// The repository's schemas, loaded from their .proto files at run time into a
// pool of their own, for processes that load librecordbridge.so and so must
// not link the generated code (a second copy aborts at load). Only
// libprotobuf is linked.
//
//   const schema_pool::SchemaPool& pool = schema_pool::SchemaPool::Get();
//   std::string bytes;
//   pool.TextToBytes("telemetry.records.RecordDetails", "event_descriptor: 3",
//                    &bytes);
//   auto batch = pool.Parse("telemetry.records.CorvaneRecordBatch", sent);

#ifndef TESTS_SUPPORT_SCHEMA_POOL_H_
#define TESTS_SUPPORT_SCHEMA_POOL_H_

#include <memory>
#include <string>

#include "google/protobuf/compiler/importer.h"
#include "google/protobuf/descriptor.h"
#include "google/protobuf/dynamic_message.h"
#include "google/protobuf/message.h"

namespace schema_pool {

class SchemaPool {
 public:
  // The pool of the schemas under the source tree this build came from
  // (made once, never destroyed). Aborts with a message when a schema does
  // not load.
  static const SchemaPool& Get();

  // Loads from `source_root` (the repository) and `protobuf_include` (where
  // google/protobuf/descriptor.proto lies).
  SchemaPool(const std::string& source_root,
             const std::string& protobuf_include);
  SchemaPool(const SchemaPool&) = delete;
  SchemaPool& operator=(const SchemaPool&) = delete;

  // Null for a name the schemas do not hold.
  const google::protobuf::Descriptor* Find(const std::string& full_name) const;
  // An enumerator by its full name ("corvane.logging.EMULATOR_FPS"), or null.
  const google::protobuf::EnumValueDescriptor* FindEnumValue(
      const std::string& full_name) const;
  // An empty message of the type, or null.
  std::unique_ptr<google::protobuf::Message> New(
      const std::string& full_name) const;
  // Protobuf text form into wire bytes; false (with `*error` set) when the
  // text does not parse.
  bool TextToBytes(const std::string& full_name, const std::string& text,
                   std::string* bytes, std::string* error = nullptr) const;
  // Wire bytes into a message (required fields are not checked), or null.
  std::unique_ptr<google::protobuf::Message> Parse(
      const std::string& full_name, const std::string& bytes) const;
  // Wire bytes into the text form; empty when they do not parse.
  std::string BytesToText(const std::string& full_name,
                          const std::string& bytes) const;

 private:
  google::protobuf::compiler::DiskSourceTree tree_;
  std::unique_ptr<google::protobuf::compiler::MultiFileErrorCollector> errors_;
  std::unique_ptr<google::protobuf::compiler::Importer> importer_;
  mutable google::protobuf::DynamicMessageFactory factory_;
};

}  // namespace schema_pool

#endif  // TESTS_SUPPORT_SCHEMA_POOL_H_
