#include "service/serving_processes.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "runtime/errors.h"
#include "runtime/log.h"
#include "service/channel.h"
#include "service/service_status.h"
#include "service/serving_process.h"
#include "service/stop_signal.h"
#include "service/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const milliseconds kFirstBackoff(100);
const milliseconds kLongestBackoff(10000);
// A process that served this long ended for a reason of its own, not at once:
// its successor starts without delay.
const milliseconds kSteadyRun(10000);

volatile sig_atomic_t childWriteEnd = -1;

void onChildEnded(int) {
    const int savedErrno = errno;
    const char byte = 1;
    (void)!write(childWriteEnd, &byte, 1);
    errno = savedErrno;
}

std::string describeEnd(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was ended by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

int remainingMs(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60 * 60 * 1000));
}

}  // namespace

ServingProcesses::ServingProcesses(unsigned count, const HandlerSettings& settings,
                                   std::function<void()> forgetInChild)
    : settings_(settings),
      forgetInChild_(std::move(forgetInChild)),
      slots_(count),
      regularCount_(count),
      self_(getpid()) {}

// SIGCHLD writes into a pipe of its own that the loop polls and drains.
void ServingProcesses::watchChildren() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw CriticalError(std::string("Unable to watch the serving processes: ") + std::strerror(errno));
    }
    childRead_.reset(ends[0]);
    childWrite_.reset(ends[1]);
    childWriteEnd = ends[1];
    struct sigaction action {};
    action.sa_handler = onChildEnded;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    if (sigaction(SIGCHLD, &action, nullptr) != 0) {
        throw CriticalError(std::string("Unable to watch the serving processes: ") + std::strerror(errno));
    }
}

unsigned ServingProcesses::running() const {
    return static_cast<unsigned>(
        std::count_if(slots_.begin(), slots_.end(), [](const ServingSlot& slot) { return slot.pid >= 0; }));
}

unsigned ServingProcesses::busy() const {
    return static_cast<unsigned>(
        std::count_if(slots_.begin(), slots_.end(), [](const ServingSlot& slot) { return slot.busy; }));
}

bool ServingProcesses::anyRunning() const { return running() > 0; }

void ServingProcesses::startDue() {
    if (stopping_ || finishing_) return;
    const Clock::time_point now = Clock::now();
    for (ServingSlot& slot : slots_) {
        if (slot.pid < 0 && slot.restartAt <= now) start(slot);
    }
}

int ServingProcesses::msUntilNextStart() const {
    if (stopping_ || finishing_) return -1;
    Clock::time_point next = Clock::time_point::max();
    for (const ServingSlot& slot : slots_) {
        if (slot.pid < 0) next = std::min(next, slot.restartAt);
    }
    return next == Clock::time_point::max() ? -1 : remainingMs(next);
}

void ServingProcesses::reap() {
    char buffer[64];
    while (::read(childRead_.get(), buffer, sizeof buffer) > 0) {
    }
    for (;;) {
        int status = 0;
        const pid_t pid = retryOnEintr([&] { return waitpid(-1, &status, WNOHANG); });
        if (pid <= 0) return;
        for (ServingSlot& slot : slots_) {
            if (slot.pid == pid) ended(slot, status);
        }
    }
}

void ServingProcesses::ended(ServingSlot& slot, int status) {
    const pid_t pid = slot.pid;
    const bool wasBusy = slot.busy;
    slot.pid = -1;
    slot.busy = false;
    slot.channel.reset();
    if (stopping_) {
        // A process that ended other than by exiting 0 was cut short
        // within its stop, by the last-resort alarm or by a kill.
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::string line = formatString("Serving process %d %s during the stop", pid, describeEnd(status).c_str());
        clean ? logInfoQuietly(line) : logErrorQuietly(line);
        return;
    }
    if (finishing_) {
        const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const std::string line = formatString("Serving process %d %s after the reload%s", pid,
                                              describeEnd(status).c_str(), wasBusy ? " while serving a request" : "");
        clean ? logInfoQuietly(line) : logErrorQuietly(line);
        return;
    }
    const Clock::time_point now = Clock::now();
    if (now - slot.started >= kSteadyRun) {
        slot.backoff = milliseconds(0);
    } else {
        slot.backoff = std::min(kLongestBackoff, std::max(kFirstBackoff, slot.backoff * 2));
    }
    slot.restartAt = now + slot.backoff;
    logErrorQuietly(formatString("Serving process %d %s%s; another starts in %lld ms", pid, describeEnd(status).c_str(),
                                 wasBusy ? " while serving a request" : "",
                                 static_cast<long long>(slot.backoff.count())));
}

void ServingProcesses::endStalled(long long stallMs) {
    if (stallMs <= 0) return;
    for (std::size_t index = 0; index < slots_.size(); ++index) {
        ServingSlot& slot = slots_[index];
        if (slot.pid < 0 || !slot.busy) continue;
        const long long silentMs = msSinceSignOfLife(static_cast<unsigned>(index));
        if (silentMs <= stallMs) continue;
        endUnreachable(slot, formatString("showed no progress for %lld ms while serving a request", silentMs));
    }
}

