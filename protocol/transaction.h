// Transactions: each id owns <root>/tmp/<id>, entered for the request and
// removed by clearTransaction. The id must be a plain name.
//
// Requests of one id never run at the same time, also across serving
// processes: startTransaction takes an exclusive lock on the id's directory
// and waits while another process holds it; requests of other ids do not
// wait. The lock belongs to the process (one transaction at a time) and is
// held until endTransaction, clearTransaction or clearTransactionAfterAnswer;
// the kernel drops it when the process dies, so a killed process never leaves
// an id locked. Put a TransactionScope around the whole request so that a
// put (which keeps the directory) and every exception release it too.
//
// Failures go through reportSystemError (logged at ERROR, then RequestError)
// unless a function says otherwise.
#pragma once

#include <string>

// <root>/tmp joined with the current id; touches nothing.
std::string transactionDir();

// Logs "Transaction <id> started" (under the previous id), refuses an empty or
// non-plain id, makes id current, then creates its directory (mode 0700) when
// missing, waits for the id's lock, sets the directory to 0700 and enters it.
// A lock still held from an earlier request is released first. When the
// holder cleared the directory meanwhile, the wait starts over on a fresh one.
// Without waitForOthers (the only serving process) it takes no lock: it makes
// the directory 0700 and enters it.
void startTransaction(const std::string& id, bool waitForOthers = true);

// Releases the lock of the current transaction, if any; the current id and the
// directory stay. Never fails.
void endTransaction() noexcept;

// Logs "Transaction <id> clear", removes the directory, empties the current
// id. The lock is released after the removal, also when the removal fails;
// the current id then stays for the lines the caller logs.
void clearTransaction();

// clearTransaction for after a complete answer, which no error text may
// follow: a failure is logged at ERROR once (reportSystemError's own line)
// and answered with false, never thrown. Either way the lock is released and
// the current id is empty afterwards.
bool clearTransactionAfterAnswer() noexcept;

// Ends the transaction started in its scope, however the scope is left.
class TransactionScope {
public:
    TransactionScope() = default;
    TransactionScope(const TransactionScope&) = delete;
    TransactionScope& operator=(const TransactionScope&) = delete;
    ~TransactionScope() { endTransaction(); }
};
