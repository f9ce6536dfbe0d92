/*
 * Drives whole purchases through the shared purchase manager and checks the traces they leave:
 * payment files, counts in the preferences file, notifications and the alert. A test buys a
 * product, runs the environment until idle so the payment reaches the queue, answers it from
 * Python or through the queue, waits until it is finished and then compares. Files are read back
 * with Python's plistlib, so the application's own reader cannot hide a mistake of its writer. The
 * manager, queue, notification center and preferred languages are reached through static calls, so
 * a test has to put back what it changes there.
 */
#include "MoreTestSupport.h"

#include "dev/PaymentQueue.h"
#include "ns/Bundle.h"
#include "ns/NotificationCenter.h"
#include "screens/more/PurchaseManager.h"
#include "ui/AlertView.h"

#include <filesystem>
#include <sstream>

namespace {

// The last three digits matter: counts() rebuilds these three identifiers from the numbers 1 to 3
// to find their keys in the preferences.
constexpr const char* kProduct1 = "com.quorvel.veltrane.donate.product.001";
constexpr const char* kProduct2 = "com.quorvel.veltrane.donate.product.002";
constexpr const char* kProduct3 = "com.quorvel.veltrane.donate.product.003";
// On sale like the others but without a count, so it shows that a success is announced even when
// nothing is counted.
constexpr const char* kOther = "com.quorvel.veltrane.sticker";

// The store of one device, with what the application announced.
struct Store : moretest::Device {
    // The argument is a piece of the device's configuration. By default payments are allowed and
    // the four products are on sale; a test can pass its own text to switch payments off.
    explicit Store(const std::string& payments = "'payments': {'allowed': True, 'products': ['" + std::string(kProduct1)
            + "', '" + kProduct2 + "', '" + kProduct3 + "', '" + kOther + "']}")
        : moretest::Device("phone", payments)
    {
        // Both blocks capture this, so a Store must stay where it was built while it is
        // registered.
        auto& center = ns::NotificationCenter::defaultCenter();
        m_success = center.addObserver(QVAppKitInAppPurchaseUpgradeDidSucceedNotification, {}, nullptr,
            [this](const ns::Notification& n) { successes.push_back(n.object.stringValue()); });
        m_failure = center.addObserver(
            QVAppKitInAppPurchaseUpgradeDidFailNotification, {}, nullptr, [this](const ns::Notification& n) {
                // A failure is announced without an object, whereas a success carries the product
                // identifier.
                EXPECT_TRUE(n.object.isNull());
                ++failures;
            });
    }

    // Each payment file as plistlib reads it: "<productIdentifier> <state> <finished>" in file order.
    std::string payments() const
    {
        // The files are sorted by path, so the lines follow the file names and not the time of
        // purchase. A payment without a finished key prints False, and a missing Purchases
        // directory gives an empty string.
        return test::python(R"(
import glob, os, plistlib, sys
for path in sorted(glob.glob(os.path.join(sys.argv[1], 'Purchases', '*.plist'))):
    with open(path, 'rb') as f:
        p = plistlib.load(f)
    print(p['productIdentifier'], p['state'], p.get('finished', False))
)",
            { root.path().string() });
    }

