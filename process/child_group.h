// A started child and the process group it leads, under the limits of one
// run: the deadlines on the monotonic clock, the stop descriptor, the signals
// that end the group and the final reap. Internal to the process runner;
// nothing here throws.
//
// Ending goes in steps, each with its own deadline: SIGTERM to the group, then
// SIGKILL once the grace is over, to the group and to the command's cgroup
// when it has one (which reaches whatever left the group), then, after the
// same grace again, the pipes are given up, as whatever still holds them has
// left the group and the run has no cgroup that holds it.
#pragma once

#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

#include "process/cgroup.h"
#include "process/runner.h"

class ChildGroup {
public:
    // pid is an unreaped child that leads a process group of its own, in
    // cgroup (which stays the caller's) when that holds one.
    ChildGroup(pid_t pid, const RunLimits& limits, const CommandCgroup& cgroup);
    ChildGroup(const ChildGroup&) = delete;
    ChildGroup& operator=(const ChildGroup&) = delete;

    // The stop descriptor while its turning readable still matters, else -1.
    int watchedStopFd() const { return stopFd_; }
    // Milliseconds to the nearest deadline for poll; -1 when there is none.
    int pollTimeout() const;
    // The stop descriptor turned readable: the run has stopTimeout left.
    void noticeStop();
    // Takes the step whose deadline has passed.
    void applyDeadlines();
    // SIGTERM to the group for reason, an errno value. Only the first reason
    // counts: a group is ended once.
    void end(int reason);

    bool ended() const { return reason_ != 0; }
    // Why the group was ended; 0 when it was not.
    int reason() const { return reason_; }
    // The pipes are no longer worth waiting for.
    bool abandoned() const { return stage_ == Stage::Abandoned; }

    // Waits for the child to exit, within the deadlines when there are any;
    // then, for an ended group, SIGKILLs what is left of it and reaps the
    // child. Returns the exit status, or -1 for a child ended by a signal.
    int reap();
    // The child's resource use, with the children it waited for, once
    // reaped; zeros before.
    const rusage& usage() const { return usage_; }

private:
    enum class Stage { Running, Terminated, Killed, Abandoned };
    using Milliseconds = std::int64_t;

    bool mayStillEnd() const;
    bool hasExited() const;
    void waitForExit();
    void giveUp(int reason);
    void signalGroup(int signal) const;
    void killAll() const;

    pid_t pid_;
    const CommandCgroup& cgroup_;
    int stopFd_;
    unsigned stopTimeout_;
    Milliseconds endDeadline_;
    Stage stage_ = Stage::Running;
    Milliseconds stageDeadline_;
    int reason_ = 0;
    rusage usage_{};
};
