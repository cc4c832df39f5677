#ifndef VEXIL_BASE_SETTING_H_
#define VEXIL_BASE_SETTING_H_

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "vexil/base/shareable.h"

namespace vexil {
namespace base {

class SettingBase;

struct SettingListener {
  std::function<void(SettingBase*)> function;
  bool enabled = true;
};

// The process-wide registry of settings, filed by name and by the groups
// that the directories of the name form.
class SettingManager {
 public:
  struct SettingData : public Shareable {
    struct Group {
      std::set<SettingBase*> settings;
      std::map<std::string, SettingListener> listeners;
    };

    std::mutex mutex;
    std::map<std::string, SettingBase*> settings;
    std::map<std::string, std::vector<std::string>> setting_groups;
    std::map<std::string, Group> groups;
  };

  static SettingManager* GetInstance();

  const ReferentPtr<SettingData>& data() const { return data_; }

  // Takes the data's mutex.
  static void RegisterSetting(SettingData* data, SettingBase* setting);
  // The caller holds the data's mutex.
  static void UnregisterSetting(SettingData* data, SettingBase* setting);

  SettingManager();
  ~SettingManager();
  SettingManager(const SettingManager&) = delete;
  SettingManager& operator=(const SettingManager&) = delete;

 private:
  ReferentPtr<SettingData> data_;
};

// A typed value with a slash-separated path name, registered for its whole
// life.
class SettingBase {
 public:
  SettingBase(std::string name, std::string documentation);
  SettingBase(const SettingBase&) = delete;
  SettingBase& operator=(const SettingBase&) = delete;

  virtual std::string ToString() const = 0;
  // Parses and stores the value and notifies the listeners; false (value
  // and listeners untouched) when the text does not parse.
  virtual bool FromString(const std::string& text) = 0;
  virtual ~SettingBase();

  const std::string& name() const { return name_; }
  const std::string& documentation() const { return documentation_; }
  const std::string& type_descriptor() const { return type_descriptor_; }

  // Adds the listener under `key`, or replaces its function; either way it
  // is enabled.
  void RegisterListener(const std::string& key, std::function<void(SettingBase*)> function);
  void UnregisterListener(const std::string& key);
  // Calls every enabled listener in key order.
  void NotifyListeners();
  bool HasListener(const std::string& key) const { return listeners_.count(key) != 0; }

 protected:
  std::string type_descriptor_;

 private:
  friend class SettingManager;

  std::string name_;
  std::string documentation_;
  std::map<std::string, SettingListener> listeners_;
  ReferentPtr<SettingManager::SettingData> data_;
};

namespace internal {
std::string SettingValueToString(bool value);
std::string SettingValueToString(double value);
bool ParseSettingValue(const std::string& text, bool* value);
bool ParseSettingValue(const std::string& text, double* value);
inline const char* SettingTypeDescriptor(const bool*) { return "bool"; }
inline const char* SettingTypeDescriptor(const double*) { return ""; }
}  // namespace internal

// A setting of bool or double.
template <typename T>
class Setting : public SettingBase {
 public:
  Setting(std::string name, std::string documentation, T default_value)
      : SettingBase(std::move(name), std::move(documentation)), value_(default_value) {
    type_descriptor_ = internal::SettingTypeDescriptor(static_cast<const T*>(nullptr));
  }

  std::string ToString() const override { return internal::SettingValueToString(value_); }

  bool FromString(const std::string& text) override {
    T parsed;
    if (!internal::ParseSettingValue(text, &parsed)) return false;
    value_ = parsed;
    NotifyListeners();
    return true;
  }

  const T& GetValue() const { return value_; }

 private:
  T value_;
};

// The maximal runs of characters not in `delimiters`; never empty pieces.
std::vector<std::string> SplitString(const std::string& text, const std::string& delimiters);

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_SETTING_H_
