/*
 * Tests how a status carries an error space, a source-location trace and a stack trace, all stored
 * as payloads beside its code and message. The first tests pin the error-space payload's bytes,
 * its decoding and the lookup by name; the next ones cover the printed text and the conditions for
 * recording a location. The rest rewrite statuses and check what survives. The fixture runs
 * InitStatusLibrary before each test, because name lookup and payload printing depend on its
 * registrations.
 */
#include "util/task/status.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "absl/status/status_payload_printer.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/message_set.pb.h"
#include "util/task/non_message_set_payload.pb.h"
#include "util/task/status.pb.h"
#include "util/task/status_builder.h"
#include "util/task/status_init.h"

namespace util {
namespace {

using ::testing::ElementsAre;

// Takes unsigned char so that values such as 0xff need no narrowing cast, and builds from the
// range so that zero bytes are kept.
std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// Sorted because ForEachPayload promises no order; two lists can then be compared directly.
std::vector<std::string> PayloadUrls(const absl::Status& s) {
  std::vector<std::string> urls;
  s.ForEachPayload([&](absl::string_view url, const absl::Cord&) {
    urls.emplace_back(url);
  });
  std::sort(urls.begin(), urls.end());
  return urls;
}

// A space the process registry does not know.
class AbcSpace final : public ErrorSpace {
 public:
  absl::string_view SpaceName() const override { return "abc"; }
  std::string String(int code) const override { return absl::StrCat("abc", code); }
  // Gives the same code for whatever value is passed, so a test that sees kAborted knows the
  // mapping came from this space.
  absl::StatusCode CanonicalCode(int) const override {
    return absl::StatusCode::kAborted;
  }
};
const AbcSpace kAbc;

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override { InitStatusLibrary(); }
};

TEST_F(StatusTest, ErrorSpacePayloadBytes) {
  EXPECT_EQ(EncodeErrorSpacePayload("abc", 5),
            Bytes({0x08, 0x05, 0x12, 0x03, 'a', 'b', 'c'}));
  // A negative code is written as its 32-bit pattern, not sign-extended to 64 bits: four bytes
  // carry 7 bits each, 28 in all, and the fifth, 0x0f, carries the top 4.
  EXPECT_EQ(EncodeErrorSpacePayload("abc", -1),
            Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x12, 0x03, 'a', 'b', 'c'}));

  // The space maps the code to kAborted, while the payload keeps the original -1.
  absl::Status s = MakeStatusInSpace(&kAbc, -1, "m");
  EXPECT_EQ(s.code(), absl::StatusCode::kAborted);
  EXPECT_EQ(std::string(*s.GetPayload(ErrorSpacePayloadTypeUrl())),
            EncodeErrorSpacePayload("abc", -1));

  // Larger than the stack buffer.
  class LongSpace final : public ErrorSpace {
   public:
    absl::string_view SpaceName() const override { return name; }
    std::string String(int) const override { return ""; }
    absl::StatusCode CanonicalCode(int) const override {
      return absl::StatusCode::kInternal;
    }
    // A length of 300 no longer fits one varint byte, which holds at most 127; the code 300 below
    // needs two bytes as well.
    std::string name = std::string(300, 'n');
  } long_space;
  absl::Status big(absl::StatusCode::kInternal, "m");
  AttachErrorSpacePayload(&long_space, 300, &big);
  auto decoded = DecodeErrorSpacePayload(
      std::string(*big.GetPayload(ErrorSpacePayloadTypeUrl())));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->space_name, long_space.name);
  EXPECT_EQ(decoded->code, 300);

  // Nothing for OK or for the generic space.
  absl::Status ok;
  // An OK status cannot hold payloads, so attaching must leave it untouched.
  AttachErrorSpacePayload(&kAbc, 5, &ok);
  EXPECT_TRUE(ok.ok());
  absl::Status generic(absl::StatusCode::kInternal, "m");
  AttachErrorSpacePayload(GenericErrorSpace::Get(), 5, &generic);
  EXPECT_THAT(PayloadUrls(generic), ::testing::IsEmpty());
}

