// Wire, text and descriptor shape of the system's schemas: the record batch,
// the statistics and aggregator messages, the event codes and the event-log
// upload messages.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/text_format.h>

#include "gmock/gmock.h"
#include "gtest/gtest.h"

#include "dist_proc/aggregation/proto/aggregator.pb.h"
#include "dist_proc/aggregation/proto/custom-value-type.pb.h"
#include "dist_proc/aggregation/proto/kll-quantiles.pb.h"
#include "dist_proc/aggregation/proto/variance.pb.h"
#include "eventlog/proto/clientanalytics.pb.h"
#include "eventlog/proto/log_context.pb.h"
#include "eventlog/proto/log_source_enum.pb.h"
#include "experiments/framework/extensions/trialbank/proto/experiment_ids.pb.h"
#include "logging/event_codes.pb.h"
#include "logs/proto/corvane_records.pb.h"
#include "metricsrecorder/statistics.pb.h"
#include "util/task/message_set.pb.h"

namespace {

namespace pb = ::google::protobuf;
namespace agg = ::dist_proc::aggregation;
namespace el = ::corvane::eventlog::proto;
namespace rec = ::telemetry::records;
using ::testing::HasSubstr;

// "0A 02 FF*3" -> the bytes 0A 02 FF FF FF.
std::string Hex(const std::string& text) {
  // Reads two hex digits per byte, with spaces skipped between bytes, and an optional star and
  // decimal repeat count directly after the digits. For example, "08 FF*9 01" gives eleven bytes:
  // 08, nine times FF, and 01. Text that is not a number makes std::stoi throw, so a mistyped
  // table entry ends the test with an exception.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    const int byte = std::stoi(text.substr(i, 2), nullptr, 16);
    i += 2;
    int count = 1;
    if (i < text.size() && text[i] == '*') {
      size_t used = 0;
      // stoi stops at the first character that is not a digit and reports how many it consumed.
      // For "*9 01" it reads 9 with used equal to 1, so the index moves two places, past the star
      // and the digit, to the space.
      count = std::stoi(text.substr(i + 1), &used);
      i += 1 + used;
    }
    out.append(static_cast<size_t>(count), static_cast<char>(byte));
  }
  return out;
}