// SIGKILL: the process shows nothing, so it would not act on anything
// gentler. The reaping and the next start follow from SIGCHLD.
void ServingProcesses::endUnreachable(ServingSlot& slot, const std::string& why) {
    if (slot.pid < 0) return;
    logErrorQuietly(formatString("Serving process %d %s; ending it", slot.pid, why.c_str()));
    kill(slot.pid, SIGKILL);
    slot.channel.reset();
}

// The stop signals and SIGCHLD stay blocked across the fork until the child
// has its own stop pipe: a stop meant for it must not land in the
// supervisor's pipe, nor be lost.
void ServingProcesses::start(ServingSlot& slot) {
    ChannelEnds ends;
    try {
        ends = makeChannel();
    } catch (const std::exception& error) {
        slot.backoff = std::min(kLongestBackoff, std::max(kFirstBackoff, slot.backoff * 2));
        slot.restartAt = Clock::now() + slot.backoff;
        logErrorQuietly(std::string("Unable to start a serving process: ") + error.what());
        return;
    }
    const sigset_t blocked = stopAndChildSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    // A stop that came since the loop looked: no process starts any more,
    // but those started for the stop itself.
    if (stopRequested() && !slot.forTheStop) {
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        return;
    }
    const unsigned index = static_cast<unsigned>(&slot - slots_.data());
    // The new process has all of the allowed silence to show its first sign.
    markSignOfLife(index);
    const pid_t child = fork();
    if (child == 0) {
        // The intake's end must be the intake's alone: the channel ends for
        // this process when the intake closes it.
        ends.intake.reset();
        serve(index, std::move(ends.serving), previous);
    }
    const int forkErrno = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (child == -1) {
        slot.backoff = std::min(kLongestBackoff, std::max(kFirstBackoff, slot.backoff * 2));
        slot.restartAt = Clock::now() + slot.backoff;
        logErrorQuietly(std::string("Unable to start a serving process: ") + std::strerror(forkErrno));
        return;
    }
    slot.pid = child;
    slot.busy = false;
    slot.channel = std::move(ends.intake);
    slot.started = Clock::now();
}

void ServingProcesses::serve(unsigned index, FileDescriptor servingEnd, const sigset_t& previousMask) {
    struct sigaction defaultAction {};
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    sigaction(SIGCHLD, &defaultAction, nullptr);
    childRead_.reset();
    childWrite_.reset();
    childWriteEnd = -1;
    // The other processes' channels and every connection of the intake are
    // not this process's to hold: a connection the intake closes must end.
    for (ServingSlot& other : slots_) other.channel.reset();
    forgetInChild_();
    // The death signal is set before the check: a supervisor that dies
    // after the check sends it, one that died before is no longer our
    // parent.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != self_) _exit(0);
    if (!renewStopPipe()) {
        logErrorQuietly(std::string("Unable to make the stop pipe: ") + std::strerror(errno));
        _exit(1);
    }
    // The supervisor removes the socket file and speaks to the service
    // manager; a serving process holds no listener.
    keepSocketFileOnStop();
    forgetListenerOnStop();
    announceStopTo(-1);
    closeServiceNotifier();
    const ServingSlot& own = slots_[index];
    // The board has a slot for each of the regular processes; one started
    // for the stop shares the last.
    const unsigned boardSlot = own.forTheStop ? regularCount_ - 1 : index;
    takeStatusSlot(boardSlot);
    beginDutiesInServingProcess(boardSlot);
    HandlerSettings settings = settings_;
    if (own.forTheStop) settings.limits.stopTimeout = own.stopTimeout;
    armLastResortOnStop(settings.limits.stopTimeout + kStopGraceSeconds);
    settings.limits.stopFd = stopFd();
    sigprocmask(SIG_SETMASK, &previousMask, nullptr);
    // Its stop began before it did.
    if (own.forTheStop) raise(SIGTERM);
    serveFromChannel(servingEnd.get(), settings);
    std::exit(0);
}

void ServingProcesses::signalStop() {
    stopping_ = true;
    for (const ServingSlot& slot : slots_) {
        if (slot.pid >= 0) kill(slot.pid, SIGTERM);
    }
}

void ServingProcesses::startForTheStop(unsigned count, unsigned stopTimeout) {
    for (unsigned added = 0; added < count; ++added) {
        ServingSlot slot;
        slot.forTheStop = true;
        slot.stopTimeout = stopTimeout;
        slots_.push_back(std::move(slot));
        start(slots_.back());
    }
}

void ServingProcesses::closeChannels() {
    for (ServingSlot& slot : slots_) slot.channel.reset();
}

void ServingProcesses::finishWithoutRestart() { finishing_ = true; }

void ServingProcesses::closeIdleChannels() {
    for (ServingSlot& slot : slots_) {
        if (!slot.busy) slot.channel.reset();
    }
}

void ServingProcesses::killRemaining() {
    for (ServingSlot& slot : slots_) {
        if (slot.pid < 0) continue;
        logErrorQuietly(formatString("Serving process %d did not stop in time; killing it", slot.pid));
        kill(slot.pid, SIGKILL);
        int status = 0;
        retryOnEintr([&] { return waitpid(slot.pid, &status, 0); });
        slot.pid = -1;
    }
}