TEST_F(StatusTest, DecodeErrorSpacePayload) {
  struct Case {
    std::string bytes;
    bool ok;
    std::string name;
    int code;
  };
  // The fields may come in either order, and a repeated code takes the last value, here 7 after 1.
  // Both fields must be present. An unfamiliar field, a length past the end or an unfinished
  // varint rejects the whole payload.
  const Case kCases[] = {
      {Bytes({0x08, 0x05, 0x12, 0x03, 'a', 'b', 'c'}), true, "abc", 5},
      {Bytes({0x12, 0x03, 'a', 'b', 'c', 0x08, 0x05}), true, "abc", 5},
      {Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x12, 0x00}), true, "", -1},
      {Bytes({0x08, 0x01, 0x08, 0x07, 0x12, 0x01, 'x'}), true, "x", 7},
      {"", false, "", 0},
      {Bytes({0x08, 0x05}), false, "", 0},
      {Bytes({0x12, 0x03, 'a', 'b', 'c'}), false, "", 0},
      {Bytes({0x08, 0x05, 0x12, 0x04, 'a', 'b', 'c'}), false, "", 0},
      {Bytes({0x1a, 0x00}), false, "", 0},
      {Bytes({0x08, 0x85}), false, "", 0},
      // Fifth byte above 15: more than 32 bits.
      {Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x1f, 0x12, 0x00}), false, "", 0},
      // protobuf's own 10-byte form of -1.
      {Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01,
              0x12, 0x03, 'a', 'b', 'c'}),
       false, "", 0},
  };
  for (const Case& c : kCases) {
    auto decoded = DecodeErrorSpacePayload(c.bytes);
    EXPECT_EQ(decoded.has_value(), c.ok) << absl::CHexEscape(c.bytes);
    if (decoded.has_value() && c.ok) {
      EXPECT_EQ(decoded->space_name, c.name);
      EXPECT_EQ(decoded->code, c.code);
    }
  }
}

