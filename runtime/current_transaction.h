// The id of the transaction in progress, process-wide; empty when none.
// The log reads it for every line; the transactions of the protocol set it.
#pragma once

#include <string>

std::string currentTransactionId();
void setCurrentTransactionId(const std::string& id);
