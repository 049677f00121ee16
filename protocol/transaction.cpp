#include "protocol/transaction.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "protocol/printable.h"
#include "runtime/current_transaction.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"

namespace {

// The open directory whose flock is this process's transaction lock; invalid
// while no transaction holds one. A lock on an open description, not on a
// path: the kernel drops it with the process, whatever ends it.
FileDescriptor& heldLock() {
    static FileDescriptor lock;
    return lock;
}

FileDescriptor openDirectory(const std::string& directory) {
    auto open = [&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); };
    FileDescriptor fd(retryOnEintr(open));
    if (!fd.valid() && errno == EACCES) {
        // A utility closed the directory to its owner; entering it gives it
        // 0700 back anyway, and reading it is the only way to lock it.
        chmodPath(directory, 0700);
        fd.reset(retryOnEintr(open));
    }
    return fd;
}

bool sameEntry(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The locked directory that the path names when the lock is won. While this
// process waits, the holder may clear the directory (the lock is then on a
// removed directory) and another request may make a fresh one under the same
// name: both mean starting over. Each turn follows a removal by another
// process, so this never spins on its own.
FileDescriptor lockDirectory(const std::string& directory) {
    for (;;) {
        makeMissingDir(directory);
        FileDescriptor fd = openDirectory(directory);
        if (!fd.valid()) {
            if (errno == ENOENT) continue;
            reportSystemError(formatString("Unable to change current dir to %s", directory.c_str()));
        }
        if (retryOnEintr([&] { return ::flock(fd.get(), LOCK_EX); }) != 0) {
            reportSystemError(
                formatString("Unable to lock transaction dir %s: %s", directory.c_str(), std::strerror(errno)));
        }
        struct stat locked;
        if (::fstat(fd.get(), &locked) != 0) {
            reportSystemError(
                formatString("Unable to check transaction dir %s: %s", directory.c_str(), std::strerror(errno)));
        }
        if (locked.st_nlink == 0) continue;
        struct stat named;
        if (::stat(directory.c_str(), &named) != 0) {
            if (errno == ENOENT) continue;
            reportSystemError(
                formatString("Unable to check transaction dir %s: %s", directory.c_str(), std::strerror(errno)));
        }
        if (!sameEntry(locked, named)) continue;
        // Only now: the mode belonged to the holder's request until here.
        if ((locked.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
            reportSystemError(formatString("Unable to chmod %s: The reason of failure: %s\n", directory.c_str(),
                                           std::strerror(errno)));
        }
        return fd;
    }
}

}  // namespace

std::string transactionDir() { return combinePaths(tmpDir(), currentTransactionId()); }

void startTransaction(const std::string& id, bool waitForOthers) {
    // Same-process requests of one id would otherwise wait for themselves:
    // two open descriptions of a directory lock each other out.
    endTransaction();
    // Logged before the id becomes current: the line carries the previous id.
    logDebug("Transaction " + truncateForLogging(id) + " started");
    if (id.empty()) reportSystemError("Empty transaction id");
    // The id names a directory that clearTransaction removes whole; anything
    // but one plain name could point it at a directory outside tmpDir.
    if (!isPlainName(id)) reportSystemError(formatString("Invalid transaction id: %s", printableName(id).c_str()));
    setCurrentTransactionId(id);
    const std::string directory = transactionDir();
    if (!waitForOthers) {
        makeDir(directory);
        changeDir(directory);
        return;
    }
    heldLock() = lockDirectory(directory);
    // Entered through the locked descriptor, so that the request works in
    // the very directory it holds.
    if (::fchdir(heldLock().get()) != 0) {
        reportSystemError(formatString("Unable to change current dir to %s", directory.c_str()));
    }
}

void endTransaction() noexcept {
    FileDescriptor& lock = heldLock();
    if (!lock.valid()) return;
    // Unlocked before closing: a child forked but not yet exec'd still
    // shares the open description and would keep the lock alive.
    ::flock(lock.get(), LOCK_UN);
    lock.reset();
}

void clearTransaction() {
    TransactionScope releaseAfterRemoval;
    // Without a current id the directory would be tmpDir itself, with every
    // other transaction in it.
    if (!isPlainName(currentTransactionId())) reportSystemError("No transaction in progress to clear");
    logDebug("Transaction " + currentTransactionId() + " clear");
    // The working directory stays in the removed directory until the next
    // transaction enters its own.
    removeTree(transactionDir(), true);
    setCurrentTransactionId("");
}

bool clearTransactionAfterAnswer() noexcept {
    try {
        clearTransaction();
        return true;
    } catch (const RequestError&) {
        // reportSystemError has logged it already.
    } catch (const std::exception& error) {
        try {
            logError(std::string("Unable to clear transaction: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    endTransaction();
    setCurrentTransactionId("");
    return false;
}