    // The purchase counts of the preferences file, read by plistlib: "001 002 003".
    std::string counts() const
    {
        // The script reads the file on disk, so values still in memory have to be written out
        // first. A missing file or key reads as 0, which makes a fresh device print "0 0 0" and a
        // line end.
        ns::UserDefaults::standardUserDefaults().synchronize();
        return test::python(R"(
import os, plistlib, sys
path = sys.argv[1]
p = plistlib.load(open(path, 'rb')) if os.path.exists(path) else {}
print(*[p.get('com.quorvel.veltrane.donate.product.%03d.count' % n, 0) for n in (1, 2, 3)])
)",
            { ns::UserDefaults::standardUserDefaults().path() });
    }

    // Answers the waiting payment as another program would: plistlib rewrites its file.
    void answerWithPython(const std::string& id, const std::string& state, int code = 0, const std::string& reason = {},
        const std::string& suggestion = {})
    {
        // The new content goes to a .tmp file that is then renamed over the old one, so the
        // application can't read a half-written payment. The error code, reason and suggestion are
        // stored for the state "failed" alone; for other states they are ignored.
        test::python(R"(
import os, plistlib, sys
root, ident, state, code, reason, suggestion = sys.argv[1:]
path = os.path.join(root, 'Purchases', ident + '.plist')
p = plistlib.load(open(path, 'rb'))
p['state'] = state
if state == 'failed':
    p.update(errorCode=int(code), failureReason=reason, recoverySuggestion=suggestion)
tmp = path + '.tmp'
with open(tmp, 'wb') as f:
    plistlib.dump(p, f)
os.rename(tmp, path)
)",
            { root.path().string(), id, state, std::to_string(code), reason, suggestion });
    }

    // Takes the last entry of the queue as the payment just made, so call it after the environment
    // has run idle and before anything else is bought. An empty string means that the queue holds
    // no transaction.
    std::string lastTransaction() const
    {
        auto all = dev::PaymentQueue::defaultQueue().transactions();
        return all.empty() ? std::string() : all.back()->transactionIdentifier();
    }

    // Looks the transaction up afresh on each check instead of holding on to one object. An
    // identifier the queue doesn't list counts as not finished, so the wait goes on until runUntil
    // gives up.
    bool waitUntilFinished(const std::string& id)
    {
        return environment.runUntil([&] {
            for (auto& t : dev::PaymentQueue::defaultQueue().transactions()) {
                if (t->transactionIdentifier() == id)
                    return t->isFinished();
            }
            return false;
        });
    }

    // Product identifiers in the order in which they were announced; a product bought twice
    // appears twice.
    std::vector<std::string> successes;
    int failures { 0 };

private:
    // Declared after the fields its block writes to, so it is destroyed before them.
    ns::NotificationObserver m_success;
    ns::NotificationObserver m_failure;
};

// Gives an empty string both when there is no alert and when the top one is no longer visible, so
// a test can check for "no alert" by comparing with "".
std::string alertText()
{
    auto alert = ui::AlertView::topAlert();
    return alert && alert->isVisible() ? alert->description() : std::string();
}

} // namespace

// Each purchase answered by a program outside the application: what is counted, announced and shown.
TEST(Purchases, AnsweredPaymentsAreCountedAnnouncedAndFinishedOnce)
{
    // The numbers are what this one case adds, not running totals. counts uses the layout of
    // Store::counts(), one digit per product with a space between.
    struct Case {
        const char* product;
        const char* state;
        int code;
        const char* counts;
        int successes;
        int failures;
        bool alert;
    };
    // The two failed cases differ in their error code: both are announced as failures, but code 2
    // stays silent while code 5 brings up the alert.
    const Case cases[] = {
        { kProduct1, "purchased", 0, "1 0 0", 1, 0, false },
        { kProduct2, "purchased", 0, "0 1 0", 1, 0, false },
        { kProduct3, "purchased", 0, "0 0 1", 1, 0, false },
        { kOther, "purchased", 0, "0 0 0", 1, 0, false },
        { kProduct2, "failed", 2, "0 0 0", 0, 1, false },
        { kProduct2, "failed", 5, "0 0 0", 0, 1, true },
    };
    // The manager is one per process, so the cases run one after the other on one device.
    Store store;
    // The totals below start from zero, so a count left over from elsewhere has to show up here
    // and not in the first case.
    std::string before = store.counts();
    EXPECT_EQ(before, "0 0 0\n");
    int expectedSuccesses = 0, expectedFailures = 0;
    std::array<int, 3> expected { 0, 0, 0 };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.product) + " " + c.state + " " + std::to_string(c.code));
        PurchaseManager::sharedManager().buyFeature(c.product);
        // The payment enters the queue while the environment runs; asking for the last transaction
        // sooner could return the one of the previous case.
        store.environment.runUntilIdle();
        auto id = store.lastTransaction();
        ASSERT_FALSE(id.empty());
        // Waiting: nothing counted, nothing announced.
        EXPECT_EQ(int(store.successes.size()), expectedSuccesses);
        store.answerWithPython(id, c.state, c.code, "The card was declined.", "Use another card.");
        ASSERT_TRUE(store.waitUntilFinished(id));
        // Finishing the payment ends the wait above, but the alert and the notifications may still
        // be due, so the loop runs idle once more before they are checked.
        store.environment.runUntilIdle();
        expectedSuccesses += c.successes;
        expectedFailures += c.failures;
        // The digits stand at indexes 0, 2 and 4. For "0 1 0" and n = 1 this reads index 2, and
        // '1' - '0' adds 1 to the second product. After the four purchased cases the totals are 1
        // 1 1, and the failed ones leave them there.
        for (int n = 0; n < 3; ++n)
            expected[n] += c.counts[2 * n] - '0';
        std::ostringstream want;
        want << expected[0] << " " << expected[1] << " " << expected[2] << "\n";
        EXPECT_EQ(store.counts(), want.str());
        EXPECT_EQ(int(store.successes.size()), expectedSuccesses);
        if (c.successes) {
            EXPECT_EQ(store.successes.back(), c.product);
        }
        EXPECT_EQ(store.failures, expectedFailures);
        if (c.alert) {
            EXPECT_EQ(alertText(),
                "[Alert] Your purchase could not be completed — Reason: The card was declined.\nYou can try: Use "
                "another card. [0: Cancel]");
            // Closes the alert, or the next case would still find it on top.
            EXPECT_TRUE(ui::AlertView::pressButton("Cancel"));
        } else {
            EXPECT_EQ(alertText(), "");
        }
    }
    // Every payment ended finished, in the file as plistlib reads it.
    auto payments = store.payments();
    // The word False can come from the finished column alone, since no identifier or state
    // contains it.
    EXPECT_EQ(payments.find("False"), std::string::npos) << payments;
    // One line per case: finished payments keep their files.
    EXPECT_EQ(std::count(payments.begin(), payments.end(), '\n'), 6) << payments;
}

