/*
 * Checks the key functions against the real pthread calls and against a table of failing ones,
 * then the per-thread objects built on top of them. The table in use is process-wide, so the test
 * that swaps it has to restore the real one before it ends. Messages are compared as whole
 * captured text, so their exact wording and order matter.
 */
#include "vexil/base/threadlocal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace vexil {
namespace base {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// The key is checked before any system call, so no error arises and nothing is printed.
TEST(ThreadLocalStorageTest, InvalidKeyDoesNothingSilently) {
  int value = 0;
  CaptureStderr();
  EXPECT_EQ(GetThreadLocalStorage(kInvalidThreadLocalStorageKey), nullptr);
  EXPECT_FALSE(SetThreadLocalStorage(kInvalidThreadLocalStorageKey, &value));
  EXPECT_FALSE(DeleteThreadLocalStorageKey(kInvalidThreadLocalStorageKey));
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST(ThreadLocalStorageTest, ValuesArePerThread) {
  ThreadLocalStorageKey key = CreateThreadLocalStorageKey();
  ASSERT_NE(key, kInvalidThreadLocalStorageKey);
  int mine = 1;
  EXPECT_EQ(GetThreadLocalStorage(key), nullptr);
  EXPECT_TRUE(SetThreadLocalStorage(key, &mine));
  // A new thread sees null although the key is already set elsewhere. The join makes sure the
  // other thread has stored its value before this one reads its own again.
  std::thread([key] {
    int theirs = 2;
    EXPECT_EQ(GetThreadLocalStorage(key), nullptr);
    EXPECT_TRUE(SetThreadLocalStorage(key, &theirs));
    EXPECT_EQ(GetThreadLocalStorage(key), &theirs);
  }).join();
  EXPECT_EQ(GetThreadLocalStorage(key), &mine);
  EXPECT_TRUE(DeleteThreadLocalStorageKey(key));
}

// Each failing call returns a different error number, so the messages show which call they came
// from.
int FailCreate(pthread_key_t*) { return EAGAIN; }
int FailDelete(pthread_key_t) { return EINVAL; }
int FailSet(pthread_key_t, const void*) { return ENOMEM; }
void* GetNothing(pthread_key_t) { return nullptr; }

TEST(ThreadLocalStorageTest, SystemFailuresWriteTheirMessages) {
  const ThreadLocalStorageSystem failing = {FailCreate, FailDelete, FailSet, GetNothing};
  SetThreadLocalStorageSystemForTesting(&failing);
  int value = 0;
  CaptureStderr();
  EXPECT_EQ(CreateThreadLocalStorageKey(), kInvalidThreadLocalStorageKey);
  // Any key but the invalid one would do, as the failing calls ignore it.
  EXPECT_FALSE(SetThreadLocalStorage(5, &value));
  EXPECT_FALSE(DeleteThreadLocalStorageKey(5));
  const std::string messages = GetCapturedStderr();
  // A separate capture for the object expects a single line, from its constructor; its destructor
  // passes the invalid key and stays silent.
  CaptureStderr();
  {
    // Without a key, the object hands out nothing and frees nothing.
    ThreadLocalObject<int> object;
    EXPECT_EQ(object.Get(), nullptr);
  }
  const std::string object_messages = GetCapturedStderr();
  // The failing table is a local, so the pointer to it must be replaced before the test returns.
  SetThreadLocalStorageSystemForTesting(nullptr);
  EXPECT_EQ(object_messages, "***VEXIL error: Unable to create thread-local storage key: " +
                                 std::to_string(EAGAIN) + "\n");
  EXPECT_EQ(messages,
            "***VEXIL error: Unable to create thread-local storage key: " +
                std::to_string(EAGAIN) +
                "\n"
                "***VEXIL error: Unable to set thread-local storage pointer: " +
                std::to_string(ENOMEM) +
                "\n"
                "***VEXIL error: Unable to delete thread-local storage key: " +
                std::to_string(EINVAL) + "\n");
}

// Has no constructor, so that new T() zeroes value; a user-written default constructor would take
// that guarantee away.
struct Counted {
  static std::atomic<int> destroyed;
  ~Counted() { ++destroyed; }
  int value;
};
std::atomic<int> Counted::destroyed{0};

TEST(ThreadLocalObjectTest, InstancesAreZeroedPerThreadAndOutliveTheirThreads) {
  // The counter is static and would otherwise carry over when the test is repeated in one process.
  Counted::destroyed = 0;
  {
    ThreadLocalObject<Counted> object;
    Counted* main_instance = object.Get();
    ASSERT_NE(main_instance, nullptr);
    EXPECT_EQ(main_instance->value, 0);
    EXPECT_EQ(object.Get(), main_instance);
    main_instance->value = 1;

    Counted* from_threads[2] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop goes on changing it. Each thread writes
      // only its own slot, so the array needs no lock.
      threads.emplace_back([&, i] {
        from_threads[i] = object.Get();
        EXPECT_EQ(from_threads[i]->value, 0);
        from_threads[i]->value = 10 + i;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_NE(from_threads[0], from_threads[1]);
    EXPECT_NE(from_threads[0], main_instance);
    // Still alive after their threads ended.
    EXPECT_EQ(from_threads[0]->value, 10);
    EXPECT_EQ(from_threads[1]->value, 11);
    EXPECT_EQ(Counted::destroyed, 0);
  }
  // One instance for the main thread and two for the others, all deleted by the object's
  // destructor.
  EXPECT_EQ(Counted::destroyed, 3);
}

}  // namespace
}  // namespace base
}  // namespace vexil
