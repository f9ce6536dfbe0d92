#include "dev/PaymentQueue.h"
#include "ns/Sandbox.h"

#include "../support/TestEnvironment.h"
#include "../support/TestSupport.h"

#include <filesystem>
#include <gtest/gtest.h>

using namespace dev;

namespace {

// What the observer heard, one "<transaction id> <state>" per transaction reported.
struct Recorder final : PaymentTransactionObserver {
    void paymentQueueUpdatedTransactions(
        PaymentQueue&, const std::vector<std::shared_ptr<PaymentTransaction>>& transactions) override
    {
        for (auto& transaction : transactions)
            heard.push_back(
                transaction->transactionIdentifier() + " " + PaymentQueue::stateName(transaction->transactionState()));
    }
    std::vector<std::string> heard;
};

std::vector<std::string> identifiers(const std::vector<std::shared_ptr<PaymentTransaction>>& transactions)
{
    std::vector<std::string> list;
    for (auto& transaction : transactions)
        list.push_back(transaction->transactionIdentifier());
    return list;
}

// Leaves a payment in a device's folder as another program (or an earlier run) would.
void leavePayment(const test::TempDir& root, const std::string& identifier, const std::string& state)
{
    std::filesystem::create_directories(root / "Purchases");
    test::writePlistWithPython(root / "Purchases" / (identifier + ".plist"),
        "{'transactionIdentifier': '" + identifier + "', 'productIdentifier': 'com.example.tip', 'state': '" + state
            + "', 'finished': False}");
}

// Puts the device root back when it goes.
struct DeviceRootGuard {
    std::string previous = ns::Sandbox::deviceRoot();
    ~DeviceRootGuard() { ns::Sandbox::setDeviceRoot(previous); }
};

} // namespace

// One process is one device: once the device root is another folder, the queue holds that device's
// payments and watches that device's folder, and its observers hear what was left unfinished there,
// as an application starting on that device would.
TEST(PaymentQueue, FollowsTheDeviceRoot)
{
    DeviceRootGuard rootGuard;
    ns::TestEnvironment environment;
    test::TempDir first;
    test::TempDir second;
    leavePayment(second, "LEFT-1", "purchased");

    ns::Sandbox::setDeviceRoot(first.path().string());
    auto observer = std::make_shared<Recorder>();
    PaymentQueue::defaultQueue().addTransactionObserver(observer);
    auto waiting = PaymentQueue::defaultQueue().addPayment("com.example.tip");
    environment.runUntilIdle();
    EXPECT_EQ(observer->heard, std::vector<std::string> { waiting->transactionIdentifier() + " purchasing" });
    EXPECT_EQ(identifiers(PaymentQueue::defaultQueue().transactions()),
        std::vector<std::string> { waiting->transactionIdentifier() });

    ns::Sandbox::setDeviceRoot(second.path().string());
    observer->heard.clear();
    EXPECT_EQ(identifiers(PaymentQueue::defaultQueue().transactions()), std::vector<std::string> { "LEFT-1" });
    environment.runUntilIdle();
    EXPECT_EQ(observer->heard, std::vector<std::string> { "LEFT-1 purchased" });
    // A restore brings back only this device's finished purchases.
    PaymentQueue::defaultQueue().finishTransaction(*PaymentQueue::defaultQueue().transactions().front());
    PaymentQueue::defaultQueue().restoreCompletedTransactions();
    auto all = PaymentQueue::defaultQueue().transactions();
    ASSERT_EQ(all.size(), 2u);
    ASSERT_TRUE(all.back()->originalTransaction());
    EXPECT_EQ(all.back()->originalTransaction()->transactionIdentifier(), "LEFT-1");
    PaymentQueue::defaultQueue().finishTransaction(*all.back());

    // The folder watched is this device's: an answer another program writes there is heard.
    observer->heard.clear();
    leavePayment(second, "LEFT-2", "failed");
    EXPECT_TRUE(environment.runUntil([&] { return !observer->heard.empty(); }));
    EXPECT_EQ(observer->heard, std::vector<std::string> { "LEFT-2 failed" });
    PaymentQueue::defaultQueue().finishTransaction(*PaymentQueue::defaultQueue().transactions().back());

    // Back on the first device, its payment still waits and can be answered.
    ns::Sandbox::setDeviceRoot(first.path().string());
    observer->heard.clear();
    EXPECT_EQ(identifiers(PaymentQueue::defaultQueue().transactions()),
        std::vector<std::string> { waiting->transactionIdentifier() });
    ASSERT_FALSE(PaymentQueue::answer(waiting->transactionIdentifier(), PaymentTransactionState::Purchased).isError());
    EXPECT_TRUE(environment.runUntil(
        [&] { return observer->heard.size() == 2 && observer->heard.back().ends_with(" purchased"); }));
    EXPECT_EQ(observer->heard.front(), waiting->transactionIdentifier() + " purchasing");
    PaymentQueue::defaultQueue().finishTransaction(*PaymentQueue::defaultQueue().transactions().back());
    PaymentQueue::defaultQueue().removeTransactionObserver(observer.get());
}
