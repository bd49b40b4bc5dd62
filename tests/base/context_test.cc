/*
 * Checks how contexts end. Cancelling or running out of time reaches the contexts derived from
 * one, cancelling a child leaves its parent running, and the error tells which of the two causes
 * it was. Sleeps and waits made under a context return early when it ends, so the tests use long
 * or endless ones that only such an end can cut short.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/matchers.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using zelvo::testing::IsErr;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_OK(bg.Error());
  EXPECT_FALSE(bg.Deadline());
  EXPECT_OK(bg.Sleep(1ms));
}

TEST(Context, CancelEndsChildrenNotParents) {
  auto [parent, cancelParent] = WithCancel(Background());
  auto [child, cancelChild] = WithCancel(parent);
  auto [grandchild, cancelGrand] = WithCancel(child);
  cancelChild();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_THAT(grandchild.Error(), IsErr(Canceled));
  cancelParent();
  cancelParent();  // a second call does nothing
  EXPECT_THAT(parent.Error(), IsErr(Canceled));
}

TEST(Context, ChildOfEndedParentIsEnded) {
  auto [parent, cancel] = WithCancel(Background());
  cancel();
  // The parent has already ended, so the child must take over that state while it is being made.
  auto [child, c2] = WithCancel(parent);
  EXPECT_TRUE(child.Done());
  EXPECT_THAT(child.Error(), IsErr(Canceled));
}

TEST(Context, DeadlineEndsWaitsAndChildren) {
  auto [ctx, cancel] = WithTimeout(Background(), 50ms);
  auto [child, c2] = WithCancel(ctx);
  auto start = Clock::now();
  Err e = child.Sleep(10min);
  EXPECT_LT(Clock::now() - start, 1min);  // hang guard: ended by the deadline, not the sleep's own end
  EXPECT_THAT(e, IsErr(DeadlineExceeded));
  EXPECT_THAT(ctx.Error(), IsErr(DeadlineExceeded));
  // A later deadline on a child keeps the parent's earlier one.
  auto [late, c3] = WithTimeout(ctx, 1h);
  // One hour is asked for, but the child reports the parent's 50 ms deadline, which has already
  // passed, so it starts out ended.
  EXPECT_EQ(*late.Deadline(), *ctx.Deadline());
  EXPECT_TRUE(late.Done());
}

TEST(Context, CancelWakesConditionWait) {
  auto [ctx, cancel] = WithCancel(Background());
  std::mutex mu;
  std::condition_variable_any cv;
  std::thread t([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  std::unique_lock lk(mu);
  // The predicate is never true, so only the cancel can end this wait, and false reports that the
  // condition was not met. The lock is held again on return, which the unlock below relies on.
  bool ok = ctx.Wait(cv, lk, [] { return false; });
  EXPECT_FALSE(ok);
  EXPECT_THAT(ctx.Error(), IsErr(Canceled));
  lk.unlock();
  t.join();
}

TEST(Context, IsContextErrSeesThroughWrapping) {
  EXPECT_TRUE(IsContextErr(Wrap("stap", DeadlineExceeded)));
  EXPECT_TRUE(IsContextErr(Canceled));
  EXPECT_FALSE(IsContextErr(Err::New("context canceled")));
}

}  // namespace
}  // namespace zelvo