TEST(Purchases, TwoPurchasesOfOneProductRaiseOnlyItsCountByTwo)
{
    Store store;
    // Each round is finished before the next begins, so the second purchase is a new transaction
    // and not a repeat of a waiting one.
    for (int i = 0; i < 2; ++i) {
        PurchaseManager::sharedManager().buyFeature(kProduct2);
        store.environment.runUntilIdle();
        auto id = store.lastTransaction();
        // Answers through the queue's own static call instead of rewriting the file from Python;
        // the manager has to react in the same way.
        ASSERT_FALSE(dev::PaymentQueue::answer(id, dev::PaymentTransactionState::Purchased).isError());
        ASSERT_TRUE(store.waitUntilFinished(id));
    }
    EXPECT_EQ(store.counts(), "0 2 0\n");
    EXPECT_EQ(store.successes, (std::vector<std::string> { kProduct2, kProduct2 }));
    // A second answer to a finished payment is refused and counts nothing.
    EXPECT_TRUE(dev::PaymentQueue::answer(store.lastTransaction(), dev::PaymentTransactionState::Purchased).isError());
    // Gives a wrongly accepted answer the time to be counted before the counts are read again.
    store.environment.runUntilIdle();
    EXPECT_EQ(store.counts(), "0 2 0\n");
}

TEST(Purchases, RestoredTransactionsCountForTheirOriginalProduct)
{
    Store store;
    PurchaseManager::sharedManager().buyFeature(kProduct3);
    store.environment.runUntilIdle();
    auto id = store.lastTransaction();
    ASSERT_FALSE(dev::PaymentQueue::answer(id, dev::PaymentTransactionState::Purchased).isError());
    ASSERT_TRUE(store.waitUntilFinished(id));
    // The restore brings a second transaction for the product already bought. The test doesn't
    // answer it: it arrives as restored and is finished by the manager.
    PurchaseManager::sharedManager().restoreFeatures();
    store.environment.runUntilIdle();
    // One from the purchase and one from the restored transaction.
    EXPECT_EQ(store.counts(), "0 0 2\n");
    auto payments = store.payments();
    EXPECT_NE(payments.find(std::string(kProduct3) + " purchased True\n"), std::string::npos) << payments;
    EXPECT_NE(payments.find(std::string(kProduct3) + " restored True\n"), std::string::npos) << payments;
    EXPECT_EQ(std::count(payments.begin(), payments.end(), '\n'), 2) << payments;
}

