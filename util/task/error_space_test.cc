/*
 * Tests the registry's three stages (pending list, name map, late map), the process-wide registry,
 * and the code mappings and texts of the built-in spaces. Registry tests use a local
 * ErrorSpaceRegistry, so they start empty and do not disturb the global one. Spaces are compared
 * by address, which tells apart two that share a name.
 */
#include "util/task/error_space.h"

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "util/task/codes.pb.h"
#include "util/task/status_init.h"

namespace util {
namespace {

using error_space_internal::ErrorSpaceRegistry;

// Does not own its name: the view must outlive the space, which the string literals used here do.
class NamedSpace final : public ErrorSpace {
 public:
  explicit NamedSpace(absl::string_view name) : name_(name) {}
  absl::string_view SpaceName() const override { return name_; }
  std::string String(int) const override { return "x"; }
  absl::StatusCode CanonicalCode(int) const override {
    return absl::StatusCode::kInternal;
  }

 private:
  absl::string_view name_;
};

// FooA and FooB return different objects with the same name, so a lookup of "foo" shows which
// registration won. Function-local statics keep each address constant across calls.
const ErrorSpace* FooA() { static NamedSpace s("foo"); return &s; }
const ErrorSpace* FooB() { static NamedSpace s("foo"); return &s; }
const ErrorSpace* Bar() { static NamedSpace s("bar"); return &s; }
const ErrorSpace* FakeGeneric() { static NamedSpace s("generic"); return &s; }

// Counts calls to CountedBar, so the test can tell when the factory runs and that it runs once.
int g_factory_calls = 0;
const ErrorSpace* CountedBar() {
  ++g_factory_calls;
  return Bar();
}

TEST(ErrorSpaceRegistryTest, PendingThenNameMapThenLateMap) {
  ErrorSpaceRegistry registry;
  // Known before anything registers, without building the map.
  EXPECT_EQ(registry.Find("generic"), GenericErrorSpace::Get());

  // The counter is global, so it is reset before this test relies on it.
  g_factory_calls = 0;
  EXPECT_TRUE(registry.Register(&FooA));
  EXPECT_TRUE(registry.Register(&CountedBar));
  EXPECT_TRUE(registry.Register(&FakeGeneric));
  EXPECT_TRUE(registry.Register(&FooB));
  EXPECT_EQ(g_factory_calls, 0);  // factories wait for the first lookup

  EXPECT_EQ(registry.Find("foo"), FooB());  // the later registration wins
  EXPECT_EQ(registry.Find("bar"), Bar());
  // Still 1 after two successful lookups: the factory ran while the map was built, and later
  // lookups only read the map.
  EXPECT_EQ(g_factory_calls, 1);
  // A space calling itself "generic" never replaces the real one.
  EXPECT_EQ(registry.Find("generic"), GenericErrorSpace::Get());
  EXPECT_EQ(registry.Find("nope"), nullptr);
  EXPECT_EQ(registry.Find(""), nullptr);

  // Late registrations land in the late map and are found from then on.
  static NamedSpace late1("late"), late2("late");
  // The name map exists by now, so the registrations below take the late path and call their
  // factories at once.
  EXPECT_EQ(registry.Find("late"), nullptr);
  // A Factory is a plain function pointer, so the lambda cannot capture. It can name late1 because
  // that object is static.
  registry.Register([]() -> const ErrorSpace* { return &late1; });
  EXPECT_EQ(registry.Find("late"), &late1);
  // Within the late map, too, the later registration of a name replaces the earlier one.
  registry.Register([]() -> const ErrorSpace* { return &late2; });
  EXPECT_EQ(registry.Find("late"), &late2);
  registry.Register(&FakeGeneric);
  EXPECT_EQ(registry.Find("generic"), GenericErrorSpace::Get());
}

// The first lookups race to build the name map while late registrations
// arrive; every lookup sees the pending spaces.
TEST(ErrorSpaceRegistryTest, ConcurrentFirstLookupsAndLateRegistrations) {
  ErrorSpaceRegistry registry;
  registry.Register(&FooA);
  registry.Register(&Bar);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      // Each thread looks up "foo" before thread 0 registers FooB, so the map is built by then and
      // FooB can only reach the late map. With the order reversed, FooB could join the pending
      // list and win over FooA.
      for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(registry.Find("foo"), FooA());
        EXPECT_EQ(registry.Find("bar"), Bar());
        if (t == 0) registry.Register(&FooB);  // late: the name map wins
        // This name is never registered, so each call falls through to the late map and takes the
        // reader lock while thread 0 may be writing there.
        registry.Find("late");
      }
    });
  }
  // The threads hold a reference to the local registry, so they must finish before it is
  // destroyed.
  for (auto& thread : threads) thread.join();
}

