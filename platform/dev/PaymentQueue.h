#pragma once

#include "ns/Error.h"
#include "ns/Value.h"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class FileDescriptorSource;
}

namespace dev {

enum class PaymentTransactionState { Purchasing = 0, Purchased = 1, Failed = 2, Restored = 3 };

inline constexpr const char* SKErrorDomain = "SKErrorDomain";
// Error codes of failed payments.
inline constexpr int SKErrorUnknown = 0;
inline constexpr int SKErrorPaymentCancelled = 2;
inline constexpr int SKErrorPaymentInvalid = 3;
// Keys of a failed payment's error.
inline constexpr const char* NSLocalizedFailureReasonErrorKey = "NSLocalizedFailureReason";
inline constexpr const char* NSLocalizedRecoverySuggestionErrorKey = "NSLocalizedRecoverySuggestion";

// One payment as the queue reports it. The queue keeps one object per payment and updates it.
class PaymentTransaction {
public:
    const std::string& transactionIdentifier() const { return m_identifier; }
    // The product of the payment (for a restored transaction, that of the purchase it restores).
    const std::string& productIdentifier() const { return m_productIdentifier; }
    PaymentTransactionState transactionState() const { return m_state; }
    // Failed transactions only.
    const std::optional<ns::Error>& error() const { return m_error; }
    // Restored transactions only: the purchase they bring back.
    const std::shared_ptr<PaymentTransaction>& originalTransaction() const { return m_original; }
    bool isFinished() const { return m_finished; }

private:
    friend class PaymentQueue;
    std::string m_identifier;
    std::string m_productIdentifier;
    PaymentTransactionState m_state { PaymentTransactionState::Purchasing };
    std::optional<ns::Error> m_error;
    std::shared_ptr<PaymentTransaction> m_original;
    bool m_finished { false };
    // The state observers last heard of, so each change is reported once.
    std::optional<PaymentTransactionState> m_reported;
};

class PaymentQueue;

class PaymentTransactionObserver {
public:
    virtual ~PaymentTransactionObserver() = default;
    virtual void paymentQueueUpdatedTransactions(PaymentQueue&, const std::vector<std::shared_ptr<PaymentTransaction>>&)
        = 0;
    virtual void paymentQueueRestoreCompletedTransactionsFinished(PaymentQueue&) { }
    virtual void paymentQueueRestoreCompletedTransactionsFailed(PaymentQueue&, const ns::Error&) { }
};

// The device's store payments. device.plist says under "payments" whether payments are allowed
// ("allowed", YES when absent) and which products the store sells ("products", an array of
// product identifiers; every product when absent).
//
// Each payment is a property list `Purchases/<transaction id>.plist` under the device root:
//   transactionIdentifier, productIdentifier   strings
//   state      "purchasing", "purchased", "failed" or "restored"
//   errorCode, failureReason, recoverySuggestion   of a failed payment
//   originalTransactionIdentifier   of a restored one
//   finished   YES once the application finished it
// A payment stays "purchasing" until someone answers it: a test or the runner through answer(), or
// any program that rewrites the file (the queue watches the folder). Observers hear of every change
// on the main run loop; a new observer hears of every unfinished transaction again, as happens to
// an application that starts with payments left over from an earlier run.
class PaymentQueue {
public:
    // The queue of the process's device; it follows the device root when that moves to another folder.
    static PaymentQueue& defaultQueue();

    static bool canMakePayments();
    static std::string purchasesDirectory();

    // Queues a payment and writes its file; observers hear of it as purchasing. A product the store
    // does not sell fails at once (code 3).
    std::shared_ptr<PaymentTransaction> addPayment(const std::string& productIdentifier);
    // Observers are held weakly.
    void addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>&);
    void removeTransactionObserver(const PaymentTransactionObserver*);
    // Ends a purchased, failed or restored transaction; observers never hear of it again.
    void finishTransaction(const PaymentTransaction&);
    // Delivers a restored transaction for every finished purchase, then tells the observers that the
    // restore is done.
    void restoreCompletedTransactions();
    std::vector<std::shared_ptr<PaymentTransaction>> transactions() const;

    // The store's answer to a waiting payment: purchased, or failed with an error code, reason and
    // suggestion. Writes the file; observers hear of it on the main run loop.
    static ns::ErrorOr<void> answer(const std::string& transactionIdentifier, PaymentTransactionState,
        int errorCode = 0, const std::string& failureReason = {}, const std::string& recoverySuggestion = {});
    // Reads the folder again now instead of waiting for its change to be seen.
    void rescan();

    static std::string stateName(PaymentTransactionState);
    static std::optional<PaymentTransactionState> stateNamed(std::string_view);

    PaymentQueue(const PaymentQueue&) = delete;
    PaymentQueue& operator=(const PaymentQueue&) = delete;

private:
    PaymentQueue() = default;
    void followDeviceRoot();
    void startWatching();
    void stopWatching();
    void writeTransaction(const PaymentTransaction&) const;
    std::shared_ptr<PaymentTransaction> transactionFromPlist(const ns::Dictionary&);
    void deliver(std::vector<std::shared_ptr<PaymentTransaction>>, std::weak_ptr<PaymentTransactionObserver> only = {});
    std::vector<std::shared_ptr<PaymentTransactionObserver>> liveObservers();

    std::map<std::string, std::shared_ptr<PaymentTransaction>> m_transactions;
    std::vector<std::string> m_order;
    std::vector<std::weak_ptr<PaymentTransactionObserver>> m_observers;
    // The device root whose payments the queue holds.
    std::string m_root;
    // Counts the moves to another device root, so that news queued for a device left behind is dropped.
    unsigned m_generation { 0 };
    int m_inotify { -1 };
    std::shared_ptr<ns::FileDescriptorSource> m_source;
};

} // namespace dev
