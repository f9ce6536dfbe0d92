/*
 * Lists the payments in the default payment queue and gives a waiting one its outcome. Both
 * commands rescan the queue before reading it, so they work on its current transactions.
 * "purchases" prints a line per transaction, and "purchase" finds the first one still in the
 * Purchasing state and passes its identifier to PaymentQueue::answer with a new state.
 */
#include "runner/PurchaseCommands.h"

#include "dev/PaymentQueue.h"
#include "runner/DeviceSession.h"

#include <cstdio>

namespace {

ns::ErrorOr<void> failure(std::string message)
{
    return ns::Error::withDescription("VeltraneRunner", 1, std::move(message));
}

// A line holds the transaction identifier, product identifier and state name, with "finished"
// added when it applies.
ns::ErrorOr<void> listPurchases()
{
    auto& queue = dev::PaymentQueue::defaultQueue();
    queue.rescan();
    for (auto& transaction : queue.transactions()) {
        std::fprintf(runnerOutput(), "%s %s %s%s\n", transaction->transactionIdentifier().c_str(),
            transaction->productIdentifier().c_str(),
            dev::PaymentQueue::stateName(transaction->transactionState()).c_str(),
            transaction->isFinished() ? " finished" : "");
    }
    return {};
}

ns::ErrorOr<void> answer(const std::vector<std::string>& args)
{
    if (args.empty())
        return failure("purchase takes purchased, cancelled or failed [REASON]");
    auto& queue = dev::PaymentQueue::defaultQueue();
    queue.rescan();
    // Stays empty when no transaction is in the Purchasing state, which is how the check after the
    // loop tells that there is nothing to answer. The loop stops at the first match, so one
    // command settles one payment.
    std::string waiting;
    for (auto& transaction : queue.transactions()) {
        if (transaction->transactionState() == dev::PaymentTransactionState::Purchasing) {
            waiting = transaction->transactionIdentifier();
            break;
        }
    }
    if (waiting.empty())
        return failure("purchase: no payment is waiting");
    const auto& word = args[0];
    if (word == "purchased")
        return dev::PaymentQueue::answer(waiting, dev::PaymentTransactionState::Purchased);
    // Cancelling is a Failed state too; the error code is what tells it from a real failure.
    if (word == "cancelled")
        return dev::PaymentQueue::answer(
            waiting, dev::PaymentTransactionState::Failed, dev::SKErrorPaymentCancelled, "Cancelled.", "");
    if (word == "failed") {
        std::string reason;
        // The words after "failed" are joined with spaces: "failed card declined" gives "card
        // declined". With no words, the default text below is used.
        for (size_t i = 1; i < args.size(); ++i)
            reason += (i > 1 ? " " : "") + args[i];
        return dev::PaymentQueue::answer(waiting, dev::PaymentTransactionState::Failed, dev::SKErrorUnknown,
            reason.empty() ? "The store could not be reached." : reason, "Try again later.");
    }
    return failure("purchase takes purchased, cancelled or failed, not \"" + word + "\"");
}

} // namespace

// True means the command was recognised, even when the result holds an error.
bool handlePurchaseCommand(
    const std::string& command, const std::vector<std::string>& args, DeviceSession&, ns::ErrorOr<void>& result)
{
    if (command == "purchases") {
        result = args.empty() ? listPurchases() : failure("purchases takes nothing");
        return true;
    }
    if (command == "purchase") {
        result = answer(args);
        return true;
    }
    return false;
}