TEST(ErrorSpaceRegistryTest, ProcessRegistryHasTheLoadTimeSpaces) {
  InitStatusLibrary();
  EXPECT_EQ(ErrorSpace::Find("generic"), GenericErrorSpace::Get());
  EXPECT_EQ(ErrorSpace::Find("UnknownErrorSpace"), UnknownErrorSpace::Get());
  EXPECT_EQ(ErrorSpace::Find("util::PosixErrorSpace"), PosixErrorSpace::Get());
  // A name one letter short must miss, as names are matched whole.
  EXPECT_EQ(ErrorSpace::Find("util::PosixErrorSpac"), nullptr);
  EXPECT_EQ(ResolveErrorSpace("abc"), UnknownErrorSpace::Get());
}

TEST(ErrorSpaceTest, CanonicalCodeNames) {
  const struct {
    int code;
    const char* name;
  } kCases[] = {
      {0, "OK"},          {1, "CANCELLED"},  {2, "UNKNOWN"},
      {3, "INVALID_ARGUMENT"},               {13, "INTERNAL"},
      {16, "UNAUTHENTICATED"},               {17, "17"},
      {19, "19"},         {20, "UNKNOWN"},   {21, "21"},
      {-3, "-3"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CanonicalCodeName(c.code), c.name) << c.code;
    EXPECT_EQ(GenericErrorSpace::Get()->String(c.code), c.name) << c.code;
  }
  // The schema's own name of 20 is not the text form.
  EXPECT_NE(error::Code_Name(error::DO_NOT_USE_RESERVED_FOR_FUTURE_EXPANSION_USE_DEFAULT_IN_SWITCH_INSTEAD_),
            "UNKNOWN");
  // The schema accepts 20 as well as 0 to 16, which is why 20 has a text of its own while 17 to 19
  // print as digits.
  for (int code = -1; code <= 21; ++code) {
    EXPECT_EQ(error::Code_IsValid(code), (code >= 0 && code <= 16) || code == 20)
        << code;
  }
}

TEST(ErrorSpaceTest, CanonicalCodesOfTheSpaces) {
  const ErrorSpace* generic = GenericErrorSpace::Get();
  const ErrorSpace* unknown = UnknownErrorSpace::Get();
  const ErrorSpace* posix = PosixErrorSpace::Get();
  const struct {
    const ErrorSpace* space;
    int code;
    absl::StatusCode canonical;
  } kCases[] = {
      {generic, 0, absl::StatusCode::kOk},
      {generic, 16, absl::StatusCode::kUnauthenticated},
      {generic, 17, absl::StatusCode::kUnknown},
      {generic, 20, absl::StatusCode::kUnknown},
      {generic, -1, absl::StatusCode::kUnknown},
      {unknown, 0, absl::StatusCode::kOk},
      {unknown, 5, absl::StatusCode::kUnknown},
      {unknown, -1, absl::StatusCode::kUnknown},
      {posix, ENOENT, absl::StatusCode::kNotFound},
      {posix, EINVAL, absl::StatusCode::kInvalidArgument},
      {posix, EACCES, absl::StatusCode::kPermissionDenied},
      {posix, -2, absl::StatusCode::kUnknown},
      {posix, 140, absl::StatusCode::kUnknown},
  };
  // The rows include both sides of the limits: 16 and 17 for the generic space, and for the errno
  // space 140, one past the last code it maps.
  for (const auto& c : kCases) {
    EXPECT_EQ(c.space->CanonicalCode(c.code), c.canonical)
        << c.space->SpaceName() << " " << c.code;
  }
}

TEST(ErrorSpaceTest, Texts) {
  EXPECT_EQ(UnknownErrorSpace::Get()->String(0), "OK");
  EXPECT_EQ(UnknownErrorSpace::Get()->String(42), "UNKNOWN (code=42)");
  // Set to a value other than the code being printed, so a change to errno made by String would
  // show in the last check.
  errno = EAGAIN;
  EXPECT_EQ(PosixErrorSpace::Get()->String(ENOENT),
            "No such file or directory");
  EXPECT_EQ(errno, EAGAIN);
}

}  // namespace
}  // namespace util
