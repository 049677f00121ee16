// The serving processes of the supervisor: a slot each, with its process,
// its channel (see channel.h) and whether it holds a request. The
// supervisor's loop (the intake) starts them, reaps them, starts another
// when one ends (sooner or later by how long the last one lived, so that one
// that dies at once cannot spin), ends one that holds a request and shows
// no sign of life for too long, and stops them all.
//
// Serving processes take SIGTERM when the supervisor dies, however it dies,
// and their channel closes with it: none goes on serving for nobody.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "protocol/handler.h"
#include "runtime/fd.h"

struct ServingSlot {
    pid_t pid = -1;
    // The intake's end of the channel; invalid while no process runs.
    FileDescriptor channel;
    // A request was sent and its answer has not come back.
    bool busy = false;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point restartAt;
    std::chrono::milliseconds backoff{0};
    // Started during a stop, for requests that would otherwise find no
    // process before the stop deadline; never restarted.
    bool forTheStop = false;
    unsigned stopTimeout = 0;
};

class ServingProcesses {
public:
    // settings go to every serving process, its limits' stopFd replaced by
    // its own. forgetInChild runs in each new process before it serves, to
    // close what the supervisor holds.
    ServingProcesses(unsigned count, const HandlerSettings& settings, std::function<void()> forgetInChild);
    ServingProcesses(const ServingProcesses&) = delete;
    ServingProcesses& operator=(const ServingProcesses&) = delete;

    // SIGCHLD's pipe; CriticalError when it cannot be made.
    void watchChildren();
    int childEventsFd() const { return childRead_.get(); }
    std::vector<ServingSlot>& slots() { return slots_; }
    const std::vector<ServingSlot>& slots() const { return slots_; }
    unsigned running() const;
    unsigned busy() const;
    bool anyRunning() const;

    // Starts a process in every empty slot whose time has come (not after a
    // stop).
    void startDue();
    // Milliseconds until the next start is due; -1 for none.
    int msUntilNextStart() const;
    // Reaps what has ended and logs it; a slot whose process ended is free
    // (and not busy) afterwards.
    void reap();
    // Ends a process that holds a request and has shown no sign of life for
    // stallMs; its client's connection closes with it. Logged.
    void endStalled(long long stallMs);
    // A process that cannot be reached is ended and replaced.
    void endUnreachable(ServingSlot& slot, const std::string& why);

    // At the stop: SIGTERM to each, so that their requests in flight run to
    // the stop deadline at most.
    void signalStop();
    // During a stop: count more processes, each stopping from its start with
    // stopTimeout seconds for what it is given (what is left of the
    // agent's own stop timeout).
    void startForTheStop(unsigned count, unsigned stopTimeout);
    // Closes every channel: the processes exit once they have answered
    // what they hold.
    void closeChannels();
    // After a reload handed the socket over: processes that end are not
    // replaced, and idle ones are let go (closeIdleChannels) once nothing is
    // left for them.
    void finishWithoutRestart();
    void closeIdleChannels();
    // Ends with SIGKILL and reaps every process still running.
    void killRemaining();

private:
    void start(ServingSlot& slot);
    [[noreturn]] void serve(unsigned index, FileDescriptor servingEnd, const sigset_t& previousMask);
    void ended(ServingSlot& slot, int status);

    HandlerSettings settings_;
    std::function<void()> forgetInChild_;
    std::vector<ServingSlot> slots_;
    unsigned regularCount_;
    pid_t self_;
    FileDescriptor childRead_;
    FileDescriptor childWrite_;
    bool stopping_ = false;
    bool finishing_ = false;
};
