#include "service/stop_signal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "runtime/errors.h"

namespace {

volatile sig_atomic_t stopAsked = 0;
volatile sig_atomic_t stopWriteEnd = -1;
volatile sig_atomic_t lastResortSeconds = 0;
int stopReadEnd = -1;

void onStopSignal(int) {
    const int savedErrno = errno;
    if (stopAsked == 0) {
        stopAsked = 1;
        if (lastResortSeconds > 0) alarm(static_cast<unsigned>(lastResortSeconds));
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

void armLastResortOnStop(unsigned seconds) {
    // alarm counts in unsigned seconds, the mark holds an int.
    lastResortSeconds = static_cast<sig_atomic_t>(seconds > INT_MAX ? INT_MAX : seconds);
}

bool renewStopPipe() {
    ::close(stopReadEnd);
    ::close(stopWriteEnd);
    stopReadEnd = -1;
    stopWriteEnd = -1;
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
