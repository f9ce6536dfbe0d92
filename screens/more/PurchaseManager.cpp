/*
 * Donations travel from the payment queue through the observer to the manager, and back to the
 * queue as finished transactions. buyFeature queues a payment; the observer later receives its
 * state, and the manager counts a configured product in user defaults and posts a notification
 * that screens can redraw on. The observer is registered by the first call to sharedManager, so
 * something has to make that call before transactions are heard.
 */
#include "screens/more/PurchaseManager.h"

#include "kit/QVConfig.h"
#include "ns/Bundle.h"
#include "ns/Format.h"
#include "ns/NotificationCenter.h"
#include "ns/UserDefaults.h"
#include "ui/AlertView.h"

void PurchaseObserver::paymentQueueUpdatedTransactions(
    dev::PaymentQueue&, const std::vector<std::shared_ptr<dev::PaymentTransaction>>& transactions)
{
    for (auto& transaction : transactions) {
        switch (transaction->transactionState()) {
        case dev::PaymentTransactionState::Purchased:
            completeTransaction(*transaction);
            break;
        case dev::PaymentTransactionState::Failed:
            failedTransaction(*transaction);
            break;
        case dev::PaymentTransactionState::Restored:
            restoreTransaction(*transaction);
            break;
        // The payment is still under way: it is neither announced nor finished, and a later update
        // brings its outcome.
        case dev::PaymentTransactionState::Purchasing:
            break;
        }
    }
}

void PurchaseObserver::completeTransaction(const dev::PaymentTransaction& transaction)
{
    // A transaction another observer already finished was counted there.
    if (transaction.isFinished())
        return;
    // Counting comes before finishing. In the other order, a process that ended between the two
    // steps would have closed the payment without counting the donation.
    PurchaseManager::sharedManager().provideContent(transaction.productIdentifier());
    dev::PaymentQueue::defaultQueue().finishTransaction(transaction);
}

void PurchaseObserver::failedTransaction(const dev::PaymentTransaction& transaction)
{
    if (transaction.isFinished())
        return;
    // A failure that carries no error is treated as unknown rather than as a cancellation, so the
    // user still gets the alert. A cancellation posts the failure notification alone.
    auto code = transaction.error() ? transaction.error()->code() : dev::SKErrorUnknown;
    if (code == dev::SKErrorPaymentCancelled)
        PurchaseManager::sharedManager().paymentCanceled();
    else
        PurchaseManager::sharedManager().failedTransaction(transaction);
    dev::PaymentQueue::defaultQueue().finishTransaction(transaction);
}

void PurchaseObserver::restoreTransaction(const dev::PaymentTransaction& transaction)
{
    if (transaction.isFinished())
        return;
    // A restored transaction stands for an earlier one, so the product is taken from the original
    // when there is one and from the transaction itself otherwise.
    auto& original = transaction.originalTransaction();
    PurchaseManager::sharedManager().provideContent(
        original ? original->productIdentifier() : transaction.productIdentifier());
    dev::PaymentQueue::defaultQueue().finishTransaction(transaction);
}

PurchaseManager& PurchaseManager::sharedManager()
{
    // The constructor runs inside call_once, so nothing it calls may come back to sharedManager:
    // that nested call would wait for itself.
    static std::once_flag once;
    static PurchaseManager* manager = nullptr;
    std::call_once(once, [] { manager = new PurchaseManager; });
    return *manager;
}

PurchaseManager::PurchaseManager()
{
    requestProductData();
    loadPurchases();
    // The member holds the observer for as long as the manager exists, whatever the queue keeps of
    // it.
    m_storeObserver = std::make_shared<PurchaseObserver>();
    dev::PaymentQueue::defaultQueue().addTransactionObserver(m_storeObserver);
}

std::string PurchaseManager::countKey(const std::string& productIdentifier)
{
    // Stored counts are found by this format alone: product "a.b" is counted under "a.b.count".
    // With another format, the counts already stored would no longer be found.
    return ns::format("%@.count", productIdentifier);
}

int64_t PurchaseManager::purchaseCount(const std::string& productIdentifier)
{
    return ns::UserDefaults::standardUserDefaults().integerForKey(countKey(productIdentifier));
}

void PurchaseManager::buyFeature(const std::string& productIdentifier)
{
    if (dev::PaymentQueue::canMakePayments()) {
        dev::PaymentQueue::defaultQueue().addPayment(productIdentifier);
        return;
    }
    ui::AlertView::create(ns::localizedString("PurchaseDisabledAlertTitle"),
        ns::localizedString("PurchaseDisabledAlertMessage"), {},
        ns::localizedString("PurchaseDisabledAlertButtonTitle"))
        ->show();
}

void PurchaseManager::provideContent(const std::string& productIdentifier)
{
    auto& config = QVConfig::defaultConfig();
    // Only a product that matches one of the three configured identifiers is counted. The loop
    // stops at the first match, so an identifier configured under two keys still adds one, not
    // two.
    for (auto* key :
        { QVAppKitDonatePurchase1ProductID, QVAppKitDonatePurchase2ProductID, QVAppKitDonatePurchase3ProductID }) {
        auto& configured = config.objectForKey(key);
        if (!configured.isString() || configured.string() != productIdentifier)
            continue;
        auto& defaults = ns::UserDefaults::standardUserDefaults();
        auto countKey = PurchaseManager::countKey(configured.string());
        defaults.setInteger(defaults.integerForKey(countKey) + 1, countKey);
        // Counted money must survive a crash right after the payment is finished.
        defaults.synchronize();
        break;
    }
    // Posted after the count is stored, so an observer that calls purchaseCount reads the new
    // number. It is also posted for a product that matched no key and was not counted.
    ns::NotificationCenter::defaultCenter().post(QVAppKitInAppPurchaseUpgradeDidSucceedNotification, productIdentifier);
}

void PurchaseManager::paymentCanceled()
{
    ns::NotificationCenter::defaultCenter().post(QVAppKitInAppPurchaseUpgradeDidFailNotification);
}

void PurchaseManager::failedTransaction(const dev::PaymentTransaction& transaction)
{
    ns::NotificationCenter::defaultCenter().post(QVAppKitInAppPurchaseUpgradeDidFailNotification);
    // Both texts stay empty when the transaction has no error, and the alert is shown all the
    // same.
    std::string reason, suggestion;
    if (auto& error = transaction.error()) {
        reason = error->userInfo().get(dev::NSLocalizedFailureReasonErrorKey).stringValue();
        suggestion = error->userInfo().get(dev::NSLocalizedRecoverySuggestionErrorKey).stringValue();
    }
    ui::AlertView::create(ns::localizedString("PurchaseFailedAlertTitle"),
        ns::localizedStringWithFormat("PurchaseFailedAlertMessage %@ %@", reason, suggestion), {},
        ns::localizedString("PurchaseFailedAlertCancelButtonTitle"))
        ->show();
}

void PurchaseManager::restoreFeatures() { dev::PaymentQueue::defaultQueue().restoreCompletedTransactions(); }

void PurchaseManager::productsRequestDidReceiveProducts(const std::vector<std::string>& products)
{
    // Appended without comparing, so a product delivered twice is listed twice.
    m_purchasableObjects.insert(m_purchasableObjects.end(), products.begin(), products.end());
}
