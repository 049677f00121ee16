// The id of the transaction in progress, process-wide; empty when none.
// The log reads it for every line; the transactions of the protocol set it.
#pragma once

#include <string>

std::string currentTransactionId();
void setCurrentTransactionId(const std::string& id);

// Called with every id set from now on (empty: the transaction ended), for
// whoever shows what the process does. Must not throw; nullptr: nobody.
using TransactionObserver = void (*)(const std::string& id) noexcept;
void observeCurrentTransaction(TransactionObserver observer);
