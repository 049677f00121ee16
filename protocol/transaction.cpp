#include "protocol/transaction.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "protocol/printable.h"
#include "runtime/current_transaction.h"
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/heartbeat.h"
#include "runtime/files.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"

// How an id's lock is taken, and why a waiter never changes a directory.
//
// The lock is a flock on the id's open directory. flock has no timeout, so a
// waiter makes attempts that never block (LOCK_NB) and pauses between them in
// poll() on the client's connection and the stop pipe; the pause grows from
// 1 ms to 50 ms. A waiter keeps no descriptor of the directory between
// attempts.
//
// Opening the directory needs read permission, which a utility may have
// taken from it (mode 000). Only the holder changes the mode: it sets 0700
// when it has the lock, and gives the owner rwx back before it releases a
// directory it keeps, so that the next request can open it. A waiter that
// cannot open the directory waits like any other, unless nobody holds the
// directory's lock at all: then its holder is gone without giving access
// back (killed), and the waiter opens the directory up to 0700 itself and
// takes the lock. "Nobody holds it" is the kernel's list of locks,
// /proc/locks, which names each FLOCK's device and inode.
//
// That check and the change that follows it must not race with another
// process taking the lock in between. So every attempt, and every such
// recovery, is made under a second, short flock on <root>/tmp (the "turn"):
// no request can take an id's lock except within a turn, and a closed
// directory can only be opened within the turn that opened it up. (A utility
// that locks a directory outside any turn shows in /proc/locks like any
// holder, and one that cannot read a closed directory cannot lock it.) The
// turn lasts a few
// system calls and is itself taken without blocking, so a utility that locks
// tmp delays requests but never stalls them past their bounds.

