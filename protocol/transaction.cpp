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
#include "runtime/errors.h"
#include "runtime/fd.h"
#include "runtime/file_watch.h"
#include "runtime/files.h"
#include "runtime/heartbeat.h"
#include "runtime/layout.h"
#include "runtime/log.h"
#include "runtime/plain_name.h"

// How an id's lock is taken, and why a waiter never changes a directory.
//
// The lock is a flock on the id's open directory, opened below tmp through
// tmp's own descriptor and never through a link (O_NOFOLLOW): a link in the
// directory's place fails to open and is refused like any directory that
// cannot be entered. flock has no timeout, so a waiter makes attempts that
// never block (LOCK_NB) and pauses between them in poll() on the client's
// connection and the stop pipe; the pause grows from 1 ms to 50 ms. A waiter
// keeps no descriptor of the directory between attempts. Every pause, also
// the short one while another attempt holds the turn, ends the wait at the
// client's hang-up or the stop, whatever the lock timeout; a client that
// only shut its sending side is still there.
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
// turn lasts a few system calls and is itself taken without blocking, so a
// utility that locks tmp delays requests but never stalls them past their
// bounds. tmp's descriptor is held across requests, so the turn ends by
// LOCK_UN rather than by closing it; each process opens its own, since a
// forked child's copy would share the open description and so the turn.
//
// The identity checks, and why each stays. After the lock is won, fstat of
// the directory's own descriptor gives its mode and tells whether the holder
// removed it meanwhile (no links left); the name is then looked up again
// (fstatat) and must still lead to that directory, because between the open
// and the lock anyone who may write tmp can move the directory away and put
// a link or another directory in its place: the descriptor cannot tell that
// its name was taken. Clearing looks the name up once more before it
// removes it, for the same reason over the length of the request (a utility
// runs in between). Opening a closed directory up compares the O_PATH
// descriptor with the name's lookup before chmod goes through /proc. None of
// them is proven by the descriptor alone, so none was dropped.

