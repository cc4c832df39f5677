/*
 * Checks that every block goes back to the allocator that supplied it, through copies, members,
 * containers, exceptions and threads, and that the process-wide instances are torn down once and
 * in order. The AllocatorTest cases run in this process against a counting allocator, and their
 * common TearDown looks for leftover blocks, records and references. The ProcessLifetimeDeathTest
 * cases need a child process each time, since teardown happens once per process; the child reports
 * on stderr, which a regular expression matches in full.
 */
#include "vexil/base/allocator.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <vector>

#include "vexil/base/counting_allocator_testutil.h"
#include "vexil/base/logging.h"
#include "vexil/base/setting.h"
#include "vexil/base/staticdeleter.h"
#include "vexil/base/threadlocal.h"
#include "vexil/base/workerpool.h"

namespace vexil {
namespace base {
namespace {

struct Plain : public Allocatable {
  int value = 1;
};

// The Allocatable part is not at the start of the complete object.
struct Padding {
  // Being polymorphic keeps Padding at offset 0. Without a virtual function here, common C++ ABIs
  // would place the polymorphic Allocatable base first, and the two addresses would coincide.
  virtual ~Padding() = default;
  char bytes[40] = {};
};
struct Offset : public Padding, public Allocatable {
  Offset() = default;
  Offset(const Offset& other) = default;
  Offset& operator=(const Offset& other) = default;
  int value = 2;
};

// An Allocatable member is built after its container took the record.
struct Outer : public Allocatable {
  Plain member;
};

struct ThrowsBeforeAllocatable {
  ThrowsBeforeAllocatable() { throw std::runtime_error("first base"); }
};
// Bases are built in declaration order, so the throw comes before Adopt has run and the block is
// still listed as a pending allocation.
struct ThrowingFirstBase : public ThrowsBeforeAllocatable, public Allocatable {};
// The Allocatable base is complete when the body throws, so its destructor runs and leaves a
// pending deallocation for operator delete to find.
struct ThrowingBody : public Allocatable {
  ThrowingBody() { throw std::runtime_error("body"); }
};

// Looks at the calling thread's Helper only. A leftover record matters because a later object that
// reuses the address could match it and take the wrong allocator.
void ExpectNoPendingRecords() {
  Allocatable::Helper* helper = GetAllocatableHelper();
  ASSERT_NE(helper, nullptr);
  EXPECT_TRUE(helper->pending_allocations.empty());
  EXPECT_TRUE(helper->pending_deallocations.empty());
  EXPECT_EQ(helper->placement_allocator, nullptr);
}

class AllocatorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ExpectNoPendingRecords();
    EXPECT_EQ(allocator_.live_blocks(), 0u);
    // Back to 1 means that objects, records and containers have all given up their references.
    EXPECT_EQ(allocator_.GetRefCount(), 1);
  }
  CountingAllocator allocator_;
};

TEST_F(AllocatorTest, EveryLifetimeSharesTheHeapAllocator) {
  AllocationManager* manager = AllocationManager::GetInstance();
  EXPECT_EQ(manager, AllocationManager::GetInstance());
  Allocator* heap = manager->GetDefaultAllocator().get();
  ASSERT_NE(heap, nullptr);
  for (int lifetime : {0, 1, 2}) {
    EXPECT_EQ(manager->GetAllocatorForLifetime(lifetime).get(), heap);
    EXPECT_EQ(heap->GetAllocatorForLifetime(lifetime).get(), heap);
  }
  // 7 lies outside 0 to 2 and falls back to the default slot.
  EXPECT_EQ(manager->GetAllocatorForLifetime(7).get(), heap);
}

TEST_F(AllocatorTest, NullAllocatorAdoptsTheDefault) {
  Plain* plain = new (nullptr) Plain();
  EXPECT_EQ(plain->GetAllocator().get(),
            AllocationManager::GetInstance()->GetDefaultAllocator().get());
  EXPECT_EQ(plain->GetMemoryStart(), plain);
  delete plain;
  // Plain `new` forwards to the two-argument form with a null allocator, so both spellings must
  // end at the same allocator.
  Plain* implicit = new Plain();
  EXPECT_EQ(implicit->GetAllocator().get(),
            AllocationManager::GetInstance()->GetDefaultAllocator().get());
  delete implicit;
}

TEST_F(AllocatorTest, InnerAllocatablePartRecordsTheBlockStart) {
  Offset* object = new (&allocator_) Offset();
  EXPECT_EQ(allocator_.allocations(), 1);
  EXPECT_EQ(object->GetAllocator().get(), &allocator_);
  EXPECT_EQ(object->GetMemoryStart(), allocator_.last_block());
  EXPECT_EQ(object->GetMemoryStart(), static_cast<void*>(object));
  // Guards the premise of the test: with equal addresses, an exact match on the block start would
  // pass as well as the range search does.
  EXPECT_NE(static_cast<void*>(static_cast<Allocatable*>(object)), static_cast<void*>(object));
  // The block goes back to the same allocator through the Allocatable part.
  Allocatable* as_base = object;
  // The virtual destructor makes operator delete receive the start of the complete object, not
  // `as_base`, and that start is the address the destructor recorded.
  delete as_base;
  EXPECT_EQ(allocator_.deallocations(), 1);
}

TEST_F(AllocatorTest, CopiesAdoptTheirOwnAllocatorAndAssignmentKeepsIt) {
  Offset* original = new (&allocator_) Offset();
  // Source and copy use different allocators on purpose, so an allocator taken over from the
  // source would show up here.
  Offset* copy = new (nullptr) Offset(*original);
  EXPECT_EQ(copy->GetAllocator().get(),
            AllocationManager::GetInstance()->GetDefaultAllocator().get());
  EXPECT_EQ(copy->GetMemoryStart(), static_cast<void*>(copy));
  *copy = *original;
  EXPECT_EQ(copy->GetAllocator().get(),
            AllocationManager::GetInstance()->GetDefaultAllocator().get());
  EXPECT_EQ(copy->GetMemoryStart(), static_cast<void*>(copy));
  // A stack object lies in no recorded block and no placement allocator is set, so it remembers
  // nothing even though its source has an allocator.
  Offset on_stack(*original);
  EXPECT_FALSE(on_stack.GetAllocator());
  EXPECT_EQ(on_stack.GetMemoryStart(), nullptr);
  delete copy;
  delete original;
}

TEST_F(AllocatorTest, MemberFindsNoRecordButThePlacementAllocator) {
  Outer* outer = new (&allocator_) Outer();
  EXPECT_EQ(outer->GetAllocator().get(), &allocator_);
  // The member's address is inside the recorded block, but Outer's own base was built first and
  // erased the record. With a null start the member queues no release, so the block is freed once.
  EXPECT_FALSE(outer->member.GetAllocator());
  EXPECT_EQ(outer->member.GetMemoryStart(), nullptr);
  EXPECT_EQ(outer->member.GetNonNullAllocator().get(),
            AllocationManager::GetInstance()->GetDefaultAllocator().get());
  delete outer;

  // Elements built in a container's own storage adopt its allocator.
  {
    // The vector builds elements through StlAllocator::construct, which sets the placement
    // allocator around each constructor call and restores the previous one.
    std::vector<Plain, StlAllocator<Plain>> elements{
        StlAllocator<Plain>(AllocatorPtr(&allocator_))};
    elements.emplace_back();
    EXPECT_EQ(elements[0].GetAllocator().get(), &allocator_);
    EXPECT_EQ(elements[0].GetMemoryStart(), nullptr);
    // `outer` is already gone, so the one live block is the vector's storage. The inner scope
    // frees it before TearDown counts.
    EXPECT_EQ(allocator_.live_blocks(), 1u);
    EXPECT_EQ(GetAllocatableHelper()->placement_allocator, nullptr);
  }
}

TEST_F(AllocatorTest, ThrowingConstructorsGiveTheBlockBack) {
  EXPECT_THROW(new (&allocator_) ThrowingFirstBase(), std::runtime_error);
  EXPECT_THROW(new (&allocator_) ThrowingBody(), std::runtime_error);
  // When a constructor throws, the new expression calls the operator delete whose extra parameters
  // match. Without the overload taking an Allocator*, no delete would run and both blocks would
  // leak.
  EXPECT_EQ(allocator_.allocations(), 2);
  EXPECT_EQ(allocator_.deallocations(), 2);
}

TEST_F(AllocatorTest, AllocationFailureThrowsAndRecordsNothing) {
  allocator_.set_fail(true);
  // The direct call reports failure as null, while operator new turns the same null into
  // std::bad_alloc. TearDown then confirms that neither attempt left a record.
  EXPECT_EQ(AllocateForAllocatable(16, &allocator_), nullptr);
  EXPECT_THROW(new (&allocator_) Plain(), std::bad_alloc);
}

TEST_F(AllocatorTest, ObjectsDeletedOnAnotherThreadReturnToTheirAllocator) {
  std::vector<Plain*> objects;
  // The allocation records are written and consumed on this thread, so nothing about these objects
  // is pending when the other thread starts.
  for (int i = 0; i < 8; ++i) objects.push_back(new (&allocator_) Plain());
  std::thread([&] {
    for (Plain* object : objects) delete object;
    // Must run inside the thread, because the deletions used that thread's Helper and the check in
    // TearDown sees only the main thread's.
    ExpectNoPendingRecords();
  }).join();
  EXPECT_EQ(allocator_.deallocations(), 8);
}

// --- Destruction at unload, in child processes.

void PrintDestroyed(const std::string& name) { fprintf(stderr, "destroy %s\n", name.c_str()); }

class NullWorker : public WorkerPool::Worker {
 public:
  void DoWork() override {}
  const char* GetName() const override { return "NullWorker"; }
};

// Kept reachable, so leak checkers see the leaked pools as intended.
// The worker too: pool threads still call it while the process exits.
WorkerPool* g_leaked_pool = nullptr;
NullWorker* g_worker = nullptr;

class ProcessLifetimeDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style runs the test binary afresh for each child, so instances created by
  // earlier tests do not exist there and the statement alone decides the order of first use.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Creating the Plain reaches the AllocationManager and then the thread-local Helper object, and
// the Setting brings in the SettingManager after them; the expected lines run the other way. The
// pattern ends right after "done", so any output from the second call or from exit would fail the
// match.
TEST_F(ProcessLifetimeDeathTest, UnloadDestroysInReverseOrderOfFirstUse) {
  EXPECT_EXIT(
      {
        StaticDeleterDeleter::SetDestroyObserverForTesting(PrintDestroyed);
        delete new Plain();
        Setting<bool> setting("/vexil/test/flag", "", false);
        RunUnloadDestructionForTesting();
        fprintf(stderr, "done\n");
        RunUnloadDestructionForTesting();  // once only; exit runs nothing either
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^destroy SettingManager\\*\n"
      "destroy ThreadLocalObject<Helper>\\*\n"
      "destroy AllocationManager\\*\n"
      "destroy port::LogEntryWriter\\*\n"
      "done\n$");
}

// Destroying shared instances while pool threads run could pull them away from code still using
// them. The first child exits with its pool threads alive and may print only its own line. The
// second shrinks the pool to 0 threads first, and its destroy lines follow "exiting" because they
// come from the exit handler.
TEST_F(ProcessLifetimeDeathTest, ExitDestroysOnlyWithoutLivePoolThreads) {
  // A pool thread still runs: nothing is destroyed, the exit is clean.
  EXPECT_EXIT(
      {
        StaticDeleterDeleter::SetDestroyObserverForTesting(PrintDestroyed);
        g_worker = new NullWorker();
        g_leaked_pool = new WorkerPool(g_worker);
        g_leaked_pool->Resize(2);
        g_leaked_pool->Resume();
        g_leaked_pool->AddWork();
        fprintf(stderr, "exiting\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^exiting\n$");
  // Once the threads are stopped the exit handler runs the destruction.
  EXPECT_EXIT(
      {
        StaticDeleterDeleter::SetDestroyObserverForTesting(PrintDestroyed);
        g_worker = new NullWorker();
        g_leaked_pool = new WorkerPool(g_worker);
        g_leaked_pool->Resize(2);
        g_leaked_pool->Resize(0);
        fprintf(stderr, "exiting\n");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^exiting\n"
      "destroy ThreadLocalObject<Helper>\\*\n"
      "destroy AllocationManager\\*\n"
      "destroy port::LogEntryWriter\\*\n$");
}

// EAGAIN is 11 on Linux, the number that ends the expected error message.
int FailCreateKey(pthread_key_t*) { return EAGAIN; }
int DeleteKey(pthread_key_t key) { return pthread_key_delete(key); }
int SetValue(pthread_key_t key, const void* value) { return pthread_setspecific(key, value); }
void* GetValue(pthread_key_t key) { return pthread_getspecific(key); }
// Only key creation fails; the other three entries forward to the real pthread calls.
const ThreadLocalStorageSystem kNoKeys = {FailCreateKey, DeleteKey, SetValue, GetValue};

// The failing system is installed before anything asks for a Helper. AllocateForAllocatable then
// drops the requested allocator, Adopt picks the default, and the delete finds no record and frees
// through the default as well. The output "1 0 1" reads: default adopted, no allocation from the
// counting allocator, Helper null.
TEST_F(ProcessLifetimeDeathTest, WithoutThreadLocalStorageObjectsUseTheDefaultAllocator) {
  EXPECT_EXIT(
      {
        SetThreadLocalStorageSystemForTesting(&kNoKeys);
        CountingAllocator allocator;
        Plain* plain = new (&allocator) Plain();
        const bool adopted_default =
            plain->GetAllocator().get() ==
            AllocationManager::GetInstance()->GetDefaultAllocator().get();
        delete plain;
        fprintf(stderr, "%d %d %d\n", adopted_default, allocator.allocations(),
                GetAllocatableHelper() == nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^\\*\\*\\*VEXIL error: Unable to create thread-local storage key: 11\n1 0 1\n$");
}

// Indexed in the order of kNames. Plain ints are enough, because the destruction runs on one
// thread after the others have been joined.
int g_destroyed[4];
void CountDestroyed(const std::string& name) {
  const char* kNames[] = {"SettingManager*", "ThreadLocalObject<Helper>*", "AllocationManager*",
                          "port::LogEntryWriter*"};
  for (int i = 0; i < 4; ++i) {
    if (name == kNames[i]) ++g_destroyed[i];
  }
}

// Counts instead of comparing order, since the race decides which instance is registered first. An
// instance registered twice would show as 2, a missing one as 0.
TEST_F(ProcessLifetimeDeathTest, RacingFirstUsesRegisterEachInstanceOnce) {
  EXPECT_EXIT(
      {
        StaticDeleterDeleter::SetDestroyObserverForTesting(CountDestroyed);
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
          threads.emplace_back([&go, i] {
            // Spinning on the flag releases the threads close together, which makes simultaneous
            // first uses likely.
            while (!go.load()) {
            }
            // Eight threads over four cases put two on each instance: i = 1 and i = 5 both ask for
            // the AllocationManager.
            switch (i % 4) {
              case 0: GetDefaultLogEntryWriter(); break;
              case 1: AllocationManager::GetInstance(); break;
              case 2: GetAllocatableHelper(); break;
              case 3: SettingManager::GetInstance(); break;
            }
          });
        }
        go = true;
        for (auto& t : threads) t.join();
        RunUnloadDestructionForTesting();
        fprintf(stderr, "%d %d %d %d\n", g_destroyed[0], g_destroyed[1], g_destroyed[2],
                g_destroyed[3]);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "^1 1 1 1\n$");
}

}  // namespace
}  // namespace base
}  // namespace vexil