namespace {

constexpr std::chrono::milliseconds kFirstPause(1);
constexpr std::chrono::milliseconds kLongestPause(50);

// This process's transaction lock: the open directory whose flock it is,
// invalid while no transaction holds one. A lock on an open description,
// not on a path: the kernel drops it with the process, whatever ends it.
struct HeldLock {
    FileDescriptor directory;
    std::string id;
    // Taken by waitForTransaction and not yet by startTransaction.
    bool beforeStart = false;
};

HeldLock& heldLock() {
    static HeldLock lock;
    return lock;
}

bool sameEntry(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The same text with which makeMissingDir, changeDir and chmodPath report.
std::string cannotEnter(const std::string& directory) {
    return formatString("Unable to change current dir to %s", directory.c_str());
}

std::string cannotChmod(const std::string& directory, int error) {
    return formatString("Unable to chmod %s: The reason of failure: %s\n", directory.c_str(), std::strerror(error));
}

std::string cannotCheck(const std::string& directory, int error) {
    return formatString("Unable to check transaction dir %s: %s", directory.c_str(), std::strerror(error));
}

std::string cannotLock(const std::string& path, int error) {
    return formatString("Unable to lock transaction dir %s: %s", path.c_str(), std::strerror(error));
}

// One attempt at the lock.
struct Attempt {
    enum Outcome {
        Locked,   // lock holds the directory, locked
        Busy,     // another request holds the lock: pause and try again
        Turn,     // another attempt holds the turn for a moment: try again
        Missing,  // the directory went or was replaced: make it and try again
        Failed,   // failure holds the message
    } outcome;
    FileDescriptor lock;
    std::string failure;
};

Attempt busy() { return Attempt{Attempt::Busy, FileDescriptor(), std::string()}; }
Attempt turnTaken() { return Attempt{Attempt::Turn, FileDescriptor(), std::string()}; }
Attempt missing() { return Attempt{Attempt::Missing, FileDescriptor(), std::string()}; }
Attempt failed(std::string message) { return Attempt{Attempt::Failed, FileDescriptor(), std::move(message)}; }

// True when /proc/locks lists a granted FLOCK on the entry: somebody holds
// its lock. An unreadable list counts as held: waiting is the safe side.
bool lockedByAnyone(const struct stat& entry) {
    std::ifstream locks("/proc/locks");
    if (!locks) return true;
    const std::string identity =
        formatString("%02x:%02x:%lu", major(entry.st_dev), minor(entry.st_dev), static_cast<unsigned long>(entry.st_ino));
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        // "->" marks a waiter, which holds nothing.
        if (kind != "FLOCK") continue;
        fields >> mode >> access >> pid >> file;
        if (file == identity) return true;
    }
    return false;
}

// The directory opened for reading after it was found closed. Within the
// turn: the caller holds it.
Attempt openClosedDirectory(const std::string& directory) {
    struct stat seen;
    if (::lstat(directory.c_str(), &seen) != 0) {
        return errno == ENOENT ? missing() : failed(cannotCheck(directory, errno));
    }
    if (lockedByAnyone(seen)) return busy();
    // Nobody holds it: its holder is gone and left it closed. The change
    // reaches the very directory that was checked, through an O_PATH
    // descriptor (which needs no permission) and its /proc link (fchmod
    // refuses O_PATH).
    FileDescriptor path(
        retryOnEintr([&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    if (!path.valid()) return errno == ENOENT ? missing() : failed(cannotEnter(directory));
    struct stat opened;
    if (::fstat(path.get(), &opened) != 0) return failed(cannotCheck(directory, errno));
    if (!sameEntry(seen, opened)) return missing();
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(byDescriptor.c_str(), 0700) != 0) return failed(cannotChmod(directory, errno));
    FileDescriptor fd(retryOnEintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid()) return errno == ENOENT ? missing() : failed(cannotEnter(directory));
    return Attempt{Attempt::Locked, std::move(fd), std::string()};
}

// Locks the opened directory, and checks that the path still names it: the
// holder may have cleared it (the lock is then on a removed directory) and
// another request may have made a fresh one under the same name.
Attempt lockOpenedDirectory(const std::string& directory, FileDescriptor fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK || errno == EINTR ? busy() : failed(cannotLock(directory, errno));
    }
    struct stat locked;
    if (::fstat(fd.get(), &locked) != 0) return failed(cannotCheck(directory, errno));
    if (locked.st_nlink == 0) return missing();
    struct stat named;
    if (::stat(directory.c_str(), &named) != 0) {
        return errno == ENOENT ? missing() : failed(cannotCheck(directory, errno));
    }
    if (!sameEntry(locked, named)) return missing();
    return Attempt{Attempt::Locked, std::move(fd), std::string()};
}

Attempt attemptLock(const std::string& directory) {
    const std::string tmp = tmpDir();
    FileDescriptor turn(retryOnEintr([&] { return ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!turn.valid()) return failed(cannotLock(tmp, errno));
    if (::flock(turn.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK || errno == EINTR ? turnTaken() : failed(cannotLock(tmp, errno));
    }
    // The turn ends when turn is closed, after this attempt.
    FileDescriptor fd(retryOnEintr([&] { return ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.valid()) {
        if (errno == ENOENT) return missing();
        if (errno != EACCES) return failed(cannotEnter(directory));
        Attempt opened = openClosedDirectory(directory);
        if (opened.outcome != Attempt::Locked) return opened;
        fd = std::move(opened.lock);
    }
    return lockOpenedDirectory(directory, std::move(fd));
}

// Creates the missing directory; false (quiet) or reportSystemError (report)
// when that fails.
bool makeMissingDirectory(const std::string& directory, bool report) {
    if (report) {
        makeMissingDir(directory);
        return true;
    }
    return ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST;
}

using Clock = std::chrono::steady_clock;

// Pauses before the next attempt, or ends the wait with its refusal.
class WaitBounds {
public:
    WaitBounds(const std::string& id, const LockWait& wait)
        : id_(printableName(id)), wait_(wait), deadline_(Clock::now() + std::chrono::seconds(wait.timeoutSeconds)) {}

    void pause() {
        std::chrono::milliseconds length = pause_;
        if (wait_.timeoutSeconds != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) reportSystemError(formatString("Transaction %s is busy", id_.c_str()), 503);
            length = std::min(length, left + std::chrono::milliseconds(1));
        }
        if (stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - Clock::now());
            if (left.count() <= 0) {
                reportSystemError(formatString("Transaction %s was not started: the agent is stopping", id_.c_str()),
                                  503);
            }
            length = std::min(length, left + std::chrono::milliseconds(1));
        }
        pause_ = std::min(pause_ * 2, kLongestPause);
        // The stop pipe stays readable: once seen, only its deadline counts.
        pollfd watched[2] = {{wait_.connectionFd, POLLRDHUP, 0}, {stopping_ ? -1 : wait_.stopFd, POLLIN, 0}};
        // A signal only shortens the pause; the checks below still run.
        if (pollWithHeartbeat(watched, 2, static_cast<int>(length.count())) < 0 && errno != EINTR) {
            reportSystemError(formatString("Unable to wait for transaction %s: %s", id_.c_str(), std::strerror(errno)));
        }
        if ((watched[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0) {
            reportSystemError(
                formatString("Transaction %s was not started: the client closed the connection", id_.c_str()), 503);
        }
        if (watched[1].revents != 0) {
            stopping_ = true;
            stopDeadline_ = Clock::now() + std::chrono::seconds(wait_.stopTimeoutSeconds);
        }
    }

    void pauseForTurn() {
        checkBusy();
        const timespec moment{0, 1000 * 1000};
        ::nanosleep(&moment, nullptr);
    }

private:
    void checkBusy() const {
        if (wait_.timeoutSeconds != 0 && Clock::now() >= deadline_) {
            reportSystemError(formatString("Transaction %s is busy", id_.c_str()), 503);
        }
    }

    std::string id_;
    LockWait wait_;
    Clock::time_point deadline_;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
    std::chrono::milliseconds pause_ = kFirstPause;
};

// The locked directory that the path names when the lock is won. Failures
// are reported, or without report answered with an invalid descriptor. A
// directory that went is made again at once: the holder cleared it. Should
// it go again and again (something else removes or replaces it), the turns
// pause like any wait, so this never spins.
FileDescriptor lockDirectory(const std::string& id, const std::string& directory, const LockWait& wait, bool report) {
    WaitBounds bounds(id, wait);
    bool announced = false;
    bool missedJustNow = false;
    for (;;) {
        if (!makeMissingDirectory(directory, report)) return FileDescriptor();
        Attempt attempt = attemptLock(directory);
        switch (attempt.outcome) {
            case Attempt::Locked:
                return std::move(attempt.lock);
            case Attempt::Failed:
                if (report) reportSystemError(attempt.failure);
                return FileDescriptor();
            case Attempt::Missing:
                missedJustNow = !missedJustNow;
                if (missedJustNow) continue;
                break;
            case Attempt::Turn:
                // Requests of other ids check their locks at the same time:
                // no other request holds this one, so neither a hang-up nor
                // a stop ends this wait, only the lock timeout.
                bounds.pauseForTurn();
                continue;
            case Attempt::Busy:
                missedJustNow = false;
                if (!announced) {
                    logInfo("Waiting for transaction " + id + ": another request holds it");
                    announced = true;
                }
                break;
        }
        bounds.pause();
    }
}

// The holder's own: the mode belonged to the previous holder's request until
// the lock was won.
void setHolderMode(const FileDescriptor& fd, const std::string& directory) {
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) reportSystemError(cannotCheck(directory, errno));
    if ((status.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        reportSystemError(cannotChmod(directory, errno));
    }
}

// A directory that stays for the next request must be one it can open.
void giveOwnerAccessBack(const FileDescriptor& fd) noexcept {
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || status.st_nlink == 0 || (status.st_mode & S_IRWXU) == S_IRWXU) return;
    // A refusal (another owner's directory) leaves it to the recovery.
    const int ignored = ::fchmod(fd.get(), (status.st_mode & 07777) | S_IRWXU);
    static_cast<void>(ignored);
}

}  // namespace

std::string transactionDir() { return combinePaths(tmpDir(), currentTransactionId()); }

void waitForTransaction(const std::string& id, const LockWait& wait) {
    // Same-process requests of one id would otherwise wait for themselves:
    // two open descriptions of a directory lock each other out.
    endTransaction();
    if (!isPlainName(id)) return;
    HeldLock& held = heldLock();
    held.directory = lockDirectory(id, combinePaths(tmpDir(), id), wait, false);
    held.id = id;
    held.beforeStart = held.directory.valid();
}

void startTransaction(const std::string& id, bool waitForOthers, const LockWait& wait) {
    HeldLock& held = heldLock();
    const bool lockedBefore = held.directory.valid() && held.beforeStart && held.id == id;
    if (!lockedBefore) endTransaction();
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
    if (!lockedBefore) held.directory = lockDirectory(id, directory, wait, true);
    held.id = id;
    held.beforeStart = false;
    setHolderMode(held.directory, directory);
    // Entered through the locked descriptor, so that the request works in
    // the very directory it holds.
    if (::fchdir(held.directory.get()) != 0) reportSystemError(cannotEnter(directory));
}

void endTransaction() noexcept {
    HeldLock& held = heldLock();
    held.beforeStart = false;
    if (!held.directory.valid()) return;
    giveOwnerAccessBack(held.directory);
    // Unlocked before closing: a child forked but not yet exec'd still
    // shares the open description and would keep the lock alive.
    ::flock(held.directory.get(), LOCK_UN);
    held.directory.reset();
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
