/*
 * Turns second limits into deadlines on the monotonic clock in milliseconds and waits on one
 * client descriptor until it is ready or a deadline passes. A StopDeadline records the moment its
 * stop descriptor first turns readable, and from then on its deadline is that moment plus the stop
 * timeout. waitForClient polls the client together with that descriptor while the stop is unseen
 * and passes each result to note, so a stop that arrives mid-wait pulls the wait's end in at once.
 */
#include "request/connection_deadline.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "runtime/heartbeat.h"

namespace deadline {

long long nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int pollTimeout(long long deadlineMs) {
    if (deadlineMs == kNever) return -1;
    // The clamp fits poll's int timeout: a deadline already past gives 0, so poll returns at once,
    // and one farther off than INT_MAX milliseconds waits INT_MAX and the loop polls again.
    return static_cast<int>(std::clamp<long long>(deadlineMs - nowMs(), 0, INT_MAX));
}

// The 1000LL multiply happens in long long, so large second counts do not wrap: 5 seconds at now
// 1000 gives 6000.
long long afterSeconds(unsigned seconds) { return seconds == 0 ? kNever : nowMs() + seconds * 1000LL; }

}  // namespace deadline

void StopDeadline::note(short revents) {
    // Only the first readable result counts, so later polls never push the stop deadline back.
    if (revents == 0 || seen_) return;
    seen_ = true;
    seenAtMs_ = deadline::nowMs();
}

bool StopDeadline::seen() {
    if (seen_ || stopFd_ < 0) return seen_;
    pollfd watched = {stopFd_, POLLIN, 0};
    if (::poll(&watched, 1, 0) > 0) note(watched.revents);
    return seen_;
}

long long StopDeadline::deadlineMs() const { return seen_ ? seenAtMs_ + stopTimeout_ * 1000LL : deadline::kNever; }

WaitEnd waitForClient(int fd, short events, long long progressDeadline, StopDeadline* stop, long long stopGraceMs) {
    const auto stopDeadlineOf = [&] {
        const long long at = stop == nullptr ? deadline::kNever : stop->deadlineMs();
        // The grace is added only to a real deadline, so kNever never overflows.
        return at == deadline::kNever ? at : at + stopGraceMs;
    };
    for (;;) {
        const long long stopDeadline = stopDeadlineOf();
        const long long until = std::min(progressDeadline, stopDeadline);
        pollfd watched[2] = {{fd, events, 0}, {stop == nullptr ? -1 : stop->watchFd(), POLLIN, 0}};
        const nfds_t count = watched[1].fd >= 0 ? 2 : 1;
        if (pollWithHeartbeat(watched, count, deadline::pollTimeout(until)) < 0) {
            // An interrupted poll starts the round over with both deadlines recomputed.
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "poll");
        }
        // The stop is noted before the client's readiness is checked, so a stop that comes with it
        // is still recorded.
        if (count == 2) stop->note(watched[1].revents);
        if (watched[0].revents != 0) return WaitEnd::Ready;
        const long long now = deadline::nowMs();
        // Recomputed because note may have set the stop deadline in this round; checked first, so
        // when both have passed the stop wins.
        if (now >= stopDeadlineOf()) return WaitEnd::StopDeadline;
        if (now >= progressDeadline) return WaitEnd::ClientDeadline;
    }
}
