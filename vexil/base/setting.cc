/*
 * Keeps a registry of named settings and passes their changes on to listeners. A SettingBase
 * registers itself on construction, which files it under the path prefixes of its name and gives
 * it a listener that forwards changes to those groups. NotifyListeners therefore reaches the
 * setting's own listeners and, through that one, the group listeners. The registry's maps are
 * guarded by the mutex in the shared data, while a setting's own listener map is changed without
 * taking it. The remaining helpers convert values to and from text and split names.
 */
#include "vexil/base/setting.h"

#include <sstream>
#include <utility>

#include "vexil/base/staticdeleter.h"

namespace vexil {
namespace base {
namespace {

std::atomic<SettingManager*> g_setting_manager{nullptr};

// Listeners are stored by key, so registering another one on a setting under this key would
// replace the forwarding.
constexpr char kManagerListenerKey[] = "SettingManager";

// Forwards a change of `setting` to the listeners of its groups: group by
// group in the setting's order, each group's in key order. The listeners run
// without the data's mutex.
void ForwardToGroups(SettingManager::SettingData* data, SettingBase* setting) {
  // Copied under the lock and called after it, so a listener may create or destroy a setting,
  // which takes the same mutex.
  std::vector<std::function<void(SettingBase*)>> calls;
  {
    std::lock_guard<std::mutex> lock(data->mutex);
    auto paths = data->setting_groups.find(setting->name());
    if (paths == data->setting_groups.end()) return;
    for (const std::string& path : paths->second) {
      auto group = data->groups.find(path);
      if (group == data->groups.end()) continue;
      for (const auto& entry : group->second.listeners) {
        if (entry.second.enabled) calls.push_back(entry.second.function);
      }
    }
  }
  for (auto& call : calls) call(setting);
}

}  // namespace

SettingManager::SettingManager() : data_(new SettingData()) {}

// Only the manager's own reference: settings keep the data alive.
SettingManager::~SettingManager() = default;

SettingManager* SettingManager::GetInstance() {
  return internal::GetOrInstallStaticInstance(g_setting_manager, "SettingManager*",
                                              [] { return new SettingManager(); });
}

void SettingManager::RegisterSetting(SettingData* data, SettingBase* setting) {
  std::lock_guard<std::mutex> lock(data->mutex);
  const std::string& name = setting->name();
  if (data->settings.count(name) != 0) UnregisterSetting(data, setting);

  std::vector<std::string> pieces = SplitString(name, "/");
  // "a/b/c" yields the groups "a" and "a/b"; a name of one piece, such as "a", is kept as its own
  // group.
  if (pieces.size() >= 2) pieces.pop_back();
  std::vector<std::string> paths;
  std::string path;
  for (const std::string& piece : pieces) {
    if (!path.empty()) path += "/";
    path += piece;
    paths.push_back(path);
  }
  for (const std::string& group : paths) data->groups[group].settings.insert(setting);
  data->settings[name] = setting;
  data->setting_groups[name] = paths;
  // The raw pointer stays valid because the setting takes its own reference to the data just below
  // and drops it only after removing this listener.
  setting->RegisterListener(kManagerListenerKey,
                            [data](SettingBase* changed) { ForwardToGroups(data, changed); });
  setting->data_ = ReferentPtr<SettingData>(data);
}

// The caller must hold data->mutex. Locking it here would deadlock, since RegisterSetting calls
// this with the mutex held.
void SettingManager::UnregisterSetting(SettingData* data, SettingBase* setting) {
  const std::string& name = setting->name();
  auto entry = data->settings.find(name);
  // If a newer setting has taken over the name, the entry points to that one and must survive the
  // older one's destruction.
  if (entry != data->settings.end() && entry->second == setting) {
    auto paths = data->setting_groups.find(name);
    if (paths != data->setting_groups.end()) {
      for (const std::string& path : paths->second) {
        auto group = data->groups.find(path);
        if (group != data->groups.end()) group->second.settings.erase(setting);
      }
    }
    data->settings.erase(entry);
  }
  setting->UnregisterListener(kManagerListenerKey);
}

SettingBase::SettingBase(std::string name, std::string documentation)
    : name_(std::move(name)), documentation_(std::move(documentation)) {
  SettingManager::RegisterSetting(SettingManager::GetInstance()->data().get(), this);
}

SettingBase::~SettingBase() {
  if (data_) {
    std::lock_guard<std::mutex> lock(data_->mutex);
    SettingManager::UnregisterSetting(data_.get(), this);
  }
  // Comes after the locked block because this may be the last reference, and the mutex must not go
  // away while it is held.
  data_.reset();
}

void SettingBase::RegisterListener(const std::string& key,
                                   std::function<void(SettingBase*)> function) {
  // Creates the entry or reuses it, so a second registration under one key replaces the function
  // and enables it again.
  SettingListener& listener = listeners_[key];
  listener.function = std::move(function);
  listener.enabled = true;
}

void SettingBase::UnregisterListener(const std::string& key) { listeners_.erase(key); }

void SettingBase::NotifyListeners() {
  // A copy, so a listener may change the listeners.
  std::vector<std::function<void(SettingBase*)>> calls;
  for (const auto& entry : listeners_) {
    if (entry.second.enabled) calls.push_back(entry.second.function);
  }
  for (auto& call : calls) call(this);
}

namespace internal {

std::string SettingValueToString(bool value) { return value ? "true" : "false"; }

std::string SettingValueToString(double value) {
  std::ostringstream out;
  // Twelve significant digits: a third becomes "0.333333333333", so reading the text back may not
  // give the identical value.
  out.precision(12);
  out << value;
  return out.str();
}

bool ParseSettingValue(const std::string& text, bool* value) {
  // Only the first blank-separated word counts and case matters: " true x" parses as true, "TRUE"
  // fails. On failure `*value` is left alone.
  std::istringstream in(text);
  std::string token;
  in >> token;
  if (in.fail()) return false;
  if (token == "true") {
    *value = true;
    return true;
  }
  if (token == "false") {
    *value = false;
    return true;
  }
  return false;
}

bool ParseSettingValue(const std::string& text, double* value) {
  std::istringstream in(text);
  // Parsed into a local so that a failure leaves the caller's value unchanged. Text after the
  // number is ignored: "2.5 ms" gives 2.5.
  double parsed = 0;
  in >> parsed;
  if (in.fail()) return false;
  *value = parsed;
  return true;
}

}  // namespace internal

std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start < text.size()) {
    // Each character of `delimiters` separates on its own, and runs of them give no empty pieces:
    // "/a//b" split at "/" gives "a" and "b".
    size_t begin = text.find_first_not_of(delimiters, start);
    if (begin == std::string::npos) break;
    size_t end = text.find_first_of(delimiters, begin);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(begin, end - begin));
    start = end;
  }
  return pieces;
}

}  // namespace base
}  // namespace vexil