std::string ToHex(const std::string& bytes) {
  std::string out;
  // Room for a separating space, two digits and the terminator.
  char buf[4];
  // The loop variable is unsigned because a negative char would be widened with its sign, and %02X
  // would then print FFFFFFFF for the byte FF.
  for (unsigned char c : bytes) {
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// Deterministic, unchecked serialization: the only form the system uses.
std::string Wire(const pb::MessageLite& m) {
  std::string out;
  {
    // The inner block matters: the streams reserve room in the string ahead of writing, and the
    // coded stream's destructor gives back what was not used. Returning the string before that
    // could leave extra bytes at its end.
    pb::io::StringOutputStream stream(&out);
    pb::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    // The partial form skips the check for required fields, so messages with a missing required
    // field can also be compared by their bytes.
    m.SerializePartialToCodedStream(&coded);
  }
  return out;
}

std::string Text(const pb::Message& m) {
  std::string out;
  pb::TextFormat::PrintToString(m, &out);
  return out;
}

using Builder = std::function<std::unique_ptr<pb::Message>()>;

// Turns a typed filling function into a builder that hands out a new message as its base class. T
// has to be named by the caller, since it cannot be deduced from a lambda.
template <typename T>
Builder Make(std::function<void(T&)> fill) {
  // The function is captured by value because the builder outlives this call.
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// One expected serialization; hex uses the notation that Hex reads, repeat counts included.
struct GoldenCase {
  const char* name;
  Builder build;
  const char* hex;
};

// Every case serializes to its bytes, and the bytes parse back to a message
// that serializes to the same bytes.
void CheckGolden(const std::vector<GoldenCase>& cases) {
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m = c.build();
    // Both sides go through ToHex, so a mismatch is shown as readable bytes and differences in
    // spacing or repeat counts in the table do not matter.
    EXPECT_EQ(ToHex(Wire(*m)), ToHex(Hex(c.hex)));
    std::unique_ptr<pb::Message> back(m->New());
    // A full parse, unlike Wire, insists on required fields, so a golden case has to build a
    // message that has all of them.
    ASSERT_TRUE(back->ParseFromString(Hex(c.hex)));
    EXPECT_EQ(ToHex(Wire(*back)), ToHex(Hex(c.hex)));
  }
}

TEST(RecordSchemaTest, GoldenBytes) {
  // A tag is the field number times eight plus the wire type, in groups of seven bits with the low
  // group first. Field 16 with a length gives 130, written 82 01. The value 12345 splits into 57
  // and 96, giving B9 60. An int64 of -1 has 64 one bits, which fill nine groups of seven and
  // leave one bit over, hence FF*9 01.
  CheckGolden({
      {"empty batch", Make<rec::CorvaneRecordBatch>([](auto&) {}), ""},
      {"invariants 15, 16, 17 in number order",
       Make<rec::SessionInvariants>([](auto& m) {
         // Calling a mutable accessor is enough to make a submessage present. It is then written
         // as a tag and a zero length, just like the string set to empty.
         m.mutable_flagmere();
         m.set_corvane_windows_id("");
         m.mutable_system_compatibility();
       }),
       "7A 00 82 01 00 8A 01 00"},
      {"negative event code takes ten bytes",
       Make<rec::Record>([](auto& m) { m.set_event_code(-1); }), "08 FF*9 01"},
      {"undeclared event code", Make<rec::Record>([](auto& m) { m.set_event_code(12345); }),
       "08 B9 60"},
      {"present zero mean", Make<rec::Statistics>([](auto& m) { m.set_mean(0.0); }),
       "11 00*8"},
      {"app_type set to its zero value",
       Make<rec::AppInstallDetails>(
           [](auto& m) { m.set_app_type(rec::AppInstallDetails::APP_TYPE_UNKNOWN); }),
       "10 00"},
      {"snapshot failure reasons are packed",
       Make<rec::VmSnapshotFailureDetails>([](auto& m) {
         // Packed elements share one tag and one length: 0A for field 1, 02 for two bytes, then
         // the values 1 and 3.
         m.add_snapshot_failure_reasons(
             rec::VmSnapshotFailureDetails::SNAPSHOT_FAILURE_REASON_SLEEP_GPU_FAILED);
         m.add_snapshot_failure_reasons(
             rec::VmSnapshotFailureDetails::SNAPSHOT_FAILURE_REASON_SNAPSHOT_VM_FAILED);
       }),
       "0A 02 01 03"},
      {"restore failure reasons are packed",
       Make<rec::VmSnapshotFailureDetails>([](auto& m) {
         m.add_restore_failure_reasons(
             rec::VmSnapshotFailureDetails::RESTORE_SNAPSHOT_FAILURE_REASON_MARKED_INVALID);
       }),
       "12 01 01"},
      {"TSC offsets are unpacked",
       Make<rec::TscOffsetDetails>([](auto& m) {
         // Without packing the tag is repeated for each element, so 10 stands before both the 1
         // and the 2.
         m.add_offsets(1);
         m.add_offsets(2);
       }),
       "10 01 10 02"},
      {"hypervisor risk reasons are unpacked",
       Make<rec::SystemCompatibilityDetails>([](auto& m) {
         m.add_hypervisor_risk_reasons(
             rec::HYPERVISOR_RISK_REASON_AMD_UMA_FRAME_BUFFER_SIZE_TOO_SMALL);
         m.add_hypervisor_risk_reasons(
             rec::HYPERVISOR_RISK_REASON_WINDOWS_ENHANCED_BIOMETRIC_SECURITY);
       }),
       "30 01 30 02"},
      {"shortcut fields are unpacked",
       Make<rec::ShortcutLifecycleDetails>([](auto& m) {
         m.add_affected_fields(rec::ShortcutLifecycleDetails::SHORTCUT_FIELD_DESCRIPTION);
         m.add_affected_fields(rec::ShortcutLifecycleDetails::SHORTCUT_FIELD_TARGET);
       }),
       "18 01 18 05"},
      {"checkout details in number order",
       Make<rec::FlagmereDetails::FlagsCheckoutDetails>([](auto& m) {
         // The setters run in a different order from the output on purpose. The three integers are
         // set to their own field numbers, so 20 04, 28 05 and 30 06 show at once which field each
         // pair belongs to; the two flags follow as fields 7 and 8.
         m.set_immediate_sync_available(true);
         m.set_latest_experiment_token_differs(true);
         m.set_flagmere_module_start_timestamp_sec(5);
         m.set_use_site_count(6);
         m.set_use_site(4);
       }),
       "20 04 28 05 30 06 38 01 40 01"},
      {"float and double widths",
       Make<rec::GuestPsi>([](auto& m) { m.set_avg_stalling_percentage_10_seconds(1.0f); }),
       "0D 00 00 80 3F"},
  });
}

// One input that is parsed and written again. The prototype points to a default instance, which is
// not owned and lives as long as the process. An empty check means that the bytes alone are
// compared.
struct ParseCase {
  const char* name;
  const pb::Message* prototype;
  const char* in;
  const char* out;  // serialization after the parse
  std::function<void(const pb::Message&)> check;
};

// Adapts a typed check to the common signature. The cast is unchecked, so T must be the type of
// the case's prototype; a mismatch compiles but is undefined behaviour.
template <typename T>
std::function<void(const pb::Message&)> Check(std::function<void(const T&)> f) {
  return [f](const pb::Message& m) { f(static_cast<const T&>(m)); };
}

TEST(RecordSchemaTest, ParsingKeepsUnknownsAndAcceptsBothRepeatedForms) {
  // Unknown data is kept and written after the known fields. In "0A 03 01 0C 03" the packed
  // elements are 1, 12 and 3; 12 is not declared, so it leaves the list and comes back as the
  // separate varint 08 0C behind 0A 02 01 03. The relative order of known and undeclared elements
  // is therefore not preserved.
  const std::vector<ParseCase> cases = {
      {"unpacked form of a packed field", &rec::VmSnapshotFailureDetails::default_instance(),
       "08 01 08 03", "0A 02 01 03",
       Check<rec::VmSnapshotFailureDetails>(
           [](const auto& m) { EXPECT_EQ(m.snapshot_failure_reasons_size(), 2); })},
      {"undeclared packed element goes to the unknown fields",
       &rec::VmSnapshotFailureDetails::default_instance(), "0A 03 01 0C 03",
       "0A 02 01 03 08 0C",
       Check<rec::VmSnapshotFailureDetails>([](const auto& m) {
         ASSERT_EQ(m.snapshot_failure_reasons_size(), 2);
         EXPECT_EQ(m.snapshot_failure_reasons(1), 3);
       })},
      {"packed form of an unpacked field", &rec::TscOffsetDetails::default_instance(),
       "12 02 01 02", "10 01 10 02",
       Check<rec::TscOffsetDetails>([](const auto& m) { EXPECT_EQ(m.offsets_size(), 2); })},
      {"undeclared machine tier is written after the known fields",
       &rec::SessionInvariants::default_instance(), "58 09 0A 00", "0A 00 58 09",
       Check<rec::SessionInvariants>([](const auto& m) {
         // 58 09 is field 11 with the undeclared value 9. The field counts as unset, so a reader
         // relying on the has-method does not see the value, yet it is written out again.
         EXPECT_FALSE(m.has_machine_tier());
         EXPECT_TRUE(m.has_os());
       })},
      {"reserved exit-details field", &rec::EmulatorExitDetails::default_instance(), "50 01",
       "50 01",
       Check<rec::EmulatorExitDetails>(
           [](const auto& m) { EXPECT_EQ(m.unknown_fields().field_count(), 1); })},
      {"reserved notification field", &rec::TavrinNotificationDetails::default_instance(),
       "18 01", "18 01", nullptr},
      {"torvel field 1", &rec::TorvelEligibilityDetails::default_instance(), "08 01", "08 01",
       nullptr},
      {"reserved launch source", &rec::GameLaunchDetails::default_instance(), "20 02", "20 02",
       Check<rec::GameLaunchDetails>([](const auto& m) { EXPECT_FALSE(m.has_launch_source()); })},
      {"launch source 4", &rec::GameLaunchDetails::default_instance(), "20 04", "20 04",
       Check<rec::GameLaunchDetails>([](const auto& m) {
         EXPECT_EQ(m.launch_source(), rec::LAUNCH_GAME_SOURCE_CLIENT_SETTINGS_REQUEST);
       })},
      {"texture format 14 is not declared", &rec::TextureDetails::default_instance(), "08 0E",
       "08 0E",
       Check<rec::TextureDetails>([](const auto& m) { EXPECT_FALSE(m.has_input_format()); })},
      {"later oneof member wins", &rec::HwDetails::Gpu::default_instance(), "38 01 48 02",
       "48 02",
       Check<rec::HwDetails::Gpu>([](const auto& m) {
         // Fields 7 and 9 belong to one oneof. Parsing the second clears the first, which is
         // dropped altogether and not kept as unknown data.
         EXPECT_EQ(m.gpu_driver_currentness_case(), rec::HwDetails::Gpu::kDefaultDriverCurrentness);
       })},
      {"invalid UTF-8 in a string", &rec::SessionInfo::default_instance(), "0A 02 FF FE",
       "0A 02 FF FE", nullptr},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<pb::Message> m(c.prototype->New());
    ASSERT_TRUE(m->ParseFromString(Hex(c.in)));
    EXPECT_EQ(ToHex(Wire(*m)), ToHex(Hex(c.out)));
    // Calling an empty std::function would throw, so cases given nullptr are skipped here.
    if (c.check) c.check(*m);
  }
}

TEST(RecordSchemaTest, UndeclaredDetailsFieldSurvivesMergeCopyAndText) {
  rec::RecordDetails parsed;
  // D0 02 is the tag 336, field 42 as a varint, so the input holds field 1 with the value 7 and
  // the undeclared field 42 with the value 5.
  ASSERT_TRUE(parsed.ParseFromString(Hex("08 07 D0 02 05")));
  rec::RecordDetails merged;
  merged.set_metric_value(3);
  // Merging keeps the 3 already set in field 2 and appends the unknown field, which then has to
  // survive both CopyFrom and the copy constructor. Text format has no name for it and prints the
  // bare number.
  merged.MergeFrom(parsed);
  rec::RecordDetails copied;
  copied.CopyFrom(merged);
  rec::RecordDetails constructed(copied);
  EXPECT_EQ(ToHex(Wire(constructed)), ToHex(Hex("08 07 10 03 D0 02 05")));
  EXPECT_THAT(Text(constructed), HasSubstr("42: 5"));
}

TEST(RecordSchemaTest, StatisticsTypesShareTheirBytes) {
  // The size adds up as 2 for the count, 9 for each of the two doubles with their tags, 2 for the
  // sketch's tag and length, and 4 for its content, making 26. Zero doubles are written because
  // they were set explicitly.
  const std::string bytes = Hex("08 01 11 00*8 19 00*8 22 04 08 71 10 01");
  ASSERT_EQ(bytes.size(), 26u);

  ludra::games::metricsrecorder::StatisticsProto proto;
  proto.set_num_values(1);
  proto.set_mean(0);
  proto.set_scaled_variance(0);
  // The sketch's type and num_values are both required; leaving either out would make the full
  // parses below fail.
  proto.mutable_kll_sketch()->set_type(agg::KLL_QUANTILES);
  proto.mutable_kll_sketch()->set_num_values(1);
  rec::Statistics stats;
  stats.set_num_values(1);
  stats.set_mean(0);
  stats.set_scaled_variance(0);
  *stats.mutable_kll_sketch() = proto.kll_sketch();
  EXPECT_EQ(ToHex(Wire(proto)), ToHex(bytes));
  EXPECT_EQ(ToHex(Wire(stats)), ToHex(bytes));

  rec::Statistics stats_back;
  // Each type reads the other's bytes and must write them back unchanged, though the descriptors
  // show that they are separate messages. A change to the fields of one has to be matched in the
  // other.
  ASSERT_TRUE(stats_back.ParseFromString(Wire(proto)));
  ludra::games::metricsrecorder::StatisticsProto proto_back;
  ASSERT_TRUE(proto_back.ParseFromString(Wire(stats)));
  EXPECT_EQ(Wire(stats_back), bytes);
  EXPECT_EQ(Wire(proto_back), bytes);
  EXPECT_NE(rec::Statistics::descriptor(),
            ludra::games::metricsrecorder::StatisticsProto::descriptor());
}

TEST(RecordSchemaTest, PresenceDefaultsAndRequiredFields) {
  // The one explicit default of the record schema.
  rec::AppInstallDetails app;
  // The getter returns the declared default while the field is absent, so nothing is written and
  // has_app_type stays false. Clear goes back to that state, not to the enumeration's zero value.
  EXPECT_EQ(app.app_type(), rec::AppInstallDetails::APP_TYPE_TAVRIN);
  EXPECT_EQ(Wire(app), "");
  app.set_app_type(rec::AppInstallDetails::APP_TYPE_PC);
  app.Clear();
  EXPECT_FALSE(app.has_app_type());
  EXPECT_EQ(app.app_type(), rec::AppInstallDetails::APP_TYPE_TAVRIN);
  EXPECT_EQ(Wire(app), "");

  ludra::games::metricsrecorder::StatisticsProto proto;
  proto.set_mean(0.0);
  EXPECT_TRUE(proto.has_mean());
  // Touching the mutable accessor creates a sketch without its required fields, which makes the
  // outer message incomplete as well. Clear removes the sketch and with it the problem.
  proto.mutable_kll_sketch();
  EXPECT_FALSE(proto.IsInitialized());
  proto.Clear();
  EXPECT_FALSE(proto.has_num_values() || proto.has_mean() || proto.has_scaled_variance() ||
               proto.has_kll_sketch());
  EXPECT_TRUE(proto.IsInitialized());

  // A present but empty sketch inside the details fails a full parse.
  rec::RecordDetails details;
  // 82 01 is field 16 with a length. Its content 22 00 is an empty field 4, the sketch without its
  // required fields. With length zero there is no sketch and the parse succeeds.
  EXPECT_FALSE(details.ParseFromString(Hex("82 01 02 22 00")));
  EXPECT_TRUE(details.ParseFromString(Hex("82 01 00")));
  rec::CorvaneRecordBatch batch;
  EXPECT_FALSE(batch.ParseFromString(Hex("0A 06 1A 04 82 01 01 22")));  // truncated
  // The same empty sketch two levels further down. The lengths are consistent here, 7 around 5
  // around 2, so the refusal comes from the required fields and not from the wire format, unlike
  // the truncated input above.
  EXPECT_FALSE(batch.ParseFromString(Hex("0A 07 1A 05 82 01 02 22 00")));

  agg::AggregatorStateProto state;
  EXPECT_EQ(state.type(), agg::SUM);
  EXPECT_EQ(state.num_values(), 0);
  EXPECT_EQ(state.encoding_version(), 1);
  EXPECT_EQ(Wire(state), "");
  // Setting the field to zero makes it present, so two bytes are written where the untouched
  // message wrote none.
  state.set_value_type(0);
  EXPECT_EQ(ToHex(Wire(state)), "20 00");
  // ParseFromString clears the message first, so the fields accepted or left behind by one call do
  // not help the next.
  EXPECT_FALSE(state.ParseFromString(Hex("10 01")));  // no type
  EXPECT_FALSE(state.ParseFromString(Hex("08 71")));  // no num_values
  EXPECT_TRUE(state.ParseFromString(Hex("08 71 10 01")));

  rec::ClientTimingInfo timing;
  timing.mutable_instant_timing()->set_client_time_usec(1);
  // Both timings are members of one oneof, so creating the second discards the first along with
  // its value; 12 02 08 02 holds field 2 alone.
  timing.mutable_elapsed_timing()->set_start_client_time_usec(2);
  EXPECT_FALSE(timing.has_instant_timing());
  EXPECT_EQ(ToHex(Wire(timing)), "12 02 08 02");

  rec::HwDetails::Gpu gpu;
  gpu.set_primary_driver_currentness(rec::GRAPHICS_DRIVER_CURRENTNESS_ANCIENT);
  gpu.set_default_driver_currentness(rec::GRAPHICS_DRIVER_CURRENTNESS_CURRENT);
  EXPECT_FALSE(gpu.has_primary_driver_currentness());
  EXPECT_EQ(ToHex(Wire(gpu)), "48 04");

  // The generated merge appends repeated fields.
  rec::LiveGamesState games;
  games.add_live_games()->set_package_name("a");
  rec::LiveGamesState more;
  more.add_live_games()->set_package_name("b");
  games.MergeFrom(more);
  EXPECT_EQ(games.live_games_size(), 2);
}

TEST(AggregatorSchemaTest, ExtensionsAndText) {
  agg::AggregatorStateProto state;
  // 8A 07 is the tag 906, field 113 with a length, and holds k as 10 and inv_eps as 5. FA 06 is
  // 890, field 111, and holds one double whose little-endian bytes end in F0 3F, which is 1.0.
  ASSERT_TRUE(state.ParseFromString(
      Hex("08 71 10 03 8A 07 04 08 0A 10 05 FA 06 09 09 00 00 00 00 00 00 F0 3F")));
  ASSERT_TRUE(state.HasExtension(agg::kll_quantiles_state));
  ASSERT_TRUE(state.HasExtension(agg::variance_state));
  EXPECT_EQ(state.GetExtension(agg::kll_quantiles_state).k(), 10);
  EXPECT_EQ(state.GetExtension(agg::kll_quantiles_state).inv_eps(), 5);
  EXPECT_EQ(state.GetExtension(agg::variance_state).mean(), 1.0);
  EXPECT_EQ(state.type(), agg::KLL_QUANTILES);
  const std::string text = Text(state);
  EXPECT_THAT(text, HasSubstr("type: KLL_QUANTILES"));
  EXPECT_THAT(text, HasSubstr("[dist_proc.aggregation.kll_quantiles_state] {"));
  EXPECT_THAT(text, HasSubstr("[dist_proc.aggregation.variance_state] {"));

  agg::AggregatorStatsProto stats;
  stats.set_num_values(2);
  stats.MutableExtension(agg::variance_stats)->set_variance(0.5);
  agg::AggregatorStatsProto stats_back;
  ASSERT_TRUE(stats_back.ParseFromString(Wire(stats)));
  EXPECT_EQ(stats_back.GetExtension(agg::variance_stats).variance(), 0.5);

  // The state rides in the process's one MessageSet in message-set wire form.
  util::MessageSet set;
  // The state is given num_values but no type, so it is incomplete from here on.
  set.MutableExtension(agg::AggregatorStateProto::message_set_extension)->set_num_values(4);
  const std::string wire = Wire(set);
  ASSERT_FALSE(wire.empty());
  // 0x0B is field 1 with wire type 3, the start of a group. An ordinary extension would begin with
  // its own number and a length instead.
  EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x0B);  // item group start
  util::MessageSet set_back;
  // A partial parse is needed because the state inside lacks its required type, which a full parse
  // would reject.
  ASSERT_TRUE(set_back.ParsePartialFromString(wire));
  ASSERT_TRUE(set_back.HasExtension(agg::AggregatorStateProto::message_set_extension));
  EXPECT_EQ(set_back.GetExtension(agg::AggregatorStateProto::message_set_extension).num_values(),
            4);
  EXPECT_THAT(Text(set_back), HasSubstr("[dist_proc.aggregation.AggregatorStateProto] {"));

  // Signed value types name their unsigned counterparts.
  const pb::EnumDescriptor* ids = agg::DefaultOpsType::Id_descriptor();
  // The relation goes one way: the signed value carries an option that names the unsigned one, and
  // the unsigned value has no such option.
  EXPECT_EQ(ids->FindValueByName("INT32")->options().GetExtension(
                agg::DefaultOpsType::unsigned_counterpart),
            agg::DefaultOpsType::UINT32);
  EXPECT_FALSE(ids->FindValueByName("UINT32")->options().HasExtension(
      agg::DefaultOpsType::unsigned_counterpart));
  EXPECT_TRUE(ids->FindValueByNumber(12)->options().deprecated());

  // Custom value-type ids carry both class options.
  const pb::EnumDescriptor* custom = agg::CustomValueType::Id_descriptor();
  std::vector<int> numbers;
  for (int i = 0; i < custom->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = custom->value(i);
    numbers.push_back(v->number());
    // The zero value is exempt from the option check, but its number is still collected for the
    // list below.
    if (v->number() == 0) continue;
    EXPECT_TRUE(v->options().HasExtension(agg::cpp_value_ops_class)) << v->name();
    EXPECT_TRUE(v->options().HasExtension(agg::java_value_ops_class)) << v->name();
  }
  EXPECT_THAT(numbers, ::testing::ElementsAre(0, 188553293, 188553294, 449359333));
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* value_options = pb::EnumValueOptions::descriptor();
  // Looking in the generated pool finds an extension by the message it extends and its number. A
  // null result means that the number changed or that the file defining it is not linked in.
  EXPECT_NE(pool->FindExtensionByNumber(value_options, 188809079), nullptr);
  EXPECT_NE(pool->FindExtensionByNumber(value_options, 178795133), nullptr);
  EXPECT_NE(pool->FindExtensionByNumber(value_options, 132643189), nullptr);
}

TEST(RecordSchemaTest, EnumerationValuesPrintByName) {
  // Setting values by number and expecting names pins the pairing. Number 2 is WHPX in the
  // top-level HypervisorType but KVARD in the one nested in HypervisorInvariants, so a value
  // cannot be cast from one to the other. The last case parses 28 3C, field 5 with the value 60.
  const struct {
    std::function<std::unique_ptr<pb::Message>()> build;
    const char* text;
  } cases[] = {
      {Make<rec::MemoryAllocationDetails>([](auto& m) {
         m.set_pressure_level(rec::MemoryAllocationDetails::MemoryPressureLevel(1));
       }),
       "pressure_level: MEMORY_PRESSURE_MODERATE"},
      {Make<rec::MemoryAllocationDetails>([](auto& m) {
         m.set_pressure_level(rec::MemoryAllocationDetails::MemoryPressureLevel(2));
       }),
       "pressure_level: MEMORY_PRESSURE_LOW"},
      {Make<rec::CompatibilityStateDetails>(
           [](auto& m) { m.set_incoming_hypervisor(rec::HypervisorType(2)); }),
       "incoming_hypervisor: HYPERVISOR_TYPE_WHPX"},
      {Make<rec::HypervisorInvariants>([](auto& m) {
         m.set_hypervisor_type(rec::HypervisorInvariants::HypervisorType(2));
       }),
       "hypervisor_type: KVARD"},
      {Make<rec::TextureDetails>([](auto& m) { m.set_input_format(rec::TextureFormat(13)); }),
       "input_format: TEXTURE_FORMAT_PVRTC2"},
      {Make<rec::GameLaunchDetails>(
           [](auto& m) { ASSERT_TRUE(m.ParseFromString(Hex("28 3C"))); }),
       "refresh_rate: 60"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(Text(*c.build()), HasSubstr(c.text));
  }
}

// Walks a message and its nested messages depth first, adding to the counters without resetting
// them, so one set of counters can serve a whole file. Only enumerations declared inside messages
// are seen; the caller adds those at file level.
void CountTypes(const pb::Descriptor* d, int* messages, int* enums,
                std::vector<const pb::EnumDescriptor*>* all_enums) {
  ++*messages;
  for (int i = 0; i < d->enum_type_count(); ++i) {
    ++*enums;
    all_enums->push_back(d->enum_type(i));
  }
  for (int i = 0; i < d->nested_type_count(); ++i) CountTypes(d->nested_type(i), messages, enums, all_enums);
}

TEST(RecordSchemaTest, DescriptorShape) {
  const pb::FileDescriptor* file = rec::CorvaneRecordBatch::descriptor()->file();
  EXPECT_EQ(file->name(), "logs/proto/corvane_records.proto");
  EXPECT_EQ(file->message_type_count(), 76);
  EXPECT_EQ(file->enum_type_count(), 28);
  EXPECT_EQ(file->extension_count(), 0);
  int messages = 0, nested_enums = 0;
  // Starts with the 28 enumerations at file level; the walk then appends the 13 nested ones,
  // giving the 41 checked below. In the same way 76 top-level messages grow to 93, so 17 are
  // nested.
  std::vector<const pb::EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); ++i) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); ++i)
    CountTypes(file->message_type(i), &messages, &nested_enums, &enums);
  EXPECT_EQ(messages, 93);
  EXPECT_EQ(nested_enums, 13);
  EXPECT_EQ(enums.size(), 41u);
  // An unset enumeration field without an explicit default reads as the first declared value, so
  // this makes it read as zero.
  for (const pb::EnumDescriptor* e : enums) EXPECT_EQ(e->value(0)->number(), 0) << e->full_name();

  // Lookups by value name that the invariant setters rely on.
  EXPECT_EQ(rec::DiskInterfaceType_descriptor()->FindValueByName("TYPE_1394")->number(), 5);
  // A value name cannot start with a digit, hence the TYPE_ prefix, and the bare text finds
  // nothing. Code that looks values up by name has to handle the null result, for the empty string
  // too.
  EXPECT_EQ(rec::DiskInterfaceType_descriptor()->FindValueByName("1394"), nullptr);
  EXPECT_EQ(rec::DiskInterfaceType_descriptor()->FindValueByName(""), nullptr);
  EXPECT_EQ(rec::HypervisorInvariants::HypervisorType_descriptor()->FindValueByName("WHPX")->number(),
            1);
  EXPECT_EQ(rec::GraphicsApiType_descriptor()->FindValueByName("API_TORVEL")->number(), 3);

  // Declaration order where it differs from number order.
  auto order = [](const pb::Descriptor* d) {
    std::vector<int> numbers;
    for (int i = 0; i < d->field_count(); ++i) numbers.push_back(d->field(i)->number());
    return numbers;
  };
  const std::vector<int> invariants = order(rec::SessionInvariants::descriptor());
  EXPECT_EQ(invariants.front(), 16);
  EXPECT_EQ(invariants.back(), 17);
  EXPECT_EQ(invariants.size(), 17u);
  EXPECT_THAT(order(rec::FlagmereDetails::FlagsCheckoutDetails::descriptor()),
              ::testing::ElementsAre(1, 2, 3, 8, 4, 6, 5, 7));
  EXPECT_THAT(order(el::CorvaneClientInfo::descriptor()),
              ::testing::ElementsAre(1, 4, 5, 2, 3, 6, 7, 8, 9));

  // Types that look alike but differ.
  const struct {
    const pb::Descriptor* message;
    const char* field;
    pb::FieldDescriptor::Type type;
  } types[] = {
      {rec::Record::descriptor(), "event_code", pb::FieldDescriptor::TYPE_INT64},
      {rec::CPUInvariants::descriptor(), "num_cores", pb::FieldDescriptor::TYPE_INT32},
      {rec::HwDetails::Cpu::descriptor(), "num_cores", pb::FieldDescriptor::TYPE_UINT32},
      {rec::GPUInvariants::descriptor(), "gpu_adapter_ram_bytes", pb::FieldDescriptor::TYPE_INT64},
      {rec::HwDetails::Gpu::descriptor(), "gpu_adapter_ram_bytes", pb::FieldDescriptor::TYPE_UINT64},
      {rec::PackageDetails::descriptor(), "version_code", pb::FieldDescriptor::TYPE_INT32},
      {rec::SelfAuditExecutionDetails::descriptor(), "version_code",
       pb::FieldDescriptor::TYPE_STRING},
      {rec::GuestPsi::descriptor(), "avg_stalling_percentage_60_seconds",
       pb::FieldDescriptor::TYPE_FLOAT},
  };
  for (const auto& t : types) {
    const pb::FieldDescriptor* f = t.message->FindFieldByName(t.field);
    ASSERT_NE(f, nullptr) << t.field;
    EXPECT_EQ(f->type(), t.type) << t.message->full_name() << "." << t.field;
  }

  // Only the two snapshot failure lists are packed; nothing is required; no
  // message but none declares extensions.
  std::vector<std::string> packed;
  // A std::function, because the lambda has to call itself. It captures itself and the packed list
  // by reference, so both must stay alive until the walk is done.
  std::function<void(const pb::Descriptor*)> walk = [&](const pb::Descriptor* d) {
    EXPECT_EQ(d->extension_range_count(), 0) << d->full_name();
    for (int i = 0; i < d->field_count(); ++i) {
      const pb::FieldDescriptor* f = d->field(i);
      if (f->is_packed()) packed.push_back(f->full_name());
      // app_type is the one field allowed an explicit default.
      if (f->full_name() != "telemetry.records.AppInstallDetails.app_type") {
        EXPECT_FALSE(f->has_default_value()) << f->full_name();
      }
      EXPECT_FALSE(f->is_required()) << f->full_name();
    }
    for (int i = 0; i < d->nested_type_count(); ++i) walk(d->nested_type(i));
  };
  for (int i = 0; i < file->message_type_count(); ++i) walk(file->message_type(i));
  EXPECT_THAT(packed, ::testing::UnorderedElementsAre(
                          "telemetry.records.VmSnapshotFailureDetails.snapshot_failure_reasons",
                          "telemetry.records.VmSnapshotFailureDetails.restore_failure_reasons"));

  // Reserved numbers.
  EXPECT_TRUE(rec::CorvaneRecordBatch::descriptor()->IsReservedNumber(4));
  EXPECT_TRUE(rec::EmulatorExitDetails::descriptor()->IsReservedNumber(10));
  EXPECT_TRUE(rec::TavrinNotificationDetails::descriptor()->IsReservedNumber(3));
  EXPECT_FALSE(rec::TorvelEligibilityDetails::descriptor()->IsReservedNumber(1));
  // Number 42 is neither reserved nor declared, which is what lets the merge test use it as an
  // unknown field. Declaring it would break that test as well.
  EXPECT_FALSE(rec::RecordDetails::descriptor()->IsReservedNumber(42));
  EXPECT_EQ(rec::RecordDetails::descriptor()->FindFieldByNumber(42), nullptr);
  EXPECT_EQ(rec::RecordDetails::descriptor()->field_count(), 49);
  const pb::EnumDescriptor* source = rec::LaunchGameSource_descriptor();
  // Numbers 2 and 3 are adjacent but reserved as two separate ranges, so the count is two.
  EXPECT_EQ(source->reserved_range_count(), 2);
  EXPECT_TRUE(source->IsReservedNumber(2));
  EXPECT_TRUE(source->IsReservedNumber(3));
}

