// Transactions: each id owns <root>/tmp/<id>, entered for the request and
// removed by clearTransaction. The id must be a plain name.
#pragma once

#include <string>

// <root>/tmp joined with the current id; touches nothing.
std::string transactionDir();

// Logs "Transaction <id> started" (under the previous id), refuses an empty or
// non-plain id, makes id current, creates/enters its directory (mode 0700).
void startTransaction(const std::string& id);

// Logs "Transaction <id> clear", removes the directory, empties the current id.
void clearTransaction();
