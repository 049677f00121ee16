#include "service/supervisor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "runtime/fd.h"
#include "runtime/log.h"
#include "service/hand_off.h"
#include "service/request_loop.h"
#include "service/service_status.h"
#include "service/stop_signal.h"
#include "service/watchdog.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A serving process ends with this status when the listening socket failed:
// the others will meet the same failure, so the agent stops as a whole,
// exactly as one serving process does.
const int kListenerFailedStatus = 3;
const milliseconds kFirstBackoff(100);
const milliseconds kLongestBackoff(10000);
// A process that served this long ended for a reason of its own, not at once:
// its successor starts without delay.
const milliseconds kSteadyRun(10000);
// Beyond the serving processes' own bound, for the supervisor to see them end.
const unsigned kStopSlackSeconds = 5;
// How often the service manager learns the serving processes' counts.
const milliseconds kStatusInterval(1000);

volatile sig_atomic_t childWriteEnd = -1;

void onChildEnded(int) {
    const int savedErrno = errno;
    const char byte = 1;
    (void)!write(childWriteEnd, &byte, 1);
    errno = savedErrno;
}

void logErrorQuietly(const std::string& message) {
    try {
        logError(message);
    } catch (...) {
    }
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

struct Slot {
    pid_t pid = -1;
    Clock::time_point started;
    Clock::time_point restartAt;
    milliseconds backoff{0};
};

class Supervisor {
public:
    Supervisor(int listenSocket, unsigned count, const HandlerSettings& settings)
        : listenSocket_(listenSocket), settings_(settings), slots_(count), self_(getpid()) {}

    void run() {
        watchChildren();
        makeHandOffQueueOrExit();
        for (Slot& slot : slots_) start(slot);
        notifyService("READY=1\nSTATUS=" + statusText());
        while (!stopRequested() && !listenerFailed_) {
            waitForEvent(nextWakeup());
            reap();
            publishStatus();
            runSupervisorDuties(everyServingProcessAlive(), servingCount());
            if (stopRequested() || listenerFailed_) break;
            const Clock::time_point now = Clock::now();
            for (Slot& slot : slots_) {
                if (slot.pid < 0 && slot.restartAt <= now) start(slot);
            }
        }
        stopAll();
        endSupervisorDuties(0);
    }

private:
    // The supervisor keeps both ends for the processes it starts later; it
    // never reads or writes them.
    void makeHandOffQueueOrExit() {
        try {
            handOff_ = makeHandOffQueue();
        } catch (const std::exception& error) {
            logErrorQuietly(error.what());
            std::exit(1);
        }
    }

    // SIGCHLD writes into a pipe of its own that the loop polls and drains.
    void watchChildren() {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
            logErrorQuietly(std::string("Unable to watch the serving processes: ") + std::strerror(errno));
            std::exit(1);
        }
        childRead_.reset(ends[0]);
        childWrite_.reset(ends[1]);
        childWriteEnd = ends[1];
        struct sigaction action {};
        action.sa_handler = onChildEnded;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
        if (sigaction(SIGCHLD, &action, nullptr) != 0) {
            logErrorQuietly(std::string("Unable to watch the serving processes: ") + std::strerror(errno));
            std::exit(1);
        }
    }

    Clock::time_point nextRestart() const {
        Clock::time_point next = Clock::time_point::max();
        for (const Slot& slot : slots_) {
            if (slot.pid < 0) next = std::min(next, slot.restartAt);
        }
        return next;
    }

    Clock::time_point nextWakeup() const {
        Clock::time_point next = nextRestart();
        if (serviceNotifierFd() >= 0) next = std::min(next, Clock::now() + kStatusInterval);
        const int duties = msUntilSupervisorDuties();
        if (duties >= 0) next = std::min(next, Clock::now() + milliseconds(duties));
        return next;
    }

    // Slots waiting for their next process are the supervisor's own
    // business, not a hang.
    bool everyServingProcessAlive() const {
        for (std::size_t index = 0; index < slots_.size(); ++index) {
            if (slots_[index].pid >= 0 && msSinceSignOfLife(static_cast<unsigned>(index)) > silenceAllowedMs()) {
                return false;
            }
        }
        return true;
    }

    unsigned servingCount() const {
        return static_cast<unsigned>(
            std::count_if(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.pid >= 0; }));
    }

    void waitForEvent(Clock::time_point until) {
        pollfd watched[2] = {{childRead_.get(), POLLIN, 0}, {stopFd(), POLLIN, 0}};
        const int timeout = until == Clock::time_point::max() ? -1 : remainingMs(until);
        // EINTR is an event as good as any: the loop looks at everything again.
        ::poll(watched, 2, timeout);
    }

    void drainChildPipe() {
        char buffer[64];
        while (::read(childRead_.get(), buffer, sizeof buffer) > 0) {
        }
    }

    void reap() {
        drainChildPipe();
        for (;;) {
            int status = 0;
            const pid_t pid = retryOnEintr([&] { return waitpid(-1, &status, WNOHANG); });
            if (pid <= 0) return;
            for (Slot& slot : slots_) {
                if (slot.pid == pid) ended(slot, status);
            }
        }
    }

    void ended(Slot& slot, int status) {
        const pid_t pid = slot.pid;
        slot.pid = -1;
        if (stopping_) {
            // A process that ended other than by exiting 0 was cut short
            // within its stop, by the last-resort alarm or by a kill.
            const bool clean = WIFEXITED(status) && WEXITSTATUS(status) == 0;
            const std::string line = formatString("Serving process %d %s during the stop", pid, describeEnd(status).c_str());
            try {
                clean ? logInfo(line) : logError(line);
            } catch (...) {
            }
            return;
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == kListenerFailedStatus) {
            listenerFailed_ = true;
            logErrorQuietly(formatString("Serving process %d lost the listening socket; stopping", pid));
            return;
        }
        const Clock::time_point now = Clock::now();
        if (now - slot.started >= kSteadyRun) {
            slot.backoff = milliseconds(0);
        } else {
            slot.backoff = std::min(kLongestBackoff, std::max(kFirstBackoff, slot.backoff * 2));
        }
        slot.restartAt = now + slot.backoff;
        logErrorQuietly(formatString("Serving process %d %s; another starts in %lld ms", pid,
                                     describeEnd(status).c_str(), static_cast<long long>(slot.backoff.count())));
    }

    // The stop signals and SIGCHLD stay blocked across the fork until the
    // child has its own stop pipe: a stop meant for it must not land in the
    // supervisor's pipe, nor be lost.
    void start(Slot& slot) {
        const sigset_t blocked = stopAndChildSignals();
        sigset_t previous;
        sigprocmask(SIG_BLOCK, &blocked, &previous);
        // A stop that came since the loop looked has dropped the listener
        // already: a process forked now would have nothing to serve.
        if (stopRequested()) {
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            return;
        }
        // The new process has all of the allowed silence to show its first sign.
        markSignOfLife(static_cast<unsigned>(&slot - slots_.data()));
        const pid_t child = fork();
        if (child == 0) serve(static_cast<unsigned>(&slot - slots_.data()), previous);
        const int forkErrno = errno;
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        if (child == -1) {
            slot.backoff = std::min(kLongestBackoff, std::max(kFirstBackoff, slot.backoff * 2));
            slot.restartAt = Clock::now() + slot.backoff;
            logErrorQuietly(std::string("Unable to start a serving process: ") + std::strerror(forkErrno));
            return;
        }
        slot.pid = child;
        slot.started = Clock::now();
    }

    [[noreturn]] void serve(unsigned slotIndex, const sigset_t& previousMask) {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        sigaction(SIGCHLD, &defaultAction, nullptr);
        childRead_.reset();
        childWrite_.reset();
        childWriteEnd = -1;
        // The death signal is set before the check: a supervisor that dies
        // after the check sends it, one that died before is no longer our
        // parent.
        if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != self_) _exit(0);
        if (!renewStopPipe()) {
            logErrorQuietly(std::string("Unable to make the stop pipe: ") + std::strerror(errno));
            _exit(1);
        }
        // The supervisor removes the socket file and speaks to the service
        // manager; a serving process only drops its copy of the listener.
        keepSocketFileOnStop();
        announceStopTo(-1);
        closeServiceNotifier();
        takeStatusSlot(slotIndex);
        beginDutiesInServingProcess(slotIndex);
        armLastResortOnStop(settings_.limits.stopTimeout + kStopGraceSeconds);
        HandlerSettings settings = settings_;
        settings.limits.stopFd = stopFd();
        sigprocmask(SIG_SETMASK, &previousMask, nullptr);
        const ServingEnd end = serveRequests(listenSocket_, settings, &handOff_);
        std::exit(end == ServingEnd::Stopped ? 0 : kListenerFailedStatus);
    }

    bool anyAlive() const {
        return std::any_of(slots_.begin(), slots_.end(), [](const Slot& slot) { return slot.pid >= 0; });
    }

    void stopAll() {
        stopping_ = true;
        for (const Slot& slot : slots_) {
            if (slot.pid >= 0) kill(slot.pid, SIGTERM);
        }
        const Clock::time_point deadline =
            Clock::now() +
            std::chrono::seconds(static_cast<long long>(settings_.limits.stopTimeout) + kStopGraceSeconds + kStopSlackSeconds);
        reap();
        // The watchdog is fed while the serving processes finish their
        // requests, as long as they show signs of life.
        while (anyAlive() && Clock::now() < deadline) {
            pollfd watched = {childRead_.get(), POLLIN, 0};
            const int duties = msUntilSupervisorDuties();
            ::poll(&watched, 1, duties < 0 ? remainingMs(deadline) : std::min(duties, remainingMs(deadline)));
            reap();
            runSupervisorDuties(everyServingProcessAlive(), servingCount());
        }
        for (Slot& slot : slots_) {
            if (slot.pid < 0) continue;
            logErrorQuietly(formatString("Serving process %d did not stop in time; killing it", slot.pid));
            kill(slot.pid, SIGKILL);
            int status = 0;
            retryOnEintr([&] { return waitpid(slot.pid, &status, 0); });
            slot.pid = -1;
        }
    }

    int listenSocket_;
    HandlerSettings settings_;
    std::vector<Slot> slots_;
    pid_t self_;
    FileDescriptor childRead_;
    FileDescriptor childWrite_;
    HandOffQueue handOff_;
    bool stopping_ = false;
    bool listenerFailed_ = false;
};

}  // namespace

void superviseServingProcesses(int listenSocket, unsigned count, const HandlerSettings& settings) {
    Supervisor(listenSocket, count, settings).run();
}