TEST(Purchases, PaymentsSwitchedOffShowTheAlertAndQueueNothing)
{
    // No products are listed, because the refusal has to come before any product is looked up.
    Store store("'payments': {'allowed': False}");
    const std::pair<const char*, const char*> cases[] = {
        { "en", "[Alert] Oops, something went wrong — You can't buy items from the App Store [0: OK]" },
        { "zh-Hans", "[Alert] 哎唷，出错了 — 您无法从 App Store 购买项目 [0: 好吧]" },
    };
    for (auto& [language, alert] : cases) {
        SCOPED_TRACE(language);
        // Set before the tap, so that the alert is built in this language.
        ns::Bundle::setPreferredLanguages({ language });
        PurchaseManager::sharedManager().buyFeature(kProduct1);
        store.environment.runUntilIdle();
        EXPECT_EQ(alertText(), alert);
        // Pressed by index, since the button's title changes with the language.
        EXPECT_TRUE(ui::AlertView::pressButton(0));
    }
    // The setting outlives this test, and other tests expect English texts.
    ns::Bundle::setPreferredLanguages({ "en" });
    EXPECT_EQ(store.payments(), "");
    EXPECT_TRUE(dev::PaymentQueue::defaultQueue().transactions().empty());
    // The manager and its observer exist from that tap on all the same.
    EXPECT_TRUE(PurchaseManager::sharedManager().storeObserver());
}

// A payment answered while the application was not running is counted once, as soon as the
// manager starts (at launch), without waiting for a Donate tap; a later observer sees it no more.
TEST(Purchases, PaymentAnsweredWhileTheApplicationWasDownIsCountedOnceAtStart)
{
    Store store;
    // Puts a payment on disk that is already purchased but not finished, the state left when an
    // answer arrives with nobody listening. The Store comes first because its root directory is
    // where the file goes.
    test::python(R"(
import os, plistlib, sys
d = os.path.join(sys.argv[1], 'Purchases')
os.makedirs(d, exist_ok=True)
plistlib.dump({'transactionIdentifier': 'A1B2', 'productIdentifier': sys.argv[2], 'state': 'purchased',
               'finished': False}, open(os.path.join(d, 'A1B2.plist'), 'wb'))
)",
        { store.root.path().string(), kProduct1 });
    // Asking for the manager is enough to make it pick up waiting payments; buyFeature is
    // deliberately not called.
    PurchaseManager::sharedManager();
    ASSERT_TRUE(store.waitUntilFinished("A1B2"));
    EXPECT_EQ(store.counts(), "1 0 0\n");
    // Adds up the transactions from all updates it receives, so a single redelivery would show as
    // a number above 0.
    struct Late : dev::PaymentTransactionObserver {
        int heard { 0 };
        void paymentQueueUpdatedTransactions(
            dev::PaymentQueue&, const std::vector<std::shared_ptr<dev::PaymentTransaction>>& list) override
        {
            heard += int(list.size());
        }
    };
    auto late = std::make_shared<Late>();
    dev::PaymentQueue::defaultQueue().addTransactionObserver(late);
    store.environment.runUntilIdle();
    EXPECT_EQ(late->heard, 0);
    EXPECT_EQ(store.counts(), "1 0 0\n");
    EXPECT_EQ(store.successes.size(), 1u);
}

// A failed payment is explained in the device's own language.
TEST(Purchases, AFailedPaymentIsExplainedInTheDevicesLanguage)
{
    struct Case {
        const char* language;
        const char* alert;
        const char* button;
    };
    // Reason and suggestion come from the payment file and stay untranslated; the text around them
    // changes, down to a line break in English where Chinese has a comma.
    const Case cases[] = {
        { "en", "[Alert] Your purchase could not be completed — Reason: Declined.\nYou can try: Wait. [0: Cancel]",
            "Cancel" },
        { "zh-Hans", "[Alert] 无法完成您的购买 — 原因: Declined., 您可以尝试: Wait. [0: 取消]", "取消" },
    };
    Store store;
    for (auto& c : cases) {
        SCOPED_TRACE(c.language);
        ns::Bundle::setPreferredLanguages({ c.language });
        PurchaseManager::sharedManager().buyFeature(kProduct2);
        store.environment.runUntilIdle();
        auto id = store.lastTransaction();
        ASSERT_FALSE(id.empty());
        // Code 5 is the failure that the first test shows to bring up an alert.
        store.answerWithPython(id, "failed", 5, "Declined.", "Wait.");
        ASSERT_TRUE(store.waitUntilFinished(id));
        store.environment.runUntilIdle();
        EXPECT_EQ(alertText(), c.alert);
        // Pressing by title also proves that the button is translated, and it clears the alert for
        // the next language.
        EXPECT_TRUE(ui::AlertView::pressButton(c.button));
    }
    ns::Bundle::setPreferredLanguages({ "en" });
}
