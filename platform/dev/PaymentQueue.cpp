/*
 * Keeps the device's payments as one property list each in the Purchases folder and reports their
 * changes to observers. addPayment() writes a record, answer() changes its state in the file, and
 * rescan() takes the files back into memory and passes on those whose state has not been reported
 * yet. An inotify source on the main run loop triggers that rescan when a file arrives from
 * elsewhere. m_transactions and m_order hold the same identifiers, one for lookup and one for
 * order, and have to change together. They have no lock; observers are called from blocks on the
 * main run loop.
 */
#include "dev/PaymentQueue.h"

#include "dev/Device.h"
#include "ns/FileManager.h"
#include "ns/Log.h"
#include "ns/MainThreadAllowances.h"
#include "ns/PropertyListFiles.h"
#include "ns/RunLoop.h"
#include "ns/RunLoopSource.h"
#include "ns/Sandbox.h"
#include "ns/UUID.h"

#include <algorithm>
#include <sys/inotify.h>
#include <unistd.h>

namespace dev {

namespace {

    constexpr const char* kSuffix = ".plist";

    const ns::Dictionary& paymentSettings() { return Device::current().value("payments").dictionary(); }

    // Transaction identifiers name files: only letters, digits, '-' and '_'.
    bool isIdentifier(std::string_view identifier)
    {
        // The cast matters: std::isalnum is undefined for a negative char, which bytes above 127
        // can be.
        return !identifier.empty() && identifier.size() <= 128
            && std::all_of(identifier.begin(), identifier.end(),
                [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
    }

    std::string pathOf(const std::string& identifier)
    {
        return PaymentQueue::purchasesDirectory() + "/" + identifier + kSuffix;
    }

} // namespace

// Each access first catches up with the device root, so callers need not notice a move themselves.
// The queue is not destroyed, which lets run loop blocks hold a plain `this`.
PaymentQueue& PaymentQueue::defaultQueue()
{
    static PaymentQueue* queue = new PaymentQueue;
    queue->followDeviceRoot();
    return *queue;
}

// Payments belong to the device, not to the process: once the device root is another folder, the
// queue forgets the payments of the device it leaves, watches the new device's folder, and tells
// its observers of what was left unfinished there, as an application starting on that device hears.
void PaymentQueue::followDeviceRoot()
{
    auto root = ns::Sandbox::deviceRoot();
    if (root == m_root)
        return;
    // The first call finds m_root empty and just records the root; there is no earlier device to
    // leave.
    bool moved = !m_root.empty();
    m_root = root;
    if (!moved)
        return;
    // Deliveries already queued carry the old number and are dropped when they run.
    ++m_generation;
    // Has to come before startWatching(), which returns at once while a descriptor is open and
    // would leave the old folder watched.
    stopWatching();
    m_transactions.clear();
    m_order.clear();
    // With nobody to tell, the watch waits until an observer, a payment or a restore asks for it.
    if (liveObservers().empty())
        return;
    startWatching();
    rescan();
}

bool PaymentQueue::canMakePayments()
{
    // A device that says nothing about "allowed" permits payments.
    auto& allowed = paymentSettings().get("allowed");
    return allowed.isNull() || allowed.boolValue();
}

std::string PaymentQueue::purchasesDirectory() { return ns::Sandbox::deviceRoot() + "/Purchases"; }

std::string PaymentQueue::stateName(PaymentTransactionState state)
{
    switch (state) {
    case PaymentTransactionState::Purchasing:
        return "purchasing";
    case PaymentTransactionState::Purchased:
        return "purchased";
    case PaymentTransactionState::Failed:
        return "failed";
    case PaymentTransactionState::Restored:
        return "restored";
    }
    return "purchasing";
}

// Goes through stateName(), so the two directions cannot drift apart; a name that matches no state
// gives nullopt.
std::optional<PaymentTransactionState> PaymentQueue::stateNamed(std::string_view name)
{
    for (auto state : { PaymentTransactionState::Purchasing, PaymentTransactionState::Purchased,
             PaymentTransactionState::Failed, PaymentTransactionState::Restored }) {
        if (stateName(state) == name)
            return state;
    }
    return std::nullopt;
}

void PaymentQueue::writeTransaction(const PaymentTransaction& transaction) const
{
    // The device's purchase service: a small record file per payment.
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    ns::Dictionary plist;
    plist.set("transactionIdentifier", transaction.m_identifier);
    plist.set("productIdentifier", transaction.m_productIdentifier);
    plist.set("state", stateName(transaction.m_state));
    // The error's own description is not stored, so an error rebuilt from the file carries its
    // code, reason and suggestion.
    if (transaction.m_error) {
        plist.set("errorCode", transaction.m_error->code());
        auto& info = transaction.m_error->userInfo();
        plist.set("failureReason", info.get(NSLocalizedFailureReasonErrorKey).stringValue());
        plist.set("recoverySuggestion", info.get(NSLocalizedRecoverySuggestionErrorKey).stringValue());
    }
    if (transaction.m_original)
        plist.set("originalTransactionIdentifier", transaction.m_original->m_identifier);
    plist.set("finished", ns::Value(transaction.m_finished));
    auto& files = ns::FileManager::defaultManager();
    (void)files.createDirectoryAtPath(purchasesDirectory(), ns::IntermediateDirectories::Yes);
    // A failed write is logged and the transaction stays in memory as it is.
    if (auto written = ns::writePropertyListFile(pathOf(transaction.m_identifier), plist); written.isError())
        ns::log("Cannot write the payment %@: %@", transaction.m_identifier, written.error().description());
}

// Starts a payment and returns before observers hear of it, since deliver() queues its calls. The
// outcome normally comes later through answer().
std::shared_ptr<PaymentTransaction> PaymentQueue::addPayment(const std::string& productIdentifier)
{
    startWatching();
    auto transaction = std::make_shared<PaymentTransaction>();
    transaction->m_identifier = ns::UUID().UUIDString();
    transaction->m_productIdentifier = productIdentifier;
    auto& products = paymentSettings().get("products");
    // Where the device lists its products, others fail at once: with "a" and "b" listed, a payment
    // for "c" is written and delivered as Failed. Without a list no product is refused here.
    if (products.isArray()) {
        auto& list = products.array();
        if (std::find(list.begin(), list.end(), ns::Value(productIdentifier)) == list.end()) {
            transaction->m_state = PaymentTransactionState::Failed;
            transaction->m_error = ns::Error(SKErrorDomain, SKErrorPaymentInvalid,
                ns::Dictionary { { ns::NSLocalizedDescriptionKey, "Cannot connect to the store." },
                    { NSLocalizedFailureReasonErrorKey, "The product is not sold." },
                    { NSLocalizedRecoverySuggestionErrorKey, "Try another product." } });
        }
    }
    m_transactions[transaction->m_identifier] = transaction;
    m_order.push_back(transaction->m_identifier);
    writeTransaction(*transaction);
    // Noted as reported, because writing the file wakes the queue's own watch and the rescan would
    // otherwise deliver the same state again.
    transaction->m_reported = transaction->m_state;
    deliver({ transaction });
    return transaction;
}

void PaymentQueue::addTransactionObserver(const std::shared_ptr<PaymentTransactionObserver>& observer)
{
    // Watching starts before the folder is read, so a file that arrives in between still causes
    // another rescan.
    startWatching();
    m_observers.push_back(observer);
    rescan();
    // Transactions reported before this observer came are not news to rescan(), so the open ones
    // are sent to it separately.
    std::vector<std::shared_ptr<PaymentTransaction>> unfinished;
    for (auto& identifier : m_order) {
        auto& transaction = m_transactions[identifier];
        if (!transaction->m_finished)
            unfinished.push_back(transaction);
    }
    if (!unfinished.empty())
        deliver(std::move(unfinished), observer);
}

void PaymentQueue::removeTransactionObserver(const PaymentTransactionObserver* observer)
{
    std::erase_if(m_observers, [observer](auto& weak) {
        // Entries whose observer is gone are swept out along the way.
        auto strong = weak.lock();
        return !strong || strong.get() == observer;
    });
}

void PaymentQueue::finishTransaction(const PaymentTransaction& transaction)
{
    // The queue's own entry is looked up and changed, not the argument. An unknown identifier,
    // such as one from a device left behind, is ignored, as is a payment that is finished or still
    // purchasing.
    auto found = m_transactions.find(transaction.m_identifier);
    if (found == m_transactions.end() || found->second->m_finished
        || found->second->m_state == PaymentTransactionState::Purchasing)
        return;
    found->second->m_finished = true;
    // Written out so that a later rescan, which takes the flag from the file, does not open the
    // transaction again.
    writeTransaction(*found->second);
}

// Makes a new Restored transaction for each finished purchase and links it to the original.
// Restored ones are not themselves originals, so a second call does not multiply them: two
// purchases give two new transactions each time.
void PaymentQueue::restoreCompletedTransactions()
{
    startWatching();
    rescan();
    std::vector<std::shared_ptr<PaymentTransaction>> restored;
    // A copy, because the loop appends to m_order, which could invalidate the iterators of a loop
    // over it.
    auto originals = m_order;
    for (auto& identifier : originals) {
        auto original = m_transactions[identifier];
        if (!original->m_finished || original->m_state != PaymentTransactionState::Purchased)
            continue;
        auto transaction = std::make_shared<PaymentTransaction>();
        transaction->m_identifier = ns::UUID().UUIDString();
        transaction->m_productIdentifier = original->m_productIdentifier;
        transaction->m_state = PaymentTransactionState::Restored;
        transaction->m_original = original;
        transaction->m_reported = transaction->m_state;
        m_transactions[transaction->m_identifier] = transaction;
        m_order.push_back(transaction->m_identifier);
        writeTransaction(*transaction);
        restored.push_back(transaction);
    }
    if (!restored.empty())
        deliver(std::move(restored));
    // Queued after the delivery above, and also when there was nothing to restore, so observers
    // still learn that the request ended.
    ns::RunLoop::main()->perform([this] {
        for (auto& observer : liveObservers())
            observer->paymentQueueRestoreCompletedTransactionsFinished(*this);
    });
}

std::vector<std::shared_ptr<PaymentTransaction>> PaymentQueue::transactions() const
{
    std::vector<std::shared_ptr<PaymentTransaction>> list;
    for (auto& identifier : m_order)
        list.push_back(m_transactions.at(identifier));
    // at() throws if m_order names a transaction the map lacks, so the two must stay in step.
    return list;
}

// Settles a payment by its file alone, without touching the queue's tables, so the payment need
// not be loaded in this process. The record must still say "purchasing"; a second answer is
// refused and leaves the file as it was.
ns::ErrorOr<void> PaymentQueue::answer(const std::string& transactionIdentifier, PaymentTransactionState state,
    int errorCode, const std::string& failureReason, const std::string& recoverySuggestion)
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    // The identifier becomes part of a path, so it is checked before the path is built.
    if (!isIdentifier(transactionIdentifier))
        return ns::Error::withDescription(SKErrorDomain, SKErrorUnknown, "No such payment.");
    auto path = pathOf(transactionIdentifier);
    auto read = ns::readPropertyListFile(path);
    if (read.isError() || !read->isDictionary())
        return ns::Error::withDescription(SKErrorDomain, SKErrorUnknown, "No such payment.");
    auto plist = read->dictionary();
    if (plist.get("state").stringValue() != stateName(PaymentTransactionState::Purchasing))
        return ns::Error::withDescription(SKErrorDomain, SKErrorUnknown, "The payment was answered already.");
    plist.set("state", stateName(state));
    if (state == PaymentTransactionState::Failed) {
        plist.set("errorCode", errorCode);
        plist.set("failureReason", failureReason);
        plist.set("recoverySuggestion", recoverySuggestion);
    }
    NS_TRY(ns::writePropertyListFile(path, plist));
    // The tables are brought up to date on the main run loop, not on the caller's stack.
    ns::RunLoop::main()->perform([] { defaultQueue().rescan(); });
    return {};
}

std::shared_ptr<PaymentTransaction> PaymentQueue::transactionFromPlist(const ns::Dictionary& plist)
{
    auto identifier = plist.get("transactionIdentifier").string();
    auto state = stateNamed(plist.get("state").string());
    if (!isIdentifier(identifier) || !state || !plist.get("productIdentifier").isString())
        return nullptr;
    // An existing transaction is updated in place, so pointers that observers hold see the new
    // state and m_reported survives. A new one enters the map and m_order together.
    auto& slot = m_transactions[identifier];
    if (!slot) {
        slot = std::make_shared<PaymentTransaction>();
        slot->m_identifier = identifier;
        m_order.push_back(identifier);
    }
    slot->m_productIdentifier = plist.get("productIdentifier").string();
    slot->m_state = *state;
    slot->m_finished = plist.get("finished").boolValue();
    if (*state == PaymentTransactionState::Failed) {
        slot->m_error = ns::Error(SKErrorDomain, plist.get("errorCode").integerValue(),
            ns::Dictionary { { NSLocalizedFailureReasonErrorKey, plist.get("failureReason").stringValue() },
                { NSLocalizedRecoverySuggestionErrorKey, plist.get("recoverySuggestion").stringValue() } });
    }
    // The link is made if the original is already loaded, which is why rescan() takes restored
    // records last. A record naming itself is left unlinked, as a shared pointer to itself would
    // never be freed.
    if (auto& original = plist.get("originalTransactionIdentifier"); original.isString()) {
        auto found = m_transactions.find(original.string());
        if (found != m_transactions.end() && found->second != slot)
            slot->m_original = found->second;
    }
    return slot;
}

void PaymentQueue::rescan()
{
    ns::AllowedOnMainThread allowed(ns::MainThreadAllowance::SystemServices);
    // If the folder cannot be listed, the tables stay as they are.
    auto names = ns::FileManager::defaultManager().contentsOfDirectoryAtPath(purchasesDirectory());
    if (names.isError())
        return;
    // Sorted so that transactions met for the first time join m_order in a repeatable order.
    std::sort(names->begin(), names->end());
    // Originals first, so a restored transaction finds the purchase it restores.
    std::vector<ns::Dictionary> restored;
    std::vector<std::shared_ptr<PaymentTransaction>> changed;
    // Updates the tables for every valid record but collects for delivery just the open ones whose
    // state differs from the last reported. Finished purchases are loaded too, since
    // restoreCompletedTransactions() needs them.
    auto take = [&](const ns::Dictionary& plist) {
        auto transaction = transactionFromPlist(plist);
        if (!transaction || transaction->m_finished || transaction->m_reported == transaction->m_state)
            return;
        transaction->m_reported = transaction->m_state;
        changed.push_back(transaction);
    };
    for (auto& name : *names) {
        // The suffix test comes first and also rules out an empty name, so name[0] exists.
        if (!name.ends_with(kSuffix) || name[0] == '.')
            continue;
        auto read = ns::readPropertyListFile(purchasesDirectory() + "/" + name);
        if (read.isError() || !read->isDictionary())
            continue;
        if (read->dictionary().contains("originalTransactionIdentifier"))
            restored.push_back(read->dictionary());
        else
            take(read->dictionary());
    }
    for (auto& plist : restored)
        take(plist);
    if (!changed.empty())
        deliver(std::move(changed));
}

std::vector<std::shared_ptr<PaymentTransactionObserver>> PaymentQueue::liveObservers()
{
    std::vector<std::shared_ptr<PaymentTransactionObserver>> live;
    for (auto& weak : m_observers) {
        if (auto observer = weak.lock())
            live.push_back(observer);
    }
    // Strong references keep the observers alive, and the separate list stays valid, if one of
    // them adds or removes observers during a call.
    return live;
}

void PaymentQueue::deliver(
    std::vector<std::shared_ptr<PaymentTransaction>> transactions, std::weak_ptr<PaymentTransactionObserver> only)
{
    // Decided now, while the observer lives. If it goes before the block runs, nobody is called;
    // testing later would mistake it for the empty pointer that means all observers.
    bool toOne = !only.expired();
    ns::RunLoop::main()->perform(
        [this, transactions = std::move(transactions), only = std::move(only), toOne, generation = m_generation] {
            // Run before the comparison, as this is what raises m_generation after a move.
            followDeviceRoot();
            if (generation != m_generation)
                return; // payments of a device the process has left
            std::vector<std::shared_ptr<PaymentTransactionObserver>> observers;
            if (toOne) {
                if (auto observer = only.lock())
                    observers.push_back(observer);
            } else {
                observers = liveObservers();
            }
            // The open list is built anew per observer: if the first finishes A out of A and B,
            // the second gets B alone.
            for (auto& observer : observers) {
                // A transaction finished by an earlier observer is not reported again.
                std::vector<std::shared_ptr<PaymentTransaction>> open;
                for (auto& transaction : transactions) {
                    if (!transaction->m_finished)
                        open.push_back(transaction);
                }
                if (!open.empty())
                    observer->paymentQueueUpdatedTransactions(*this, open);
            }
        });
}

void PaymentQueue::stopWatching()
{
    if (m_source) {
        // The source goes before its descriptor is closed, so the run loop does not keep polling a
        // number the system may hand out again.
        m_source->invalidate();
        m_source.reset();
    }
    if (m_inotify >= 0) {
        ::close(m_inotify);
        m_inotify = -1;
    }
}

void PaymentQueue::startWatching()
{
    // Callers may ask repeatedly; an open watch is kept. After a failure m_inotify is still
    // negative, so the next call tries again.
    if (m_inotify >= 0)
        return;
    // The folder is created first, because a watch cannot be set on a missing path.
    auto directory = purchasesDirectory();
    (void)ns::FileManager::defaultManager().createDirectoryAtPath(directory, ns::IntermediateDirectories::Yes);
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0)
        return;
    // These two events mark a file renamed into place or closed after writing, so a rescan is not
    // started by a file merely created.
    if (::inotify_add_watch(fd, directory.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        ::close(fd);
        return;
    }
    m_inotify = fd;
    m_source = ns::FileDescriptorSource::create(fd, ns::FileDescriptorSource::Readable, [](unsigned) {
        char buffer[4096];
        // Emptied so that the source does not fire again for the same events. Their content is not
        // needed, as rescan() reads the whole folder. The descriptor is taken from the queue at
        // each read, because defaultQueue() may have just replaced it.
        while (::read(defaultQueue().m_inotify, buffer, sizeof(buffer)) > 0) { }
        defaultQueue().rescan();
    });
    ns::RunLoop::main()->addSource(m_source, ns::RunLoopCommonModes);
}

} // namespace dev
