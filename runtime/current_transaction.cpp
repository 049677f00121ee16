/*
 * Keeps the process-wide transaction id in a function-local static string.
 */
#include "runtime/current_transaction.h"

namespace {

std::string& transactionIdStorage() {
    static std::string id;
    return id;
}

TransactionObserver transactionObserver = nullptr;

}  // namespace

std::string currentTransactionId() {
    return transactionIdStorage();
}

void setCurrentTransactionId(const std::string& id) {
    transactionIdStorage() = id;
    // The observer runs after the store, so it reads the new id.
    if (transactionObserver != nullptr) transactionObserver(id);
}

void observeCurrentTransaction(TransactionObserver observer) { transactionObserver = observer; }
