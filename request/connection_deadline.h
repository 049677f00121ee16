// The time limits of a serving process's connections. A client gets the
// client timeout for each wait on it once its request is being served; the
// stop sets one deadline for the whole process, the same for every
// connection it holds, however many there are and whatever they do.
#pragma once

#include <sys/poll.h>

#include <climits>

namespace deadline {

constexpr long long kNever = LLONG_MAX;

// Milliseconds of the monotonic clock.
long long nowMs();
// The poll timeout that ends at deadlineMs: -1 for kNever, 0 once past it.
int pollTimeout(long long deadlineMs);
// now + seconds; kNever for 0 seconds (no limit).
long long afterSeconds(unsigned seconds);

}  // namespace deadline

class StopDeadline {
public:
    // stopFd turns readable at the stop (-1: never); stopTimeout is what
    // reads and waits may take after it.
    StopDeadline(int stopFd, unsigned stopTimeout) : stopFd_(stopFd), stopTimeout_(stopTimeout) {}

    unsigned stopTimeout() const { return stopTimeout_; }
    // The descriptor to watch with POLLIN while the stop is not seen; -1
    // once it is (a readable pipe would end every poll at once).
    int watchFd() const { return seen_ ? -1 : stopFd_; }
    // Takes the revents of watchFd(); the first stop seen sets the deadline.
    void note(short revents);
    // Looks at the stop pipe without waiting.
    bool seen();
    bool alreadySeen() const { return seen_; }
    // kNever before the stop.
    long long deadlineMs() const;

private:
    int stopFd_;
    unsigned stopTimeout_;
    bool seen_ = false;
    long long seenAtMs_ = 0;
};

struct ConnectionLimits {
    // Seconds a served request's client may take for each read or write
    // without progress; 0: no limit.
    unsigned clientTimeout = 60;
    // The process's stop, not owned; nullptr: none.
    StopDeadline* stop = nullptr;
};

enum class WaitEnd {
    Ready,           // the events came (or an error or a hang-up)
    ClientDeadline,  // progressDeadline passed
    StopDeadline,    // the stop deadline passed
};

// Waits until fd has one of events, within progressDeadline and the stop's
// deadline plus stopGraceMs. Throws std::system_error when poll itself fails.
WaitEnd waitForClient(int fd, short events, long long progressDeadline, StopDeadline* stop, long long stopGraceMs = 0);
