#include "process/child_group.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "runtime/fd.h"
#include "runtime/heartbeat.h"

namespace {

constexpr std::int64_t kNever = INT64_MAX;
// How long each ending step waits for the group before the next one.
constexpr std::int64_t kGraceMilliseconds = 5000;

std::int64_t monotonicMilliseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t secondsFrom(std::int64_t start, unsigned seconds) {
    return start + static_cast<std::int64_t>(seconds) * 1000;
}

// -1 when the child was ended by a signal or cannot be waited for. ECHILD
// ends the wait rather than being retried: there is nothing left to wait for.
int waitForChild(pid_t pid, rusage& usage) {
    int status = 0;
    const pid_t result = retryOnEintr([&] { return wait4(pid, &status, 0, &usage); });
    if (result <= 0) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

ChildGroup::ChildGroup(pid_t pid, const RunLimits& limits, const CommandCgroup& cgroup)
    : pid_(pid),
      cgroup_(cgroup),
      stopFd_(limits.stopFd),
      stopTimeout_(limits.stopTimeout),
      endDeadline_(limits.commandTimeout > 0
                       ? secondsFrom(monotonicMilliseconds(), limits.commandTimeout)
                       : kNever),
      stageDeadline_(kNever) {}

int ChildGroup::pollTimeout() const {
    const std::int64_t deadline = stage_ == Stage::Running ? endDeadline_ : stageDeadline_;
    if (deadline == kNever) return -1;
    const std::int64_t left = deadline - monotonicMilliseconds();
    return static_cast<int>(std::clamp<std::int64_t>(left, 0, INT_MAX));
}

void ChildGroup::noticeStop() {
    // The descriptor stays readable from now on: watching it any longer
    // would only wake every poll at once.
    stopFd_ = -1;
    endDeadline_ = std::min(endDeadline_, secondsFrom(monotonicMilliseconds(), stopTimeout_));
}

void ChildGroup::applyDeadlines() {
    if (stage_ == Stage::Running && endDeadline_ == kNever) return;
    const std::int64_t now = monotonicMilliseconds();
    if (stage_ == Stage::Running) {
        if (now >= endDeadline_) end(ETIME);
        return;
    }
    if (now < stageDeadline_) return;
    if (stage_ == Stage::Terminated) {
        killAll();
        stage_ = Stage::Killed;
        stageDeadline_ = now + kGraceMilliseconds;
    } else if (stage_ == Stage::Killed) {
        stage_ = Stage::Abandoned;
        stageDeadline_ = kNever;
    }
}

void ChildGroup::end(int reason) {
    if (stage_ != Stage::Running) return;
    reason_ = reason;
    signalGroup(SIGTERM);
    stage_ = Stage::Terminated;
    stageDeadline_ = monotonicMilliseconds() + kGraceMilliseconds;
}

int ChildGroup::reap() {
    if (mayStillEnd() && !hasExited()) waitForExit();
    // Members that let go of the pipes and outlived the SIGTERM, the child
    // itself among them, must not outlive the run; nor must anything the
    // command started that left the group.
    if (ended()) killAll();
    return waitForChild(pid_, usage_);
}

// Whether waiting for the child must stay within deadlines: a SIGKILL sent
// already bounds the wait by itself.
bool ChildGroup::mayStillEnd() const {
    if (stage_ == Stage::Running) return endDeadline_ != kNever || stopFd_ >= 0;
    return stage_ == Stage::Terminated;
}

// Most children have exited by the time their pipes are closed: one look,
// leaving the child to be reaped, saves opening and polling its pidfd.
bool ChildGroup::hasExited() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
}

// The child has closed its pipes but may go on running; its pidfd turns
// readable when it exits, so the wait needs no polling interval.
void ChildGroup::waitForExit() {
    const FileDescriptor exited(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    if (!exited.valid()) return giveUp(errno);
    while (mayStillEnd()) {
        pollfd watched[2] = {{exited.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
        const nfds_t count = stopFd_ >= 0 ? 2 : 1;
        if (pollWithHeartbeat(watched, count, pollTimeout()) < 0) {
            if (errno != EINTR) return giveUp(errno);
            continue;
        }
        if (watched[0].revents != 0) return;
        if (count == 2 && watched[1].revents != 0) noticeStop();
        applyDeadlines();
    }
}

// Without a bounded wait, the only way to make sure the run ends is to end
// it now.
void ChildGroup::giveUp(int reason) {
    if (reason_ == 0) reason_ = reason;
    killAll();
    stage_ = Stage::Killed;
}

// The group's id is the child's pid, which stays taken while the child is
// unreaped: the signal cannot reach a group of strangers.
void ChildGroup::signalGroup(int signal) const {
    kill(-pid_, signal);
    // A child that made a group of its own elsewhere is still ours to end.
    if (getpgid(pid_) != pid_) kill(pid_, signal);
}

void ChildGroup::killAll() const {
    signalGroup(SIGKILL);
    cgroup_.kill();
}
