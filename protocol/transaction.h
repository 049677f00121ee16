// Transactions: each id owns <root>/tmp/<id>, entered for the request and
// removed by clearTransaction. The id must be a plain name.
//
// Requests of one id never run at the same time, also across serving
// processes: the id's lock is an exclusive flock on its open directory, and
// requests of other ids do not wait. The lock belongs to the process (one
// transaction at a time) and is held until endTransaction, clearTransaction or
// clearTransactionAfterAnswer; the kernel drops it when the process dies, so a
// killed process never leaves an id locked. Put a TransactionScope around the
// whole request so that a put (which keeps the directory) and every exception
// release it too.
//
// A wait for the lock is bounded (LockWait): by the client's hang-up, by the
// agent's stop timeout and by a timeout of its own. Only the holder changes the directory's mode;
// how a directory that a utility closed (mode 000) is still locked, and freed
// when its holder is gone, is explained in transaction.cpp.
//
// Failures go through reportSystemError (logged at ERROR, then RequestError)
// unless a function says otherwise.
#pragma once

#include <string>

// What ends a wait for a transaction's lock besides the lock itself.
struct LockWait {
    // The client's connection: its hang-up drops the request. -1: none.
    int connectionFd = -1;
    // Readable once the agent is stopping. -1: none.
    int stopFd = -1;
    // Seconds; 0: no limit.
    unsigned timeoutSeconds = 0;
    // Seconds the wait may go on once stopFd turned readable: a request that
    // waits is in flight, and the holder's request may well end within the
    // stop timeout.
    unsigned stopTimeoutSeconds = 0;
};

// <root>/tmp joined with the current id; touches nothing.
std::string transactionDir();

// For before the answer's header: takes the lock of id (a plain name; any
// other id is left to startTransaction, which refuses it), creating its
// directory when missing, and keeps it for startTransaction of the same id.
// Logs "Waiting for transaction <id>: another request holds it" at INFO when
// it has to wait. A wait that ends without the lock throws RequestError with
// status 503 (logged at ERROR): "Transaction <id> is busy" after the timeout,
// "Transaction <id> was not started: the client closed the connection" and
// "Transaction <id> was not started: the agent is stopping". A failure of the
// system ends it quietly without the lock: startTransaction meets it again and
// reports it. A lock held from an earlier request is released first.
void waitForTransaction(const std::string& id, const LockWait& wait);

// Logs "Transaction <id> started" (under the previous id), refuses an empty or
// non-plain id, makes id current, then creates its directory (mode 0700) when
// missing, takes the id's lock (the one waitForTransaction took for this id,
// or else waiting within wait), sets the directory to 0700 and enters it.
// A lock still held from an earlier request is released first. When the
// holder cleared the directory meanwhile, the wait starts over on a fresh one.
// Without waitForOthers (the only serving process) it takes no lock: it makes
// the directory 0700 and enters it.
void startTransaction(const std::string& id, bool waitForOthers = true, const LockWait& wait = LockWait());

// Releases the lock of the current transaction, if any; the current id and the
// directory stay, the directory with owner rwx given back. Never fails.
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
