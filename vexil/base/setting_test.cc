/*
 * Checks how settings parse text, print themselves, call listeners and are filed in the registry.
 * The registry is a single process-wide object, so the tests share it and look straight into its
 * maps through Data. A setting enters those maps when it is built and leaves its name entry when
 * it dies. An accepted FromString reaches the setting's own listeners and, through them, those of
 * its groups. Listeners here capture locals by reference, so one placed on a group has to be
 * removed before the locals go away.
 */
#include "vexil/base/setting.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vexil {
namespace base {
namespace {

// Hands out the live registry data without taking its mutex; that is enough here because these
// tests use settings from one thread.
SettingManager::SettingData& Data() { return *SettingManager::GetInstance()->data(); }

// Uses find, not operator[], so that asking about an unknown group does not create it. The setting
// is only compared by address and never dereferenced, so the pointer of a destroyed setting may be
// passed.
bool InGroup(const std::string& group, SettingBase* setting) {
  auto it = Data().groups.find(group);
  return it != Data().groups.end() && it->second.settings.count(setting) != 0;
}

// Leading white space is skipped, then the lower-case word must end at white space or at the end
// of the text: "true more words" gives true, "truex" is rejected.
TEST(SettingTest, BoolFromString) {
  const struct {
    const char* text;
    bool accepted;
    // Compared only for accepted texts; in the rejected rows it is a filler.
    bool value;
  } kCases[] = {
      {"true", true, true},       {"false", true, false},  {"  true", true, true},
      {"\tfalse", true, false},   {"true more words", true, true},
      {"false 1", true, false},   {"True", false, false},  {"FALSE", false, false},
      {"1", false, false},        {"0", false, false},     {"yes", false, false},
      {"", false, false},         {"   ", false, false},   {"truex", false, false},
  };
  for (const auto& c : kCases) {
    // Start from the opposite value, so that a reject shows as unchanged.
    const bool initial = c.accepted ? !c.value : true;
    // Built anew in each round, so the name is released before the next case takes it again.
    Setting<bool> setting("/test/bool", "", initial);
    int notified = 0;
    setting.RegisterListener("probe", [&](SettingBase* s) {
      EXPECT_EQ(s, &setting);
      ++notified;
    });
    EXPECT_EQ(setting.FromString(c.text), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(setting.GetValue(), c.accepted ? c.value : initial) << '"' << c.text << '"';
    EXPECT_EQ(notified, c.accepted ? 1 : 0) << '"' << c.text << '"';
  }
}

// The number at the start counts and the rest is ignored, so "7 8" gives 7. "1e999" is beyond the
// range of a double and is rejected. Rejected rows list 9, the initial value, so one comparison
// serves both outcomes.
TEST(SettingTest, DoubleFromString) {
  const struct {
    const char* text;
    bool accepted;
    double value;
  } kCases[] = {
      {"0.5", true, 0.5},   {"1e-3", true, 1e-3},   {" -2.25", true, -2.25},
      {"0.5xyz", true, 0.5}, {"7 8", true, 7},       {"abc", false, 9},
      {"", false, 9},        {"x0.5", false, 9},     {"1e999", false, 9},
  };
  for (const auto& c : kCases) {
    Setting<double> setting("/test/double", "", 9);
    int notified = 0;
    setting.RegisterListener("probe", [&](SettingBase*) { ++notified; });
    EXPECT_EQ(setting.FromString(c.text), c.accepted) << '"' << c.text << '"';
    EXPECT_EQ(setting.GetValue(), c.value) << '"' << c.text << '"';
    EXPECT_EQ(notified, c.accepted ? 1 : 0) << '"' << c.text << '"';
  }
}

// Doubles print with at most twelve significant digits: 1.0 / 3 becomes twelve threes, so reading
// the text back does not give exactly the same value.
TEST(SettingTest, ToString) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {0, "0"}, {0.25, "0.25"}, {0.1, "0.1"}, {1.0 / 3, "0.333333333333"}, {1e20, "1e+20"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(Setting<double>("/test/double", "", c.value).ToString(), c.text);
  }
  EXPECT_EQ(Setting<bool>("/test/bool", "", true).ToString(), "true");
  EXPECT_EQ(Setting<bool>("/test/bool", "", false).ToString(), "false");
  // type_descriptor returns a reference into the temporary setting, which lives until the
  // comparison is done.
  EXPECT_EQ(Setting<bool>("/test/bool", "", false).type_descriptor(), "bool");
  EXPECT_EQ(Setting<double>("/test/double", "", 0).type_descriptor(), "");
}

// Each character of the delimiters separates by itself, so ",;" cuts "a,b;c" into three pieces.
TEST(SettingTest, SplitString) {
  const struct {
    const char* text;
    const char* delimiters;
    std::vector<std::string> pieces;
  } kCases[] = {
      {"/a//b/", "/", {"a", "b"}},
      {"a", "/", {"a"}},
      {"", "/", {}},
      {"///", "/", {}},
      {"a,b;c", ",;", {"a", "b", "c"}},
  };
  for (const auto& c : kCases) EXPECT_EQ(SplitString(c.text, c.delimiters), c.pieces) << c.text;
}

// Each directory prefix of the name is a group, written without the leading slash; the last part
// names the setting and forms no group. Four parts therefore give three groups.
TEST(SettingTest, SettingsAreFiledUnderTheirGroups) {
  Setting<double> setting("/vexil/net/AbstractNetworkManager/simulate_failures",
                          "Fail if randf() < simulate_failures.", 0);
  EXPECT_EQ(setting.documentation(), "Fail if randf() < simulate_failures.");
  EXPECT_EQ(Data().settings["/vexil/net/AbstractNetworkManager/simulate_failures"], &setting);
  EXPECT_EQ(Data().setting_groups["/vexil/net/AbstractNetworkManager/simulate_failures"],
            (std::vector<std::string>{"vexil", "vexil/net", "vexil/net/AbstractNetworkManager"}));
  EXPECT_TRUE(InGroup("vexil", &setting));
  EXPECT_TRUE(InGroup("vexil/net", &setting));
  EXPECT_TRUE(InGroup("vexil/net/AbstractNetworkManager", &setting));
  EXPECT_TRUE(setting.HasListener("SettingManager"));

  // A name without directories serves as its own group.
  Setting<bool> single("alone", "", false);
  EXPECT_TRUE(InGroup("alone", &single));

  // A change reaches the listeners of the setting's groups, in group order.
  std::vector<std::string> calls;
  // The deeper group gets its listener first, so the expected order cannot come from the order of
  // insertion.
  Data().groups["vexil/net"].listeners["k"] = {[&](SettingBase*) { calls.push_back("net"); },
                                               true};
  Data().groups["vexil"].listeners["k"] = {[&](SettingBase*) { calls.push_back("vexil"); },
                                           true};
  // A disabled listener stays in the map but is passed over, so "off" must not appear in calls.
  Data().groups["vexil"].listeners["off"] = {[&](SettingBase*) { calls.push_back("off"); },
                                             false};
  EXPECT_TRUE(setting.FromString("0.5"));
  EXPECT_EQ(calls, (std::vector<std::string>{"vexil", "net"}));
  // The groups outlive this test while calls does not; a listener left behind would write to a
  // dead vector at the next change in the group.
  Data().groups["vexil/net"].listeners.clear();
  Data().groups["vexil"].listeners.clear();
}

// The name map has room for one setting per name and the newer one takes it, while the groups hold
// both by address.
TEST(SettingTest, TwoSettingsWithOneName) {
  const std::string name = "/vexil/net/AbstractNetworkManager/log_requests";
  auto earlier = std::make_unique<Setting<bool>>(name, "", false);
  auto later = std::make_unique<Setting<bool>>(name, "", true);
  EXPECT_EQ(Data().settings[name], later.get());
  EXPECT_TRUE(InGroup("vexil/net", earlier.get()));
  EXPECT_TRUE(InGroup("vexil/net", later.get()));

  // The earlier one leaves the later one's entry in place; as the name entry
  // is not its own, it stays filed in the groups (by address only).
  SettingBase* const earlier_address = earlier.get();
  earlier.reset();
  EXPECT_EQ(Data().settings[name], later.get());
  EXPECT_TRUE(InGroup("vexil/net", later.get()));
  EXPECT_TRUE(InGroup("vexil/net", earlier_address));

  // Taken before the reset, after which get would return null.
  SettingBase* const later_address = later.get();
  later.reset();
  // count is used because operator[] would insert the missing entry.
  EXPECT_EQ(Data().settings.count(name), 0u);
  EXPECT_FALSE(InGroup("vexil/net", later_address));
}

// Keys are registered as b, a, c, and b a second time with another function. Running by key, with
// c removed, leaves "a" and then the replacement "B".
TEST(SettingTest, ListenersRunInKeyOrderAndCanBeReplacedOrRemoved) {
  Setting<bool> setting("/test/listeners", "", false);
  std::string calls;
  setting.RegisterListener("b", [&](SettingBase*) { calls += "b"; });
  setting.RegisterListener("a", [&](SettingBase*) { calls += "a"; });
  setting.RegisterListener("c", [&](SettingBase*) { calls += "c"; });
  setting.RegisterListener("b", [&](SettingBase*) { calls += "B"; });
  setting.UnregisterListener("c");
  // Removing a key that was never registered has no effect.
  setting.UnregisterListener("missing");
  EXPECT_TRUE(setting.FromString("true"));
  EXPECT_EQ(calls, "aB");
}

}  // namespace
}  // namespace base
}  // namespace vexil
