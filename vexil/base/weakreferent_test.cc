/*
 * Exercises counting, expiry and races of ReferentPtr and WeakReferentPtr. Probes come from the
 * fixture's counting allocator and add to deaths_ when destroyed, so a test can tell a dead object
 * from a block that is still allocated, such as a proxy. The single-threaded tests follow exact
 * counts step by step. The threaded ones repeat many rounds and check what must hold in whatever
 * order the threads run.
 */
#include "vexil/base/weakreferent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "vexil/base/counting_allocator_testutil.h"

namespace vexil {
namespace base {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Counts its deaths and marks itself dead, so a stale pointer shows.
class Probe : public WeakReferent {
 public:
  explicit Probe(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Probe() override {
    alive_ = 0;
    ++*deaths_;
  }
  int alive() const { return alive_; }

 private:
  std::atomic<int>* deaths_;
  int alive_ = 0x600d;
};

class WeakReferentTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(allocator_.GetRefCount(), 1); }

  Probe* NewProbe() { return new (&allocator_) Probe(&deaths_); }

  CountingAllocator allocator_;
  std::atomic<int> deaths_{0};
};

TEST_F(WeakReferentTest, StrongReferencesCountAndDeleteOnLastRelease) {
  Probe* probe = NewProbe();
  EXPECT_EQ(probe->GetRefCount(), 0);
  {
    ReferentPtr<Probe> first(probe);
    EXPECT_EQ(probe->GetRefCount(), 1);
    first = first;  // the object already held: nothing changes
    first = probe;
    EXPECT_EQ(probe->GetRefCount(), 1);
    ReferentPtr<Probe> second = first;
    EXPECT_EQ(probe->GetRefCount(), 2);
    // A move hands the count over: second becomes empty and probe stays at 2, held by first and
    // moved.
    ReferentPtr<Probe> moved = std::move(second);
    EXPECT_EQ(probe->GetRefCount(), 2);
    // Assigning another object takes it first, then releases the old one.
    Probe* other = NewProbe();
    moved = other;
    EXPECT_EQ(probe->GetRefCount(), 1);
    EXPECT_EQ(other->GetRefCount(), 1);
    EXPECT_EQ(deaths_, 0);
  }
  // Leaving the scope drops first, the last holder of probe, and moved, the last holder of other.
  EXPECT_EQ(deaths_, 2);
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(WeakReferentTest, WeakReferencesShareOneProxyAndExpire) {
  ReferentPtr<Probe> strong(NewProbe());
  WeakReferentPtr<Probe> weak1(strong.get());
  WeakReferentPtr<Probe> weak2;
  weak2.Reset(strong.get());
  ASSERT_NE(weak1.proxy(), nullptr);
  EXPECT_EQ(weak1.proxy(), weak2.proxy());
  EXPECT_EQ(weak1.proxy()->GetRefCount(), 3);  // the referent and two weak references
  EXPECT_EQ(allocator_.allocations(), 2);      // the proxy comes from the referent's allocator
  EXPECT_EQ(strong->GetRefCount(), 1);

  {
    // Inside Lock the count goes 1, 2, 3, 2: one step to test that the object lives, one for the
    // returned reference, then the test's own step is taken back.
    ReferentPtr<Probe> locked = weak1.Lock();
    EXPECT_EQ(locked.get(), strong.get());
    EXPECT_EQ(strong->GetRefCount(), 2);
  }
  EXPECT_EQ(strong->GetRefCount(), 1);

  // The probe dies and gives back its own reference to the proxy, which goes from 3 to 2 and now
  // holds a null referent.
  strong.reset();
  EXPECT_EQ(deaths_, 1);
  EXPECT_EQ(weak1.proxy()->GetRefCount(), 2);
  EXPECT_FALSE(weak1.Lock());
  EXPECT_FALSE(weak2.Lock());
  weak1.Reset();
  EXPECT_EQ(allocator_.live_blocks(), 1u);  // the proxy, held by weak2
  weak2.Reset();
  EXPECT_EQ(allocator_.live_blocks(), 0u);
  // An empty reference has no proxy, and Lock returns before it touches a lock.
  EXPECT_FALSE(WeakReferentPtr<Probe>().Lock());
}

TEST_F(WeakReferentTest, WeakReferenceFromUncountedObjectLogsAndDeletesIt) {
  CaptureStderr();
  // Reset sees count 0 and logs, its own hold raises the count to 1, and releasing that hold
  // deletes the probe. What weak keeps is a proxy that is already detached.
  WeakReferentPtr<Probe> weak(NewProbe());
  // The 274 is a literal in LogUnownedWeakReferentInput, so moving code about in the header does
  // not change this text.
  EXPECT_EQ(GetCapturedStderr(),
            "ERROR [vexil/base/weakreferent.h:274] Input pointer was not owned by a "
            "ReferentPtr and will be deleted\n");
  EXPECT_EQ(deaths_, 1);
  EXPECT_FALSE(weak.Lock());
  weak.Reset();
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

// An interface without a count, as a network manager is seen by its users.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual int Answer() const = 0;
};
class Implementation : public Interface, public WeakReferent {
 public:
  explicit Implementation(std::atomic<int>* deaths) : deaths_(deaths) {}
  ~Implementation() override { ++*deaths_; }
  int Answer() const override { return 42; }

 private:
  std::atomic<int>* deaths_;
};

TEST_F(WeakReferentTest, ConvertedPointerKeepsTheCountOfTheObject) {
  ReferentPtr<Implementation> strong(new (&allocator_) Implementation(&deaths_));
  ReferentPtr<Interface> seen = strong;
  EXPECT_EQ(seen->Answer(), 42);
  // Interface has no count of its own, so the converted pointer must still lead to the Shareable
  // base of the same object.
  EXPECT_EQ(seen.shareable(), strong.shareable());
  EXPECT_EQ(strong->GetRefCount(), 2);
  EXPECT_TRUE(seen == strong);
  // The temporary raises the count from 2 to 3 and the converting move takes that reference over,
  // so it does not reach 4.
  ReferentPtr<Interface> from_move = ReferentPtr<Implementation>(strong);
  EXPECT_EQ(strong->GetRefCount(), 3);
  from_move = nullptr;
  EXPECT_EQ(strong->GetRefCount(), 2);
  strong.reset();
  EXPECT_EQ(deaths_, 0);
  // The count is 1 after this move, 2 after the copy, then 1 and 0, so the object may die only at
  // the last reset.
  ReferentPtr<Interface> moved = std::move(seen);
  seen = moved;  // converted copies stay counted
  moved.reset();
  EXPECT_EQ(deaths_, 0);
  seen.reset();
  EXPECT_EQ(deaths_, 1);
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

TEST_F(WeakReferentTest, BareShareableIsASharedCounter) {
  ReferentPtr<Shareable> counter(new Shareable());
  ReferentPtr<Shareable> copy = counter;
  EXPECT_EQ(counter->GetRefCount(), 2);
  copy.reset();
  EXPECT_EQ(counter->GetRefCount(), 1);
}

// Lock racing the release of the last strong reference yields a live object
// or nothing, never a dead one.
TEST_F(WeakReferentTest, LockRacingLastReleaseNeverYieldsADeadObject) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    ReferentPtr<Probe> strong(NewProbe());
    WeakReferentPtr<Probe> weak(strong.get());
    std::atomic<bool> go{false};
    std::vector<std::thread> lockers;
    for (int i = 0; i < 2; ++i) {
      // The threads spin on go so that their 50 Lock calls are likely to overlap the release.
      lockers.emplace_back([&] {
        while (!go.load()) {
        }
        for (int j = 0; j < 50; ++j) {
          ReferentPtr<Probe> locked = weak.Lock();
          // An empty result is just as valid here. While locked holds its count, the probe cannot
          // be destroyed during the check.
          if (locked) {
            ASSERT_EQ(locked->alive(), 0x600d);
          }
        }
      });
    }
    std::thread releaser([&] {
      while (!go.load()) {
      }
      strong.reset();
    });
    go = true;
    // The last strong reference may be one that a locker holds, so the death is certain only after
    // the releaser and both lockers have ended.
    releaser.join();
    for (auto& t : lockers) t.join();
    EXPECT_FALSE(weak.Lock());
  }
  EXPECT_EQ(deaths_, kRounds);
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

// WithReferent runs only on a live referent, takes no counted reference and
// never sees one that its last release is destroying.
TEST_F(WeakReferentTest, WithReferentRunsOnlyWhileTheReferentLives) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    ReferentPtr<Probe> strong(NewProbe());
    WeakReferentPtr<Probe> weak(strong.get());
    std::atomic<int> bad{0};
    EXPECT_TRUE(weak.WithReferent([&](Probe* probe) {
      // The 1 is strong alone: unlike Lock, WithReferent adds no count.
      if (probe->GetRefCount() != 1) ++bad;
    }));
    std::atomic<bool> go{false};
    std::thread user([&] {
      while (!go.load()) {
      }
      for (int j = 0; j < 50; ++j) {
        weak.WithReferent([&](Probe* probe) {
          if (probe->alive() != 0x600d) ++bad;
        });
      }
    });
    go = true;
    // If the function is running, this release waits for the proxy's lock before it deletes the
    // probe, so alive() cannot change under the function.
    strong.reset();
    user.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_FALSE(weak.WithReferent([&](Probe*) { ++bad; }));
    EXPECT_EQ(bad.load(), 0);
  }
  EXPECT_EQ(deaths_, kRounds);
}

TEST_F(WeakReferentTest, ConcurrentFirstWeakReferencesAgreeOnOneProxy) {
  for (int round = 0; round < 100; ++round) {
    ReferentPtr<Probe> strong(NewProbe());
    WeakReferentPtr<Probe> weaks[4];
    std::vector<std::thread> threads;
    for (auto& weak : weaks) threads.emplace_back([&weak, &strong] { weak.Reset(strong.get()); });
    for (auto& t : threads) t.join();
    for (auto& weak : weaks) EXPECT_EQ(weak.proxy(), weaks[0].proxy());
    // One for the referent and one for each of the four weak references. Proxies that lost the
    // race must be freed, or the block count below would not return to 0.
    EXPECT_EQ(weaks[0].proxy()->GetRefCount(), 5);
  }
  EXPECT_EQ(allocator_.live_blocks(), 0u);
}

}  // namespace
}  // namespace base
}  // namespace vexil
