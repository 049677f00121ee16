/*
 * Keeps the stop state that the SIGTERM and SIGINT handler may touch: a mark, a non-blocking pipe
 * whose read end turns readable at the first stop, and what the handler drops then (the listening
 * descriptor, the socket file, a notice to the service manager). The setters fill that state with
 * the stop signals blocked, so the handler never reads it half written. installStopHandlers must
 * come first, and a freshly forked process calls renewStopPipe to get a pipe and a mark of its
 * own.
 */
#include "service/stop_signal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "runtime/errors.h"

namespace {

// The handler reads these three at any moment, so each is a volatile sig_atomic_t; stopReadEnd is
// touched only outside the handler.
volatile sig_atomic_t stopAsked = 0;
volatile sig_atomic_t stopWriteEnd = -1;
volatile sig_atomic_t lastResortSeconds = 0;
int stopReadEnd = -1;

// Read by the handler: set only while the stop signals are blocked.
int listenerFd = -1;
int devNullFd = -1;
char socketFilePath[sizeof(sockaddr_un::sun_path)] = "";
dev_t socketFileDevice = 0;
ino_t socketFileInode = 0;
int notifierFd = -1;

const char kStoppingMessage[] = "STOPPING=1\nSTATUS=Stopping: the request in flight finishes";

// Every call here is async-signal-safe. dup3 keeps close-on-exec, which dup2
// would clear on the new descriptor.
void dropListener() {
    // The descriptor number stays open, now on /dev/null, so it is never reused while the loops
    // still hold it.
    if (listenerFd >= 0 && devNullFd >= 0) (void)dup3(devNullFd, listenerFd, O_CLOEXEC);
    struct stat info {};
    // The file is unlinked only while its device and inode still match, so a socket that another
    // agent has put at the same path stays.
    if (socketFilePath[0] != '\0' && lstat(socketFilePath, &info) == 0 && S_ISSOCK(info.st_mode) &&
        info.st_dev == socketFileDevice && info.st_ino == socketFileInode) {
        (void)unlink(socketFilePath);
    }
    // sizeof counts the terminating NUL, hence the minus one; MSG_DONTWAIT keeps a full socket
    // from blocking the handler.
    if (notifierFd >= 0) (void)send(notifierFd, kStoppingMessage, sizeof kStoppingMessage - 1, MSG_DONTWAIT);
}

class StopSignalsBlocked {
public:
    StopSignalsBlocked() {
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGINT);
        sigprocmask(SIG_BLOCK, &signals, &previous_);
    }
    ~StopSignalsBlocked() { sigprocmask(SIG_SETMASK, &previous_, nullptr); }
    StopSignalsBlocked(const StopSignalsBlocked&) = delete;
    StopSignalsBlocked& operator=(const StopSignalsBlocked&) = delete;

private:
    sigset_t previous_;
};

void onStopSignal(int) {
    const int savedErrno = errno;
    // Only the first stop arms the alarm and drops the listener; every later stop only writes
    // another byte.
    if (stopAsked == 0) {
        stopAsked = 1;
        if (lastResortSeconds > 0) alarm(static_cast<unsigned>(lastResortSeconds));
        dropListener();
    }
    // Non-blocking: once a byte is in, a full pipe is as readable as ever.
    const char byte = 1;
    if (stopWriteEnd >= 0) (void)!write(stopWriteEnd, &byte, 1);
    errno = savedErrno;
}

bool makePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    stopReadEnd = ends[0];
    stopWriteEnd = ends[1];
    return true;
}

}  // namespace

void installStopHandlers() {
    if (!makePipe()) throw CriticalError(std::string("Unable to make the stop pipe: ") + std::strerror(errno));
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT}) {
        if (sigaction(signal, &action, nullptr) != 0) {
            throw CriticalError(std::string("Unable to install the stop handlers: ") + std::strerror(errno));
        }
    }
}

int stopFd() { return stopReadEnd; }

bool stopRequested() { return stopAsked != 0; }

void dropListenerOnStop(int listenFd) {
    // Opened before the signals are blocked, so a failure throws with the old descriptors
    // untouched.
    const int opened = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (opened < 0) throw CriticalError(std::string("cannot open /dev/null: ") + std::strerror(errno));
    StopSignalsBlocked blocked;
    if (devNullFd >= 0) ::close(devNullFd);
    devNullFd = opened;
    listenerFd = listenFd;
}

void forgetListenerOnStop() {
    StopSignalsBlocked blocked;
    if (devNullFd >= 0) ::close(devNullFd);
    devNullFd = -1;
    listenerFd = -1;
}

void removeSocketFileOnStop(const char* path, dev_t device, ino_t inode) {
    StopSignalsBlocked blocked;
    socketFilePath[0] = '\0';
    // A path too long for the buffer leaves it empty, so nothing is removed at the stop.
    if (std::strlen(path) >= sizeof socketFilePath) return;
    std::strcpy(socketFilePath, path);
    socketFileDevice = device;
    socketFileInode = inode;
}

void keepSocketFileOnStop() {
    StopSignalsBlocked blocked;
    socketFilePath[0] = '\0';
}

void announceStopTo(int notifyFd) {
    StopSignalsBlocked blocked;
    notifierFd = notifyFd;
}

void armLastResortOnStop(unsigned seconds) {
    // alarm counts in unsigned seconds, the mark holds an int.
    lastResortSeconds = static_cast<sig_atomic_t>(seconds > INT_MAX ? INT_MAX : seconds);
}

bool renewStopPipe() {
    ::close(stopReadEnd);
    ::close(stopWriteEnd);
    stopReadEnd = -1;
    stopWriteEnd = -1;
    // Clearing the inherited mark lets this process arm its own alarm and drop its own copies at
    // its next stop.
    stopAsked = 0;
    return makePipe();
}

sigset_t stopAndChildSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGCHLD);
    return signals;
}