TEST_F(StatusTest, MakeStatusInSpaceAndGetErrorSpaceAndCode) {
  // Code 0 yields OK, and the message is lost because an OK status holds none.
  EXPECT_TRUE(MakeStatusInSpace(PosixErrorSpace::Get(), 0, "dropped").ok());

  // 20 lies outside the canonical codes 0 to 16, so code() reports kUnknown while raw_code() keeps
  // the number. The generic space needs no payload, since the status's own code already holds the
  // value.
  absl::Status raw20 = MakeStatusInSpace(GenericErrorSpace::Get(), 20, "m");
  EXPECT_EQ(raw20.raw_code(), 20);
  EXPECT_EQ(raw20.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(PayloadUrls(raw20), ::testing::IsEmpty());
  ErrorSpaceAndCode sc = GetErrorSpaceAndCode(raw20);
  EXPECT_EQ(sc.space, GenericErrorSpace::Get());
  EXPECT_EQ(sc.code, 20);

  absl::Status posix = MakeStatusInSpace(PosixErrorSpace::Get(), ENOENT, "m");
  EXPECT_EQ(posix.code(), absl::StatusCode::kNotFound);
  // The payload stores the space's name, not a pointer, so space is null here and Resolve finds
  // the registered space by that name.
  sc = GetErrorSpaceAndCode(posix);
  EXPECT_EQ(sc.space, nullptr);
  EXPECT_EQ(sc.space_name, "util::PosixErrorSpace");
  EXPECT_EQ(sc.code, ENOENT);
  EXPECT_EQ(sc.Resolve(), PosixErrorSpace::Get());

  // The explicit canonical code wins over the space's mapping of ENOENT to kNotFound.
  absl::Status given = MakeStatusInSpace(PosixErrorSpace::Get(), ENOENT, "m",
                                         absl::StatusCode::kDataLoss);
  EXPECT_EQ(given.code(), absl::StatusCode::kDataLoss);

  // An undecodable payload counts as generic with the raw code.
  absl::Status broken(absl::StatusCode::kInternal, "m");
  broken.SetPayload(ErrorSpacePayloadTypeUrl(), absl::Cord("\x1a"));
  sc = GetErrorSpaceAndCode(broken);
  EXPECT_EQ(sc.space, GenericErrorSpace::Get());
  // 13 is kInternal, the status's own code, used because the payload yields none.
  EXPECT_EQ(sc.code, 13);
  EXPECT_EQ(sc.Resolve(), GenericErrorSpace::Get());
}

TEST_F(StatusTest, PrintStatusPayload) {
  const std::string url(ErrorSpacePayloadTypeUrl());
  // The name abc is not registered, so the text falls back to the unknown space and keeps just the
  // number. The posix name below resolves, which gives the system's message for ENOENT.
  EXPECT_EQ(PrintStatusPayload(url, absl::Cord(EncodeErrorSpacePayload("abc", 5))),
            "UnknownErrorSpace::UNKNOWN (code=5)");
  EXPECT_EQ(PrintStatusPayload(url, absl::Cord(EncodeErrorSpacePayload(
                                        "util::PosixErrorSpace", ENOENT))),
            "util::PosixErrorSpace::No such file or directory");
  // These bytes hold a code but no name, so they do not decode, and nullopt reports that there is
  // no readable form.
  EXPECT_EQ(PrintStatusPayload(url, absl::Cord(Bytes({0x08, 0x05}))),
            absl::nullopt);
  EXPECT_EQ(PrintStatusPayload("other", absl::Cord("x")), absl::nullopt);
  EXPECT_EQ(PrintStatusPayload(SourceLocationTraceTypeUrl(), absl::Cord("x")),
            absl::nullopt);

  MessageSet set;
  StatusProto* inner = set.MutableExtension(StatusProto::message_set_extension);
  inner->set_code(3);
  inner->set_message("m");
  std::string bytes;
  ASSERT_TRUE(set.SerializePartialToString(&bytes));
  EXPECT_EQ(PrintStatusPayload(MessageSetPayloadTypeUrl(), absl::Cord(bytes)),
            "[util.StatusProto] { code: 3 message: \"m\" }");
  // Embedded Any messages are expanded.
  MessageSet with_any;
  StatusProto inner_any;
  inner_any.set_code(5);
  with_any.MutableExtension(NonMessageSetPayload::message_set_extension)
      ->add_payloads()
      ->PackFrom(inner_any);
  ASSERT_TRUE(with_any.SerializePartialToString(&bytes));
  EXPECT_EQ(PrintStatusPayload(MessageSetPayloadTypeUrl(), absl::Cord(bytes)),
            "[util.NonMessageSetPayload] { payloads { "
            "[type.googleapis.com/util.StatusProto] { code: 5 } } }");
  // The string held the Any example, so the first set is written again; the case below keeps one
  // byte of it, too little for a complete entry.
  ASSERT_TRUE(set.SerializePartialToString(&bytes));

  // A truncated set prints what parsed.
  EXPECT_EQ(PrintStatusPayload(MessageSetPayloadTypeUrl(),
                               absl::Cord(bytes.substr(0, 1))),
            "");

  // The installed printer is ours.
  EXPECT_EQ(absl::status_internal::GetStatusPayloadPrinter(), &PrintStatusPayload);
}

TEST_F(StatusTest, TextForm) {
  EXPECT_EQ(StatusToString(absl::OkStatus()), "OK");
  EXPECT_EQ(StatusToString(absl::InvalidArgumentError("")), "INVALID_ARGUMENT: ");
  // Both 20 and 17 lie past the last canonical code, 16, and print as UNKNOWN without their
  // number.
  EXPECT_EQ(StatusToString(absl::Status(static_cast<absl::StatusCode>(20), "m")),
            "UNKNOWN: m");
  EXPECT_EQ(StatusToString(absl::Status(static_cast<absl::StatusCode>(17), "m")),
            "UNKNOWN: m");

  // Payloads print in type-URL order whatever order they were set in; the
  // stack trace and the trace carrier are not payloads of the text.
  absl::Status a = MakeStatusInSpace(PosixErrorSpace::Get(), ENOENT, "gone",
                                     absl::nullopt, SourceLocation(7, "a/x.cc"));
  // Copied at this point, so both share the error-space payload and the first location and differ
  // just in the order of the later payloads.
  absl::Status b = a;
  a.SetPayload("zz", absl::Cord("\x01q'"));
  a.SetPayload("aa", absl::Cord("plain"));
  a.SetPayload(kStackTracePayloadTypeUrl, absl::Cord("12345678"));
  b.SetPayload(kStackTracePayloadTypeUrl, absl::Cord("12345678"));
  b.SetPayload("aa", absl::Cord("plain"));
  b.SetPayload("zz", absl::Cord("\x01q'"));
  AppendSourceLocation(&a, SourceLocation(9, "b/y.cc"));
  AppendSourceLocation(&b, SourceLocation(9, "b/y.cc"));
  // Sorting puts aa before recordbridge and zz last. The byte 0x01 and the quote inside zz are
  // escaped, so a payload cannot end its own quotes. Locations follow in the order they were
  // added.
  const std::string expected =
      "NOT_FOUND: gone [aa='plain'] [recordbridge/util.ErrorSpacePayload="
      "'util::PosixErrorSpace::No such file or directory'] [zz='\\x01q\\'']"
      "\n=== Source Location Trace: ===\na/x.cc:7\nb/y.cc:9\n";
  EXPECT_EQ(StatusToString(a), expected);
  EXPECT_EQ(StatusToString(b), expected);
}

TEST_F(StatusTest, TraceNeedsMessageOrPayloadAndAFileName) {
  absl::Status bare(absl::StatusCode::kInternal, "");
  AppendSourceLocation(&bare, SourceLocation(1, "f.cc"));
  EXPECT_TRUE(GetSourceLocationTrace(bare).empty());
  EXPECT_EQ(StatusToString(bare), "INTERNAL: ");

  // The carrier alone does not count as a payload.
  bare.SetPayload(SourceLocationTraceTypeUrl(), absl::Cord(""));
  AppendSourceLocation(&bare, SourceLocation(1, "f.cc"));
  EXPECT_TRUE(GetSourceLocationTrace(bare).empty());

  absl::Status ok;
  AppendSourceLocation(&ok, SourceLocation(1, "f.cc"));
  EXPECT_TRUE(ok.ok());
  EXPECT_THAT(PayloadUrls(ok), ::testing::IsEmpty());

  absl::Status s(absl::StatusCode::kInternal, "m");
  AppendSourceLocation(&s, SourceLocation(1, ""));
  AppendSourceLocation(&s, SourceLocation());
  EXPECT_TRUE(GetSourceLocationTrace(s).empty());
  EXPECT_EQ(StatusToString(s), "INTERNAL: m");

  absl::Status payload_only(absl::StatusCode::kInternal, "");
  // The payload has to be set before the location is added, because the condition is checked at
  // the time of the append.
  payload_only.SetPayload("p", absl::Cord("v"));
  AppendSourceLocation(&payload_only, SourceLocation(3, "g.cc"));
  EXPECT_THAT(GetSourceLocationTrace(payload_only),
              ElementsAre(TraceEntry{"g.cc", 3}));

  // An error-space status without a message: the location comes before the
  // payload, so it is not kept.
  EXPECT_TRUE(GetSourceLocationTrace(
                  MakeStatusInSpace(PosixErrorSpace::Get(), ENOENT, "",
                                    absl::nullopt, SourceLocation(1, "f.cc")))
                  .empty());
}

// A posix status with an extra payload and a two-entry trace.
absl::Status RichStatus() {
  // The message is there from creation, so the first location is kept; the one appended below
  // follows it in the trace.
  absl::Status s = MakeStatusInSpace(PosixErrorSpace::Get(), ENOENT, "x",
                                     absl::nullopt, SourceLocation(1, "a.cc"));
  s.SetPayload("p", absl::Cord("v"));
  AppendSourceLocation(&s, SourceLocation(2, "b.cc"));
  return s;
}

void ExpectSameButMessage(const absl::Status& got, const absl::Status& from,
                          absl::string_view message) {
  // Compares raw codes, because code() would show 20 and other unknown numbers alike as kUnknown.
  EXPECT_EQ(got.raw_code(), from.raw_code());
  EXPECT_EQ(got.message(), message);
  // Comparing the URL lists catches a payload that only got has, which the loop below would not
  // visit. Location and stack traces are payloads too, so they are covered. Stack-trace capture
  // must be off here, or a rewrite could add a payload of its own.
  EXPECT_EQ(PayloadUrls(got), PayloadUrls(from));
  from.ForEachPayload([&](absl::string_view url, const absl::Cord& payload) {
    EXPECT_EQ(got.GetPayload(url), payload) << url;
  });
}

TEST_F(StatusTest, RewritingKeepsEverythingButTheMessage) {
  const absl::Status rich = RichStatus();
  ExpectSameButMessage(AnnotateStatus(rich, "y"), rich, "x; y");
  ExpectSameButMessage(WithMessage(rich, "z"), rich, "z");
  EXPECT_THAT(GetSourceLocationTrace(AnnotateStatus(rich, "y")),
              ElementsAre(TraceEntry{"a.cc", 1}, TraceEntry{"b.cc", 2}));
  EXPECT_EQ(AnnotateStatus(rich, ""), rich);
  // Each annotation goes to the end of the message, so the text reads from the innermost context
  // outwards: x, then y, then w. Payloads and trace still print once, not once per rewrite.
  EXPECT_EQ(StatusToString(AnnotateStatus(AnnotateStatus(rich, "y"), "w")),
            "NOT_FOUND: x; y; w [p='v'] [recordbridge/util.ErrorSpacePayload="
            "'util::PosixErrorSpace::No such file or directory']"
            "\n=== Source Location Trace: ===\na.cc:1\nb.cc:2\n");

  EXPECT_EQ(AnnotateStatus(absl::InvalidArgumentError(""), "y"),
            absl::InvalidArgumentError("y"));
  EXPECT_EQ(AnnotateStatus(absl::InvalidArgumentError("x"), "y"),
            absl::InvalidArgumentError("x; y"));
  EXPECT_TRUE(AnnotateStatus(absl::OkStatus(), "y").ok());

  // A rewrite that went through code() would store 2, kUnknown, in place of 20.
  absl::Status raw20(static_cast<absl::StatusCode>(20), "m");
  AppendSourceLocation(&raw20, SourceLocation(4, "c.cc"));
  const absl::Status rewritten = WithMessage(raw20, "n");
  EXPECT_EQ(rewritten.raw_code(), 20);
  EXPECT_EQ(rewritten.code(), absl::StatusCode::kUnknown);
  EXPECT_THAT(GetSourceLocationTrace(rewritten), ElementsAre(TraceEntry{"c.cc", 4}));

  // An emptied message leaves nothing to carry the trace.
  EXPECT_EQ(WithMessage(absl::InternalError("m"), ""), absl::InternalError(""));
}

TEST_F(StatusTest, RewritingKeepsAnUnregisteredSpace) {
  // A rewrite sees just the name abc in the payload, which the registry cannot resolve. It
  // therefore cannot ask the space for its mapping and must carry kAborted over from the status
  // itself.
  const absl::Status s = MakeStatusInSpace(&kAbc, 5, "x");
  EXPECT_EQ(s.code(), absl::StatusCode::kAborted);
  const absl::Status annotated = AnnotateStatus(s, "y");
  ExpectSameButMessage(annotated, s, "x; y");
  EXPECT_EQ(StatusToString(annotated),
            "ABORTED: x; y [recordbridge/util.ErrorSpacePayload="
            "'UnknownErrorSpace::UNKNOWN (code=5)']");
}

// A failed status whose error-space payload names code 0 is never rewritten
// into OK.
TEST_F(StatusTest, RewritingNeverTurnsAFailureIntoOk) {
  for (const ErrorSpace* space : {PosixErrorSpace::Get(),
                                  static_cast<const ErrorSpace*>(&kAbc)}) {
    // Built by hand, because asking MakeStatusInSpace for posix code 0 returns OK. The posix space
    // can be resolved by name and kAbc cannot, so the loop covers both situations.
    absl::Status s = absl::InternalError("m");
    AttachErrorSpacePayload(space, 0, &s);
    AppendSourceLocation(&s, SourceLocation(3, "z.cc"));
    SCOPED_TRACE(space->SpaceName());
    ExpectSameButMessage(AnnotateStatus(s, "y"), s, "m; y");
    ExpectSameButMessage(WithMessage(s, "n"), s, "n");

    absl::Status ensured = s;
    // Passing kOk asks for the space's own mapping, but with code 0 in the payload the failed
    // status must stay as it was.
    EnsureCanonicalCode(absl::StatusCode::kOk, &ensured);
    EXPECT_EQ(ensured, s);
  }
}

// A payload that names the generic space does not decide the canonical code:
// every rewrite keeps the status's own.
TEST_F(StatusTest, RewritingKeepsTheCodeOfAGenericNamedPayload) {
  absl::Status s(absl::StatusCode::kAlreadyExists, "m");
  // Set directly because AttachErrorSpacePayload adds nothing for the generic space. The payload
  // says 9, kFailedPrecondition, and the status says 6, kAlreadyExists, so the results below show
  // which of the two a rewrite used.
  s.SetPayload(ErrorSpacePayloadTypeUrl(),
               absl::Cord(EncodeErrorSpacePayload("generic", 9)));
  AppendSourceLocation(&s, SourceLocation(3, "z.cc"));
  ExpectSameButMessage(WithMessage(s, "n"), s, "n");
  ExpectSameButMessage(AnnotateStatus(s, "y"), s, "m; y");
  const absl::Status built =
      (StatusBuilder(s, SourceLocation(4, "w.cc")) << "more").ToStatus();
  EXPECT_EQ(built.code(), absl::StatusCode::kAlreadyExists);
  EXPECT_EQ(built.message(), "m; more");

  // Code 0 in such a payload never makes the status OK either.
  absl::Status zero(absl::StatusCode::kInternal, "m");
  zero.SetPayload(ErrorSpacePayloadTypeUrl(),
                  absl::Cord(EncodeErrorSpacePayload("generic", 0)));
  ExpectSameButMessage(WithMessage(zero, "n"), zero, "n");
}

TEST_F(StatusTest, EnsureCanonicalCode) {
  const absl::Status rich = RichStatus();

  absl::Status s = rich;
  EnsureCanonicalCode(absl::StatusCode::kNotFound, &s);
  EXPECT_EQ(s, rich);

  // The canonical code changes, but the payload goes on naming posix and ENOENT, which lets the
  // later call with kOk recover kNotFound.
  EnsureCanonicalCode(absl::StatusCode::kInternal, &s);
  EXPECT_EQ(s.code(), absl::StatusCode::kInternal);
  EXPECT_EQ(s.message(), "x");
  EXPECT_EQ(PayloadUrls(s), PayloadUrls(rich));
  EXPECT_EQ(s.GetPayload(ErrorSpacePayloadTypeUrl()),
            rich.GetPayload(ErrorSpacePayloadTypeUrl()));
  EXPECT_THAT(GetSourceLocationTrace(s),
              ElementsAre(TraceEntry{"a.cc", 1}, TraceEntry{"b.cc", 2}));

  // 0: back to the space's own mapping.
  EnsureCanonicalCode(absl::StatusCode::kOk, &s);
  EXPECT_EQ(s.code(), absl::StatusCode::kNotFound);
  EXPECT_THAT(GetSourceLocationTrace(s),
              ElementsAre(TraceEntry{"a.cc", 1}, TraceEntry{"b.cc", 2}));

  // Generic statuses, raw code 20 included, are left alone.
  absl::Status raw20(static_cast<absl::StatusCode>(20), "m");
  EnsureCanonicalCode(absl::StatusCode::kInternal, &raw20);
  EXPECT_EQ(raw20.raw_code(), 20);
  absl::Status named_generic(absl::StatusCode::kInternal, "m");
  named_generic.SetPayload(ErrorSpacePayloadTypeUrl(),
                           absl::Cord(EncodeErrorSpacePayload("generic", 13)));
  // A payload naming the generic space makes the status count as generic too, so the requested
  // kAborted is ignored.
  EnsureCanonicalCode(absl::StatusCode::kAborted, &named_generic);
  EXPECT_EQ(named_generic.code(), absl::StatusCode::kInternal);
}

TEST_F(StatusTest, StackTraceCapture) {
  // The switch outlives this call and affects statuses made afterwards, so it is on just while the
  // status is made; left on, it would add a payload that other tests do not expect.
  SetSaveStackTrace(true);
  absl::Status first = MakeStatusInSpace(GenericErrorSpace::Get(), 13, "m");
  SetSaveStackTrace(false);
  const auto own = first.GetPayload(kStackTracePayloadTypeUrl);
  ASSERT_TRUE(own.has_value());
  EXPECT_GT(own->size(), 0u);
  EXPECT_EQ(StatusToString(first), "INTERNAL: m");

  // Rewriting carries the trace over; with capture on, the new one follows.
  SetSaveStackTrace(true);
  const absl::Status rewritten = WithMessage(first, "n");
  SetSaveStackTrace(false);
  const auto combined = rewritten.GetPayload(kStackTracePayloadTypeUrl);
  ASSERT_TRUE(combined.has_value());
  // The earlier trace stays as the prefix, so the place where the error arose comes first and the
  // place of the rewrite after it.
  EXPECT_GT(combined->size(), own->size());
  EXPECT_TRUE(combined->StartsWith(*own));
  EXPECT_FALSE(
      MakeStatusInSpace(GenericErrorSpace::Get(), 13, "m")
          .GetPayload(kStackTracePayloadTypeUrl)
          .has_value());
}

}  // namespace
}  // namespace util
