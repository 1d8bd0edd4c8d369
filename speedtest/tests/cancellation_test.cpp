/*
 * Tests that cancelling a token also cancels its copies and every token derived from it through
 * child(), but never its parent or siblings. It also checks that on_cancel callbacks run exactly
 * once, are skipped once the returned subscription is destroyed, and run at once when registered
 * on a token that is already cancelled.
 */
#include "speedtest/cancellation.hpp"

#include <gtest/gtest.h>

namespace qorb::speedtest {
namespace {

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
    CancellationToken root;
    CancellationToken child = root.child();
    CancellationToken grandchild = child.child();
    CancellationToken sibling = root.child();

    sibling.cancel();
    EXPECT_TRUE(sibling.cancelled());
    EXPECT_FALSE(root.cancelled());
    EXPECT_FALSE(child.cancelled());

    // The copy shares root's state, so cancelling it cancels root, every existing descendant, and
    // a child created afterwards.
    CancellationToken copy = root;
    copy.cancel();
    EXPECT_TRUE(root.cancelled());
    EXPECT_TRUE(child.cancelled());
    EXPECT_TRUE(grandchild.cancelled());
    EXPECT_TRUE(root.child().cancelled());
}

TEST(CancellationToken, CallbacksRunOnceAndNotAfterTheSubscriptionIsDropped) {
    CancellationToken token;
    int kept = 0, dropped = 0;
    auto keep = token.on_cancel([&] { ++kept; });
    {
        auto gone = token.on_cancel([&] { ++dropped; });
    }
    token.cancel();
    token.cancel();
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);

    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

}  // namespace
}  // namespace qorb::speedtest
