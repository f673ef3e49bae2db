// TMulticastDelegate: the eviction event is one, and its owner counts on each
// bound handler being called once per broadcast, in binding order, and on a
// removed handler never being called again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Core/Delegate.h"

TEST(DelegateTest, BroadcastCallsEveryHandlerInBindingOrderWithTheArguments)
{
    TMulticastDelegate<const std::string&, int> Delegate;
    EXPECT_FALSE(Delegate.IsBound());
    Delegate.Broadcast("nobody listens", 0);

    std::vector<std::string> Calls;
    const FDelegateHandle First =
        Delegate.Add([&](const std::string& Text, int Number)
                     { Calls.push_back("1:" + Text + std::to_string(Number)); });
    const FDelegateHandle Second =
        Delegate.Add([&](const std::string& Text, int Number)
                     { Calls.push_back("2:" + Text + std::to_string(Number)); });
    EXPECT_TRUE(First.IsValid());
    EXPECT_TRUE(Second.IsValid());
    EXPECT_FALSE(First == Second);
    EXPECT_FALSE(FDelegateHandle().IsValid());
    EXPECT_TRUE(Delegate.IsBound());

    Delegate.Broadcast("key", 7);
    EXPECT_EQ(Calls, (std::vector<std::string>{"1:key7", "2:key7"}));
}

TEST(DelegateTest, RemovedHandlersAreNotCalledAndRemoveReportsWhetherItFoundOne)
{
    TMulticastDelegate<int> Delegate;
    std::vector<int> Calls;
    const FDelegateHandle A = Delegate.Add([&](int Value) { Calls.push_back(Value * 10 + 1); });
    const FDelegateHandle B = Delegate.Add([&](int Value) { Calls.push_back(Value * 10 + 2); });
    const FDelegateHandle C = Delegate.Add([&](int Value) { Calls.push_back(Value * 10 + 3); });

    EXPECT_TRUE(Delegate.Remove(B));
    EXPECT_FALSE(Delegate.Remove(B)) << "already gone";
    EXPECT_FALSE(Delegate.Remove(FDelegateHandle()));
    Delegate.Broadcast(1);
    EXPECT_EQ(Calls, (std::vector<int>{11, 13}));

    // A handle is never reused, so an old one cannot remove a newer handler.
    const FDelegateHandle D = Delegate.Add([&](int Value) { Calls.push_back(Value * 10 + 4); });
    EXPECT_FALSE(D == B);
    EXPECT_FALSE(Delegate.Remove(B));

    Calls.clear();
    EXPECT_TRUE(Delegate.Remove(A));
    Delegate.Broadcast(2);
    EXPECT_EQ(Calls, (std::vector<int>{23, 24}));

    Delegate.Clear();
    EXPECT_FALSE(Delegate.IsBound());
    EXPECT_FALSE(Delegate.Remove(C));
    Calls.clear();
    Delegate.Broadcast(3);
    EXPECT_TRUE(Calls.empty());
}