namespace {

constexpr std::chrono::milliseconds kFirstPause(1);
constexpr std::chrono::milliseconds kLongestPause(50);

// The process's own descriptor of tmp, kept across requests.
SharedDescriptor& heldTmp() {
    static SharedDescriptor held;
    return held;
}

bool sameEntry(const struct stat& first, const struct stat& second) {
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

// The same text with which a directory that cannot be entered has always
// been reported.
std::string cannotEnter(const std::string& directory) {
    return formatString("Unable to change current dir to %s", directory.c_str());
}

std::string cannotMake(const std::string& directory, int error) {
    return formatString("Unable to makeDir %s. Error occured: %s\n", directory.c_str(), std::strerror(error));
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
    struct stat identity {};
};

Attempt busy() { return Attempt{Attempt::Busy, FileDescriptor(), std::string()}; }
Attempt turnTaken() { return Attempt{Attempt::Turn, FileDescriptor(), std::string()}; }
Attempt missing() { return Attempt{Attempt::Missing, FileDescriptor(), std::string()}; }
Attempt failed(std::string message) { return Attempt{Attempt::Failed, FileDescriptor(), std::move(message)}; }
Attempt opened(FileDescriptor fd) { return Attempt{Attempt::Locked, std::move(fd), std::string()}; }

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

// The id's directory and where it stands: tmp's descriptor, the id as the
// name below it, and the path for messages.
struct Place {
    int tmp;
    const std::string& id;
    const std::string& directory;
};

FileDescriptor openBelowTmp(const Place& place, int flags) {
    return FileDescriptor(retryOnEintr(
        [&] { return ::openat(place.tmp, place.id.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
}

// The directory opened for reading after it was found closed. Within the
// turn: the caller holds it.
Attempt openClosedDirectory(const Place& place) {
    struct stat seen;
    if (::fstatat(place.tmp, place.id.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? missing() : failed(cannotCheck(place.directory, errno));
    }
    if (!S_ISDIR(seen.st_mode)) return failed(cannotEnter(place.directory));
    if (lockedByAnyone(seen)) return busy();
    // Nobody holds it: its holder is gone and left it closed. The change
    // reaches the very directory that was checked, through an O_PATH
    // descriptor (which needs no permission) and its /proc link (fchmod
    // refuses O_PATH).
    const FileDescriptor path = openBelowTmp(place, O_PATH);
    if (!path.valid()) return errno == ENOENT ? missing() : failed(cannotEnter(place.directory));
    struct stat reached;
    if (::fstat(path.get(), &reached) != 0) return failed(cannotCheck(place.directory, errno));
    if (!sameEntry(seen, reached)) return missing();
    const std::string byDescriptor = "/proc/self/fd/" + std::to_string(path.get());
    if (::chmod(byDescriptor.c_str(), 0700) != 0) return failed(cannotChmod(place.directory, errno));
    FileDescriptor fd = openBelowTmp(place, O_RDONLY);
    if (!fd.valid()) return errno == ENOENT ? missing() : failed(cannotEnter(place.directory));
    return opened(std::move(fd));
}

// Locks the opened directory, and checks that the name still names it: the
// holder may have cleared it (the lock is then on a removed directory) and
// another request may have made a fresh one under the same name.
Attempt lockOpenedDirectory(const Place& place, FileDescriptor fd) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK || errno == EINTR ? busy() : failed(cannotLock(place.directory, errno));
    }
    struct stat locked;
    if (::fstat(fd.get(), &locked) != 0) return failed(cannotCheck(place.directory, errno));
    if (locked.st_nlink == 0) return missing();
    struct stat named;
    if (::fstatat(place.tmp, place.id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? missing() : failed(cannotCheck(place.directory, errno));
    }
    if (!sameEntry(locked, named)) return missing();
    Attempt won = opened(std::move(fd));
    won.identity = locked;
    return won;
}

// Within the turn.
Attempt attemptInTurn(const Place& place) {
    FileDescriptor fd = openBelowTmp(place, O_RDONLY);
    if (!fd.valid()) {
        if (errno == ENOENT) return missing();
        if (errno != EACCES) return failed(cannotEnter(place.directory));
        Attempt reopened = openClosedDirectory(place);
        if (reopened.outcome != Attempt::Locked) return reopened;
        fd = std::move(reopened.lock);
    }
    return lockOpenedDirectory(place, std::move(fd));
}

// tmp is the open tmp directory; its flock is the turn, which ends with the
// attempt whatever came of it.
Attempt attemptLock(const Place& place) {
    if (::flock(place.tmp, LOCK_EX | LOCK_NB) != 0) {
        return errno == EWOULDBLOCK || errno == EINTR ? turnTaken() : failed(cannotLock(tmpDir(), errno));
    }
    Attempt attempt = attemptInTurn(place);
    if (::flock(place.tmp, LOCK_UN) != 0) {
        const int error = errno;
        // Closing is the other way to end it: the descriptor is not held on.
        heldTmp().reset();
        attempt = failed(cannotLock(tmpDir(), error));
    }
    return attempt;
}

// A missing tmp is made. Invalid, with message set, on failure.
FileDescriptor openTmp(std::string& message) {
    const std::string tmp = tmpDir();
    for (int attempt = 0;; ++attempt) {
        FileDescriptor fd(retryOnEintr([&] { return ::open(tmp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
        if (fd.valid()) return fd;
        if (errno != ENOENT || attempt > 0) {
            message = cannotLock(tmp, errno);
            return fd;
        }
        if (::mkdir(tmp.c_str(), 0700) != 0 && errno != EEXIST) {
            message = cannotMake(tmp, errno);
            return fd;
        }
    }
}

// tmp's descriptor, opened again only when the file watch says
// that tmp's path may lead elsewhere (tmp or a folder above it renamed,
// removed, replaced or changed in mode), or cannot say. Null, with message
// set, on failure.
SharedDescriptor tmpDescriptor(std::string& message) {
    static WatchStamp heldStamp = kUnknownStamp;
    const WatchStamp stamp = watchStamp(tmpDir(), WatchFor::Name);
    if (heldTmp() && stamp != kUnknownStamp && stamp == heldStamp) return heldTmp();
    heldTmp().reset();
    FileDescriptor fd = openTmp(message);
    if (!fd.valid()) return nullptr;
    heldTmp() = std::make_shared<const FileDescriptor>(std::move(fd));
    heldStamp = stamp;
    return heldTmp();
}

// Creates the missing directory: every request of a new id meets a missing
// one, which costs one mkdirat. false, with message set, on failure.
bool makeMissingDirectory(const Place& place, std::string& message) {
    if (::mkdirat(place.tmp, place.id.c_str(), 0700) == 0 || errno == EEXIST) return true;
    message = cannotMake(place.directory, errno);
    return false;
}

using Clock = std::chrono::steady_clock;

// Pauses before the next attempt, or ends the wait with its refusal.
class WaitBounds {
public:
    WaitBounds(const std::string& id, const LockWait& wait, const LogContext& log)
        : id_(printableName(id)),
          wait_(wait),
          log_(log),
          deadline_(Clock::now() + std::chrono::seconds(wait.timeoutSeconds)) {}

    // Another request holds the lock: pauses grow, up to kLongestPause.
    void pause() {
        pauseFor(pause_);
        pause_ = std::min(pause_ * 2, kLongestPause);
    }

    // Another attempt holds the turn for a few system calls: a short pause,
    // bounded like any other. A utility that locks tmp holds it for as long
    // as it likes.
    void pauseForTurn() { pauseFor(kFirstPause); }

private:
    void pauseFor(std::chrono::milliseconds length) {
        if (wait_.timeoutSeconds != 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
            if (left.count() <= 0) refuse("is busy");
            length = std::min(length, left + std::chrono::milliseconds(1));
        }
        if (stopping_) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(stopDeadline_ - Clock::now());
            if (left.count() <= 0) refuse("was not started: the agent is stopping");
            length = std::min(length, left + std::chrono::milliseconds(1));
        }
        // Only a hang-up counts, which poll reports unasked: a client that
        // shut its sending side after a whole request still waits for the
        // answer. The stop pipe stays readable: once seen, only its deadline
        // counts.
        pollfd watched[2] = {{wait_.connectionFd, 0, 0}, {stopping_ ? -1 : wait_.stopFd, POLLIN, 0}};
        // A signal only shortens the pause; the checks below still run.
        if (pollWithHeartbeat(watched, 2, static_cast<int>(length.count())) < 0 && errno != EINTR) {
            reportSystemError(log_, formatString("Unable to wait for transaction %s: %s", id_.c_str(), std::strerror(errno)));
        }
        if ((watched[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            refuse("was not started: the client closed the connection");
        }
        if (watched[1].revents != 0) {
            stopping_ = true;
            stopDeadline_ = Clock::now() + std::chrono::seconds(wait_.stopTimeoutSeconds);
        }
    }

    [[noreturn]] void refuse(const char* reason) const {
        reportSystemError(log_, formatString("Transaction %s %s", id_.c_str(), reason), 503);
    }

    std::string id_;
    LockWait wait_;
    const LogContext& log_;
    Clock::time_point deadline_;
    bool stopping_ = false;
    Clock::time_point stopDeadline_;
    std::chrono::milliseconds pause_ = kFirstPause;
};

// The locked directory that the name holds when the lock is won. Failures
// are reported, or without report answered with an invalid descriptor. A
// directory that went is made again at once: the holder cleared it. Should
// it go again and again (something else removes or replaces it), the turns
// pause like any wait, so this never spins.
LockedDirectory lockDirectory(const std::string& id, const LockWait& wait, const LogContext& log, bool report) {
    const std::string directory = combinePaths(tmpDir(), id);
    WaitBounds bounds(id, wait, log);
    bool announced = false;
    bool missedJustNow = false;
    for (bool first = true;; first = false) {
        // After a pause tmp may have changed meanwhile; the first attempt
        // follows the request's checks at once.
        if (!first) noticeFileChanges();
        std::string failure;
        SharedDescriptor tmp = tmpDescriptor(failure);
        const Place place{tmp ? tmp->get() : -1, id, directory};
        Attempt attempt = tmp && makeMissingDirectory(place, failure) ? attemptLock(place) : failed(failure);
        switch (attempt.outcome) {
            case Attempt::Locked:
                return LockedDirectory{std::move(tmp), std::move(attempt.lock), attempt.identity};
            case Attempt::Failed:
                if (report) reportSystemError(log, attempt.failure);
                return LockedDirectory();
            case Attempt::Missing:
                missedJustNow = !missedJustNow;
                if (missedJustNow) continue;
                break;
            case Attempt::Turn:
                bounds.pauseForTurn();
                continue;
            case Attempt::Busy:
                missedJustNow = false;
                if (!announced) {
                    logInfo(log, "Waiting for transaction " + id + ": another request holds it");
                    announced = true;
                }
                break;
        }
        // The turn has ended before the pause: a waiter that kept it through
        // its pauses would hold off every other id's attempt behind one busy id.
        bounds.pause();
    }
}

// The holder's own: the mode belonged to the previous holder's request until
// the lock was won.
void setHolderMode(const LogContext& log, LockedDirectory& lock, const std::string& directory) {
    if ((lock.identity.st_mode & 07777) == 0700) return;
    if (::fchmod(lock.directory.get(), 0700) != 0) reportSystemError(log, cannotChmod(directory, errno));
    lock.identity.st_mode = (lock.identity.st_mode & ~07777) | 0700;
}

// A directory that stays for the next request must be one it can open.
void giveOwnerAccessBack(const FileDescriptor& fd) noexcept {
    struct stat status;
    if (::fstat(fd.get(), &status) != 0 || status.st_nlink == 0 || (status.st_mode & S_IRWXU) == S_IRWXU) return;
    // A refusal (another owner's directory) leaves it to the recovery.
    const int ignored = ::fchmod(fd.get(), (status.st_mode & 07777) | S_IRWXU);
    static_cast<void>(ignored);
}

// Unlocked before closing: a child forked but not yet exec'd still shares
// the open description and would keep the lock alive. A removed directory
// has no mode that matters any more.
void releaseDirectory(LockedDirectory& lock, bool removed) noexcept {
    if (!lock.directory.valid()) return;
    if (!removed) giveOwnerAccessBack(lock.directory);
    ::flock(lock.directory.get(), LOCK_UN);
    if (removed) {
        closeWhenAnswered(std::move(lock.directory));
    } else {
        lock.directory.reset();
    }
    lock.tmp.reset();
}

// Removes the directory under its name, unless the name holds something
// else by now. false when it still has entries and mayHoldEntries.
bool removedUnderItsName(const LogContext& log, const LockedDirectory& lock, const std::string& id,
                         const std::string& directory, bool mayHoldEntries) {
    struct stat named;
    if (::fstatat(lock.tmp->get(), id.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        reportSystemError(log, cannotCheck(directory, errno));
    }
    if (!sameEntry(lock.identity, named)) return true;
    if (::unlinkat(lock.tmp->get(), id.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (mayHoldEntries && (errno == ENOTEMPTY || errno == EEXIST)) return false;
    reportSystemError(log, formatString("Unable to remove dir %s: %s\n", directory.c_str(), std::strerror(errno)));
}

}  // namespace

TransactionLock::TransactionLock(std::string id, LockedDirectory locked)
    : id_(std::move(id)), locked_(std::move(locked)) {}

TransactionLock& TransactionLock::operator=(TransactionLock&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::move(other.id_);
        locked_ = std::move(other.locked_);
    }
    return *this;
}

void TransactionLock::release() noexcept { releaseDirectory(locked_, false); }

TransactionLock waitForTransaction(const std::string& id, const LockWait& wait, const LogContext& log) {
    if (!isPlainName(id)) return TransactionLock();
    return TransactionLock(id, lockDirectory(id, wait, log, false));
}

Transaction::Transaction(const std::string& id, LogContext& log, const LockWait& wait, TransactionLock early)
    : id_(id), log_(log) {
    // Logged before the id becomes the context's: the line carries the
    // previous one.
    logDebug(log_, "Transaction " + truncateForLogging(id) + " started");
    if (id.empty()) reportSystemError(log_, "Empty transaction id");
    // The id names a directory that clear removes whole; anything but one
    // plain name could point it at a directory outside tmpDir.
    if (!isPlainName(id)) {
        reportSystemError(log_, formatString("Invalid transaction id: %s", printableName(id).c_str()));
    }
    log_.transactionId = id;
    if (early.holds(id)) {
        lock_ = early.take();
    } else {
        early.release();
        lock_ = lockDirectory(id, wait, log_, true);
    }
    setHolderMode(log_, lock_, path());
}

std::string Transaction::path() const { return combinePaths(tmpDir(), id_); }

void Transaction::end() noexcept { releaseDirectory(lock_, removed_); }

void Transaction::clear() {
    if (!lock_.directory.valid()) reportSystemError(log_, "No transaction in progress to clear");
    logDebug(log_, "Transaction " + id_ + " clear");
    try {
        // Most transactions end empty: then one rmdir is the whole removal.
        const std::string directory = path();
        if (!removedUnderItsName(log_, lock_, id_, directory, true)) {
            removeDirectoryContents(log_, lock_.directory.get(), directory);
            removedUnderItsName(log_, lock_, id_, directory, false);
        }
        removed_ = true;
    } catch (...) {
        end();
        throw;
    }
    end();
    log_.transactionId.clear();
}

bool Transaction::clearAfterAnswer() noexcept {
    try {
        clear();
        return true;
    } catch (const RequestError&) {
        // reportSystemError has logged it already.
    } catch (const std::exception& error) {
        try {
            logError(log_, std::string("Unable to clear transaction: ") + error.what());
        } catch (...) {
        }
    } catch (...) {
    }
    end();
    log_.transactionId.clear();
    return false;
}
