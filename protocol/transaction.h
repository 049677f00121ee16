// Transactions: each id owns <root>/tmp/<id>, the directory in which the
// requests of that id store uploads and run utilities. The id must be a plain
// name.
//
// A Transaction is one request's hold on its id: the open directory (opened
// below tmp by its own descriptor, never through a link), the id's lock on
// it, and the request's log context. Everything the request does in the
// directory goes through that descriptor; the process's working directory
// never changes. When the object ends, its lock and descriptor go with it.
//
// Requests of one id never run at the same time, also across serving
// processes: the id's lock is an exclusive flock on the open directory, and
// requests of other ids do not wait. The kernel drops the lock when the
// process dies, so a killed process never leaves an id locked.
//
// A wait for the lock is bounded (LockWait): by the client's hang-up, by the
// agent's stop timeout and by a timeout of its own. Only the holder changes
// the directory's mode; how a directory that a utility closed (mode 000) is
// still locked, and freed when its holder is gone, is explained in
// transaction.cpp.
//
// Failures go through reportSystemError in the request's log context (logged
// at ERROR, then RequestError) unless a function says otherwise.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "runtime/fd.h"
#include "runtime/log.h"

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

// tmp's descriptor, held by the process across requests and shared with
// the transactions that use it.
using SharedDescriptor = std::shared_ptr<const FileDescriptor>;

// An id's directory, open and locked: tmp (open, its turn ended), the
// directory below it, and what the directory was when the lock was won.
struct LockedDirectory {
    SharedDescriptor tmp;
    FileDescriptor directory;
    struct stat identity {};
};

// An id's lock won before the answer's header, for the Transaction of the
// same id to take over. Released when it ends unused.
class TransactionLock {
public:
    TransactionLock() = default;
    TransactionLock(std::string id, LockedDirectory locked);
    TransactionLock(TransactionLock&& other) noexcept = default;
    TransactionLock& operator=(TransactionLock&& other) noexcept;
    TransactionLock(const TransactionLock&) = delete;
    TransactionLock& operator=(const TransactionLock&) = delete;
    ~TransactionLock() { release(); }

    bool holds(const std::string& id) const { return locked_.directory.valid() && id_ == id; }
    // The locked directory, handed over; the lock goes with it.
    LockedDirectory take() { return std::move(locked_); }
    // Gives the owner rwx back to a directory that stays, then unlocks and
    // closes it. Never fails.
    void release() noexcept;

private:
    std::string id_;
    LockedDirectory locked_;
};

// For before the answer's header: takes the lock of id (a plain name; any
// other id is left to the Transaction, which refuses it), creating its
// directory when missing. Logs "Waiting for transaction <id>: another request
// holds it" at INFO in log when it has to wait. A wait that ends without the
// lock throws RequestError with status 503 (logged at ERROR): "Transaction
// <id> is busy" after the timeout, "Transaction <id> was not started: the
// client closed the connection" and "Transaction <id> was not started: the
// agent is stopping". A failure of the system ends it quietly without the
// lock: the Transaction meets it again and reports it.
TransactionLock waitForTransaction(const std::string& id, const LockWait& wait, const LogContext& log);

class Transaction {
public:
    // Logs "Transaction <id> started" in log as it stands (the context of the
    // previous transaction, when one stayed), refuses an empty or non-plain
    // id, makes id the context's transaction, then creates its directory
    // (mode 0700) when missing, takes the id's lock (early's, when it holds
    // this id, or else waiting within wait), and sets the directory to 0700.
    // A link in the directory's place is refused ("Unable to change current
    // dir to <directory>"), never followed. When the holder cleared the
    // directory meanwhile, the wait starts over on a fresh one. log must
    // outlive the transaction.
    Transaction(const std::string& id, LogContext& log, const LockWait& wait = LockWait(),
                TransactionLock early = TransactionLock());
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    // Releases the lock (end).
    ~Transaction() { end(); }

    const std::string& id() const { return id_; }
    const LogContext& log() const { return log_; }
    // The locked directory; invalid once the transaction ended.
    int directory() const { return lock_.directory.get(); }
    // <root>/tmp/<id>, for texts and for utilities that take a path.
    std::string path() const;

    // Releases the lock; the directory stays, with owner rwx given back, and
    // so does the context's transaction. Never fails.
    void end() noexcept;

    // Logs "Transaction <id> clear", removes the directory's contents through
    // its descriptor and then the directory, and empties the context's
    // transaction. The lock is released after the removal, also when the
    // removal fails; the context's transaction then stays for the lines the
    // caller logs.
    void clear();

    // clear for after a complete answer, which no error text may follow: a
    // failure is logged at ERROR once (reportSystemError's own line) and
    // answered with false, never thrown. Either way the lock is released and
    // the context's transaction is empty afterwards.
    bool clearAfterAnswer() noexcept;

private:
    std::string id_;
    LogContext& log_;
    LockedDirectory lock_;
    // Gone from under its name: nothing to give back.
    bool removed_ = false;
};