TEST(EventCodesTest, GroupsNumbersAndOptions) {
  const pb::EnumDescriptor* codes = corvane::logging::CorvaneEventCode_descriptor();
  ASSERT_EQ(codes->value_count(), 463);

  // One bucket per ten thousand, so 30053 falls into groups[3]. The nine expected counts below add
  // up to the 463 values, and a new code changes its group, the total and, if documented, the
  // description count.
  int groups[9] = {};
  int with_description = 0, histogram = 0, metric = 0, summarized = 0;
  int index_24 = -1, index_53 = -1, index_25 = -1;
  for (int i = 0; i < codes->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = codes->value(i);
    const int n = v->number();
    // Both bounds are fatal checks, because the quotient is used as an index into the nine
    // buckets.
    ASSERT_GE(n, 0);
    ASSERT_LT(n / 10000, 9);
    ++groups[n / 10000];
    const pb::EnumValueOptions& o = v->options();
    // Every value needs a description except zero and those with _RESERVED in the name. That
    // leaves nine of the 463 without one, which matches the 454 counted below.
    const bool documented = n != 0 && v->name().find("_RESERVED") == std::string::npos;
    EXPECT_EQ(o.HasExtension(corvane::logging::description), documented) << v->name();
    if (documented) {
      ++with_description;
      const std::string& d = o.GetExtension(corvane::logging::description);
      EXPECT_FALSE(d.empty()) << v->name();
      EXPECT_EQ(d.find('\n'), std::string::npos) << v->name();
    }
    // The flags are set only ever to true.
    if (o.HasExtension(corvane::logging::histogram)) {
      ++histogram;
      EXPECT_TRUE(o.GetExtension(corvane::logging::histogram)) << v->name();
    }
    if (o.HasExtension(corvane::logging::metric)) {
      ++metric;
      EXPECT_TRUE(o.GetExtension(corvane::logging::metric)) << v->name();
    }
    if (o.HasExtension(corvane::logging::summarized)) {
      ++summarized;
      EXPECT_TRUE(o.GetExtension(corvane::logging::summarized)) << v->name();
    }
    EXPECT_FALSE(o.deprecated()) << v->name();
    // Remembers positions, not numbers: 30053 has to be declared directly between 30024 and 30025.
    // Starting at -1 makes a missing value break the comparisons below.
    if (n == 30024) index_24 = i;
    if (n == 30053) index_53 = i;
    if (n == 30025) index_25 = i;
  }
  EXPECT_THAT(groups, ::testing::ElementsAre(8, 49, 16, 282, 23, 9, 43, 8, 25));
  EXPECT_EQ(with_description, 454);
  EXPECT_EQ(histogram, 7);
  EXPECT_EQ(metric, 73);
  EXPECT_EQ(summarized, 6);
  EXPECT_EQ(index_53, index_24 + 1);
  EXPECT_EQ(index_25, index_53 + 1);

  // 12345 is also the event code in the golden bytes; it can be carried there because the record's
  // field is a plain int64 and not this enumeration.
  for (int missing : {50001, 50002, 50003, 12345, 60030, 61000, -1}) {
    EXPECT_EQ(codes->FindValueByNumber(missing), nullptr) << missing;
  }
  EXPECT_TRUE(codes->IsReservedNumber(50002));

  // The strings are matched exactly, so the doubled underscore and both TAVRIIN and TAVRIN have to
  // stay as they are spelled here.
  const struct {
    int number;
    const char* name;
  } names[] = {
      {30053, "CVRS_INSTALL_GAME_DROPPED"},
      {30261, "CVRS__DATA_WIPE_REPAIR_REINSTALL_GAMES_CLICKED"},
      {60019, "TS_ACTIVE_TAVRIIN_ZONE_EXECUTION_IPC_LATENCY"},
      {60021, "TS_PASSIVE_TAVRIN_ZONE_EXECUTION_IPC_LATENCY"},
      {30090, "CVRS_LIFECYCLE_OOB_MAINTENANCE_CANCELED"},
      {30211, "CVRS_FLAGMERE_IMMEDIATE_SYNC_ATTEMPT_CANCELLED"},
      {61013, "TS_ASYNC_CVRS_ZONE_CHALLENGE_FAILED"},
      {80024, "INSTALLER_PARSE_TAG_FAILURE"},
  };
  for (const auto& n : names) EXPECT_EQ(codes->FindValueByNumber(n.number)->name(), n.name);

  // The return type is spelled out as a reference so that the options are not copied. The number
  // must be declared, since the lookup result is dereferenced without a check.
  auto options = [&](int n) -> const pb::EnumValueOptions& {
    return codes->FindValueByNumber(n)->options();
  };
  EXPECT_TRUE(options(10008).GetExtension(corvane::logging::histogram));
  EXPECT_FALSE(options(10007).HasExtension(corvane::logging::histogram));
  EXPECT_TRUE(options(10019).GetExtension(corvane::logging::summarized));
  EXPECT_TRUE(options(70007).GetExtension(corvane::logging::metric));
  // 30000 is not zero, so by the rule in the loop above its name must contain _RESERVED.
  EXPECT_FALSE(options(30000).HasExtension(corvane::logging::description));

  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  const pb::Descriptor* value_options = pb::EnumValueOptions::descriptor();
  const struct {
    int number;
    pb::FieldDescriptor::Type type;
  } extensions[] = {{320991228, pb::FieldDescriptor::TYPE_STRING},
                    {356980671, pb::FieldDescriptor::TYPE_BOOL},
                    {356983357, pb::FieldDescriptor::TYPE_BOOL},
                    {435656701, pb::FieldDescriptor::TYPE_BOOL}};
  for (const auto& e : extensions) {
    const pb::FieldDescriptor* f = pool->FindExtensionByNumber(value_options, e.number);
    ASSERT_NE(f, nullptr) << e.number;
    EXPECT_EQ(f->type(), e.type) << e.number;
    EXPECT_EQ(f->file()->name(), "logging/event_codes.proto");
  }
}

