#pragma once

#include "dev/PaymentQueue.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

inline constexpr const char* QVAppKitInAppPurchaseUpgradeDidSucceedNotification
    = "QVAppKitInAppPurchaseUpgradeDidSucceedNotification";
inline constexpr const char* QVAppKitInAppPurchaseUpgradeDidFailNotification
    = "QVAppKitInAppPurchaseUpgradeDidFailNotification";

// Hears the payment queue and hands each answered payment to the purchase manager.
class PurchaseObserver final : public dev::PaymentTransactionObserver {
public:
    void paymentQueueUpdatedTransactions(
        dev::PaymentQueue&, const std::vector<std::shared_ptr<dev::PaymentTransaction>>&) override;
    void completeTransaction(const dev::PaymentTransaction&);
    void failedTransaction(const dev::PaymentTransaction&);
    void restoreTransaction(const dev::PaymentTransaction&);
};

// The donations' store: buys a product, counts each delivered one in user defaults under
// "<product id>.count" and announces it. One per process, made on first use.
class PurchaseManager {
public:
    static PurchaseManager& sharedManager();

    void buyFeature(const std::string& productIdentifier);
    void provideContent(const std::string& productIdentifier);
    void paymentCanceled();
    void failedTransaction(const dev::PaymentTransaction&);
    void restoreFeatures();
    // Products a products request delivered (none is ever asked for).
    void productsRequestDidReceiveProducts(const std::vector<std::string>& products);
    void requestProductData() { }
    static void loadPurchases() { }
    static void updatePurchases() { }

    const std::vector<std::string>& purchasableObjects() const { return m_purchasableObjects; }
    const std::shared_ptr<PurchaseObserver>& storeObserver() const { return m_storeObserver; }

    // "<product id>.count" and the count stored under it.
    static std::string countKey(const std::string& productIdentifier);
    static int64_t purchaseCount(const std::string& productIdentifier);

    PurchaseManager(const PurchaseManager&) = delete;
    PurchaseManager& operator=(const PurchaseManager&) = delete;

private:
    PurchaseManager();
    std::vector<std::string> m_purchasableObjects;
    std::shared_ptr<PurchaseObserver> m_storeObserver;
};
