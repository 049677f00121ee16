#include "runtime/current_transaction.h"

namespace {

std::string& transactionIdStorage() {
    static std::string id;
    return id;
}

}  // namespace

std::string currentTransactionId() {
    return transactionIdStorage();
}

void setCurrentTransactionId(const std::string& id) {
    transactionIdStorage() = id;
}