TEST(EventLogSchemaTest, GoldenBytes) {
  // EE 0B is 110 plus 11 times 128, which is log source 1518, and F1 0C is likewise 1649. A0 01 is
  // the tag 160, field 20 as a varint, repeated for each test code because the list is not packed.
  CheckGolden({
      {"log source", Make<el::LogRequest>([](auto& m) { m.set_log_source(el::CORVANE_RECORDER); }),
       "10 EE 0B"},
      {"empty cookie is present",
       Make<el::LogRequest>([](auto& m) { m.set_kestrin_cookie(""); }), "3A 00"},
      {"negative test code takes ten bytes",
       Make<el::LogEvent>([](auto& m) { m.add_test_code(-1); }), "A0 01 FF*9 01"},
      {"test codes are unpacked",
       Make<el::LogEvent>([](auto& m) {
         m.add_test_code(1);
         m.add_test_code(2);
       }),
       "A0 01 01 A0 01 02"},
      {"bare event has only time and payload",
       Make<el::LogEvent>([](auto& m) {
         m.set_event_time_ms(5);
         m.set_source_extension("x");
       }),
       "08 05 32 01 78"},
      {"experiment token",
       Make<el::LogEvent>([](auto& m) { m.mutable_experiment_ids()->add_encrypted_blob("t"); }),
       "82 01 03 12 01 74"},
      {"client info in number order",
       Make<el::CorvaneClientInfo>([](auto& m) {
         // Set as fields 4, 2 and 1 but written as 1, 2 and 4. The descriptor declares 4 ahead of
         // 2, so this also tells number order from declaration order.
         m.set_build_type("b");
         m.set_corvane_client_type(el::CorvaneClientInfo::EMULATOR);
         m.set_build_version("a");
       }),
       "0A 01 61 10 01 22 01 62"},
      {"plain context",
       Make<el::LogContext>([](auto& m) {
         // Setting the name to an empty string adds the leading 0A 00. Dropping the call would
         // give a different context, not an equal one.
         m.set_account_name("");
         m.set_log_source(el::CORVANE_RECORDER_TESTING);
         m.mutable_client_info()->set_client_type(el::ClientInfo::CORVANE);
       }),
       "0A 00 10 F1 0C 1A 02 08 1A"},
  });

  el::LogEvent bare;
  bare.set_event_time_ms(5);
  bare.set_source_extension("x");
  std::vector<const pb::FieldDescriptor*> fields;
  // ListFields reports present fields only, so the time zone offset is not among them even though
  // its getter returns the default of 180000.
  bare.GetReflection()->ListFields(bare, &fields);
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0]->number(), 1);
  EXPECT_EQ(fields[1]->number(), 6);
  EXPECT_EQ(bare.timezone_offset_seconds(), 180000);
}

