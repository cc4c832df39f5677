#ifndef VEXIL_BASE_STATICDELETER_H_
#define VEXIL_BASE_STATICDELETER_H_

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "vexil/base/shareable.h"

namespace vexil {
namespace base {

class StaticDeleterBase {
 public:
  explicit StaticDeleterBase(std::string name) : name_(std::move(name)) {}
  virtual ~StaticDeleterBase();
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

// Deletes one process-wide instance.
template <typename T>
class StaticDeleter : public StaticDeleterBase {
 public:
  StaticDeleter(std::string name, T* instance)
      : StaticDeleterBase(std::move(name)), instance_(instance) {}
  ~StaticDeleter() override { delete instance_; }

 private:
  T* instance_;
};

// Destroys the library's process-wide instances at unload (or process exit),
// in reverse order of registration.
class StaticDeleterDeleter : public Shareable {
 public:
  static StaticDeleterDeleter* GetInstance();

  template <typename T>
  void AddStaticDeleter(const char* name, T* instance) {
    Add(new StaticDeleter<T>(name, instance));
  }

  ~StaticDeleterDeleter() override;

  // Tests: called with each entry's name just before it is destroyed.
  using DestroyObserver = void (*)(const std::string& name);
  static void SetDestroyObserverForTesting(DestroyObserver observer);

 private:
  StaticDeleterDeleter() = default;
  void Add(StaticDeleterBase* deleter);

  std::vector<StaticDeleterBase*> deleters_;
  std::mutex mutex_;
};

// Runs the unload destruction now, as the exit handler would; at most once
// per process, together with the exit handler. Tests only.
void RunUnloadDestructionForTesting();

namespace internal {

// Pool threads alive now (counted up before each thread is started, down as
// its last step). While it is not zero the unload destruction is skipped:
// those threads still use the instances it would destroy.
std::atomic<int32_t>& LivePoolThreadCount();

// The install step shared by the process-wide instances: `create` makes a
// candidate, the winner of the compare-and-exchange registers it under
// `name`, a loser deletes its candidate.
template <typename T, typename Create>
T* GetOrInstallStaticInstance(std::atomic<T*>& slot, const char* name, Create create) {
  T* instance = slot.load(std::memory_order_acquire);
  if (instance != nullptr) return instance;
  T* candidate = create();
  T* installed = nullptr;
  if (!slot.compare_exchange_strong(installed, candidate, std::memory_order_acq_rel)) {
    delete candidate;
    return installed;
  }
  StaticDeleterDeleter::GetInstance()->AddStaticDeleter<T>(name, candidate);
  return candidate;
}

}  // namespace internal

}  // namespace base
}  // namespace vexil

#endif  // VEXIL_BASE_STATICDELETER_H_