TEST(EventLogSchemaTest, ResponseParsingAndHostClientInfo) {
  // C0 A9 07 decodes as 64 plus 41 times 128 plus 7 times 16384, which is 120000. Where the field
  // is absent the default of -1 is expected, so a missing wait can be told from a wait of zero.
  // The malformed entries break inside a submessage: a tag without a length, a varint whose last
  // byte announces another, or a length of 5 with one byte left.
  const struct {
    const char* hex;
    bool parses;
    int64_t wait;
  } responses[] = {
      {"08 C0 A9 07", true, 120000},
      {"08", false, 0},
      {"12 00", true, -1},
      {"", true, -1},
      {"12 01 0A", false, 0},           // malformed experiment list
      {"1A 02 10 FF", false, 0},        // malformed tier override
      {"2A 02 08 FF", false, 0},        // malformed response details
      {"3A 03 0A 05 41", false, 0},     // malformed session kestrin
      {"3A 00 08 0A", true, 10},
  };
  for (const auto& r : responses) {
    SCOPED_TRACE(r.hex);
    el::LogResponse response;
    ASSERT_EQ(response.ParseFromString(Hex(r.hex)), r.parses);
    // A failed parse may leave the message partly filled, so its wait is not looked at.
    if (r.parses) {
      EXPECT_EQ(response.next_request_wait_millis(), r.wait);
    }
  }
  el::LogResponse kestrins;
  ASSERT_TRUE(kestrins.ParseFromString(Hex("3A 00")));
  EXPECT_EQ(kestrins.session_kestrins(0).log_source_name(), "UNKNOWN");
  EXPECT_EQ(el::QosTierConfiguration().log_source(), el::UNKNOWN);
  EXPECT_EQ(el::LogRequest().log_source(), el::UNKNOWN);
  // The default log source is -1, unlike the record schema, where the first value of an
  // enumeration is zero. A test against zero would not detect an unset log source.
  EXPECT_EQ(el::UNKNOWN, -1);

  // Host bytes with an undeclared field and an undeclared tier reach the
  // server whole, after the known fields.
  el::CorvaneClientInfo host;
  // 98 06 is the tag 792, field 99, and 30 09 is field 6 with an undeclared value. Both come
  // before the version string "1.0" in the input.
  ASSERT_TRUE(host.ParseFromString(Hex("98 06 05 30 09 0A 03 31 2E 30")));
  EXPECT_FALSE(host.has_corvane_machine_tier());
  el::ClientInfo info;
  info.set_client_type(el::ClientInfo::CORVANE);
  *info.mutable_corvane_client_info() = host;
  // B2 01 is field 22 with a length, and 0A gives ten bytes. Inside, the version string has moved
  // to the front while the two unknown entries keep their input order.
  EXPECT_EQ(ToHex(Wire(info)), "08 1A B2 01 0A 0A 03 31 2E 30 98 06 05 30 09");
}

}  // namespace
